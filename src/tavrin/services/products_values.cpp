// The typed face of the catalogue: product and category rows turned into the values the screens
// read, and the product form's reads and save in one call each.
#include "tavrin/services/products.hpp"

#include "tavrin/services/currency.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::services::products {

// Reads the columns through the optional getters, so a null one takes a default here and does not
// fail: text becomes "", amounts become 0, and the two flags become true. The category is a
// separate row passed in by the caller, and without it category_name keeps its initial value.
// extra_barcodes is not touched here; read_product fills it.
Product Product::from_record(const db::Record& p, const std::optional<db::Record>& category) {
    Product v;
    v.id = p.id();
    v.name = p.get_opt_text("name").value_or("");
    v.sku = p.get_opt_text("sku").value_or("");
    v.barcode = p.get_opt_text("barcode").value_or("");
    v.plu = p.get_opt_text("plu").value_or("");
    // Stays optional, as do tax_id, expiry_date and tax_rate, so that "not set" can be told from a
    // real value; a tax_rate of 0 differs from no rate.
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

// The way back from from_record, for the columns a product form can change. The id, category_name
// and extra_barcodes are left out, so setting those on the value has no effect on this record.
// Text is cleaned here as well, whatever the caller has already done.
db::Record Product::columns() const {
    using utils::text::trimmed;
    // Blank text becomes null, so "  " for a barcode is stored as no barcode. name and sku do not
    // go through this and stay text even when empty.
    auto text_or_none = [](std::string_view text) -> db::Value {
        std::string t = trimmed(text);
        if (t.empty()) return std::monostate{};
        return t;
    };
    auto id_or_none = [](const std::optional<std::int64_t>& id) -> db::Value {
        if (!id) return std::monostate{};
        return *id;
    };
    db::Record r;
    r.set("name", trimmed(name));
    r.set("sku", trimmed(sku));
    r.set("barcode", text_or_none(barcode));
    r.set("plu", text_or_none(plu));
    r.set("category_id", id_or_none(category_id));
    r.set("tax_id", id_or_none(tax_id));
    // An unset rate leaves the column out of the record, unlike the ids above, which are written
    // as null. A record built here therefore carries no request to clear a rate.
    if (tax_rate) r.set("tax_rate", *tax_rate);
    r.set("sell_price_minor", sell_price_minor);
    r.set("cost_price_minor", cost_price_minor);
    r.set("currency_code", utils::text::to_upper_ascii(trimmed(currency_code)));
    r.set("track_stock", track_stock);
    r.set("low_stock_threshold", low_stock_threshold);
    r.set("image_path", image_path.empty() ? db::Value{} : db::Value{image_path});
    r.set("expiry_date", expiry_date ? db::Value{*expiry_date} : db::Value{});
    // A negative number of days counts as 0: -3 is written as 0.
    r.set("expiry_warn_days", std::max<std::int64_t>(0, expiry_warn_days));
    r.set("sold_by", qty::normalize_sold_by(sold_by));
    r.set("uom", uom);
    r.set("is_active", is_active);
    return r;
}

// Tries the code as a weight label first and as a plain barcode second. A label whose item
// reference finds no product falls through to the barcode lookup, so a code that merely looks like
// a label can still be found. The grams are filled only on the label path; with none, the scan
// says nothing about weight.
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
    // Trimmed because the codes below are compared with it exactly; the product's own barcode must
    // not show up again among the extra ones.
    const std::string primary = utils::text::trimmed(p.barcode);
    // Engaged before the loop, so an empty list means "read, and there are none", while no list
    // means the caller did not ask for barcodes.
    p.extra_barcodes.emplace();
    for (const auto& b : list_product_barcodes(session, organization_id, product_id)) {
        std::string code = b.get_text("code");
        if (code != primary) p.extra_barcodes->push_back(std::move(code));
    }
    return p;
}

ProductForm read_product_form(db::Session& session, std::int64_t organization_id,
                              std::optional<std::int64_t> product_id) {
    ProductForm form;
    form.categories = read_categories(session, organization_id);
    const auto organization = settings::get_organization(session);
    // Runs before the rates are listed, so a default rate that this call has to add is in
    // form.taxes too.
    form.default_tax_id = taxes::ensure_default_tax(session, organization_id).id();
    form.taxes = taxes::list_tax_rates(session, organization_id);
    // Without an organisation, price_places keeps the form's own default.
    if (organization) form.price_places = currency::base_decimal_places(session);
    // A new product needs only the lists and defaults; form.product stays empty, which after this
    // point cannot happen.
    if (!product_id) return form;
    form.product = read_product(session, organization_id, *product_id);
    if (!form.product) throw ProductError(ERR_PRODUCT_NOT_FOUND);
    return form;
}

// Wraps edit_product, with the caller's edit run between the currency default and the final
// clean-up. Exceptions from edit are not caught here.
Product save_product_in_base_currency(db::Session& session, const domain::SessionUser& user,
                                      std::optional<std::int64_t> product_id,
                                      const std::function<void(Product&, int price_places)>& edit) {
    const int places = currency::base_decimal_places(session);
    const bool set_up = settings::get_organization(session).has_value();
    return edit_product(session, user, product_id, [&](Product& p) {
        // Set before edit runs, so the caller sees the base currency and may replace it. Only a
        // new product in a set-up organisation gets it; an existing product keeps its own code.
        if (!product_id && set_up) p.currency_code = currency::base_currency_code(session);
        edit(p, places);
        p.name = utils::text::trimmed(p.name);
        p.sku = utils::text::trimmed(p.sku);
        // Comes after both trims: a sku of spaces counts as blank, and the default is built from
        // the cleaned name.
        if (p.sku.empty()) p.sku = default_sku(p.name);
    });
}

}  // namespace tavrin::services::products
