// The typed face of the catalogue: product and category rows turned into the values the screens
// read, and the product form's reads and save in one call each.
#include "tavrin/services/products.hpp"

#include "tavrin/services/currency.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/text.hpp"

#include <utility>

namespace tavrin::services::products {

Product Product::from_record(const db::Record& p, const std::optional<db::Record>& category) {
    Product v;
    v.id = p.id();
    v.name = p.get_opt_text("name").value_or("");
    v.sku = p.get_opt_text("sku").value_or("");
    v.barcode = p.get_opt_text("barcode").value_or("");
    v.plu = p.get_opt_text("plu").value_or("");
    v.category_id = p.get_opt_int("category_id");
    if (category) v.category_name = category->get_opt_text("name").value_or("");
    v.tax_id = p.get_opt_int("tax_id");
    v.sell_price_minor = p.get_opt_int("sell_price_minor").value_or(0);
    v.cost_price_minor = p.get_opt_int("cost_price_minor").value_or(0);
    v.currency_code = p.get_opt_text("currency_code").value_or("");
    v.track_stock = p.get_opt_bool("track_stock").value_or(true);
    v.low_stock_threshold = p.get_opt_int("low_stock_threshold").value_or(0);
    v.image_path = p.get_opt_text("image_path").value_or("");
    v.expiry_date = p.get_opt_date("expiry_date");
    v.expiry_warn_days = p.get_opt_int("expiry_warn_days").value_or(0);
    v.sold_by = qty::normalize_sold_by(p.get_opt_text("sold_by"));
    v.uom = p.get_opt_text("uom").value_or("");
    v.tax_rate = p.get_opt_decimal("tax_rate");
    v.is_active = p.get_opt_bool("is_active").value_or(true);
    return v;
}

std::optional<ScannedProduct> read_scanned(db::Session& session, std::int64_t organization_id, std::string_view code) {
    if (auto label = qty::parse_gs1_weight_barcode(code)) {
        if (auto p = find_by_plu_or_item_ref(session, organization_id, label->item_ref))
            return ScannedProduct{Product::from_record(p->product, p->category), label->grams};
    }
    if (auto p = find_by_barcode(session, organization_id, code))
        return ScannedProduct{Product::from_record(p->product, p->category), std::nullopt};
    return std::nullopt;
}

std::vector<Category> read_categories(db::Session& session, std::int64_t organization_id) {
    std::vector<Category> out;
    for (const auto& c : list_categories(session, organization_id))
        out.push_back({c.id(), c.get_opt_text("name").value_or("")});
    return out;
}

std::vector<Product> read_products(db::Session& session, std::int64_t organization_id, const ProductQuery& query) {
    std::vector<Product> out;
    for (const auto& pc : list_products(session, organization_id, query))
        out.push_back(Product::from_record(pc.product, pc.category));
    return out;
}

std::optional<Product> read_product(db::Session& session, std::int64_t organization_id, std::int64_t product_id,
                                    bool with_barcodes) {
    const auto found = get_product(session, organization_id, product_id);
    if (!found) return std::nullopt;
    Product p = Product::from_record(found->product, found->category);
    if (!with_barcodes) return p;
    const std::string primary = utils::text::trimmed(p.barcode);
    for (const auto& b : list_product_barcodes(session, organization_id, product_id)) {
        std::string code = b.get_text("code");
        if (code != primary) p.extra_barcodes.push_back(std::move(code));
    }
    return p;
}

ProductForm read_product_form(db::Session& session, std::int64_t organization_id,
                              std::optional<std::int64_t> product_id) {
    ProductForm form;
    form.categories = read_categories(session, organization_id);
    const auto organization = settings::get_organization(session);
    form.default_tax_id = taxes::ensure_default_tax(session, organization_id).id();
    form.taxes = taxes::list_tax_rates(session, organization_id);
    if (organization) form.price_places = currency::base_decimal_places(session);
    if (!product_id) return form;
    form.product = read_product(session, organization_id, *product_id);
    if (!form.product) throw ProductError(ERR_PRODUCT_NOT_FOUND);
    return form;
}

db::Record save_product_in_base_currency(db::Session& session, const domain::SessionUser& user,
                                         std::optional<std::int64_t> product_id, NewProduct product) {
    product.decimals = currency::base_decimal_places(session);
    if (settings::get_organization(session)) product.currency_code = currency::base_currency_code(session);
    return save_product(session, user, product_id, product);
}

}  // namespace tavrin::services::products
