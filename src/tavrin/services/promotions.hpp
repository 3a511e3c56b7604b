// Promotion rules of an organisation and their arithmetic. A promotion lowers the price of the
// products in its scope during its window: by a percentage, to a fixed unit price, or by giving
// away units (buy X, get Y free). At most one promotion applies to a line: the current one with
// the lowest priority number, the oldest among equals.
//
// Writers take the acting user, need "manage_catalog", act in the user's organisation only (an
// id of another organisation's promotion answers "not_found"), write through the caller's unit
// of work and never commit; every check runs before anything is written.
#pragma once

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/error.hpp"
#include "tavrin/utils/decimal.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::services::promotions {

inline constexpr std::string_view PROMO_PERCENT_OFF = "percent_off";
inline constexpr std::string_view PROMO_FIXED_PRICE = "fixed_price";
inline constexpr std::string_view PROMO_BUY_X_GET_Y = "buy_x_get_y";
inline constexpr std::array<std::string_view, 3> PROMO_TYPES{PROMO_PERCENT_OFF, PROMO_FIXED_PRICE, PROMO_BUY_X_GET_Y};

inline constexpr std::string_view SCOPE_ALL = "all";
inline constexpr std::string_view SCOPE_PRODUCT = "product";
inline constexpr std::string_view SCOPE_CATEGORY = "category";

inline constexpr std::int64_t DEFAULT_PRIORITY = 100;

inline constexpr std::string_view ERR_CODE_REQUIRED = "code_required";
inline constexpr std::string_view ERR_NAME_REQUIRED = "name_required";
inline constexpr std::string_view ERR_INVALID_PROMO_TYPE = "invalid_promo_type";
inline constexpr std::string_view ERR_INVALID_VALUE = "invalid_value";
inline constexpr std::string_view ERR_INVALID_DATE_RANGE = "invalid_date_range";
inline constexpr std::string_view ERR_BUY_GET_QTY_REQUIRED = "buy_get_qty_required";
inline constexpr std::string_view ERR_BUY_GET_SCOPE_REQUIRED = "buy_get_scope_required";
inline constexpr std::string_view ERR_CODE_EXISTS = "code_exists";
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
inline constexpr std::string_view ERR_INVALID_BUY_QTY = "invalid_buy_qty";
inline constexpr std::string_view ERR_INVALID_GET_QTY = "invalid_get_qty";
// Free units of goods sold by weight would be grams given away against a price per kilogram.
inline constexpr std::string_view ERR_INVALID_PROMOTION_FOR_WEIGHED = "invalid_promotion_for_weighed";

inline constexpr std::string_view ENTITY_PROMOTIONS = "promotions";

// A refused promotion operation; code() is one of the ERR_ codes. The pricing screen shows
// "pricing." + code.
class PromotionError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

// A row of "promotions".
struct Promotion {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t organization_id = 0;
    std::string code;
    std::string name;
    std::string promotion_type{PROMO_PERCENT_OFF};
    std::string scope{SCOPE_ALL};
    std::optional<std::int64_t> scope_id;
    utils::Decimal value;  // the percentage, or the fixed unit price in minor units
    std::optional<std::int64_t> buy_qty;
    std::optional<std::int64_t> get_qty;
    std::optional<db::DateTime> starts_at;  // inclusive; none: open
    std::optional<db::DateTime> ends_at;    // inclusive; none: open
    std::int64_t priority = DEFAULT_PRIORITY;
    bool is_active = true;
    std::optional<db::DateTime> deleted_at;

    static Promotion from_record(const db::Record& row);
};

// A value as typed (a "," counts as the decimal point) or as an exact decimal.
using ValueInput = std::variant<utils::Decimal, std::string>;

struct NewPromotion {
    std::string code;
    std::string name;
    std::string promotion_type{PROMO_PERCENT_OFF};
    std::string scope{SCOPE_ALL};
    std::optional<std::int64_t> scope_id;
    std::optional<ValueInput> value;  // none counts as 0
    std::optional<std::int64_t> buy_qty;
    std::optional<std::int64_t> get_qty;
    std::optional<db::DateTime> starts_at;
    std::optional<db::DateTime> ends_at;
    std::int64_t priority = DEFAULT_PRIORITY;
    bool is_active = true;
};

// The fields an update names. For the clearable ones the outer optional says whether the field
// is given, the inner one holds its value (none clears it).
struct PromotionUpdate {
    std::optional<std::string> code{};
    std::optional<std::string> name{};
    std::optional<std::string> promotion_type{};
    std::optional<std::string> scope{};
    std::optional<std::optional<std::int64_t>> scope_id{};
    std::optional<ValueInput> value{};
    std::optional<std::optional<std::int64_t>> buy_qty{};
    std::optional<std::optional<std::int64_t>> get_qty{};
    std::optional<std::optional<db::DateTime>> starts_at{};
    std::optional<std::optional<db::DateTime>> ends_at{};
    std::optional<std::int64_t> priority{};
    std::optional<bool> is_active{};
};

// What the promotion editor offers and shows besides the promotion: the categories a promotion
// may apply to, the places a fixed price is typed with, and the product a product promotion
// names (none when it names none or the product is not one of the organisation).
struct PromotionEditor {
    std::vector<std::pair<std::int64_t, std::string>> categories;  // id, name
    int places = 2;
    std::optional<std::string> product_name;
    std::string product_sku;
};
PromotionEditor read_promotion_editor(db::Session& session, std::int64_t organization_id,
                                      const std::optional<Promotion>& existing);

