// Serialises the first set-up of one database (creating the tables and the search index,
// seeding, the first-connection defaults) between processes and threads. Two tills starting on
// a fresh database at the same moment would otherwise both create tables and seed the same
// rows.
#pragma once

#include "tavrin/db/session.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tavrin::db {

// Held from construction to destruction. The local file (the engine's database file is
// `local_file`): an exclusive lock on the file "<local_file>.setup-lock" beside it. The server:
// the named lock "tavrin_setup:<database>" (GET_LOCK) on a connection of the engine kept for
// the purpose. Waits at most `timeout`, then throws DbError (kind busy); other failures throw
// as they come.
class SetupLock {
public:
    SetupLock(Engine& engine, const std::filesystem::path& local_file,
              std::chrono::seconds timeout = std::chrono::seconds{120});
    ~SetupLock();
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

private:
    int fd_ = -1;
    std::unique_ptr<ConnectionLease> lease_;
    std::string name_;
};

}  // namespace tavrin::db
