// The unit price a product costs for a customer and quantity at a moment, and what made it so:
// the catalogue price, replaced by the customer's price list when the list names the product,
// then the best current promotion. The till and the
// document editor ask it whenever they add or reprice a line.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/promotions.hpp"

#include <cstdint>
#include <optional>
#include <map>
#include <vector>

namespace tavrin::services::pricing {

struct ResolvedPrice {
    std::int64_t unit_price_minor = 0;  // per piece or per kilogram, never below 0
    std::optional<std::int64_t> price_list_id;  // the list whose price was taken
    std::optional<std::int64_t> promotion_id;   // the promotion applied
    // The discount of the whole line that a buy-X-get-Y promotion gives at the quantity asked.
    std::int64_t promotion_discount_minor = 0;

    friend bool operator==(const ResolvedPrice&, const ResolvedPrice&) = default;
};

struct ResolveOptions {
    std::optional<std::int64_t> customer_id{};  // none: the walk-in customer, no list
    std::int64_t qty = 1;                     // base quantity (pieces or grams)
    std::optional<db::DateTime> at{};           // none: now
};

// Resolution never fails on odd data: a customer of another organisation or none at all, a
// customer without a list, a list of another organisation, or a list without the product all
// leave the catalogue price. A list's own active and deleted flags are not consulted: its prices
// keep applying to the customers that still name it.
ResolvedPrice resolve_line_price(db::Session& session, std::int64_t organization_id, const db::Record& product,
                                 const ResolveOptions& options = {});

// The same for several products priced at one moment for one customer (a cart's lines: each
// product's row and its line's quantity): the customer and the current promotions are read once
// for all the lines, not once a line.
struct LineToPrice {
    const db::Record* product = nullptr;
    std::int64_t qty = 1;
};
std::vector<ResolvedPrice> resolve_line_prices(db::Session& session, std::int64_t organization_id,
                                               const std::vector<LineToPrice>& lines,
                                               std::optional<std::int64_t> customer_id = std::nullopt,
                                               std::optional<db::DateTime> at = std::nullopt);

// The same for the organisation's live product with this id, as the till asks when it adds or
// reprices a line; none when there is no such product.
std::optional<ResolvedPrice> resolve_product_price(db::Session& session, std::int64_t organization_id,
                                                   std::int64_t product_id, const ResolveOptions& options = {});

// What the pricing screen lists: the live price lists and promotions of the organisation (in
// their services' orders) and the places a price is shown with.
struct Overview {
    std::vector<price_lists::PriceList> lists;
    std::vector<promotions::Promotion> promotions;
    int places = 2;
    // The name of what each promotion of one product or category applies to, by promotion id
    // (absent when its target is gone).
    std::map<std::int64_t, std::string> targets;
};
Overview read_overview(db::Session& session, std::int64_t organization_id);
// The same in a unit of work of its own on the application's database.
Overview read_overview(std::int64_t organization_id);

}  // namespace tavrin::services::pricing
