#include "tavrin/db/sqlite_driver.hpp"

#include "tavrin/utils/text.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <cstddef>
#include <memory>

namespace tavrin::db {

namespace {

ErrorKind kind_of(int rc) {
    switch (rc) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return ErrorKind::unique_violation;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return ErrorKind::foreign_key;
        default:
            break;
    }
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::busy;
        case SQLITE_NOTADB:
            return ErrorKind::not_a_database;
        default:
            return ErrorKind::other;
    }
}

[[noreturn]] void fail(sqlite3* db, int rc) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(kind_of(rc), rc, "sqlite: " + msg);
}

// Runs one statement that returns nothing of interest; returns the result code.
int exec_simple(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Forces the key derivation and the first page read: a wrong key shows here, not later.
int probe(sqlite3* db) { return exec_simple(db, "SELECT count(*) FROM sqlite_master"); }

class SqliteConnection;

class SqliteStatement final : public Statement {
public:
    SqliteStatement(SqliteConnection& conn, sqlite3* db, sqlite3_stmt* stmt) : conn_(conn), db_(db), stmt_(stmt) {}
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    std::vector<Row> query(const Params& params) override;
    std::int64_t execute(const Params& params) override;

private:
    std::vector<Row> query_rows(const Params& params) {
        bind(params);
        std::vector<Row> rows;
        int n = -1;
        for (;;) {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail_and_reset(rc);
            if (n < 0) {
                // Only now: a schema change re-prepares the statement inside the first step,
                // and "SELECT *" may then have other columns.
                n = sqlite3_column_count(stmt_);
                refresh_names(n);
            }
            std::vector<Row::Cell> cells;
            cells.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) cells.push_back(read_cell(i));
            rows.emplace_back(names_, std::move(cells));
        }
        sqlite3_reset(stmt_);
        return rows;
    }

    std::int64_t execute_changes(const Params& params) {
        bind(params);
        for (;;) {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail_and_reset(rc);
        }
        sqlite3_reset(stmt_);
        return sqlite3_changes(db_);
    }

    void refresh_names(int n) {
        bool same = names_ && static_cast<int>(names_->size()) == n;
        for (int i = 0; same && i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            same = (*names_)[static_cast<std::size_t>(i)] == (name != nullptr ? name : "");
        }
        if (same) return;
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            names->emplace_back(name != nullptr ? name : "");
        }
        names_ = std::move(names);
    }

    [[noreturn]] void fail_and_reset(int rc) {
        // Take the message before reset, which may replace it.
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw DbError(kind_of(rc), rc, "sqlite: " + msg);
    }

    void bind(const Params& params) {
        sqlite3_reset(stmt_);
        const int expected = sqlite3_bind_parameter_count(stmt_);
        if (static_cast<int>(params.size()) != expected) {
            throw DbError(ErrorKind::other, SQLITE_RANGE,
                          "sqlite: statement takes " + std::to_string(expected) + " values, got " +
                              std::to_string(params.size()));
        }
        for (int i = 0; i < expected; ++i) {
            const int slot = i + 1;
            const Value& v = params[static_cast<std::size_t>(i)];
            int rc = std::visit(
                [&](const auto& x) -> int {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        return sqlite3_bind_null(stmt_, slot);
                    } else if constexpr (std::is_same_v<T, bool>) {
                        return sqlite3_bind_int64(stmt_, slot, x ? 1 : 0);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        return sqlite3_bind_int64(stmt_, slot, x);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // The caller's values outlive the step, so no copy is needed.
                        return sqlite3_bind_text64(stmt_, slot, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
                    } else {
                        std::string text;
                        if constexpr (std::is_same_v<T, utils::Decimal>) {
                            text = x.to_string();
                        } else if constexpr (std::is_same_v<T, Date>) {
                            text = format_date(x);
                        } else {
                            text = format_datetime(x);
                        }
                        return sqlite3_bind_text64(stmt_, slot, text.data(), text.size(), SQLITE_TRANSIENT,
                                                   SQLITE_UTF8);
                    }
                },
                v);
            if (rc != SQLITE_OK) fail(db_, rc);
        }
    }

    Row::Cell read_cell(int i) {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_NULL:
                return std::monostate{};
            case SQLITE_INTEGER:
                return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
            case SQLITE_BLOB: {
                const void* p = sqlite3_column_blob(stmt_, i);
                int len = sqlite3_column_bytes(stmt_, i);
                return std::string(static_cast<const char*>(p), p != nullptr ? static_cast<std::size_t>(len) : 0);
            }
            default: {
                // Text, and REAL through SQLite's own text form: never double arithmetic here.
                const unsigned char* p = sqlite3_column_text(stmt_, i);
                int len = sqlite3_column_bytes(stmt_, i);
                if (p == nullptr) return std::string();
                return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
            }
        }
    }

    SqliteConnection& conn_;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::shared_ptr<const std::vector<std::string>> names_;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SqliteConnection final : public Connection {
public:
    static constexpr std::size_t MAX_CACHED_STATEMENTS = 500;

    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        cache_.clear();  // statements are finalised before the handle closes
        sqlite3_close_v2(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Backend backend() const override { return Backend::sqlite; }

    Statement& prepare(std::string_view sql) override {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return *it->second;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
        if (rc != SQLITE_OK) fail(db_, rc);
        if (stmt == nullptr) throw DbError(ErrorKind::other, 0, "sqlite: empty statement");
        if (tail != nullptr && std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                                       .find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            sqlite3_finalize(stmt);
            throw DbError(ErrorKind::other, 0, "sqlite: one statement expected; use execute_script for several");
        }
        auto owned = std::make_unique<SqliteStatement>(*this, db_, stmt);
        auto& ref = *owned;
        // SQL built with a varying number of placeholders must not grow the cache forever.
        if (cache_.size() >= MAX_CACHED_STATEMENTS) cache_.clear();
        cache_.emplace(std::string(sql), std::move(owned));
        return ref;
    }

    void execute_script(std::string_view sql) override {
        guarded([&] {
            std::string text(sql);
            char* err = nullptr;
            int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
            if (rc != SQLITE_OK) {
                std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
                sqlite3_free(err);
                throw DbError(kind_of(sqlite3_extended_errcode(db_)), rc, "sqlite: " + msg);
            }
        });
    }

    std::int64_t last_insert_id() override { return sqlite3_last_insert_rowid(db_); }

    void begin(bool write) override {
        forget_lost_transaction();
        prepare(write ? "BEGIN IMMEDIATE" : "BEGIN").execute({});
    }
    void commit() override { prepare("COMMIT").execute({}); }
    void rollback() override {
        forget_lost_transaction();
        // SQLite may already have rolled back on its own (e.g. after a full disk).
        if (in_transaction()) prepare("ROLLBACK").execute({});
    }
    bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    bool ping() override { return db_ != nullptr; }

    sqlite3* handle() const { return db_; }
    using Connection::guarded;

protected:
    // SQLite says exactly whether a transaction is open (after a full disk, an I/O error or a
    // trigger's RAISE(ROLLBACK) it may have ended it).
    bool transaction_open() const override { return in_transaction(); }
    bool transaction_survives(const DbError& /*error*/) override { return in_transaction(); }

private:
    sqlite3* db_;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>, StringHash, std::equal_to<>> cache_;
};

std::vector<Row> SqliteStatement::query(const Params& params) {
    return conn_.guarded([&] { return query_rows(params); });
}

std::int64_t SqliteStatement::execute(const Params& params) {
    return conn_.guarded([&] { return execute_changes(params); });
}

int major_version(const std::string& version) { return version.empty() ? 0 : std::atoi(version.c_str()); }

// fold(text) for SQL: SQLite's own lower() and LIKE fold ASCII only. Null stays null.
void fold_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    const std::string folded = utils::text::fold(std::string_view(text == nullptr ? "" : text,
                                                                  static_cast<std::size_t>(size)));
    sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// The database file (and the journals SQLite creates with its mode) readable by its owner
// only: a wider one is narrowed. Called once SQLite has opened (and so created) the file: the
// program never opens the database file itself (closing a descriptor of our own would drop the
// locks SQLite holds on it), and a file SQLite has just created is still empty.
void owner_only_file(const SqliteOptions& o) {
    const std::string& path = o.path.native();
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
}

// Opens the file with the connection settings of the program; nullptr handle on failure.
sqlite3* open_handle(const SqliteOptions& o) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (o.create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(o.path.string().c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw DbError(kind_of(rc), rc, "sqlite: cannot open " + o.path.string() + ": " + msg);
    }
    owner_only_file(o);
    rc = sqlite3_create_function_v2(db, FOLD_FUNCTION, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold_function,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw DbError(kind_of(rc), rc, "sqlite: cannot register the folding function: " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(o.busy_timeout.count()));
    if (o.passphrase) {
        rc = sqlite3_key(db, o.passphrase->data(), static_cast<int>(o.passphrase->size()));
        if (rc != SQLITE_OK) {
            std::string msg = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw DbError(kind_of(rc), rc, "sqlite: cannot set the key: " + msg);
        }
    }
    return db;
}

}  // namespace

std::string sqlcipher_version() {
    static const std::string version = [] {
        std::string v;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* p = sqlite3_column_text(stmt, 0);
                if (p != nullptr) v = reinterpret_cast<const char*>(p);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db);
        return v;
    }();
    return version;
}

