// A small program for the database file lock tests, run as real processes on the local database
// of TAVRIN_DATA_DIR (configured by the test).
//
//   db_file_child read
//       opens the database the way the customer display does, prints "rows N" (the rows of the
//       table file_probe), and closes it like any other process that ends normally.
//   db_file_child till <this program> <backup folder>
//       holds the database open like a running till and, after each of the program's calls
//       that look at the database file, has a `read` child open and close it, then adds a row.
//       Prints "ok N" and ends without closing anything, as a killed till does.
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/utils/spawn.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace db = tavrin::db;

namespace {

std::int64_t count_rows(db::Connection& c) { return c.query("SELECT COUNT(*) FROM file_probe").at(0).get_int(0); }

int read_mode() {
    auto engine = db::create_engine(db::load_db_config());
    std::int64_t n = 0;
    {
        auto lease = engine->acquire();
        n = count_rows(lease->connection());
    }
    engine->dispose();
    std::printf("rows %lld\n", static_cast<long long>(n));
    return 0;
}

int till_mode(const std::string& self, const std::string& backup_folder) {
    const db::DatabaseConfig cfg = db::load_db_config();
    auto engine = db::create_engine(cfg);
    auto lease = engine->acquire();  // held to the end: the till's open connection
    db::Connection& c = lease->connection();
    c.execute_script("CREATE TABLE IF NOT EXISTS file_probe (n INTEGER NOT NULL)");

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"is_plain_sqlite_file", [] { (void)db::is_plain_sqlite_file(); }},
        {"prefer_encrypted_sqlite", [] { (void)db::prefer_encrypted_sqlite(); }},
        {"display_summary", [&cfg] { (void)cfg.display_summary(); }},
        {"connection_url", [&cfg] { (void)cfg.connection_url(); }},
        {"sqlite_options_for", [&cfg] { (void)db::sqlite_options_for(cfg); }},
        {"load_or_create_sqlite_key", [] { (void)db::load_or_create_sqlite_key(); }},
        {"second engine", [&cfg] {
             auto other = db::create_engine(cfg);
             { auto l = other->acquire(); (void)count_rows(l->connection()); }
             other->dispose();
         }},
        {"sqlite backup", [&backup_folder] { (void)tavrin::services::db_backup::export_sqlite_backup(backup_folder); }},
    };
    std::int64_t added = 0;
    for (const auto& [name, call] : calls) {
        call();
        tavrin::utils::SpawnOptions o;
        o.argv = {self, "read"};
        const tavrin::utils::SpawnResult r = tavrin::utils::run_process(o);
        if (!r.ok() || r.out != "rows " + std::to_string(added) + "\n") {
            std::printf("after %s the reader said: %s%s\n", name, r.out.c_str(), r.err.c_str());
            std::fflush(stdout);
            ::_exit(2);
        }
        c.execute("INSERT INTO file_probe (n) VALUES (?)", {std::int64_t{++added}});
    }
    std::printf("ok %lld\n", static_cast<long long>(added));
    std::fflush(stdout);
    ::_exit(0);  // no close, no checkpoint: what was committed must already be safe
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::strcmp(argv[1], "read") == 0) return read_mode();
        if (argc >= 4 && std::strcmp(argv[1], "till") == 0) return till_mode(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 3;
    }
    std::fprintf(stderr, "usage: db_file_child read | till <self> <backup folder>\n");
    return 64;
}
