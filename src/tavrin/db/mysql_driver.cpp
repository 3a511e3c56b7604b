#include "tavrin/db/mysql_driver.hpp"

#include <errmsg.h>
#include <mysql.h>
// After mysql.h, which declares what it uses.
#include <ma_pvio.h>
#include <mysqld_error.h>

#include "tavrin/db/long_work.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>

namespace tavrin::db {

namespace {

// Strict mode makes a value that does not fit its column an error instead of a clamp.
constexpr const char* SESSION_SETUP =
    "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION', time_zone = '+00:00'";

constexpr unsigned long INITIAL_TEXT_BUFFER = 128;

ErrorKind kind_of(unsigned int code) {
    switch (code) {
        case ER_DUP_ENTRY:
        case ER_DUP_ENTRY_WITH_KEY_NAME:
            return ErrorKind::unique_violation;
        case ER_ROW_IS_REFERENCED_2:
        case ER_NO_REFERENCED_ROW_2:
        case ER_ROW_IS_REFERENCED:
        case ER_NO_REFERENCED_ROW:
            return ErrorKind::foreign_key;
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
            return ErrorKind::connection_lost;
        case ER_ACCESS_DENIED_ERROR:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_UNKNOWN_HOST:
            return ErrorKind::connection_failed;
        case ER_WARN_DATA_OUT_OF_RANGE:
        case ER_DATA_TOO_LONG:
            return ErrorKind::out_of_range;
        case ER_LOCK_WAIT_TIMEOUT:
        case ER_LOCK_DEADLOCK:
            return ErrorKind::busy;
        default:
            return ErrorKind::other;
    }
}

using Clock = std::chrono::steady_clock;

// Whether the server the handle is connected to is MariaDB, by the version it announced.
bool mariadb_server(MYSQL* m) {
    const char* version = mysql_get_server_info(m);
    return version != nullptr && std::string_view(version).find("MariaDB") != std::string_view::npos;
}

// Whether the statement (the first of a script) commits or ends a transaction of its own
// accord: schema changes and the transaction statements.
bool ends_transaction(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j])) != 0) ++j;
    std::string word(sql.substr(i, j - i));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view words[] = {"CREATE", "ALTER", "DROP",  "RENAME",  "TRUNCATE", "LOCK",
                                                 "UNLOCK", "GRANT", "REVOKE", "COMMIT", "ROLLBACK", "BEGIN",
                                                 "START",  "ANALYZE", "OPTIMIZE", "REPAIR", "FLUSH"};
    if (std::find(std::begin(words), std::end(words), word) == std::end(words)) return false;
    // A compound statement (BEGIN NOT ATOMIC) runs inside the open transaction, as its own
    // statements would one by one: one found outside it ran outside, like any other.
    if (word != "BEGIN") return true;
    std::string rest;
    for (char c : sql.substr(j)) {
        if (rest.size() >= 12) break;
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!rest.empty() && rest.back() != ' ') rest += ' ';
            continue;
        }
        rest += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
    return rest.rfind("NOT ATOMIC", 0) != 0;
}

// A link error after the whole read or write time has passed: the server stopped answering.
bool link_error(int code) {
    return code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_ERR_NET_READ ||
           code == CR_ERR_NET_WRITE || code == CR_CONN_HOST_ERROR;
}

// The question whether a server that outlasted a read is working or silent: a live one answers
// a new connection within this at once.
constexpr std::chrono::seconds PROBE_TIMEOUT{1};
// Set on the thread while it asks, so the question is never asked about the question.
thread_local bool t_probing = false;

bool outlasted(Clock::time_point started, std::chrono::milliseconds timeout) {
    // The library's own clock starts a little after ours; a tenth of slack tells a timeout
    // from a link that broke at once.
    return Clock::now() - started >= timeout - timeout / 10;
}

[[noreturn]] void fail(MYSQL* m) { throw mysql_error_of(0, "", mysql_errno(m), mysql_error(m)); }