std::unique_ptr<Connection> open_sqlite(const SqliteOptions& options) {
    if (sqlite3_threadsafe() == 0) {
        throw DbError(ErrorKind::other, 0, "sqlite: the library is built without thread support");
    }
    sqlite3* db = open_handle(options);
    if (options.passphrase) {
        int rc = probe(db);
        if ((rc & 0xff) == SQLITE_NOTADB && major_version(sqlcipher_version()) >= 4) {
            // A file written by SQLCipher 3 opens in 4.x only with the older settings, which
            // must be chosen on a fresh handle before its first read.
            sqlite3_close_v2(db);
            db = open_handle(options);
            exec_simple(db, "PRAGMA cipher_compatibility = 3");
            rc = probe(db);
        }
        if (rc != SQLITE_OK) {
            int ext = sqlite3_extended_errcode(db);
            std::string msg = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw DbError(kind_of(ext), rc, "sqlite: cannot read " + options.path.string() + ": " + msg);
        }
    }
    // Reports walk a large part of the file; every page that falls out of SQLite's own cache is
    // read and, on an encrypted file, decrypted again. 64 MiB per connection, taken only as used.
    exec_simple(db, "PRAGMA cache_size = -65536");
    exec_simple(db, "PRAGMA temp_store = MEMORY");
    const std::string& path = options.path.native();
    if (options.write_ahead_log && !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
        // Persistent in the file; a failure (a file that is no database yet to this handle)
        // leaves the rollback journal, which is as safe.
        exec_simple(db, "PRAGMA journal_mode = WAL");
    }
    // Every commit reaches the disk before it is reported, in either journal form.
    exec_simple(db, "PRAGMA synchronous = FULL");
    return std::make_unique<SqliteConnection>(db);
}

