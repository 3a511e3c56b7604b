/*
 * Works out what a product costs on a sale line: its own selling price, replaced by the customer's
 * list price if there is one, then passed through the best promotion. resolve_line_prices holds
 * these rules, and the functions for a single line or product id go through it, so they cannot
 * drift apart. The overview functions serve display instead, gathering lists and promotions along
 * with the names of what the promotions apply to.
 */
#include "tavrin/services/pricing.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>

namespace tavrin::services::pricing {

// Gives one result per line, in the order of the lines. The customer and the promotions are read
// once for the whole batch; list prices are looked up line by line. Each line's product pointer
// must be set and stay valid during the call.
std::vector<ResolvedPrice> resolve_line_prices(db::Session& session, std::int64_t organization_id,
                                               const std::vector<LineToPrice>& lines,
                                               std::optional<std::int64_t> customer_id, std::optional<db::DateTime> at) {
    std::vector<ResolvedPrice> out;
    if (lines.empty()) return out;
    // Fixed once, so that a promotion starting or ending meanwhile cannot treat lines of one sale
    // differently.
    const db::DateTime moment = at ? *at : db::utcnow();
    std::optional<std::int64_t> list_id;
    if (customer_id) {
        auto customer = db::select(session, db::models::customer(), "id = ? AND organization_id = ?",
                                   {*customer_id, organization_id});
        // A customer not found in the organisation is no error: the lines are priced without a
        // list.
        if (!customer.empty()) list_id = customer.front().get_opt_int("price_list_id");
    }
    const std::vector<promotions::Promotion> current = promotions::current_promotions(session, organization_id, moment);
    out.reserve(lines.size());
    for (const LineToPrice& line : lines) {
        const db::Record& product = *line.product;
        ResolvedPrice price;
        price.unit_price_minor = product.get_opt_int("sell_price_minor").value_or(0);
        const std::int64_t product_id = product.id();
        if (list_id) {
            // A list price replaces the selling price even when it is higher. A product the list
            // does not name keeps its own price and gets no price_list_id.
            if (auto listed = price_lists::lookup_price_minor(session, organization_id, *list_id, product_id)) {
                price.unit_price_minor = *listed;
                price.price_list_id = *list_id;
            }
        }
        const std::string sold_by = qty::normalize_sold_by(product.get_opt_text("sold_by"));
        promotions::PromotionQuery query;
        query.product_id = product_id;
        query.category_id = product.get_opt_int("category_id");
        query.at = moment;
        query.weighed = sold_by == qty::SOLD_BY_WEIGHT;
        if (auto promo = promotions::best_of(current, query)) {
            price.promotion_id = promo->id;
            // This type depends on the quantity, so its discount is kept as an amount for the line
            // and the unit price stays whole. Other types change the unit price itself. Both start
            // from the list price if one was found: with 1000 on the product and 800 on the list,
            // the promotion is given 800.
            if (utils::text::to_lower_ascii(promo->promotion_type) == promotions::PROMO_BUY_X_GET_Y) {
                price.promotion_discount_minor =
                    promotions::apply_promotion_line_discount(price.unit_price_minor, line.qty, *promo, sold_by);
            } else {
                price.unit_price_minor = promotions::apply_promotion(price.unit_price_minor, *promo);
            }
        }
        // Comes after the promotion so that neither a stored price nor a reduction can leave a
        // unit price below 0.
        price.unit_price_minor = std::max<std::int64_t>(0, price.unit_price_minor);
        out.push_back(price);
    }
    return out;
}

ResolvedPrice resolve_line_price(db::Session& session, std::int64_t organization_id, const db::Record& product,
                                 const ResolveOptions& options) {
    // One line in gives one result out, so front() always has an element.
    return resolve_line_prices(session, organization_id, {LineToPrice{&product, options.qty}}, options.customer_id,
                               options.at)
        .front();
}

std::optional<ResolvedPrice> resolve_product_price(db::Session& session, std::int64_t organization_id,
                                                   std::int64_t product_id, const ResolveOptions& options) {
    const auto found = products::get_product(session, organization_id, product_id);
    // None means the product was not found, as distinct from a product whose price is 0.
    if (!found) return std::nullopt;
    return resolve_line_price(session, organization_id, found->product, options);
}

Overview read_overview(db::Session& session, std::int64_t organization_id) {
    Overview out{price_lists::list_price_lists(session, organization_id),
                 promotions::list_promotions(session, organization_id), price_lists::price_places(session), {}};
    for (const auto& p : out.promotions) {
        // A promotion gets a target name if it has a scope id and its scope is a product or a
        // category; the others have no entry in targets, so readers must allow for a missing key.
        if (!p.scope_id) continue;
        const db::TableDef* table = p.scope == promotions::SCOPE_PRODUCT    ? &db::models::product()
                                    : p.scope == promotions::SCOPE_CATEGORY ? &db::models::category()
                                                                            : nullptr;
        if (!table) continue;
        const auto row = db::get(session, *table, *p.scope_id);
        // The look-up goes by id alone, so the organisation is compared here to keep another
        // organisation's names out.
        if (row && row->get_int("organization_id") == organization_id) out.targets[p.id] = row->get_text("name");
    }
    return out;
}

Overview read_overview(std::int64_t organization_id) {
    return db::session_scope([&](db::Session& s) { return read_overview(s, organization_id); }, db::Access::read);
}

}  // namespace tavrin::services::pricing