// Some statement calls leave their error on the connection instead (metadata, fetch after a
// lost link): whichever holds it is reported.
[[noreturn]] void fail(MYSQL_STMT* s, MYSQL* m) {
    throw mysql_error_of(mysql_stmt_errno(s), mysql_stmt_error(s), mysql_errno(m), mysql_error(m));
}

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw DbError(ErrorKind::connection_failed, 0, "mysql: client library failed to start");
        }
    });
}

bool is_integer_type(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            return true;
        default:
            return false;
    }
}

MYSQL_TIME to_mysql_time(const Date& d) {
    MYSQL_TIME t{};
    t.year = static_cast<unsigned>(static_cast<int>(d.year()));
    t.month = static_cast<unsigned>(d.month());
    t.day = static_cast<unsigned>(d.day());
    t.time_type = MYSQL_TIMESTAMP_DATE;
    return t;
}

MYSQL_TIME to_mysql_time(const DateTime& time) {
    auto day = std::chrono::floor<std::chrono::days>(time);
    MYSQL_TIME t = to_mysql_time(Date{day});
    auto us = (time - day).count();
    t.hour = static_cast<unsigned>(us / 3'600'000'000LL);
    us %= 3'600'000'000LL;
    t.minute = static_cast<unsigned>(us / 60'000'000LL);
    us %= 60'000'000LL;
    t.second = static_cast<unsigned>(us / 1'000'000LL);
    t.second_part = static_cast<unsigned long>(us % 1'000'000LL);
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    return t;
}

// One result column's landing place.
struct OutColumn {
    bool integer = false;
    long long number = 0;
    std::vector<char> text;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool error = 0;
};

class MysqlConnection;

// While alive, the connection's reads wait up to LONG_WORK_READ_LIMIT instead of the read
// timeout it was opened with (the handshake and every other statement keep that one). The
// client library takes its read time from the link, which its plugin interface lets us set.
class LongReads {
public:
    LongReads(MYSQL* m, std::chrono::milliseconds normal) : m_(m), normal_(normal) {
        set(std::chrono::duration_cast<std::chrono::seconds>(LONG_WORK_READ_LIMIT));
    }
    ~LongReads() { set(std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(normal_))); }
    LongReads(const LongReads&) = delete;
    LongReads& operator=(const LongReads&) = delete;

private:
    void set(std::chrono::seconds limit) {
        // Looked up each time: a link the library gave up is gone from the handle.
        MARIADB_PVIO* pvio = m_->net.pvio;
        if (pvio != nullptr && pvio->methods != nullptr && pvio->methods->set_timeout != nullptr) {
            pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, static_cast<int>(limit.count()));
        }
    }
    MYSQL* m_;
    std::chrono::milliseconds normal_;
};

// The watching side of a watched connection: a thread of its own that, while a statement runs,
// asks the server once every interval whether it is still running it. Working: the statement's
// long work hears of it. Silent (or the statement no longer running while its answer never
// came): the link is cut so the waiting read fails at once, and the statement is reported as
// one the server did not answer.
class StatementWatch {
public:
    static constexpr std::chrono::milliseconds STOP_LOOK{100};
    // `working` asks the server (on the watching thread). The watch cuts the link through a copy
    // of its socket, never through the client library's handle, which the statement's thread
    // may be using (or giving up) at that moment.
    // `end_query` ends the statement on the server (false when the server does not answer).
    StatementWatch(std::chrono::milliseconds interval, std::function<bool()> working, std::function<bool()> end_query,
                   int socket)
        : interval_(interval), working_(std::move(working)), end_query_(std::move(end_query)),
          socket_(::fcntl(socket, F_DUPFD_CLOEXEC, 0)),
          thread_([this] { loop(); }) {}
    ~StatementWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;

