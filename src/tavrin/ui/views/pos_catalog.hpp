// The till's plain records and rules that need no widgets: the catalogue item a product becomes,
// the bounded product cache, the suggestion texts and keys, the layout choice and the expiry
// decision when a product is added.
#pragma once

#include "tavrin/config.hpp"
#include "tavrin/services/products.hpp"

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::ui::views::pos {

inline constexpr int PAGE_SCROLL_DELTA = 320;
inline constexpr int CATALOG_PAGE_SIZE = 48;
inline constexpr std::size_t CATALOG_LRU_MAX = 200;
inline constexpr int COMPACT_POS_WIDTH = 900;
inline constexpr int PRODUCT_SUGGESTION_LIMIT = 40;
inline constexpr int CUSTOMER_SUGGESTION_LIMIT = 30;
inline constexpr int SEARCH_DEBOUNCE_MS = 350;
// The quiet after a key before the product suggestions show: a scanner's keys come closer
// together and end with Enter, so a scan never shows the list.
inline constexpr int SUGGESTION_PAUSE_MS = 150;
// The characters of a cart line's name that stay visible however narrow the cart is.
inline constexpr int LINE_NAME_MIN_CHARS = 12;
// Below this height the cart's side (its totals open) folds its pay buttons into one row and
// leaves out the captions the fields' hints repeat, so its lines keep their room.
inline constexpr int SHORT_CART_HEIGHT = 560;

// A product as the till shows, suggests, scans and holds it.
struct CatalogItem {
    std::int64_t id = 0;
    std::string name, sku, barcode, plu;
    std::string sold_by = std::string(config::DEFAULT_SOLD_BY);  // "unit" or "weight"
    std::string uom = std::string(config::DEFAULT_UOM);
    std::int64_t sell_price_minor = 0;
    std::string currency_code;  // the product's
    std::optional<std::int64_t> tax_id;
    std::string tax_rate = "0";  // exact decimal text
    bool track_stock = true;
    std::string image_path;
    std::optional<std::int64_t> category_id;
    std::string category_name;
    std::optional<std::string> expiry_date;  // "YYYY-MM-DD"
    std::int64_t expiry_warn_days = config::DEFAULT_EXPIRY_WARN_DAYS;  // 0 or missing counts as the default
};

// The item of a product as the catalogue reads it.
CatalogItem catalog_item(const services::products::Product& product);

// Insertion-ordered, least recently used first. Putting beyond CATALOG_LRU_MAX evicts the least
// recent entries whose product is on no cart line; when every entry is a cart product the cache
// grows past the bound instead, so a cart line never loses its item.
class CatalogCache {
public:
    void put(const CatalogItem& item, const std::set<std::int64_t>& cart_product_ids);
    // Moves an entry to the most recent end; false when absent.
    bool touch(std::int64_t id);
    const CatalogItem* find(std::int64_t id) const;
    std::size_t size() const { return order_.size(); }
    // Ids from least to most recent.
    std::vector<std::int64_t> ids() const { return {order_.begin(), order_.end()}; }

private:
    std::list<std::int64_t> order_;
    std::unordered_map<std::int64_t, std::pair<CatalogItem, std::list<std::int64_t>::iterator>> items_;
};

// A product suggestion: the shown text and the key the field matches typed text against.
struct Suggestion {
    std::string shown;
    std::string key;
    std::string name;  // the customer's name alone (a name may itself hold the separator shown)
};
Suggestion product_suggestion(const CatalogItem& item);
// A customer suggestion from the name, phone, e-mail and id.
Suggestion customer_suggestion(std::string_view name, std::string_view phone, std::string_view email, std::int64_t id);
Suggestion walk_in_suggestion(std::string_view walk_in_name);
// The walk-in customer's name as shown and printed: its stored name, except that the built-in
// one (or none) reads as "pos.walk_in" in the interface language.
std::string walk_in_label(std::string_view stored_name);
// The whole number after the last "#" of a key; none without "#" or a number.
std::optional<std::int64_t> parse_key_id(std::string_view key);
// A customer key that means the walk-in customer.
bool is_walk_in_key(std::string_view key);

// Compact when on a phone or tablet, or when the width is known (above 0) and below 900.
bool use_compact_pos(int width, bool mobile);

// "warn" or "block"; anything else counts as "warn".
std::string normalize_expiry_policy(std::optional<std::string_view> stored);

// What adding an item does under the policy, for the status of product_expiry_status.
enum class ExpiryMessage { none, blocked, expired_warning, expiring_soon };
struct ExpiryDecision {
    bool allowed = true;
    ExpiryMessage message = ExpiryMessage::none;
};
ExpiryDecision expiry_decision(std::string_view status, std::string_view policy);

// A rate without trailing zeros after the point and without a bare point ("16.00" -> "16").
std::string trim_rate(std::string_view rate);
// A decimal text in major units with "," as the mark, no grouping, no trailing zeros (10,5).
std::string major_field_text(std::int64_t amount_minor, int decimal_places);

}  // namespace tavrin::ui::views::pos
