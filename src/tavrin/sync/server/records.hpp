// What the host serves and takes: pulls of one organisation's records, pushes from a terminal,
// and the change log that orders them.
//
// The change log ("sync_change_log") holds one entry per synchronised row: entity, key, the
// organisation it belongs to (none for roles, currencies and exchange rates) and a sequence
// number from one host-wide counter. On the host every unit of work that writes synchronised
// rows (a push, the host's own screens and services) logs them with the next numbers as a commit
// step, in the same transaction. The counter row stays locked from then until the commit, so
// sequence order is commit order: a terminal that pulls "after_seq" its last seen number never
// misses a row, whatever the rows' own times (late pushes of an offline till, bulk changes with
// one time stamp, skewed clocks), and paging always advances. Units of work that write no
// synchronised row never touch the counter.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/sync/apply.hpp"
#include "tavrin/sync/entities.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sync::server {

inline constexpr int MAX_PULL_LIMIT = 500;
inline constexpr std::size_t MAX_PUSH_RECORDS = 2000;

// Entities a terminal may write: its sales, lines, payments, movements, shifts, cash movements,
// customers and commercial documents with their lines. Everything else pushed is refused.
bool terminal_may_push(std::string_view entity);
// Columns a push never sets, whatever the entity.
const std::vector<std::string>& protected_columns();

// Creates the change log and its counter when missing (DDL: outside any unit of work) and
// stamps every synchronised row that has no entry yet or changed since its entry (rows written
// while this database was not hosting). Run when the host starts; cheap when nothing is missing.
void ensure_change_log(db::Engine& engine);
// The creating part alone.
void create_change_log(db::Engine& engine);
// The stamping part alone (the log exists): a few statements per entity, one unit of work each,
// so a host may serve meanwhile (a pull sees the rows once their entity's stamping commits).
void restamp_change_log(db::Engine& engine);
// The host's unique key on a sale's (organisation, number): on the host numbers are final, while
// a till's may still be its own offline ones. Sales that share a number already are renumbered
// first (the earliest keeps it). Part of ensure_change_log.
void ensure_sale_number_key(db::Engine& engine);

// Switches the change log's commit step on for units of work on this backend, the host's, while
// any holder ("api", "host_mode") keeps it on. The log must exist (ensure_change_log).
void enable_host_change_log(db::Backend backend, std::string_view holder);
void disable_host_change_log(std::string_view holder);
bool host_change_log_enabled();
// The commit step: logs the captured rows of synchronised entities (removed rows are not).
void log_captured_changes(db::Session& session, const db::ChangeSet& changes);

// A row to stamp in the change log.
struct ChangedRow {
    std::string entity;
    std::string public_id;
    std::optional<std::int64_t> organization_id;
    // The device (sync_devices.id) whose push wrote the row as it sent it; none for the host's
    // own changes. A later change of the host's clears it.
    std::optional<std::int64_t> origin_device_id = std::nullopt;
};

// Stamps the rows with the next sequence numbers, in order, in the caller's unit of work (the
// counter stays locked until it ends).
void write_change_log(db::Session& session, const std::vector<ChangedRow>& rows);

// The organisation a row belongs to: its own reference, or its parent's (lines, payments,
// movements); none for entities that belong to no organisation.
std::optional<std::int64_t> organization_of(db::Session& session, const SyncEntity& entity, const db::Record& row);
// Does the entity belong to an organisation at all?
bool has_organization(std::string_view entity);

// One page of a pull.
struct PullPage {
    std::vector<Json> records;
    std::int64_t last_seq = 0;  // the sequence of the last record, or the asked one when none
    bool more = false;          // entries may follow: ask again after last_seq
};

// How many entries one pull looks past at most for a device's own (pull_changes).
inline constexpr std::int64_t PULL_SKIP_WINDOW = 5000;

// The organisation's records of the entity stamped after `after_seq`, in sequence order, at most
// `limit` (capped at 500). UnknownSyncEntity for names outside the registry. For a device, the
// entries of its own pushes are left out, and the last page's last_seq passes them too.
PullPage pull_changes(db::Session& session, std::string_view entity, std::int64_t organization_id,
                      std::int64_t after_seq, int limit, std::optional<std::int64_t> device_id = std::nullopt);
// The organisation's records changed at or after `since` (none: all), by updated_at, at most
// `limit` (capped at 500).
std::vector<Json> pull_records(db::Session& session, std::string_view entity, std::int64_t organization_id,
                               const std::optional<db::DateTime>& since, int limit);

// A refused record, told back with only what passed its check: the entity when it is a known
// one, the key when it is well formed; `field` names the one withheld ("entity", "public_id").
struct PushRefusal {
    std::string entity;
    std::string public_id;
    std::string reason;  // "invalid_key", "not_allowed", "unknown_entity", "wrong_organization", "unknown_parent",
                         // "apply_failed", or the sale check's code for a sale, line or payment it
                         // refuses (services/sales_pushed.hpp)
    std::string field;
};

// How far ahead of the host's clock a pushed change time may be; a later one is taken as now.
inline constexpr std::chrono::minutes MAX_CLOCK_SKEW{2};
// A key a terminal may send: 1 to 36 letters, digits, "-", "_" or ".".
bool well_formed_key(std::string_view key);

struct PushResult {
    std::vector<std::string> acked;  // stored in this unit of work, or older than the host's copy
    std::vector<PushRefusal> refused;
    std::vector<std::pair<std::string, std::string>> assigned_numbers;  // sale key -> number the host gave it
};

// Applies a terminal's records for its organisation in the caller's unit of work, in pull order
// (parents before their lines), each in a savepoint of its own: a record that is refused or fails
// is reported (and logged) and the rest go on. Sales, their lines and payments are checked as
// they arrive (services::sales::check_pushed_sale_row) and refused with its code. A record is refused "wrong_organization" when it or any row it
// names belongs to another organisation. Change times ahead of the host's clock by more than
// MAX_CLOCK_SKEW are taken as now. Sales keep their number unless another sale of the
// organisation has it (checked and stored under the organisation's "SALE" series lock, behind
// the unique key). Pushed stock movements update the host's balances; a sale's movement is refused
// with its sale's reason while the sale, a line or a payment of it is refused in the same push,
// and "unknown_parent" while the host holds no such sale of the organisation. Every written row is
// logged in the change log, once, at the end.
//
// What is acknowledged is stored only once the caller commits: an error that ends the
// transaction itself (a deadlock, a lost connection, a savepoint that cannot be rolled back)
// is thrown, never reported per record, so the caller rolls back and acknowledges nothing.
//
// With the pushing device (sync_devices.id), the log's entries of the records stored as sent
// name it, so its pulls do not bring them back (a renumbered sale still comes back).
PushResult push_records(db::Session& session, std::int64_t organization_id, const Json& records,
                        std::optional<std::int64_t> device_id = std::nullopt);

// The number a pushed sale keeps or gets: its own unless another sale of the organisation has
// it, else the host's next "SALE" number.
std::string resolve_sale_number_collision(db::Session& session, std::int64_t organization_id,
                                          std::string_view sale_number, std::string_view sale_public_id);

}  // namespace tavrin::sync::server