    // Marks one statement's run on the statement's thread.
    class Running {
    public:
        explicit Running(StatementWatch& w) : w_(w) { w_.begin(); }
        ~Running() { w_.end(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        StatementWatch& w_;
    };

    // Did the watch give up on the last statement (the server did not answer)?
    bool gave_up() const {
        std::lock_guard lock(mutex_);
        return gave_up_;
    }
    // Did the watch end the last statement because its work was stopped? Also when the server
    // did not take the end in time and the link was cut instead: the work was still stopped.
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    void begin() {
        LongWork::Current work = LongWork::current();
        {
            std::lock_guard lock(mutex_);
            ++run_;
            running_ = true;
            gave_up_ = stopped_ = false;
            started_ = Clock::now();
            what_ = std::move(work.what);
            listener_ = std::move(work.listener);
            stop_flag_ = work.stop;
        }
        wake_.notify_all();
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!running_ || gave_up_ || stopped_) {
                wake_.wait(lock);
                continue;
            }
            const std::uint64_t run = run_;
            const Clock::time_point check_at = started_ + interval_ * static_cast<std::int64_t>(checks_of(run) + 1);
            // A work that can be stopped is looked at often; its statement is ended on the server.
            const Clock::time_point look_at = Clock::now() + STOP_LOOK;
            const Clock::time_point wake_at = stop_flag_ && look_at < check_at ? look_at : check_at;
            if (wake_.wait_until(lock, wake_at, [&] { return stop_ || !running_ || run_ != run; })) continue;
            if (stop_flag_ && stop_flag_->load()) {
                stopped_ = true;
                lock.unlock();
                const bool ended = end_query_();
                lock.lock();
                if (!ended && running_ && run_ == run) cut();
                continue;
            }
            if (Clock::now() < check_at) continue;
            lock.unlock();
            const bool working = working_();
            lock.lock();
            if (stop_ || !running_ || run_ != run) continue;  // it ended while we asked
            if (working) {
                ++checks_;
                const WorkProgress progress{what_, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_)};
                const ProgressListener listener = listener_;
                lock.unlock();
                try {
                    listener(progress);
                } catch (...) {  // a listener's failure is no reason to end the work
                }
                lock.lock();
            } else {
                cut();
            }
        }
    }
    void cut() {
        gave_up_ = true;
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    // The checks made so far of this run (counted from its start).
    std::uint64_t checks_of(std::uint64_t run) {
        if (checks_run_ != run) {
            checks_run_ = run;
            checks_ = 0;
        }
        return checks_;
    }

    const std::chrono::milliseconds interval_;
    std::function<bool()> working_;
    std::function<bool()> end_query_;
    const int socket_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool running_ = false;
    bool gave_up_ = false;
    bool stopped_ = false;
    const std::atomic<bool>* stop_flag_ = nullptr;
    std::uint64_t run_ = 0;
    std::uint64_t checks_run_ = 0;
    std::uint64_t checks_ = 0;
    Clock::time_point started_;
    std::string what_;
    ProgressListener listener_;
    std::thread thread_;  // last: starts once everything above is in place
};

class MysqlStatement final : public Statement {
public:
    MysqlStatement(MysqlConnection& conn, MYSQL_STMT* stmt, std::string sql)
        : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}
    ~MysqlStatement() override { mysql_stmt_close(stmt_); }
    MysqlStatement(const MysqlStatement&) = delete;
    MysqlStatement& operator=(const MysqlStatement&) = delete;

    std::vector<Row> query(const Params& params) override;
    std::int64_t execute(const Params& params) override;

