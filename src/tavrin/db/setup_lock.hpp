// Serialises the first set-up of one database (creating the tables and the search index,
// seeding, the first-connection defaults) between processes and threads. Two tills starting on
// a fresh database at the same moment would otherwise both create tables and seed the same
// rows.
#pragma once

#include "tavrin/db/session.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::db {

// A lock that holds across every node of a server cluster, not only on the server it is taken
// through (a server's named locks do not travel between nodes): the row `name` of the table
// "tavrin_locks" says who holds it and until when, and is taken by a committed write, which a
// cluster certifies against every other node's. A take that conflicts with another node's is
// asked again; a holder that died leaves the lock to others once its lease has run out.
//
// Each statement runs on `connection` on its own and commits (the table is made first, which
// commits whatever was open): the connection must hold no transaction whose work matters.
// Waits at most `timeout` (or until *stop), then throws DbError (kind busy).
class ClusterLock {
public:
    ClusterLock(Connection& connection, std::string name, std::chrono::seconds lease, std::chrono::seconds timeout,
                const std::atomic<bool>* stop = nullptr);
    ~ClusterLock();  // releases; a failure leaves the lease to run out
    ClusterLock(const ClusterLock&) = delete;
    ClusterLock& operator=(const ClusterLock&) = delete;

    // Moves the end of the lease to `lease` from now.
    void renew();
    const std::string& holder() const { return holder_; }

private:
    Connection& connection_;
    std::string name_;
    std::string holder_;
    std::chrono::seconds lease_;
};

// Held from construction to destruction. The local file (the engine's database file is
// `local_file`): an exclusive lock on the file "<local_file>.setup-lock" beside it. The server:
// the ClusterLock "setup" on a connection of the engine kept for the purpose, its lease renewed
// while held. Waits at most `timeout`, then throws DbError (kind busy); other failures throw as
// they come.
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
    std::optional<ClusterLock> lock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread renewer_;
};

}  // namespace tavrin::db
