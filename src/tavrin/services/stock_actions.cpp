// The stock screen's receipts and adjustments, one unit of work each: the product is resolved,
// its unit read and the movement written together, so a product renamed or removed meanwhile
// is seen by the same unit of work that writes.
#include "tavrin/services/products.hpp"
#include "tavrin/services/stock.hpp"

namespace tavrin::services::stock {

namespace {

// Turns a stock entry into one movement, or lists tracked products to choose from. Both writers
// first have resolve_entry settle product, location and quantity, then hand these with the entry's
// note to receive_stock or adjust_stock. The lookup must run on the session of the enclosing
// scope, which also writes the movement.
struct Resolved {
    std::int64_t product_id = 0;
    std::int64_t location_id = 0;
    std::int64_t qty = 0;
};

Resolved resolve_entry(db::Session& s, const domain::SessionUser& user, const MovementEntry& entry) {
    // A given id wins and the text is not searched. Text matching several products, with no
    // barcode or single exact SKU to settle it, ends in ERR_PRODUCT_REQUIRED just as empty text
    // does.
    const std::optional<std::int64_t> product =
        entry.product_id ? entry.product_id : resolve_tracked_product(s, user.organization_id, entry.product_text);
    if (!product) throw StockError(ERR_PRODUCT_REQUIRED);
    if (!entry.location_id) throw StockError(ERR_WAREHOUSE_REQUIRED);
    const auto p = products::read_product(s, user.organization_id, *product, false);
    if (!p) throw StockError(ERR_PRODUCT_NOT_FOUND);
    // The quantity is worked out last because it depends on the product's sold_by; an entry
    // without a quantity function counts as 0.
    return {*product, *entry.location_id, entry.qty ? entry.qty(p->sold_by) : 0};
}

}  // namespace

StockMovement receive_entry(const domain::SessionUser& user, const MovementEntry& entry) {
    return db::session_scope([&](db::Session& s) {
        const Resolved r = resolve_entry(s, user, entry);
        if (r.qty <= 0) throw StockError(ERR_QTY_MUST_BE_POSITIVE);
        ReceiveOptions o;
        o.note = entry.note;
        o.location_id = r.location_id;
        return receive_stock(s, user, r.product_id, r.qty, o);
    });
}

StockMovement adjust_entry(const domain::SessionUser& user, const MovementEntry& entry) {
    return db::session_scope([&](db::Session& s) {
        // No sign check here, unlike a receipt: zero and negative quantities go on to
        // adjust_stock.
        const Resolved r = resolve_entry(s, user, entry);
        AdjustOptions o;
        o.reason_code = entry.reason_code;
        o.note = entry.note;
        o.location_id = r.location_id;
        return adjust_stock(s, user, r.product_id, r.qty, o);
    });
}

std::vector<Product> tracked_product_suggestions(std::int64_t organization_id, std::string_view query, int limit) {
    return db::session_scope(
        [&](db::Session& s) {
            products::ProductQuery q;
            q.query = std::string(query);
            q.limit = limit;
            std::vector<Product> out;
            // Untracked products are dropped after the limited read, so the list can be shorter
            // than the limit.
            for (Product& p : products::read_products(s, organization_id, q))
                if (p.track_stock) out.push_back(std::move(p));
            return out;
        },
        db::Access::read);
}

}  // namespace tavrin::services::stock
