// Numbers of a paired terminal come from blocks cut on the sync host, so two tills of one shop
// never issue the same number. The reserved numbers are kept in the terminal's database
// ("sync_number_blocks", one row per number and pairing), so a till restarted offline still
// numbers from its reserve; a number leaves the reserve in the unit of work of the document that
// takes it, so after a crash it is either on that document or still reserved, never issued
// twice. Each series has its own lock, and a failed fetch is not tried again for a minute, so a
// till whose host is gone does not wait on every number.
//
// While online the sync cycle keeps a reserve block of every series. When a block is used up and
// none can be had: sales and held carts number from the local series (the host renumbers a pushed
// sale whose number another sale already has), every other series is refused with
// "number_block_exhausted", so two tills never issue the same document number.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/error.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sync {

inline constexpr int BLOCK_SIZE = 50;
inline constexpr std::chrono::seconds BLOCK_RETRY_AFTER{60};

// Series that may fall back to the till's own counter when no block can be had.
bool series_numbers_locally(std::string_view code);

// The next number of the series from its block, fetching a block when it is empty; none on a
// till that is not a paired terminal, or, for sales and held carts, when no block could be had
// (the caller numbers locally). Error "no_org" when the organisation does not exist here; Error
// "number_block_exhausted" for a document series without block.
std::optional<std::string> reserve_next_number(db::Session& session, std::int64_t organization_id,
                                               std::string_view doc_type);

// The number reserve_next_number would give next from the till's reserve, taking nothing and
// writing nothing; none on a till that is not a paired terminal or whose reserve of the series is
// empty (the next number then fetches a block or numbers locally).
std::optional<std::string> peek_reserved_number(db::Session& session, std::int64_t organization_id,
                                                std::string_view doc_type);

// A block of `count` numbers from the host, empty when none could be had (the failure is
// logged as "number allocation failed" on "tavrin.sync.numbers").
std::vector<std::string> allocate_block_on_server(db::Session& session, std::int64_t organization_id,
                                                  std::string_view doc_type, int count = BLOCK_SIZE);

// Refills every empty block of the organisation's series (the eleven codes) from the host, each
// fetched outside any unit of work and stored in a short one of its own; drops the numbers of
// an earlier pairing. Returns how many blocks were fetched. Never throws.
int top_up_number_blocks(db::Engine& engine, const SyncConfig& cfg, std::int64_t organization_id,
                         const std::string& organization_public_id);

// Numbers still held for this series (tests, the settings screen).
std::size_t reserved_count(db::Session& session, const SyncConfig& cfg, std::int64_t organization_id,
                           std::string_view doc_type);

// Creates the reserve's table when missing (DDL: on the server outside any unit of work).
void ensure_number_block_table(db::Session& session);

// Forgets every lock and back-off (a new pairing; tests). The stored reserve belongs to its
// pairing and is dropped by the next top-up of another one.
void clear_number_blocks();

}  // namespace tavrin::sync
