#include "tavrin/db/setup_lock.hpp"


#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace tavrin::db {

namespace {

constexpr std::size_t MAX_LOCK_NAME = 64;  // the server's limit for GET_LOCK names

}  // namespace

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
    Connection& c = lease_->connection();
    const auto db = c.query("SELECT DATABASE()");
    const std::string database = db.empty() || db.front().is_null(0) ? std::string() : db.front().get_text(0);
    name_ = ("tavrin_setup:" + database).substr(0, MAX_LOCK_NAME);
    // Asked for in short waits: one long wait would outlast the link's read timeout and be
    // taken for a server that stopped answering.
    constexpr std::int64_t STEP_SECONDS = 2;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        const std::int64_t wait = std::clamp<std::int64_t>(left.count(), 0, STEP_SECONDS);
        const auto got = c.query("SELECT GET_LOCK(?, ?)", {name_, wait});
        if (!got.empty() && !got.front().is_null(0) && got.front().get_int(0) == 1) break;
        if (got.empty() || got.front().is_null(0) || std::chrono::steady_clock::now() >= deadline) {
            lease_.reset();
            throw DbError(ErrorKind::busy, 0, "setup lock " + name_ + " not granted in time");
        }
    }
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    if (lease_) {
        try {
            lease_->connection().query("SELECT RELEASE_LOCK(?)", {name_});
        } catch (...) {
            // Closing the connection releases the lock as well.
            lease_->discard();
        }
    }
}

}  // namespace tavrin::db
