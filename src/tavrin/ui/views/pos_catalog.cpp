/*
 * Turns stored products and customers into what the till shows and searches, keeps recently used
 * products at hand, and settles small rules such as layout and expiry. A product becomes a
 * CatalogItem, which CatalogCache holds under its id and product_suggestion turns into a shown
 * text and a search key. The key of a product or a stored customer ends in "#" and the id, which
 * parse_key_id reads back after a pick. The cache is the one piece of state kept here; the rest
 * are free functions.
 */
#include "tavrin/ui/views/pos_catalog.hpp"

#include "tavrin/config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <charconv>

namespace tavrin::ui::views::pos {

namespace {

void join_nonempty(std::string& out, std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
}

// "#<id>", the part of a suggestion's key its id is read back from. Appended rather than
// prefixed: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a temporary string.
std::string id_key(std::int64_t id) {
    std::string key = "#";
    return key.append(std::to_string(id));
}

}  // namespace

CatalogItem catalog_item(const services::products::Product& product) {
    CatalogItem item;
    item.id = product.id;
    item.name = product.name;
    item.sku = product.sku;
    item.barcode = product.barcode;
    item.plu = product.plu;
    item.sold_by = product.sold_by;
    // A unit made of blanks counts as none and takes the default.
    const std::string uom = utils::text::trimmed(product.uom);
    item.uom = uom.empty() ? std::string(config::DEFAULT_UOM) : uom;
    item.sell_price_minor = product.sell_price_minor;
    item.currency_code = product.currency_code;
    item.tax_id = product.tax_id;
    if (product.tax_rate) item.tax_rate = product.tax_rate->to_string();
    item.track_stock = product.track_stock;
    item.image_path = product.image_path;
    item.category_id = product.category_id;
    item.category_name = product.category_name.value_or("");
    if (product.expiry_date) item.expiry_date = db::format_date(*product.expiry_date);
    item.expiry_warn_days =
        product.expiry_warn_days == 0 ? config::DEFAULT_EXPIRY_WARN_DAYS : product.expiry_warn_days;
    return item;
}

// Replaces an entry of the same id and makes it the most recent. With 200 other entries a new one
// makes 201, and the search from the front drops the oldest that is on no cart line. When those
// 200 are all on the cart, the new item is the one dropped, unless it is on the cart too.
void CatalogCache::put(const CatalogItem& item, const std::set<std::int64_t>& cart_product_ids) {
    if (auto it = items_.find(item.id); it != items_.end()) {
        // The list node goes first, since its iterator is kept in the map entry erased next.
        order_.erase(it->second.second);
        items_.erase(it);
    }
    order_.push_back(item.id);
    items_.emplace(item.id, std::pair(item, std::prev(order_.end())));
    while (order_.size() > CATALOG_LRU_MAX) {
        auto victim = std::find_if(order_.begin(), order_.end(),
                                   [&](std::int64_t id) { return !cart_product_ids.contains(id); });
        if (victim == order_.end()) break;
        items_.erase(*victim);
        order_.erase(victim);
    }
}

bool CatalogCache::touch(std::int64_t id) {
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    // Splicing moves the node without copying it, so the iterator stored in the map stays valid.
    order_.splice(order_.end(), order_, it->second.second);
    return true;
}

const CatalogItem* CatalogCache::find(std::int64_t id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second.first;
}

Suggestion product_suggestion(const CatalogItem& item) {
    Suggestion s;
    s.shown = item.name;
    if (!item.sku.empty()) {
        s.shown += " \u00B7 " + item.sku;
    } else if (!item.barcode.empty()) {
        s.shown += " \u00B7 " + item.barcode;
    }
    join_nonempty(s.key, item.name);
    join_nonempty(s.key, item.sku);
    join_nonempty(s.key, item.barcode);
    join_nonempty(s.key, id_key(item.id));
    return s;
}

Suggestion customer_suggestion(std::string_view name, std::string_view phone, std::string_view email, std::int64_t id) {
    Suggestion s;
    s.shown = std::string(name);
    s.name = std::string(name);
    if (!phone.empty()) s.shown += " \u00B7 " + std::string(phone);
    join_nonempty(s.key, name);
    join_nonempty(s.key, phone);
    join_nonempty(s.key, email);
    join_nonempty(s.key, id_key(id));
    return s;
}

Suggestion walk_in_suggestion(std::string_view walk_in_name) {
    return {std::string(walk_in_name), std::string(walk_in_name) + " walk-in pos customer", std::string(walk_in_name)};
}

std::string walk_in_label(std::string_view stored_name) {
    const std::string name = utils::text::trimmed(stored_name);
    if (name.empty() || name == services::customers::WALK_IN_CUSTOMER_NAME) return i18n::t("pos.walk_in");
    return name;
}

// The last "#" counts because a name may hold one: "Bolt #8 #42" gives 42. Blanks around the
// digits are dropped; a sign, a letter or a number too large for 64 bits gives none.
std::optional<std::int64_t> parse_key_id(std::string_view key) {
    const auto hash = key.rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = utils::text::trim(key.substr(hash + 1));
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

bool is_walk_in_key(std::string_view key) {
    // A key without a readable id, an empty one included, also stands for the walk-in customer.
    return utils::text::to_lower_ascii(key).find("walk-in") != std::string::npos || !parse_key_id(key);
}

bool use_compact_pos(int width, bool mobile) { return mobile || (width > 0 && width < COMPACT_POS_WIDTH); }

std::string normalize_expiry_policy(std::optional<std::string_view> stored) {
    const std::string p = utils::text::trimmed_lower(stored.value_or(""));
    return p == "block" ? "block" : "warn";
}

ExpiryDecision expiry_decision(std::string_view status, std::string_view policy) {
    if (status == "expired") {
        if (policy == "block") return {false, ExpiryMessage::blocked};
        return {true, ExpiryMessage::expired_warning};
    }
    if (status == "soon") return {true, ExpiryMessage::expiring_soon};
    // Any other status, an empty one included, keeps the defaults: allowed, with no message.
    return {};
}

std::string trim_rate(std::string_view rate) {
    // Text that is no decimal comes back as it was.
    auto d = utils::Decimal::try_parse(rate);
    if (!d) return std::string(rate);
    std::string s = d->normalized().to_string();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// 1050 with 2 places is 10.50, normalised to 10.5 and written "10,5". The comma is put in last
// because the bare-point test looks for a point.
std::string major_field_text(std::int64_t amount_minor, int decimal_places) {
    std::string s = utils::from_minor(amount_minor, decimal_places).normalized().to_string();
    if (!s.empty() && s.back() == '.') s.pop_back();
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

}  // namespace tavrin::ui::views::pos
