// The change set of a unit of work: every row written through the table layer (insert, update,
// soft delete, delete and the set-based updates) is recorded here as it is written. Before the
// transaction commits, the registered commit steps turn the set into what must commit with it
// (the sync outbox on a paired terminal); after it committed, the subscribers hear of it (screens
// refresh from it). A rolled-back unit of work reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::db {

class Record;
class Session;
struct TableDef;

enum class ChangeKind { insert, update, soft_delete, remove };

// A parent a row named before it was written: the link column and the parent's id. Kept for an
// update that changed the link and for a removed row, so a figure kept for the old parent is
// counted again although the row no longer leads back to it.
struct PreviousParent {
    std::string column;
    std::int64_t id = 0;
    friend bool operator==(const PreviousParent&, const PreviousParent&) = default;
};

struct RowChange {
    const TableDef* table = nullptr;
    std::int64_t id = 0;  // the integer key; 0 for a row of the table keyed by text
    ChangeKind kind = ChangeKind::update;
    // False for rows written while the unit of work queued nothing for sync (demo seeding,
    // built-in rows): the subscribers still hear of them.
    bool queue = true;
    // Counts the writes recorded in its set: the larger, the later this row was last written.
    std::uint64_t last_write = 0;
    // Every parent the row named before this unit of work moved it or removed it (each once).
    std::vector<PreviousParent> previous;
    // The row as the table layer inserted it (every column), while this unit of work has not
    // written it again: a commit step learns its parents and figures without reading it back.
    // None for a row written otherwise, or again since.
    std::shared_ptr<const Record> inserted;
};

class ChangeSet {
public:
    // Records a row once: later changes of the same row keep its first place and kind, except
    // that a removal replaces what was recorded before; last_write follows every change.
    // `previous` adds to the parents the row is known to have named before.
    // `inserted`: the new row's values, for an insert.
    void record(const TableDef& table, std::int64_t id, ChangeKind kind, bool queue,
                const std::vector<PreviousParent>& previous = {}, std::shared_ptr<const Record> inserted = nullptr);
    const std::vector<RowChange>& rows() const { return rows_; }
    bool empty() const { return rows_.empty(); }
    bool touches(std::string_view table) const;
    // The ids recorded for this table, in the order first written.
    std::vector<std::int64_t> ids_of(std::string_view table) const;
    // The parents the rows of this table named in `column` before they were moved or removed.
    std::vector<std::int64_t> previous_of(std::string_view table, std::string_view column) const;
    void clear();
    // Forgets the rows recorded after the first `count` (a rolled-back savepoint).
    void truncate(std::size_t count);

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<const TableDef*, std::int64_t>& k) const noexcept {
            return std::hash<const void*>()(k.first) ^ (std::hash<std::int64_t>()(k.second) * 0x9e3779b97f4a7c15ULL);
        }
    };
    std::vector<RowChange> rows_;
    std::uint64_t writes_ = 0;
    std::unordered_map<std::pair<const TableDef*, std::int64_t>, std::size_t, KeyHash> index_;
};

// Runs inside the transaction, just before it commits; an exception rolls the unit of work back.
using CommitStep = std::function<void(Session&, const ChangeSet&)>;
// Registers a step under a name (a second registration under the same name replaces the first).
// Steps run in the order they were first registered.
void register_commit_step(std::string name, CommitStep step);

// Told of every committed change set that is not empty, on the thread that committed it. A
// subscriber that throws is logged and skipped; it must not open a unit of work of its own on
// the committing thread's connection (it may open a new one).
using ChangeObserver = std::function<void(const ChangeSet&)>;
using SubscriptionId = std::uint64_t;
SubscriptionId subscribe_changes(ChangeObserver observer);
void unsubscribe_changes(SubscriptionId id);

namespace detail {
void run_commit_steps(Session& session, const ChangeSet& changes);
void notify_subscribers(const ChangeSet& changes);
}  // namespace detail

}  // namespace tavrin::db