private:
    void run(const Params& params);
    void reprepare();
    void fetch_all(std::vector<Row>& rows);

    MysqlConnection& conn_;
    MYSQL_STMT* stmt_;
    std::string sql_;
    std::shared_ptr<const std::vector<std::string>> names_;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class MysqlConnection final : public Connection {
public:
    static constexpr std::size_t MAX_CACHED_STATEMENTS = 500;

    MysqlConnection(MYSQL* m, std::chrono::milliseconds io_timeout, MysqlOptions options)
        : m_(m),
          io_timeout_(io_timeout),
          options_(std::move(options)),
          thread_id_(mysql_thread_id(m)),
          mariadb_(mariadb_server(m)) {}
    ~MysqlConnection() override {
        watch_.reset();  // before the handle it may cut
        cache_.clear();
        mysql_close(m_);
    }

    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    Backend backend() const override { return Backend::mysql; }

    // Runs one exchange with the server; a link that fails once the whole read or write time
    // has passed is reported as a server that does not answer, or, when the server answers a
    // new connection at once and was still running this one's statement, as a server that was
    // still working. A data statement is then stopped there, so it never takes effect after its
    // failure was reported; a script (schema changes, which guard themselves and would only be
    // started again from the beginning next time) is left to finish.
    enum class IfStillWorking { stop, let_finish };
    template <class F>
    decltype(auto) timed(F&& run, IfStillWorking if_working = IfStillWorking::stop) {
        const auto started = Clock::now();
        std::optional<LongReads> long_reads;
        std::optional<StatementWatch::Running> watched;
        if (LongWork::active() && !t_probing) {
            if (!watch_) {
                watch_ = std::make_unique<StatementWatch>(
                    io_timeout_, [this] { return asks_still_running(); }, [this] { return ends_running_statement(); },
                    static_cast<int>(mysql_get_socket(m_)));
            }
            long_reads.emplace(m_, io_timeout_);
            watched.emplace(*watch_);
        }
        try {
            return std::forward<F>(run)();
        } catch (const DbError& e) {
            if (watched && watch_->stopped()) throw tavrin::Error("cancelled");
            if (watched && watch_->gave_up()) throw DbError::no_answer(ErrorKind::connection_lost, e.engine_code());
            if (!link_error(e.engine_code()) || !outlasted(started, watched ? LONG_WORK_READ_LIMIT : io_timeout_)) throw;
            if (still_working(if_working == IfStillWorking::stop)) throw DbError::still_working(e.engine_code());
            throw DbError::no_answer(ErrorKind::connection_lost, e.engine_code());
        }
    }

    Statement& prepare(std::string_view sql) override {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return *it->second;
        MYSQL_STMT* stmt = mysql_stmt_init(m_);
        if (stmt == nullptr) fail(m_);
        try {
            guarded([&] {
                timed([&] {
                    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
                        throw mysql_error_of(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_errno(m_),
                                             mysql_error(m_));
                    }
                });
            });
        } catch (...) {
            mysql_stmt_close(stmt);
            throw;
        }
        auto owned = std::make_unique<MysqlStatement>(*this, stmt, std::string(sql));
        auto& ref = *owned;
        if (cache_.size() >= MAX_CACHED_STATEMENTS) cache_.clear();
        cache_.emplace(std::string(sql), std::move(owned));
        return ref;
    }

    void execute_script(std::string_view sql) override {
        guarded([&] {
            timed([&] {
                if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) fail(m_);
                // Several statements may have been sent: every result must be read off the wire.
                for (;;) {
                    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
                    else if (mysql_field_count(m_) != 0) fail(m_);
                    int next = mysql_next_result(m_);
                    if (next < 0) break;
                    if (next > 0) fail(m_);
                }
            }, IfStillWorking::let_finish);
            after_statement(sql);
        });
    }

    // After a statement of a unit of work has answered: is the transaction still open? A
    // statement that ends it (schema changes commit) is allowed to; otherwise the server ended
    // it before this statement without the client hearing of it: on a cluster a conflict with
    // another node's commit can, its error kept back by the server for a reply the client
    // library does not read. This statement then ran outside any transaction and everything of
    // the unit before it is gone: the unit must not commit as if whole, but run again.
    void after_statement(std::string_view sql) {
        if (!in_tx_ || ended_by_statement_ || server_in_transaction()) return;
        if (ends_transaction(sql)) {
            ended_by_statement_ = true;
            return;
        }
        throw DbError(ErrorKind::busy, ER_LOCK_DEADLOCK,
                      "mysql: the server ended the transaction before this statement (a conflict); it ran outside it");
    }

    std::int64_t last_insert_id() override { return last_insert_id_; }
    // The id the last statement without a result assigned; 0 when it assigned none (an update,
    // or an insert whose duplicate was absorbed), so a caller can tell whether a row was added.
    void note_insert_id(std::uint64_t id) { last_insert_id_ = static_cast<std::int64_t>(id); }

    void begin(bool write) override {
        forget_lost_transaction();
        // A writing unit of work reads committed rows at each statement: its state checks lock a
        // row first (a shift, a sale, a series), and what it reads after the lock must include
        // every change committed by the holder before it. Under the server's default, the read
        // view fixed at the unit's first read would hide them (a sale missing from the figures
        // stored at a close, a refund counting lines refunded since). Reading units keep one view
        // for all their statements, so a report adds up.
        // Both in one exchange for a writing unit: a round trip less for every sale.
        if (write) simple_script("SET TRANSACTION ISOLATION LEVEL READ COMMITTED; START TRANSACTION");
        else simple("START TRANSACTION");
        in_tx_ = true;
        ended_by_statement_ = false;
    }
    void commit() override {
        guarded([&] { simple("COMMIT"); });
        in_tx_ = false;
    }
    void rollback() override {
        in_tx_ = false;
        forget_lost_transaction();
        simple("ROLLBACK");
    }
    bool in_transaction() const override { return server_in_transaction() || in_tx_; }
    bool ping() override { return mysql_ping(m_) == 0; }
    std::unique_ptr<Connection> open_another() const override { return open_mysql(options_); }
    bool compound_statements() const override { return mariadb_; }

    MYSQL* handle() const { return m_; }
    using Connection::guarded;

    // Asked over a connection of its own with a short time-out: was the server still running
    // this connection's statement? If so and `stop`, it is stopped (KILL QUERY). False when the
    // server does not answer the question either.
    bool still_working(bool stop, std::chrono::seconds probe_timeout = PROBE_TIMEOUT) noexcept {
        if (t_probing || thread_id_ == 0) return false;
        t_probing = true;
        bool working = false;
        try {
            MysqlOptions o = options_;
            o.connect_timeout = o.read_timeout = o.write_timeout = probe_timeout;
            auto probe = open_mysql(o);
            const auto rows = probe->query("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = ?",
                                           {static_cast<std::int64_t>(thread_id_)});
            const std::string command = rows.empty() ? std::string() : rows.front().get_opt_text(std::size_t{0}).value_or("");
            working = command == "Query" || command == "Execute";  // a statement, prepared or not
            // The id is the server's own number for our connection, never outside input.
            if (working && stop) probe->execute_script("KILL QUERY " + std::to_string(thread_id_));
            asked_ok_ = true;
        } catch (const std::exception&) {
            working = false;  // silent as well: the server does not answer
            asked_ok_ = false;
        }
        t_probing = false;
        return working;
    }

    // The watch's question: it has a whole interval to answer, so a server slowed by its work
    // is not taken for a silent one.
    bool asks_still_running() noexcept { return still_working(false, watch_probe_timeout()); }
    // Ends the statement on the server; true when the server answered (it may have just ended).
    bool ends_running_statement() noexcept {
        still_working(true, watch_probe_timeout());
        return asked_ok_;
    }
    std::chrono::seconds watch_probe_timeout() const {
        return std::max(PROBE_TIMEOUT, std::chrono::duration_cast<std::chrono::seconds>(io_timeout_));
    }