// The editor of a promotion as it opens: the live promotion of the organisation with this id
// (none: a new one) and what the editor offers; none when the promotion asked for is gone.
struct EditorOpening {
    std::optional<Promotion> promotion;
    PromotionEditor editor;
};
std::optional<EditorOpening> open_promotion_editor(db::Session& session, std::int64_t organization_id,
                                                   std::optional<std::int64_t> promotion_id);

// A product the editor suggests for a product promotion.
struct ProductChoice {
    std::int64_t id = 0;
    std::string name;
    std::string sku;
    std::string barcode;
};
// The catalogue's products matching the typed text (blank: the first ones), in its order.
std::vector<ProductChoice> product_choices(db::Session& session, std::int64_t organization_id, std::string_view text,
                                           int limit);

// The live promotions of the organisation by priority, then name (then id); only active ones
// when asked.
std::vector<Promotion> list_promotions(db::Session& session, std::int64_t organization_id, bool active_only = false);

// The promotion with this id in the organisation, deleted or not.
std::optional<Promotion> get_promotion(db::Session& session, std::int64_t organization_id, std::int64_t promotion_id);

// Checks in order: code, name, kind, date range, buy-X-get-Y quantities and scope, a weighed
// product as the scope of a buy-X-get-Y promotion, the code not held by another promotion of
// the organisation, the value. Queues the new promotion for sync.
Promotion create_promotion(db::Session& session, const domain::SessionUser& user, const NewPromotion& input);

// Changes a live promotion of the organisation ("not_found"). The date-range and buy-X-get-Y
// checks run on the merged values; a code held by another promotion is "code_exists". When the
// merged kind is not buy-X-get-Y and the update names a kind, the quantities are cleared.
Promotion update_promotion(db::Session& session, const domain::SessionUser& user, std::int64_t promotion_id,
                           const PromotionUpdate& update);

// Marks the promotion deleted and inactive ("not_found" when it is not the organisation's; a
// deleted one may be deleted again).
void delete_promotion(db::Session& session, const domain::SessionUser& user, std::int64_t promotion_id);

// What the editor's save does: a new promotion (no id), or every field of a live one set as
// given (its priority kept), with the same checks as create and update.
Promotion save_promotion(db::Session& session, const domain::SessionUser& user,
                         std::optional<std::int64_t> promotion_id, const NewPromotion& input);

struct PromotionQuery {
    std::int64_t product_id = 0;
    std::optional<std::int64_t> category_id{};
    std::optional<db::DateTime> at{};  // none: now
    std::optional<std::set<std::string>> promotion_types{};  // none: every kind
    // A product sold by weight never gets a buy-X-get-Y promotion.
    bool weighed = false;
};

// The promotion that applies: live, active, current at the moment (both bounds inclusive),
// scope matching, kind among the asked ones; the lowest priority, then the lowest id.
std::optional<Promotion> best_promotion(db::Session& session, std::int64_t organization_id,
                                        const PromotionQuery& query);
// The same in two steps, for several lines priced at one moment: the organisation's live, active
// promotions current at `at` in priority order, read once, and the one of them that applies.
std::vector<Promotion> current_promotions(db::Session& session, std::int64_t organization_id, const db::DateTime& at);
std::optional<Promotion> best_of(const std::vector<Promotion>& current, const PromotionQuery& query);

// The unit price after a percent or fixed-price promotion (buy-X-get-Y keeps it); never below 0.
// A percent discount rounds half to even.
std::int64_t apply_promotion(std::int64_t unit_price_minor, const Promotion& promotion);

// The discount of the whole line for a buy-X-get-Y promotion, 0 for other kinds and for goods
// sold by weight, never more than the line's gross.
std::int64_t apply_promotion_line_discount(std::int64_t unit_price_minor, std::int64_t qty,
                                           const Promotion& promotion, std::string_view sold_by = config::DEFAULT_SOLD_BY);

// The value of the free units: (qty / (buy + get)) x get units at the unit price; 0 when the
// quantity is not above 0 or either count is below 1.
std::int64_t compute_buy_x_get_y_discount(std::int64_t unit_price_minor, std::int64_t qty, std::int64_t buy_qty,
                                          std::int64_t get_qty);

// The typed buy and free quantities, each a whole number of at least 1 ("invalid_buy_qty",
// "invalid_get_qty").
std::pair<std::int64_t, std::int64_t> parse_buy_get_qty(std::string_view buy, std::string_view get);

// A typed date of a window: a bare date is its first instant, or its last (23:59:59.999999)
// with end_of_day; a date and time as it stands; none when unreadable.
std::optional<db::DateTime> parse_promo_date(std::string_view text, bool end_of_day = false);
// The UTC calendar date "YYYY-MM-DD"; "" for none.
std::string format_promo_date(const std::optional<db::DateTime>& at);

// "pricing.type_buy_x_get_y", "pricing.type_fixed", or "pricing.type_percent" for anything else.
std::string promo_type_label_key(const Promotion& promotion);

// ---- The same actions, each in a unit of work of its own on the application's database (what
// the pricing screen calls, off its event loop) ----

std::optional<EditorOpening> open_promotion_editor(std::int64_t organization_id,
                                                   std::optional<std::int64_t> promotion_id);
std::vector<ProductChoice> product_choices(std::int64_t organization_id, std::string_view text, int limit);
Promotion save_promotion(const domain::SessionUser& user, std::optional<std::int64_t> promotion_id,
                         const NewPromotion& input);
void delete_promotion(const domain::SessionUser& user, std::int64_t promotion_id);

}  // namespace tavrin::services::promotions
