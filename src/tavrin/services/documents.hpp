// Document numbering: the mask language that turns a series' mask and counter into a number
// text, and taking the next number of a series (sales, held carts, commercial documents).
#pragma once

#include "tavrin/db/session.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::documents {

// The number text of counter `sequence` (at least 1) under `mask` (trimmed):
// - empty mask: the counter with at least 4 digits ("0007");
// - a mask with runs of "#": the longest run (the leftmost of equally long ones) becomes the
//   counter zero-padded to the run's length, never cut ("A-###-B" -> "A-007-B", "N-##" and 123
//   -> "N-123"); every other "#" stays as it is;
// - any other mask is a prefix followed by the counter with at least 4 digits ("INV-0001").
std::string format_document_number(std::string_view mask, std::int64_t sequence);

// Takes the next number of the organisation's series `doc_type` (trimmed, upper-cased): a
// missing series is created with its default mask and counter 1; the number is the mask and
// counter formatted as above, and the counter advances by one. Needs a writing unit of work: the
// series row stays locked until that unit of work ends, so concurrent callers never get the same
// number; the caller commits the counter together with the record carrying the number, or rolls
// both back. When a reserved-number provider is installed it is asked first, and a number it
// gives is returned without touching the local series. Otherwise a series numbered in till blocks
// on the server takes the till's next counter (see below).
// Throws std::logic_error for a reading session.
std::string next_number(db::Session& session, std::int64_t organization_id, std::string_view doc_type);

// The next `count` (at least 1) numbers of the local series in one locked step, never asking the
// reserved-number provider: how the sync host cuts a block of numbers for a terminal. Same rules
// and errors as next_number; std::invalid_argument for a count below 1.
std::vector<std::string> take_local_numbers(db::Session& session, std::int64_t organization_id,
                                            std::string_view doc_type, std::int64_t count);

// The number next_number would give next on this till, taking nothing and writing nothing: the
// reserved one the installed peek gives (see below), else the next counter of the till's block
// where it has one left (see below), else the local series' (no row yet: the default mask with
// counter 1). Does not ask the reserved-number provider.
std::string peek_next_number(db::Session& session, std::int64_t organization_id, std::string_view doc_type);

// A till whose database is the shop's server numbers its sales from a block of counters of the
// shared series cut for it alone (till_number_blocks, keyed by the till's key): the shared series
// row is locked and moved once in TILL_BLOCK_SIZE sales, so tills writing through several server
// nodes do not all meet on it. A block is cut in the unit of work of the sale that finds the
// till's block empty, and a unit of work that rolls back gives back its number and the block it
// cut. The number text uses the series' mask at the time of the sale. Numbers of different tills
// are not in time order across them, and a till retired with counters left leaves them unused.
// Without a till key, and on a local file (one till per file), the shared series gives every
// number.
inline constexpr std::int64_t TILL_BLOCK_SIZE = 50;

// Whether the series `code` (normalised) is numbered from till blocks on the server: only the
// sales, the one series every till takes at every sale.
bool series_in_till_blocks(std::string_view code);

// The process-wide till key (the installation's device id); empty, or longer than 64
// characters: none.
void set_till_key(std::string key);

// The till key of the calling thread: the innermost TillKeyScope's, else the process-wide one.
std::string till_key();

// Gives the calling thread another till key while it lives (several tills in one process: tests,
// benchmarks). Not movable; scopes nest.
class TillKeyScope {
public:
    explicit TillKeyScope(std::string key);
    ~TillKeyScope();
    TillKeyScope(const TillKeyScope&) = delete;
    TillKeyScope& operator=(const TillKeyScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// Numbers reserved outside the local series: on a paired terminal, the blocks reserved on the
// sync host. Called with the caller's session, the organisation and the normalised series code;
// returns a number, or none to let next_number take it from the local series. Its errors reach
// next_number's caller.
using ReservedNumberProvider =
    std::function<std::optional<std::string>(db::Session&, std::int64_t organization_id, std::string_view code)>;

// Installs the process-wide provider (an empty function removes it; none is installed at start)
// and returns the one it replaces. Safe to call while other threads take numbers.
ReservedNumberProvider set_reserved_number_provider(ReservedNumberProvider provider);

// The number the provider would give next, taking nothing (called with a reading session too);
// none when it holds none, and peek_next_number then shows the local rules' number.
using ReservedNumberPeek =
    std::function<std::optional<std::string>(db::Session&, std::int64_t organization_id, std::string_view code)>;

// Installs the process-wide peek beside the provider (an empty function removes it) and returns
// the one it replaces.
ReservedNumberPeek set_reserved_number_peek(ReservedNumberPeek peek);

}  // namespace tavrin::services::documents
