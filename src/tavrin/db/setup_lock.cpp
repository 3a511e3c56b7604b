#include "tavrin/db/setup_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace tavrin::db {

namespace {

constexpr std::chrono::seconds SETUP_LEASE{30};

std::string new_holder() {
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        out += part;
    }
    return out;
}

}  // namespace

ClusterLock::ClusterLock(Connection& connection, std::string name, std::chrono::seconds lease,
                         std::chrono::seconds timeout, const std::atomic<bool>* stop)
    : connection_(connection), name_(std::move(name)), holder_(new_holder()), lease_(lease) {
    connection_.execute_script(
        "CREATE TABLE IF NOT EXISTS `tavrin_locks` (`name` VARCHAR(64) NOT NULL PRIMARY KEY, "
        "`holder` VARCHAR(36) NULL, `held_until` DATETIME(6) NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
        "COLLATE=utf8mb4_unicode_ci");
    std::minstd_rand pause_random{std::random_device{}()};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            connection_.execute("INSERT IGNORE INTO tavrin_locks (name) VALUES (?)", {name_});
            // Matched rows are counted: 1 when the lock was free (or its lease over) and is ours now.
            const std::int64_t taken = connection_.execute(
                "UPDATE tavrin_locks SET holder = ?, held_until = NOW(6) + INTERVAL ? SECOND "
                "WHERE name = ? AND (holder IS NULL OR held_until < NOW(6))",
                {holder_, static_cast<std::int64_t>(lease_.count()), name_});
            if (taken == 1) return;
        } catch (const DbError& e) {
            // Another node took or left it at the same moment: the cluster refused one of the two.
            if (e.kind() != ErrorKind::busy) throw;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw DbError(ErrorKind::busy, 0, "lock " + name_ + " not granted in time");
        }
        if (stop != nullptr && stop->load()) throw DbError(ErrorKind::busy, 0, "lock " + name_ + ": stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(pause_random)));
    }
}

void ClusterLock::renew() {
    connection_.execute("UPDATE tavrin_locks SET held_until = NOW(6) + INTERVAL ? SECOND WHERE name = ? AND holder = ?",
                        {static_cast<std::int64_t>(lease_.count()), name_, holder_});
}

ClusterLock::~ClusterLock() {
    std::minstd_rand pause_random{std::random_device{}()};
    // When the link the lock was taken on is gone (a stopped statement's link cut), the lock is
    // given back over a new one: left to its lease, it would keep every other holder waiting.
    std::unique_ptr<Connection> another;
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            Connection& c = another ? *another : connection_;
            // A unit of work the database rolled back (its lock taken on the unit's connection)
            // is over anyway: the lock is given back outside it.
            if (!another && connection_.transaction_lost()) connection_.rollback();
            c.execute("UPDATE tavrin_locks SET holder = NULL, held_until = NULL WHERE name = ? AND holder = ?",
                      {name_, holder_});
            return;
        } catch (const DbError& e) {
            if (e.kind() == ErrorKind::connection_lost && !another) {
                try {
                    another = connection_.open_another();
                } catch (...) {
                    return;
                }
                if (!another) return;
                continue;
            }
            // A conflict with another node's take is asked again; anything else leaves the lease
            // to run out by itself.
            if (e.kind() != ErrorKind::busy) return;
        } catch (...) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(pause_random)));
    }
}

SetupLock::SetupLock(Engine& engine, const std::filesystem::path& local_file, std::chrono::seconds timeout) {
    if (engine.backend() == Backend::sqlite) {
        const std::string path = local_file.string() + ".setup-lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        // flock has no time-out of its own: try, and sleep a little between tries.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                ::close(fd_);
                throw std::system_error(err, std::generic_category(), "cannot lock " + path);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                throw DbError(ErrorKind::busy, 0, "setup lock of the local database not granted in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        return;
    }
    lease_ = engine.acquire();
    try {
        lock_.emplace(lease_->connection(), "setup", SETUP_LEASE, timeout);
    } catch (...) {
        lease_->discard();
        lease_.reset();
        throw;
    }
    // A long set-up (a large catalogue indexed) keeps its lease.
    renewer_ = std::thread([this] {
        std::unique_lock guard(mutex_);
        while (!wake_.wait_for(guard, SETUP_LEASE / 3, [this] { return done_; })) {
            try {
                lock_->renew();
            } catch (...) {
                // Asked again at the next turn; the lease outlasts two missed turns.
            }
        }
    });
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    if (renewer_.joinable()) {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        renewer_.join();
    }
    lock_.reset();
    lease_.reset();
}

}  // namespace tavrin::db
