/*
 * Copies a live SQLite database page by page through the online backup API, and runs the integrity
 * check on a file. The copy opens both connections, pins a snapshot on the source, steps the
 * backup until it is done, finishes it and only then changes the copy's journal mode. Two scope
 * guards release the backup and the read transaction on every exit, in reverse order of
 * declaration, before the connections they use close.
 */
#include "tavrin/db/sqlite_copy.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace tavrin::db {

namespace {

// Ends the backup however the copy stops.
class BackupHandle {
public:
    BackupHandle(sqlite3* dest, sqlite3* source) : dest_(dest), b_(sqlite3_backup_init(dest, "main", source, "main")) {
        // SQLite records a failed init on the destination handle, so code and message are read
        // from there.
        if (b_ == nullptr) throw DbError(ErrorKind::other, sqlite3_errcode(dest), std::string("sqlite: backup: ") + sqlite3_errmsg(dest));
    }
    ~BackupHandle() {
        if (b_ != nullptr) sqlite3_backup_finish(b_);
    }
    BackupHandle(const BackupHandle&) = delete;
    BackupHandle& operator=(const BackupHandle&) = delete;

    sqlite3_backup* get() const { return b_; }
    // Reports the final result, which the destructor has to drop. The pointer is cleared before
    // the throw so that the destructor does not finish the backup a second time.
    void finish() {
        const int rc = sqlite3_backup_finish(b_);
        b_ = nullptr;
        if (rc != SQLITE_OK) {
            throw DbError(ErrorKind::other, rc, std::string("sqlite: backup: ") + sqlite3_errmsg(dest_));
        }
    }

private:
    sqlite3* dest_;
    sqlite3_backup* b_;
};

// Rolls the source's read transaction back however the copy stops.
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& c) : c_(c) {
        // A plain BEGIN is deferred: the snapshot is fixed by the first read, not here.
        c_.begin(false);
        try {
            c_.query("SELECT count(*) FROM sqlite_master");  // takes the read lock now
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the rollback
            // happens here.
            end();
            throw;
        }
    }
    ~ReadTransaction() { end(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    // Swallows errors because it runs in a destructor, possibly during unwinding, where a second
    // exception would end the program.
    void end() noexcept {
        try {
            if (c_.in_transaction()) c_.rollback();
        } catch (...) {
        }
    }
    Connection& c_;
};

}  // namespace

void copy_sqlite_database(const SqliteOptions& source, const std::filesystem::path& destination,
                          const CopyProgress& progress) {
    SqliteOptions src_options = source;
    src_options.create = false;
    auto src = open_sqlite(src_options);
    SqliteOptions dest_options;
    dest_options.path = destination;
    dest_options.passphrase = source.passphrase;
    dest_options.create = true;
    dest_options.write_ahead_log = false;
    auto dest = open_sqlite(dest_options);

    ReadTransaction snapshot(*src);
    BackupHandle backup(sqlite_handle(*dest), sqlite_handle(*src));
    // One deadline for the whole copy; successful steps do not extend it. With a 30 s timeout, a
    // busy result after 31 s throws at once.
    const auto give_up = std::chrono::steady_clock::now() + source.busy_timeout;
    for (;;) {
        const int rc = sqlite3_backup_step(backup.get(), COPY_PAGES_PER_STEP);
        if (rc == SQLITE_OK || rc == SQLITE_DONE) {
            // With 64 pages per step, a 150-page source reports 86, 22 and 0 remaining.
            if (progress) progress(sqlite3_backup_remaining(backup.get()), sqlite3_backup_pagecount(backup.get()));
            if (rc == SQLITE_DONE) break;
            continue;
        }
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        throw DbError(rc == SQLITE_BUSY ? ErrorKind::busy : ErrorKind::other, rc,
                      std::string("sqlite: backup step: ") + sqlite3_errstr(rc));
    }
    backup.finish();
    // The pages came with the source's journal form: the copy is a single file again, so it
    // opens from read-only media and nothing of it stays behind in a log beside it.
    dest->execute_script("PRAGMA journal_mode = DELETE");
}

std::string integrity_check(const SqliteOptions& options) {
    SqliteOptions o = options;
    o.create = false;
    o.write_ahead_log = false;  // a copy stays in its form
    auto c = open_sqlite(o);
    std::string out;
    for (const Row& r : c->query("PRAGMA integrity_check")) {
        // Separator goes between rows only, so a sound file gives exactly "ok".
        if (!out.empty()) out += "\n";
        out += r.get_opt_text(0).value_or("");
    }
    return out;
}

}  // namespace tavrin::db
