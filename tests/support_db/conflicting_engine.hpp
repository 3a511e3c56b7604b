// An engine in front of another whose every unit of work that writes is refused at its first
// COMMIT as a deadlock, the way a busy server or a cluster refuses the loser of a conflict: each
// such unit runs twice, and what a caller counts or keeps outside it shows whether it doubles.
#pragma once

#include "tavrin/db/session.hpp"

#include <atomic>
#include <memory>
#include <string_view>

namespace tavrin::testing {

class ConflictingEngine final : public db::Engine {
public:
    explicit ConflictingEngine(std::shared_ptr<db::Engine> inner) : inner_(std::move(inner)) {}

    db::Backend backend() const override { return inner_->backend(); }
    std::unique_ptr<db::ConnectionLease> acquire() override {
        return std::make_unique<Lease>(inner_->acquire(), refused_);
    }
    void dispose() override { inner_->dispose(); }
    // How many commits were refused so far.
    int refused() const { return refused_.load(); }

private:
    // Passes everything on; the COMMIT of a unit that writes fails every other time, so a unit
    // run again after the refusal commits.
    class Conflicting final : public db::Connection {
    public:
        Conflicting(db::Connection& inner, std::atomic<int>& refused) : inner_(inner), refused_(refused) {}
        db::Backend backend() const override { return inner_.backend(); }
        db::Statement& prepare(std::string_view sql) override { return inner_.prepare(sql); }
        void execute_script(std::string_view sql) override { inner_.execute_script(sql); }
        std::int64_t last_insert_id() override { return inner_.last_insert_id(); }
        void begin(bool write) override {
            writing_ = write;
            inner_.begin(write);
        }
        void commit() override {
            if (writing_ && !refused_last_) {
                refused_last_ = true;
                ++refused_;
                throw db::DbError(db::ErrorKind::busy, 1213, "Deadlock found when trying to get lock");
            }
            refused_last_ = false;
            inner_.commit();
        }
        void rollback() override { inner_.rollback(); }
        bool in_transaction() const override { return inner_.in_transaction(); }
        bool ping() override { return inner_.ping(); }

    private:
        db::Connection& inner_;
        std::atomic<int>& refused_;
        bool writing_ = false;
        // Per thread: the next unit on it is the refused one run again.
        static inline thread_local bool refused_last_ = false;
    };

    class Lease final : public db::ConnectionLease {
    public:
        Lease(std::unique_ptr<db::ConnectionLease> inner, std::atomic<int>& refused)
            : inner_(std::move(inner)), connection_(inner_->connection(), refused) {}
        db::Connection& connection() override { return connection_; }
        void discard() override { inner_->discard(); }

    private:
        std::unique_ptr<db::ConnectionLease> inner_;
        Conflicting connection_;
    };

    std::shared_ptr<db::Engine> inner_;
    std::atomic<int> refused_{0};
};

}  // namespace tavrin::testing