protected:
    // After DDL (which commits on the server) no transaction of ours is open, so an error then
    // loses nothing.
    bool transaction_open() const override { return in_tx_ && server_in_transaction(); }
    bool transaction_survives(const DbError& error) override {
        if (error.kind() == ErrorKind::connection_lost) return false;
        // Most errors undo their statement alone; a deadlock undoes the whole transaction, and so
        // may a lock wait past its limit (innodb_rollback_on_timeout). On a cluster a conflict
        // with another node's commit ends the transaction under whatever statement runs, and
        // that statement may fail with another error ("query execution was interrupted", "sort
        // aborted", or one the caller expects and absorbs, such as a missing table): a caller
        // going on would then write outside any transaction and commit nothing of the earlier
        // work. The error does not say which: the status of a statement that answers does.
        return simple_ok("DO 0") && server_in_transaction();
    }
    DbError ended_by(const DbError& error) const override {
        if (error.kind() == ErrorKind::busy || error.kind() == ErrorKind::connection_lost) return error;
        // The server ended the transaction under an error of another kind: as for a conflict,
        // the whole unit of work runs again (a few times: the error may come back each time).
        return DbError::ended_under(error.engine_code(), std::string("the server ended the transaction under: ") + error.what());
    }

private:
    // What the server said of its transaction in its last answer (an error answer says nothing).
    bool server_in_transaction() const {
        unsigned int status = 0;
        return mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 &&
               (status & SERVER_STATUS_IN_TRANS) != 0;
    }
    bool simple_ok(const char* sql) { return mysql_real_query(m_, sql, static_cast<unsigned long>(std::strlen(sql))) == 0; }
    void simple(const char* sql) {
        timed([&] {
            if (!simple_ok(sql)) fail(m_);
        });
    }
    // Several statements without results in one exchange; each one's answer is read, and the
    // first that fails stops the rest.
    void simple_script(const char* sql) {
        timed([&] {
            if (!simple_ok(sql)) fail(m_);
            for (;;) {
                const int next = mysql_next_result(m_);
                if (next < 0) break;
                if (next > 0) fail(m_);
            }
        });
    }

    MYSQL* m_;
    std::chrono::milliseconds io_timeout_;
    MysqlOptions options_;
    unsigned long thread_id_ = 0;
    bool mariadb_ = false;  // the server is MariaDB (not MySQL): see compound_statements
    std::unordered_map<std::string, std::unique_ptr<MysqlStatement>, StringHash, std::equal_to<>> cache_;
    std::int64_t last_insert_id_ = 0;
    bool in_tx_ = false;
    bool ended_by_statement_ = false;  // a statement of the unit committed it (a schema change)
    std::unique_ptr<StatementWatch> watch_;
    std::atomic<bool> asked_ok_{false};  // the last question about this connection was answered
};

