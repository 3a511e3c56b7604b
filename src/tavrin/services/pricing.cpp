#include "tavrin/services/pricing.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>

namespace tavrin::services::pricing {

ResolvedPrice resolve_line_price(db::Session& session, std::int64_t organization_id, const db::Record& product,
                                 const ResolveOptions& options) {
    ResolvedPrice out;
    out.unit_price_minor = product.get_opt_int("sell_price_minor").value_or(0);
    const db::DateTime at = options.at ? *options.at : db::utcnow();
    const std::int64_t product_id = product.id();

    if (options.customer_id) {
        auto customer = db::select(session, db::models::customer(), "id = ? AND organization_id = ?",
                                   {*options.customer_id, organization_id});
        if (!customer.empty()) {
            if (auto list_id = customer.front().get_opt_int("price_list_id")) {
                if (auto price = price_lists::lookup_price_minor(session, organization_id, *list_id, product_id)) {
                    out.unit_price_minor = *price;
                    out.price_list_id = *list_id;
                }
            }
        }
    }

    const std::string sold_by = qty::normalize_sold_by(product.get_opt_text("sold_by"));
    promotions::PromotionQuery query;
    query.product_id = product_id;
    query.category_id = product.get_opt_int("category_id");
    query.at = at;
    query.weighed = sold_by == qty::SOLD_BY_WEIGHT;
    if (auto promo = promotions::best_promotion(session, organization_id, query)) {
        out.promotion_id = promo->id;
        if (utils::text::to_lower_ascii(promo->promotion_type) == promotions::PROMO_BUY_X_GET_Y) {
            out.promotion_discount_minor =
                promotions::apply_promotion_line_discount(out.unit_price_minor, options.qty, *promo, sold_by);
        } else {
            out.unit_price_minor = promotions::apply_promotion(out.unit_price_minor, *promo);
        }
    }
    out.unit_price_minor = std::max<std::int64_t>(0, out.unit_price_minor);
    return out;
}

std::optional<ResolvedPrice> resolve_product_price(db::Session& session, std::int64_t organization_id,
                                                   std::int64_t product_id, const ResolveOptions& options) {
    const auto found = products::get_product(session, organization_id, product_id);
    if (!found) return std::nullopt;
    return resolve_line_price(session, organization_id, found->product, options);
}

Overview read_overview(db::Session& session, std::int64_t organization_id) {
    return {price_lists::list_price_lists(session, organization_id),
            promotions::list_promotions(session, organization_id), price_lists::price_places(session)};
}

Overview read_overview(std::int64_t organization_id) {
    return db::session_scope([&](db::Session& s) { return read_overview(s, organization_id); }, db::Access::read);
}

}  // namespace tavrin::services::pricing
