/*
 * Keeps a per-thread stack of work scopes, pushed on construction and popped on destruction, from
 * which a snapshot of name, listener and stop flag is resolved.
 */
#include "tavrin/db/long_work.hpp"

#include "tavrin/logging_setup.hpp"

#include <vector>

namespace tavrin::db {

namespace {

// The long work open on this thread, outermost first.
thread_local std::vector<const LongWork*> t_long_work;

}  // namespace

LongWork::LongWork(std::string what, ProgressListener listener, const std::atomic<bool>* stop)
    : what_(std::move(what)), listener_(std::move(listener)), stop_(stop) {
    // The stack holds a bare pointer, so the object must be destroyed on the thread that made it.
    t_long_work.push_back(this);
}

LongWork::~LongWork() {
    // Scopes end in the reverse order they began.
    if (!t_long_work.empty() && t_long_work.back() == this) t_long_work.pop_back();
}

bool LongWork::active() { return !t_long_work.empty(); }

LongWork::Current LongWork::current() {
    Current c;
    // Each field is resolved separately: an unnamed inner scope with only a stop flag inside
    // "recount" yields "recount", the outer listener and the inner flag.
    for (auto it = t_long_work.rbegin(); it != t_long_work.rend(); ++it) {
        if (c.what.empty()) c.what = (*it)->what_;
        if (!c.listener) c.listener = (*it)->listener_;
        if (c.stop == nullptr) c.stop = (*it)->stop_;
    }
    if (!c.listener) {
        c.listener = [](const WorkProgress& p) {
            logging_setup::get_logger("tavrin.db")->info("the database server is still working ({}): {} s so far",
                                                         p.what, p.waited.count());
        };
    }
    return c;
}

}  // namespace tavrin::db