std::vector<Row> MysqlStatement::query(const Params& params) {
    return conn_.guarded([&] {
        auto result = conn_.timed([&] {
            run(params);
            std::vector<Row> rows;
            if (mysql_stmt_field_count(stmt_) > 0) fetch_all(rows);
            return rows;
        });
        conn_.after_statement(sql_);
        return result;
    });
}

std::int64_t MysqlStatement::execute(const Params& params) {
    return conn_.guarded([&] {
        const std::int64_t affected = conn_.timed([&]() -> std::int64_t {
            run(params);
            if (mysql_stmt_field_count(stmt_) > 0) {
                std::vector<Row> ignored;
                fetch_all(ignored);
                return 0;
            }
            return static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
        });
        conn_.after_statement(sql_);
        return affected;
    });
}

void MysqlStatement::run(const Params& params) {
    const unsigned long expected = mysql_stmt_param_count(stmt_);
    if (params.size() != expected) {
        throw DbError(ErrorKind::other, 0,
                      "mysql: statement takes " + std::to_string(expected) + " values, got " +
                          std::to_string(params.size()));
    }
    // The bound buffers must stay put until the execution: sized once, never reallocated.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> numbers(params.size());
    std::vector<signed char> flags(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<std::string> texts(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                } else if constexpr (std::is_same_v<T, bool>) {
                    flags[i] = x ? 1 : 0;
                    b.buffer_type = MYSQL_TYPE_TINY;
                    b.buffer = &flags[i];
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    numbers[i] = x;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &numbers[i];
                } else if constexpr (std::is_same_v<T, std::string>) {
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(x.data());
                    b.buffer_length = static_cast<unsigned long>(x.size());
                } else if constexpr (std::is_same_v<T, utils::Decimal>) {
                    texts[i] = x.to_string();  // exact digits, never a double
                    b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
                    b.buffer = texts[i].data();
                    b.buffer_length = static_cast<unsigned long>(texts[i].size());
                } else {
                    times[i] = to_mysql_time(x);
                    b.buffer_type = std::is_same_v<T, Date> ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
                    b.buffer = &times[i];
                }
            },
            params[i]);
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) fail(stmt_, conn_.handle());
    if (mysql_stmt_execute(stmt_) != 0) {
        // The table changed under the cached statement (a result with other columns, or a
        // change the server does not re-prepare on its own): prepare afresh and run once more.
        // Neither error leaves a change behind, so running again is safe.
        const unsigned int code = mysql_stmt_errno(stmt_);
        if (code != ER_NEED_REPREPARE && code != CR_NEW_STMT_METADATA) fail(stmt_, conn_.handle());
        reprepare();
        if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) fail(stmt_, conn_.handle());
        if (mysql_stmt_execute(stmt_) != 0) fail(stmt_, conn_.handle());
    }
    if (mysql_stmt_field_count(stmt_) == 0) conn_.note_insert_id(mysql_stmt_insert_id(stmt_));
}

