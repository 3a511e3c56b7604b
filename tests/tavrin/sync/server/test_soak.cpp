// The shop under faults, with real processes: a host on the test MariaDB serving HTTPS and three
// tills on encrypted files (demo shops, then paired), each selling and syncing, while tills and
// the host are killed (SIGKILL) at random moments and started again. Then every till drains
// twice and everything must agree: each till sale on the host exactly once with its lines and
// payments, numbers unique, payments linked, balances equal to movements, outboxes empty,
// nothing quarantined.
//
// TAVRIN_SOAK_ROUNDS sets the number of kill rounds (10 by default), TAVRIN_SOAK_SEED the
// random seed (printed; the timing still differs from run to run), TAVRIN_SOAK_LOGS a folder
// that keeps the processes' logs.
#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/stock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::TestDatabase;
namespace models = tavrin::db::models;
using db::Session;
namespace fs = std::filesystem;

// Port 0 in the zeroed address makes the kernel choose an unused port; getsockname then reads back
// which one it was, in network byte order, hence ntohs.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// An unset and an empty variable both give the fallback. Text that is not a number gives 0 through
// atoi, so TAVRIN_SOAK_ROUNDS=abc runs no kill rounds.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A worker process: its standard output read for "ready", its standard error appended to a log.
class Worker {
public:
    Worker(std::vector<std::string> args, fs::path log) : args_(std::move(args)), log_(std::move(log)) {}
    ~Worker() { kill(); }

