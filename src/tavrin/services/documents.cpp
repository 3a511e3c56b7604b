/*
 * Turns a series' mask and counter into a number text and hands out the next number from one of
 * three sources. next_number asks the installed provider first, then the till's own block where
 * the series uses blocks, and last the shared series row. Both local routes lock a row, format
 * from its counter and write the counter on in the caller's unit of work, so a rollback gives the
 * number back. peek_next_number follows the same order with unlocked reads and writes nothing.
 * Provider and peek share one mutex; the process-wide till key has its own, and a thread's scoped
 * key goes before it.
 */
#include "tavrin/services/documents.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/get_or_create.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavrin::services::documents {

namespace {

namespace models = db::models;
namespace ds = document_settings;

// Pads but never cuts: 7 at width 4 gives "0007", while 12345 at width 4 stays "12345".
std::string padded(std::int64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Guards provider and peek_provider alike. It is held only to copy or swap a pointer; the
// callbacks run after it is released, so one of them may install another without a deadlock.
std::mutex provider_mutex;
std::shared_ptr<const ReservedNumberProvider> provider;  // null: none installed

std::shared_ptr<const ReservedNumberPeek> peek_provider;  // null: none installed

// The shared copy keeps a provider alive until the call using it ends, even when another thread
// replaces it meanwhile.
std::shared_ptr<const ReservedNumberProvider> current_provider() {
    std::lock_guard lock(provider_mutex);
    return provider;
}

std::shared_ptr<const ReservedNumberPeek> current_peek() {
    std::lock_guard lock(provider_mutex);
    return peek_provider;
}

// Both callers pass false for `lock`: they want a mask or a counter to show, and never write back
// a counter read this way.
std::optional<db::Record> find_series(db::Session& session, std::int64_t organization_id, const std::string& code,
                                      bool lock) {
    auto rows = db::select(session, models::document_sequence(),
                           "organization_id = ? AND " + db::exact_equals_sql(session.backend(), "doc_type"),
                           {organization_id, code}, "id", lock);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// A counter that was never set, or set below 1, counts as 1.
std::int64_t effective_counter(const db::Record& row) {
    return std::max<std::int64_t>(1, row.get_opt_int("next_number").value_or(1));
}

std::string mask_of(const db::Record& row) { return row.get_opt_text("prefix").value_or(""); }

// `count` counters of the local series, locked and moved on: the first one and the mask.
struct CounterRun {
    // As stored, so it may be empty; format_document_number then gives bare digits.
    std::string mask;
    std::int64_t first = 1;
};

// Reserves a run by moving the stored counter past it: with a counter of 7 and a `count` of 3 the
// run is 7, 8, 9 and the row then holds 10. The row stays locked between the read and the write,
// so two callers cannot get overlapping runs.
CounterRun take_local_counters(db::Session& session, std::int64_t organization_id, const std::string& code,
                               std::int64_t count) {
    const db::Record row = ds::lock_series(session, organization_id, code, ds::default_prefix(code), 1);
    CounterRun run{mask_of(row), effective_counter(row)};
    db::Record changes;
    changes.set("next_number", run.first + count);
    db::update(session, models::document_sequence(), row.id(), changes);
    return run;
}

// Guards process_till_key only; scoped_till_key needs no lock, as each thread has its own.
std::mutex till_key_mutex;
std::string process_till_key;
thread_local std::optional<std::string> scoped_till_key;

// A key longer than the table's column (a hand-edited device id) numbers from the shared row.
constexpr std::size_t TILL_KEY_MAX = 64;

bool numbers_from_till_block(const db::Session& session, const std::string& code, const std::string& key) {
    return session.backend() == db::Backend::mysql && !key.empty() && key.size() <= TILL_KEY_MAX &&
           series_in_till_blocks(code);
}

std::optional<db::Record> find_till_block(db::Session& session, const std::string& key, std::int64_t organization_id,
                                          const std::string& code) {
    return db::select_one_by(session, models::till_number_block(),
                             db::Record{{"till_key", key}, {"organization_id", organization_id}, {"doc_type", code}});
}

// Equal values mean one counter is left. A new row starts with next 1 and last 0, which reads as
// used up and makes the till's first sale cut a block.
bool has_counters_left(const db::Record& block) { return block.get_int("next_number") <= block.get_int("last_number"); }

// The till's next counter, cutting a block from the shared series when its own is used up. The
// till's row is locked first: the shared row is touched only on a cut.
std::string take_from_till_block(db::Session& session, const std::string& key, std::int64_t organization_id,
                                 const std::string& code) {
    const db::Record block = db::get_or_create_locked(
        session, models::till_number_block(),
        db::Record{{"till_key", key}, {"organization_id", organization_id}, {"doc_type", code}},
        db::Record{{"next_number", std::int64_t{1}}, {"last_number", std::int64_t{0}}});
    db::Record changes;
    std::string number;
    if (has_counters_left(block)) {
        const std::int64_t counter = block.get_int("next_number");
        // A plain read: the shared row is neither locked nor written for this sale.
        const auto series = find_series(session, organization_id, code, false);
        number = format_document_number(series ? mask_of(*series) : ds::default_prefix(code), counter);
        changes.set("next_number", counter + 1);
    } else {
        // With the shared counter at 101 this sale gets 101, the till's row is set to next 102 and
        // last 150, and the shared row moves to 151.
        const CounterRun run = take_local_counters(session, organization_id, code, TILL_BLOCK_SIZE);
        number = format_document_number(run.mask, run.first);
        changes.set("next_number", run.first + 1);
        changes.set("last_number", run.first + TILL_BLOCK_SIZE - 1);
    }
    db::update(session, models::till_number_block(), block.id(), changes);
    return number;
}

}  // namespace

std::string format_document_number(std::string_view mask, std::int64_t sequence) {
    const std::int64_t counter = std::max<std::int64_t>(1, sequence);
    const std::string_view m = utils::text::trim(mask);
    if (m.empty()) return padded(counter, 4);

    // Looks for the longest run of "#". In "A-#-###" the run at 2 has length 1 and the one at 4
    // has length 3, so counter 7 gives "A-#-007".
    std::size_t best_pos = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < m.size();) {
        if (m[i] != '#') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < m.size() && m[j] == '#') ++j;
        if (j - i > best_len) {  // strictly longer: the leftmost of equal runs wins
            best_pos = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len == 0) return std::string(m) + padded(counter, 4);

    std::string out(m.substr(0, best_pos));
    out += padded(counter, best_len);
    out += m.substr(best_pos + best_len);
    return out;
}

std::string next_number(db::Session& session, std::int64_t organization_id, std::string_view doc_type) {
    if (session.access() != db::Access::write) {
        // A read-then-write in a deferred SQLite transaction fails at once under contention, and
        // without the write lock two callers could read the same counter.
        throw std::logic_error("next_number needs a writing unit of work");
    }
    const std::string code = ds::normalize_series_code(doc_type);

    if (auto source = current_provider()) {
        if (auto reserved = (*source)(session, organization_id, code)) return *reserved;
    }

    // Read once, so the test and the block taken use the same key even if set_till_key runs in
    // between.
    const std::string key = till_key();
    if (numbers_from_till_block(session, code, key)) return take_from_till_block(session, key, organization_id, code);
    return take_local_numbers(session, organization_id, code, 1).front();
}

std::vector<std::string> take_local_numbers(db::Session& session, std::int64_t organization_id,
                                            std::string_view doc_type, std::int64_t count) {
    if (session.access() != db::Access::write) throw std::logic_error("take_local_numbers needs a writing unit of work");
    // Refused before the row is locked: 0 would hand out nothing and a negative count would wind
    // the counter back.
    if (count < 1) throw std::invalid_argument("take_local_numbers needs a count of at least 1");
    const CounterRun run = take_local_counters(session, organization_id, ds::normalize_series_code(doc_type), count);
    std::vector<std::string> numbers;
    numbers.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) numbers.push_back(format_document_number(run.mask, run.first + i));
    return numbers;
}