void MysqlStatement::reprepare() {
    mysql_stmt_close(stmt_);
    stmt_ = mysql_stmt_init(conn_.handle());
    if (stmt_ == nullptr) throw DbError(ErrorKind::other, 0, "mysql: out of memory");
    if (mysql_stmt_prepare(stmt_, sql_.data(), static_cast<unsigned long>(sql_.size())) != 0) fail(stmt_, conn_.handle());
    names_.reset();
}

void MysqlStatement::fetch_all(std::vector<Row>& rows) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) fail(stmt_, conn_.handle());
    struct MetaGuard {
        MYSQL_RES* res;
        MYSQL_STMT* stmt;
        ~MetaGuard() {
            mysql_free_result(res);
            mysql_stmt_free_result(stmt);
        }
    } guard{meta, stmt_};

    const unsigned int n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    bool same = names_ && names_->size() == n;
    for (unsigned int i = 0; same && i < n; ++i) {
        same = (*names_)[i] == std::string_view(fields[i].name, fields[i].name_length);
    }
    if (!same) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (unsigned int i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
        names_ = std::move(names);
    }
    std::vector<OutColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned int i = 0; i < n; ++i) {
        OutColumn& c = cols[i];
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        // Unsigned 64-bit values may not fit int64: those come as text.
        c.integer = is_integer_type(fields[i].type) &&
                    !(fields[i].type == MYSQL_TYPE_LONGLONG && (fields[i].flags & UNSIGNED_FLAG) != 0);
        b.is_null = &c.null;
        b.error = &c.error;
        b.length = &c.length;
        if (c.integer) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &c.number;
        } else {
            // Everything else (decimals, dates, times, text) arrives in the server's text form.
            c.text.resize(INITIAL_TEXT_BUFFER);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = c.text.data();
            b.buffer_length = static_cast<unsigned long>(c.text.size());
        }
    }
    if (mysql_stmt_bind_result(stmt_, binds.data()) != 0) fail(stmt_, conn_.handle());
    for (;;) {
        int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) fail(stmt_, conn_.handle());
        bool rebound = false;
        std::vector<Row::Cell> cells;
        cells.reserve(n);
        for (unsigned int i = 0; i < n; ++i) {
            OutColumn& c = cols[i];
            if (c.null) {
                cells.emplace_back(std::monostate{});
            } else if (c.integer) {
                cells.emplace_back(static_cast<std::int64_t>(c.number));
            } else {
                if (c.length > c.text.size()) {
                    // Truncated: grow and read this column again.
                    c.text.resize(c.length);
                    binds[i].buffer = c.text.data();
                    binds[i].buffer_length = static_cast<unsigned long>(c.text.size());
                    if (mysql_stmt_fetch_column(stmt_, &binds[i], i, 0) != 0) fail(stmt_, conn_.handle());
                    rebound = true;
                }
                cells.emplace_back(std::string(c.text.data(), c.length));
            }
        }
        rows.emplace_back(names_, std::move(cells));
        if (rebound && mysql_stmt_bind_result(stmt_, binds.data()) != 0) fail(stmt_, conn_.handle());
    }
}

}  // namespace

