#include "tavrin/db/changes.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/logging_setup.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace tavrin::db {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db"); }

struct NamedStep {
    std::string name;
    CommitStep step;
};

struct Subscriber {
    SubscriptionId id;
    ChangeObserver observer;
};

// Copies are taken under the lock and run outside it, so a step or subscriber may register or
// unsubscribe without dead-locking. Built on first use: steps register from static initialisers
// of other files.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<const std::vector<NamedStep>> steps = std::make_shared<std::vector<NamedStep>>();
    std::shared_ptr<const std::vector<Subscriber>> subscribers = std::make_shared<std::vector<Subscriber>>();
    SubscriptionId next_id = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void ChangeSet::record(const TableDef& table, std::int64_t id, ChangeKind kind, bool queue,
                       const std::vector<PreviousParent>& previous, std::shared_ptr<const Record> inserted) {
    auto [it, added] = index_.try_emplace({&table, id}, rows_.size());
    if (added) {
        rows_.push_back({&table, id, kind, queue, ++writes_, previous,
                         kind == ChangeKind::insert ? std::move(inserted) : nullptr});
        return;
    }
    RowChange& row = rows_[it->second];
    // Written again: what was inserted may no longer be what the row holds.
    row.inserted.reset();
    for (const PreviousParent& p : previous) {
        if (std::find(row.previous.begin(), row.previous.end(), p) == row.previous.end()) row.previous.push_back(p);
    }
    row.last_write = ++writes_;
    if (kind == ChangeKind::remove) row.kind = kind;
    // A row written once outside a quiet stretch travels.
    row.queue = row.queue || queue;
}

bool ChangeSet::touches(std::string_view table) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const RowChange& r) { return r.table->name == table; });
}

std::vector<std::int64_t> ChangeSet::ids_of(std::string_view table) const {
    std::vector<std::int64_t> out;
    for (const RowChange& r : rows_) {
        if (r.table->name == table) out.push_back(r.id);
    }
    return out;
}

std::vector<std::int64_t> ChangeSet::previous_of(std::string_view table, std::string_view column) const {
    std::vector<std::int64_t> out;
    for (const RowChange& r : rows_) {
        if (r.table->name != table) continue;
        for (const PreviousParent& p : r.previous) {
            if (p.column == column) out.push_back(p.id);
        }
    }
    return out;
}

void ChangeSet::truncate(std::size_t count) {
    while (rows_.size() > count) {
        index_.erase({rows_.back().table, rows_.back().id});
        rows_.pop_back();
    }
}

void ChangeSet::clear() {
    rows_.clear();
    index_.clear();
}

void register_commit_step(std::string name, CommitStep step) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto steps = std::make_shared<std::vector<NamedStep>>(*reg.steps);
    auto it = std::find_if(steps->begin(), steps->end(), [&](const NamedStep& s) { return s.name == name; });
    if (it != steps->end()) {
        it->step = std::move(step);
    } else {
        steps->push_back({std::move(name), std::move(step)});
    }
    reg.steps = std::move(steps);
}

SubscriptionId subscribe_changes(ChangeObserver observer) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto subs = std::make_shared<std::vector<Subscriber>>(*reg.subscribers);
    const SubscriptionId id = reg.next_id++;
    subs->push_back({id, std::move(observer)});
    reg.subscribers = std::move(subs);
    return id;
}

void unsubscribe_changes(SubscriptionId id) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto subs = std::make_shared<std::vector<Subscriber>>(*reg.subscribers);
    subs->erase(std::remove_if(subs->begin(), subs->end(), [&](const Subscriber& s) { return s.id == id; }),
                subs->end());
    reg.subscribers = std::move(subs);
}

namespace detail {

void run_commit_steps(Session& session, const ChangeSet& changes) {
    std::shared_ptr<const std::vector<NamedStep>> steps;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        steps = reg.steps;
    }
    for (const NamedStep& s : *steps) s.step(session, changes);
}

void notify_subscribers(const ChangeSet& changes) {
    std::shared_ptr<const std::vector<Subscriber>> subs;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        subs = reg.subscribers;
    }
    for (const Subscriber& s : *subs) {
        try {
            s.observer(changes);
        } catch (const std::exception& e) {
            log()->warn("change subscriber failed: {}", e.what());
        } catch (...) {
            log()->warn("change subscriber failed");
        }
    }
}

}  // namespace detail

}  // namespace tavrin::db
