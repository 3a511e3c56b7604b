// A consistent copy of a local database file while the till may be writing to it, by SQLite's
// online backup (never a plain copy of a file in use), and the integrity check of such a copy.
#pragma once

#include "tavrin/db/sqlite_driver.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace tavrin::db {

// Pages copied per step of the online backup.
inline constexpr int COPY_PAGES_PER_STEP = 64;

// Called after each step with the pages still to copy and the pages in all.
using CopyProgress = std::function<void(int remaining, int total)>;

// Copies the database of `source` (opened here, never created) into `destination`, a new file
// keyed with the same passphrase (plain when the source has none). The copy runs inside one read
// transaction of the source, so it is a single snapshot (writers of other connections go on
// beside it in the write-ahead log) and a sale is either wholly in the copy or not at all. The
// copy is a single file in the rollback journal's form, whatever the source's.
// Throws DbError (also when the source cannot be read with its passphrase); an exception from
// `progress` stops the copy and passes through. `destination` may then hold a partial file.
void copy_sqlite_database(const SqliteOptions& source, const std::filesystem::path& destination,
                          const CopyProgress& progress = {});

// "ok", or the problems PRAGMA integrity_check reports (one per line) for the file opened with
// `options` (never created). Throws DbError when it cannot be opened or read.
std::string integrity_check(const SqliteOptions& options);

}  // namespace tavrin::db