DbError mysql_error_of(unsigned int statement_code, std::string_view statement_text, unsigned int connection_code,
                       std::string_view connection_text) {
    // The side that holds a text, else the one that holds a code.
    const bool statement_side = !statement_text.empty() || (connection_text.empty() && statement_code != 0);
    const unsigned int code = statement_side ? statement_code : connection_code;
    const std::string_view text = statement_side ? statement_text : connection_text;
    std::string message = "mysql: ";
    if (text.empty()) {
        message += "the call failed and the client library gave no reason";
    } else {
        message += text;
    }
    if (code != 0) message += " (error " + std::to_string(code) + ")";
    return DbError(kind_of(code), static_cast<int>(code), message);
}

std::unique_ptr<Connection> open_mysql(const MysqlOptions& o) {
    library_init();
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) throw DbError(ErrorKind::connection_failed, 0, "mysql: out of memory");
    unsigned int timeout = static_cast<unsigned int>(o.connect_timeout.count());
    unsigned int read_timeout = static_cast<unsigned int>(std::max<std::int64_t>(1, o.read_timeout.count()));
    unsigned int write_timeout = static_cast<unsigned int>(std::max<std::int64_t>(1, o.write_timeout.count()));
    my_bool no = 0;
    unsigned int protocol = MYSQL_PROTOCOL_TCP;  // host and port as configured, never a local socket
    unsigned int local_infile = 0;               // no server-requested file reads
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Without these a read waits for ever on a link that stays open while nothing comes back.
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A silent reconnect would drop the session settings and any open transaction.
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    const auto started = Clock::now();
    if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                           o.database.empty() ? nullptr : o.database.c_str(), static_cast<unsigned int>(o.port),
                           nullptr, CLIENT_MULTI_STATEMENTS | CLIENT_FOUND_ROWS) == nullptr) {
        const DbError error = mysql_error_of(0, "", mysql_errno(m), mysql_error(m));
        mysql_close(m);
        ErrorKind kind = error.kind();
        if (kind == ErrorKind::other || kind == ErrorKind::connection_lost) kind = ErrorKind::connection_failed;
        const auto shortest = std::chrono::milliseconds(std::min(o.connect_timeout, o.read_timeout));
        if (link_error(error.engine_code()) && outlasted(started, shortest)) {
            throw DbError::no_answer(kind, error.engine_code());
        }
        throw DbError(kind, error.engine_code(), error.what());
    }
    auto conn = std::make_unique<MysqlConnection>(
        m, std::chrono::milliseconds(std::min(o.read_timeout, o.write_timeout)), o);
    // A row lock is waited for a little less than a read may take, so a statement queued behind
    // another unit of work reports the lock (which callers retry) instead of a silent server.
    const std::int64_t lock_wait = std::max<std::int64_t>(1, std::min(o.read_timeout, o.write_timeout).count() - 2);
    const std::string setup = std::string(SESSION_SETUP) + ", innodb_lock_wait_timeout = " + std::to_string(lock_wait);
    conn->timed([&] {
        if (mysql_real_query(m, setup.data(), static_cast<unsigned long>(setup.size())) != 0) fail(m);
    });
    return conn;
}

}  // namespace tavrin::db