    // Starts it and waits for its "ready"; false when it ends or says nothing in time.
    bool start(std::chrono::seconds wait) {
        // The pipe is made before the fork so that both sides hold it: the child's standard output
        // becomes the write end, the parent keeps the read end in out_.
        int out[2];
        if (::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Append mode lets successive workers with the same log path, such as a till before
            // and after a kill, build up one log.
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
            ::close(out[0]);
            // The pointers lead into args_, which outlives the call, and execv needs the closing
            // null. It returns only when it fails; _exit then ends the child at once, without
            // running the test process's exit handlers in it.
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end, so a worker that dies early shows up as end of
        // file in the loop below rather than as a wait until the deadline. On any false return
        // below, pid_ and out_ stay set and kill() cleans them up.
        out_ = out[0];
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        // The text is gathered in got because a read may bring only part of the word, "rea" and
        // then "dy\n", and the search must still find it.
        while (got.find("ready\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the time left is worked
            // out again; only that check gives up on the deadline.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the process without a chance to tidy up, then waits for it, so on return it no longer
    // holds its files or port and a successor can start on them. A second call does nothing, which
    // lets the destructor follow an explicit kill().
    void kill() {
        // The guard matters: ::kill with -1 would signal every process this user may signal, and
        // with 0 the whole process group of the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    // Runs it to its end; its exit status (-1 when it did not exit by itself).
    int run() {
        // No pipe here: the child keeps the test's standard output, and the end of the process is
        // the only thing waited for. A failed execv comes back as status 127.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A process ended by a signal has no exit status, so it is reported as -1 and cannot pass
        // for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // At most the last 3000 bytes, since the reason for a failure tends to stand at the end. A log
    // that cannot be opened gives an empty string.
    std::string log_tail() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
    }

private:
    std::vector<std::string> args_;
    fs::path log_;
    pid_t pid_ = -1;
    int out_ = -1;
};

// The result of query_one is used without a check, so the statement has to return a row; a plain
// COUNT(*) does even on an empty table.
std::int64_t count_of(Session& s, const std::string& sql, const db::Params& p = {}) {
    return s.query_one(sql, p)->get_int(0);
}

// What every database must hold after the drain, whoever wrote it.
void expect_consistent(Session& s, const std::string& who) {
    // The inner query yields one row for each number used more than once in an organization, so
    // three sales numbered 17 count as 1, not 3. Held sales are left out of the comparison.
    EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM (SELECT organization_id, number FROM sales WHERE status <> 'held' "
                          "GROUP BY organization_id, number HAVING COUNT(*) > 1) d"),
              0)
        << who << ": sale numbers held by more than one sale";
    // COALESCE turns the sum of no movements into 0. Without it the comparison with NULL would be
    // neither true nor false, and a balance of 5 with no movements at all would go unnoticed.
    EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM stock_balances b WHERE b.qty <> (SELECT COALESCE(SUM(m.qty_delta), 0) FROM "
                          "stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)"),
              0)
        << who << ": balances that differ from their movements";
}

// The host database is seeded in this process, but the selling and syncing happen in Workers that
// run the SOAK_WORKER program. State that must outlive a kill, the host's database and each till's
// folder under root_, belongs to the fixture, so a restart only builds a new Worker around it.
class SyncSoak : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
        host_db_ = std::make_unique<TestDatabase>(DbBackend::mysql);
        db::session_scope(*host_db_->engine(), [this](Session& s) {
            auto org = db::insert(s, models::organization(), {{"name", "Shop"}});
            // This key ties the parts together: each till is started with it, and the final check
            // uses it to pick the sales that should be on the host.
            org_public_ = org.get_text("public_id");
            const auto loc =
                db::insert(s, models::location(), {{"organization_id", org.id()}, {"name", "Main"}, {"is_default", true}})
                    .id();
            db::insert(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
            const auto role = db::insert(s, models::role(), {{"code", "manager"}, {"name_key", "common.role_manager"}}).id();
            const auto gerente =
                db::insert(s, models::user(), {{"organization_id", org.id()}, {"role_id", role}, {"username", "gerente"},
                                               {"display_name", "Gerente"}, {"pin_hash", services::auth::hash_pin("1234")},
                                               {"is_active", true}});
            // The manager who pairs the tills was given the right to change settings.
            tavrin::testing::set_rights(s, gerente.id(), tavrin::testing::manager_with_settings());
            // Twelve products priced from 1000 to 3750 minor units in steps of 250. The large
            // opening stock goes through the stock service rather than straight into the balances,
            // because expect_consistent later compares each balance with its movements.
            for (int i = 0; i < 12; ++i) {
                auto p = db::insert(s, models::product(), {{"organization_id", org.id()}, {"name", "Soak " + std::to_string(i)},
                                                           {"sku", "SOAK-" + std::to_string(i)}, {"track_stock", true},
                                                           {"sell_price_minor", std::int64_t{1000 + 250 * i}}});
                services::stock::DeltaOptions o;
                services::stock::apply_delta(s, loc, p.id(), 1'000'000, services::stock::REASON_RECEIVE, o);
            }
        });
    }
    // The order counts: the worker processes end first, through their destructors, so none is
    // still using the host database when it is released last.
    void TearDown() override {
        tills_.clear();
        host_.reset();
        db::reset_engine();
        config::refresh_data_paths();
        host_db_.reset();
    }

    // Every host gets the same database and port, so a restarted one goes on from the stored data
    // and the tills' URL stays valid.
    std::unique_ptr<Worker> host_worker() {
        return std::make_unique<Worker>(
            std::vector<std::string>{SOAK_WORKER, "host", (root_ / "host").string(), host_db_->database_name(), std::to_string(port_)},
            root_ / "host.log");
    }
    fs::path till_dir(std::size_t i) const { return root_ / ("till" + std::to_string(i)); }
    // All arguments except the seed depend on i alone, so a restarted till comes back on the
    // folder its killed predecessor left behind, while the new seed gives it a different run.
    std::unique_ptr<Worker> till_worker(std::size_t i, unsigned seed) {
        return std::make_unique<Worker>(std::vector<std::string>{SOAK_WORKER, "till", till_dir(i).string(), url_,
                                                                 "Till " + std::to_string(i), org_public_,
                                                                 std::to_string(seed)},
                                        root_ / ("till" + std::to_string(i) + ".log"));
    }
    // Replacing host_ destroys the old Worker, which kills and reaps its process before the new
    // one is started on the same port. The ASSERT only returns from this helper, so callers have
    // to look at HasFatalFailure themselves.
    void restart_host() {
        host_ = host_worker();
        ASSERT_TRUE(host_->start(std::chrono::seconds(60))) << host_->log_tail();
    }
    void restart_till(std::size_t i, unsigned seed) {
        tills_[i] = till_worker(i, seed);
        ASSERT_TRUE(tills_[i]->start(std::chrono::seconds(120))) << tills_[i]->log_tail();
    }

    std::unique_ptr<TestDatabase> host_db_;
    std::string org_public_;
    tavrin::testing::TempDir root_;
    int port_ = free_port();
    // Built from port_, which must stay declared above it because members are initialized in the
    // order of their declaration.
    std::string url_ = "https://127.0.0.1:" + std::to_string(port_);
    std::unique_ptr<Worker> host_;
    std::vector<std::unique_ptr<Worker>> tills_;
};

TEST_F(SyncSoak, TillsAndHostKilledAtRandomConverge) {
    constexpr std::size_t TILLS = 3;
    const int rounds = env_int("TAVRIN_SOAK_ROUNDS", 10);
    // Without TAVRIN_SOAK_SEED the clock gives a seed from 0 to 99999, printed below so that the
    // same choices can be asked for again.
    const auto seed = static_cast<unsigned>(env_int("TAVRIN_SOAK_SEED", static_cast<int>(::time(nullptr) % 100000)));
    std::printf("soak: %d rounds, seed %u, logs in %s\n", rounds, seed, root_.path().c_str());
    std::mt19937 rng(seed);
    // The upper bound is left out: between(500, 2500) gives 500 to 2499 ms. hi must be greater
    // than lo, as equal bounds would divide by zero.
    auto between = [&](int lo, int hi) { return std::chrono::milliseconds(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo))); };