std::string peek_next_number(db::Session& session, std::int64_t organization_id, std::string_view doc_type) {
    const std::string code = ds::normalize_series_code(doc_type);
    if (auto peek = current_peek()) {
        if (auto reserved = (*peek)(session, organization_id, code)) return *reserved;
    }
    auto row = find_series(session, organization_id, code, false);
    const std::string mask = row ? mask_of(*row) : ds::default_prefix(code);
    const std::string key = till_key();
    if (numbers_from_till_block(session, code, key)) {
        // A missing or used-up block falls through to the shared counter. That is the first
        // counter of the block the next sale would cut, so the number shown still matches.
        if (auto block = find_till_block(session, key, organization_id, code); block && has_counters_left(*block)) {
            return format_document_number(mask, block->get_int("next_number"));
        }
    }
    return format_document_number(mask, row ? effective_counter(*row) : 1);
}

bool series_in_till_blocks(std::string_view code) { return code == "SALE"; }

void set_till_key(std::string key) {
    std::lock_guard lock(till_key_mutex);
    process_till_key = utils::text::trimmed(key);
}

std::string till_key() {
    // An empty scoped key counts as set: it turns blocks off for this thread instead of falling
    // back to the process-wide key.
    if (scoped_till_key) return *scoped_till_key;
    std::lock_guard lock(till_key_mutex);
    return process_till_key;
}

// Keeps the outer scope's key, or none, for the destructor to put back. Scopes must therefore end
// in reverse order and on the thread that opened them.
TillKeyScope::TillKeyScope(std::string key) : previous_(std::exchange(scoped_till_key, std::move(key))) {}

TillKeyScope::~TillKeyScope() { scoped_till_key = std::move(previous_); }

// Allocation, the copy handed back and the release of the old function all happen outside the
// lock, which covers the swap alone.
ReservedNumberPeek set_reserved_number_peek(ReservedNumberPeek next) {
    std::shared_ptr<const ReservedNumberPeek> installed;
    if (next) installed = std::make_shared<const ReservedNumberPeek>(std::move(next));
    std::shared_ptr<const ReservedNumberPeek> previous;
    {
        std::lock_guard lock(provider_mutex);
        previous = std::exchange(peek_provider, std::move(installed));
    }
    return previous ? *previous : ReservedNumberPeek{};
}

// Leaves the installed peek as it is. Whoever changes the provider must change the peek too if
// peek_next_number is to agree with next_number.
ReservedNumberProvider set_reserved_number_provider(ReservedNumberProvider next) {
    std::shared_ptr<const ReservedNumberProvider> installed;
    if (next) installed = std::make_shared<const ReservedNumberProvider>(std::move(next));
    std::shared_ptr<const ReservedNumberProvider> previous;
    {
        std::lock_guard lock(provider_mutex);
        previous = std::exchange(provider, std::move(installed));
    }
    return previous ? *previous : ReservedNumberProvider{};
}

}  // namespace tavrin::services::documents