std::optional<std::string> read_sqlite_file_header(const std::filesystem::path& path, std::size_t bytes) {
    if (sqlite3_initialize() != SQLITE_OK) return std::nullopt;
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr) return std::nullopt;
    // The file layer's handle is a block of the size it asks for; its methods are set only by
    // a successful open.
    std::vector<std::byte> storage(static_cast<std::size_t>(vfs->szOsFile) + alignof(std::max_align_t));
    void* raw = storage.data();
    std::size_t room = storage.size();
    auto* file = static_cast<sqlite3_file*>(std::align(alignof(std::max_align_t), vfs->szOsFile, raw, room));
    file->pMethods = nullptr;
    const std::string name = std::filesystem::absolute(path).string();
    int out_flags = 0;
    const int rc = vfs->xOpen(vfs, name.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out_flags);
    std::optional<std::string> header;
    if (rc == SQLITE_OK) {
        std::string buf(bytes, '\0');
        if (file->pMethods->xRead(file, buf.data(), static_cast<int>(bytes), 0) == SQLITE_OK) header = std::move(buf);
    }
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return header;
}

sqlite3* sqlite_handle(Connection& connection) {
    auto* c = dynamic_cast<SqliteConnection*>(&connection);
    return c != nullptr ? c->handle() : nullptr;
}

}  // namespace tavrin::db