    restart_host();
    tills_.resize(TILLS);
    // The host is already up at this point. A till that fails to start does not end this loop,
    // only its helper, hence the check after it.
    for (std::size_t i = 0; i < TILLS; ++i) restart_till(i, rng());
    if (HasFatalFailure()) return;

    std::map<std::string, int> kills;
    for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
        std::this_thread::sleep_for(between(500, 2500));
        // Drawn in every round, also when only the host is hit, so each round starts with the same
        // sequence of draws.
        const std::size_t till = rng() % TILLS;
        // Two of the four values hit a till alone, one the host alone and one both, so about half
        // the rounds kill just a till.
        switch (rng() % 4) {
            case 0:
            case 1:  // a till, during a cycle or between sales
                tills_[till]->kill();
                ++kills["till"];
                restart_till(till, rng());
                break;
            case 2:  // the host, offline for a while
                host_->kill();
                ++kills["host"];
                // For 200 to 1499 ms the tills keep running with no host to reach, so work has to
                // pile up on their side and go out later.
                std::this_thread::sleep_for(between(200, 1500));
                restart_host();
                break;
            default:  // both at once
                host_->kill();
                tills_[till]->kill();
                ++kills["both"];
                // The host comes back first so that the till finds it when it starts.
                restart_host();
                restart_till(till, rng());
                break;
        }
    }
    // Here the ASSERT stands in the test body and does end the test, so nothing is drained or
    // compared after a failed restart.
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The drain works on the same folder as the selling till, so that process has to be gone
    // first.
    for (auto& t : tills_) t->kill();
    // In the first pass till 0 finishes before tills 1 and 2 have drained at all. The second pass
    // gives each till a run after all the others have had one.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < TILLS; ++i) {
            Worker drain({SOAK_WORKER, "drain", till_dir(i).string()}, root_ / ("till" + std::to_string(i) + ".log"));
            // EXPECT rather than ASSERT, so the other tills are still drained and compared when
            // one fails.
            EXPECT_EQ(drain.run(), 0) << "till " << i << " did not drain\n" << drain.log_tail();
        }
    }
    // With the host stopped its database no longer changes while it is read. The Worker object
    // stays, as its log may be printed at the end.
    host_->kill();

    // The host's sales by key: how often each is there, with its lines and payments.
    struct Counts {
        // The zeros matter: on_host creates an entry at the first sight of a key, and ++copies
        // must then give 1.
        std::int64_t copies = 0, lines = 0, payments = 0;
    };
    std::map<std::string, Counts> on_host;
    db::session_scope(*host_db_->engine(), [&](Session& s) {
        // Lines and payments are counted by separate subqueries because joining both would
        // multiply them: a sale with 3 lines and 2 payments would show 6 of each.
        for (const db::Row& r : s.query("SELECT s.public_id, (SELECT COUNT(*) FROM sale_lines l WHERE l.sale_id = s.id), "
                                        "(SELECT COUNT(*) FROM payments p WHERE p.sale_id = s.id) FROM sales s")) {
            Counts& c = on_host[r.get_text(0)];
            ++c.copies;
            c.lines = r.get_int(1);
            c.payments = r.get_int(2);
        }
        expect_consistent(s, "host");
        std::printf("soak: host has %zu sales, %lld voided, %lld refunded, %lld shifts; kills %d till, %d host, %d both\n",
                    on_host.size(), static_cast<long long>(count_of(s, "SELECT COUNT(*) FROM sales WHERE status = 'voided'")),
                    static_cast<long long>(count_of(s, "SELECT COUNT(*) FROM sales WHERE status LIKE '%refunded'")),
                    static_cast<long long>(count_of(s, "SELECT COUNT(*) FROM shifts")), kills["till"], kills["host"],
                    kills["both"]);
    });

    for (std::size_t i = 0; i < TILLS; ++i) {
        const std::string who = "till " + std::to_string(i);
        ::setenv("TAVRIN_DATA_DIR", till_dir(i).c_str(), 1);
        // The variable is set first, then the paths are read again, then the engine is opened; in
        // another order the check could look at the previous till's database.
        config::refresh_data_paths();
        auto engine = db::get_engine(true);
        db::session_scope(*engine, [&](Session& s) {
            int missing = 0, doubled = 0, short_children = 0;
            // Only sales of the host's shop are compared. A till's file may also hold rows of
            // another organization, and those are not expected on the host.
            for (const db::Row& r : s.query("SELECT s.public_id, (SELECT COUNT(*) FROM sale_lines l WHERE l.sale_id = s.id), "
                                            "(SELECT COUNT(*) FROM payments p WHERE p.sale_id = s.id) FROM sales s "
                                            "WHERE s.status <> 'held' AND s.organization_id = "
                                            "(SELECT id FROM organizations WHERE public_id = ?)",
                                            {org_public_})) {
                auto it = on_host.find(r.get_text(0));
                // The checks exclude one another, so each sale is counted under one fault at most.
                // Line and payment counts are compared only when the host has a single copy, since
                // on_host keeps just the counts of the last row read for a key.
                if (it == on_host.end()) {
                    ++missing;
                } else if (it->second.copies != 1) {
                    ++doubled;
                } else if (it->second.lines != r.get_int(1) || it->second.payments != r.get_int(2)) {
                    ++short_children;
                }
            }
            EXPECT_EQ(missing, 0) << who << ": sales the host does not have";
            EXPECT_EQ(doubled, 0) << who << ": sales the host has more than once";
            EXPECT_EQ(short_children, 0) << who << ": sales whose lines or payments differ on the host";
            EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM payments WHERE sale_id IS NULL AND commercial_document_id IS NULL "
                                  "AND invoice_id IS NULL"),
                      0)
                << who << ": payments linked to nothing";
            expect_consistent(s, who);
            EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"), 0) << who << ": outbox not drained";
            std::string quarantined;
            // The first five entries go into the failure message to show the cause; the
            // expectation itself counts the whole table.
            for (const db::Row& r : s.query("SELECT direction, entity, error FROM sync_quarantine ORDER BY id LIMIT 5")) {
                quarantined += "\n  " + r.get_text(0) + " " + r.get_text(1) + ": " + r.get_text(2);
            }
            EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM sync_quarantine"), 0) << who << ": quarantined rows" << quarantined;
        });
        // This till's connections are closed and the shared engine dropped, so the next turn of
        // the loop opens its own database.
        engine->dispose();
        db::reset_engine();
    }
    if (const char* keep = std::getenv("TAVRIN_SOAK_LOGS"); keep != nullptr && *keep != '\0') {
        fs::create_directories(keep);
        // The listing does not go down into subfolders, so the tills' data folders are not
        // searched and only the logs beside them are copied. Logs of the same name from an earlier
        // run are replaced.
        for (const auto& entry : fs::directory_iterator(root_.path())) {
            if (entry.path().extension() == ".log") {
                fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(), fs::copy_options::overwrite_existing);
            }
        }
    }
    if (HasFailure()) {
        std::printf("host log:\n%s\n", host_->log_tail().c_str());
        for (std::size_t i = 0; i < TILLS; ++i) std::printf("till %zu log:\n%s\n", i, tills_[i]->log_tail().c_str());
    }
}

}  // namespace
