// What the host takes of the sales a till pushes: the same checks as complete_sale gives a cart,
// applied to the rows as they arrive. A till sends a sale, its lines and its payments as
// separate records, in that order (parents first) and in batches, so one push may hold a sale
// without its lines or payments. Each row is judged when it arrives, against what the host
// holds by then:
// - a sale new to the host: a seller who is a stored, live, active user of the organisation
//   holding "sell" now; a status a completed sale can have; no negative figure;
// - a line: a quantity above zero, its discount within its gross, its tax and total as the
//   sale's arithmetic gives them, and the lines held so far within the sale's subtotal and
//   discounts;
// - a payment: a tender as complete_sale takes it; by then the sale's lines are all there (they
//   travel before payments), so they must give the sale's subtotal, discount, tax and total to
//   the cent, whatever order they arrived in (the order discount's last cents fall on the
//   cart's last line, which the host is not told); and the payments other than cash within the total. A sale whose payments do not
//   yet cover its total is not refused for that: the rest may come in a later batch.
// - a row the host already holds keeps its figures (a later push changes the status of a sale,
//   the refunded quantity of a line, never what was sold or paid).
// Refusals are SaleError codes (sales_cart.hpp); the host answers them to the till per record.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::services::sales {

// The seller is no stored, live, active user of the organisation holding "sell".
inline constexpr std::string_view ERR_SELLER_NOT_ALLOWED = "seller_not_allowed";
// A status a sale that left a till cannot have (a held cart never travels).
inline constexpr std::string_view ERR_INVALID_STATUS = "invalid_status";
// A negative figure, or lines and payments that do not give the sale's figures.
inline constexpr std::string_view ERR_DOES_NOT_ADD_UP = "does_not_add_up";
// A push that changes what was sold or paid of a row the host holds.
inline constexpr std::string_view ERR_FIGURES_CHANGED = "figures_changed";

// Checks one pushed row of `organization_id` as stored in this unit of work (`row`), given the
// row the host held before the push wrote it (`before`; none when new to the host). `table` is
// "sales", "sale_lines" or "payments"; other tables pass. Throws SaleError.
void check_pushed_sale_row(db::Session& session, std::int64_t organization_id, std::string_view table,
                           const db::Record& row, const std::optional<db::Record>& before);

}  // namespace tavrin::services::sales
