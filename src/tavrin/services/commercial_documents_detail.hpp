// Steps shared by the files of the commercial documents service; not for other callers.
#pragma once

#include "tavrin/services/commercial_documents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::commercial_documents::detail {

// create_draft; without `check_discount_limits` the discounts are taken as they stand (a till
// sale's, which the till already held to the limits).
Document create_draft(db::Session& session, const domain::SessionUser& user, const NewDraft& draft,
                      bool check_discount_limits);

// The live document row of the organisation; with `lock` the row stays locked until the unit
// of work ends (on the server; SQLite's write transaction holds every row already).
std::optional<db::Record> find_row(db::Session& session, std::int64_t organization_id, std::int64_t doc_id,
                                   bool lock = false);
// The row with its lines.
Document with_lines(db::Session& session, const db::Record& row);
std::vector<Document> with_lines(db::Session& session, const std::vector<db::Record>& rows);

// The organisation's default location id (default first, else the first by name); "no_location".
std::int64_t default_location_id(db::Session& session, std::int64_t organization_id);

// The next number of the kind's series (the series row locked until the unit of work ends).
std::string take_number(db::Session& session, std::int64_t organization_id, std::string_view doc_type);

void write_audit(db::Session& session, const domain::SessionUser& user, std::string_view action,
                 const Document& document, std::string detail);

// The sum of the tenders' amounts; "invalid_amount" when any is 0 or less (with
// `each_positive`) or the sum is not above 0.
std::int64_t tender_sum(std::span<const Tender> tenders, bool each_positive);

// Stores one payment row per tender for the document and queues them for sync.
std::vector<db::Record> add_payments(db::Session& session, const Document& document, std::span<const Tender> tenders);

// The settlement figures of a document at once. With `current` every read is a locking read,
// which sees the newest committed rows even where the unit of work read older ones before.
using Figures = Settlement;
Figures figures(db::Session& session, const Document& document, bool current = false);

// Decimal places of a currency (2 for an unknown code) and of the base currency (2 when none).
int currency_decimals(db::Session& session, std::string_view code);
int base_decimals(db::Session& session);

// Case- and accent-folded containment, the folding of the catalogue search.
std::string fold(std::string_view text);
bool folded_contains(std::string_view folded_haystack, std::string_view folded_needle);

}  // namespace tavrin::services::commercial_documents::detail
