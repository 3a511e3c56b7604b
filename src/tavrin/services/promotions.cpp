/*
 * Checks and stores promotions, picks the one that applies to a product, and works out the price
 * or line discount it gives. On a write, typed input goes through the normalising helpers and the
 * cross-field checks, and the stored row comes back as a Promotion. For pricing,
 * current_promotions loads candidates in order and best_of returns the first match, so the order
 * of that list decides the winner. The winner then goes to apply_promotion for the unit price and
 * to apply_promotion_line_discount for free units; a kind that changes one leaves the other alone.
 * The overloads without a session open a scope and call their namesakes.
 */
#include "tavrin/services/promotions.hpp"

#include "tavrin/services/codes.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>

namespace tavrin::services::promotions {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;
using utils::Decimal;
using utils::Rounding;
using utils::text::trimmed;
using utils::text::trimmed_lower;

// Bounds the code both when it is normalised and when a deleted promotion's code is released, so
// the two must use the same number.
constexpr std::size_t CODE_LENGTH = 40;
// A longer name is cut to this many characters, not refused.
constexpr std::size_t NAME_LENGTH = 120;

[[noreturn]] void fail(std::string_view code) { throw PromotionError(code); }

// Trimmed, upper-cased, blanks as "_", at most 40 characters.
std::string normalize_code(std::string_view code) {
    std::string c = utils::text::code_text(code, CODE_LENGTH);
    // Tested after normalising, so input that leaves nothing behind is refused just like a missing
    // code.
    if (c.empty()) fail(ERR_CODE_REQUIRED);
    return c;
}

// Blank means percent off; any other text must match PROMO_TYPES after trimming and lower-casing.
// A new kind has to be added to that array before it can be saved.
std::string normalize_kind(std::string_view kind) {
    std::string k = trimmed_lower(kind);
    if (k.empty()) k = PROMO_PERCENT_OFF;
    if (std::find(PROMO_TYPES.begin(), PROMO_TYPES.end(), k) == PROMO_TYPES.end()) fail(ERR_INVALID_PROMO_TYPE);
    return k;
}

// Lower-cased because best_of compares the scope exactly; blank means the whole catalogue.
std::string normalize_scope(std::string_view scope) {
    std::string s = trimmed_lower(scope);
    return s.empty() ? std::string(SCOPE_ALL) : s;
}

// An absent value is 0 and a Decimal passes through as it is. Typed text is trimmed and its commas
// become points before parsing, so " 12,5 " gives 12.5; text that does not parse is refused.
Decimal to_value(const std::optional<ValueInput>& value) {
    if (!value) return Decimal(0);
    if (const auto* d = std::get_if<Decimal>(&*value)) return *d;
    std::string text = trimmed(std::get<std::string>(*value));
    std::replace(text.begin(), text.end(), ',', '.');
    auto parsed = Decimal::try_parse(text);
    if (!parsed) fail(ERR_INVALID_VALUE);
    return *parsed;
}

// Only two given bounds are compared, and equal ones pass: a window of a single instant is valid
// because both ends are inclusive.
void check_date_range(const std::optional<db::DateTime>& start, const std::optional<db::DateTime>& end) {
    if (start && end && *start > *end) fail(ERR_INVALID_DATE_RANGE);
}

// The buy-X-get-Y rules on the (merged) values of a promotion.
void check_buy_get(Session& s, std::int64_t organization_id, std::string_view scope,
                   std::optional<std::int64_t> scope_id, std::optional<std::int64_t> buy,
                   std::optional<std::int64_t> get) {
    if (!buy || !get || *buy < 1 || *get < 1) fail(ERR_BUY_GET_QTY_REQUIRED);
    // Free units need a product or category to count over, so scope "all" is refused. A scope_id
    // of 0 is treated as missing.
    if ((scope != SCOPE_PRODUCT && scope != SCOPE_CATEGORY) || scope_id.value_or(0) == 0) {
        fail(ERR_BUY_GET_SCOPE_REQUIRED);
    }
    if (scope == SCOPE_PRODUCT) {
        // The row is looked up by organisation as well as id, so another organisation's product
        // does not influence the result.
        auto rows = db::select(s, models::product(), "id = ? AND organization_id = ?", {*scope_id, organization_id});
        if (!rows.empty() && qty::normalize_sold_by(rows.front().get_text("sold_by")) == qty::SOLD_BY_WEIGHT) {
            fail(ERR_INVALID_PROMOTION_FOR_WEIGHED);
        }
    }
}

// Another live promotion of the organisation holds the code; a deleted one gives it up for the
// write that follows.
bool code_taken(Session& s, std::int64_t organization_id, const std::string& code, std::int64_t except_id) {
    // Must come before the release: a code held by a live promotion ends the call here, and only a
    // code free among live ones gets as far as changing deleted rows. except_id lets a promotion
    // keep its own code; create passes 0.
    if (codes::live_code_taken(s, models::promotion(), organization_id, code, except_id)) return true;
    codes::release_deleted_code(s, models::promotion(), organization_id, code, CODE_LENGTH);
    return false;
}

// One query tests id, organisation and deletion together, so an unknown id, a foreign one and a
// deleted one all give the same error.
Promotion require_live(Session& s, std::int64_t organization_id, std::int64_t id) {
    auto rows = db::select(s, models::promotion(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {id, organization_id});
    if (rows.empty()) fail(ERR_NOT_FOUND);
    return Promotion::from_record(rows.front());
}

// Two overloads turn an empty optional into a database null, so the record builders below can
// treat ids, quantities and dates alike.
db::Value opt_value(const std::optional<std::int64_t>& v) { return db::nullable(v); }
db::Value opt_value(const std::optional<db::DateTime>& v) { return db::nullable(v); }

}  // namespace

// Columns read with the plain getters are expected to hold a value; those read with the opt
// getters may be null, and null stays distinct from 0 or a date. The kind and scope are copied as
// stored, so the pricing functions lower-case the kind themselves.
Promotion Promotion::from_record(const Record& row) {
    Promotion p;
    p.id = row.get_int("id");
    p.public_id = row.get_text("public_id");
    p.organization_id = row.get_int("organization_id");
    p.code = row.get_text("code");
    p.name = row.get_text("name");
    p.promotion_type = row.get_text("promotion_type");
    p.scope = row.get_text("scope");
    p.scope_id = row.get_opt_int("scope_id");
    p.value = row.get_decimal("value");
    p.buy_qty = row.get_opt_int("buy_qty");
    p.get_qty = row.get_opt_int("get_qty");
    p.starts_at = row.get_opt_datetime("starts_at");
    p.ends_at = row.get_opt_datetime("ends_at");
    p.priority = row.get_int("priority");
    p.is_active = row.get_bool("is_active");
    p.deleted_at = row.get_opt_datetime("deleted_at");
    return p;
}

std::vector<Promotion> list_promotions(Session& session, std::int64_t organization_id, bool active_only) {
    std::vector<Promotion> out;
    for (const Record& r :
         models::live_rows_of(session, models::promotion(), organization_id, active_only, "priority, name, id")) {
        out.push_back(Promotion::from_record(r));
    }
    return out;
}

// Deleted rows are returned too. A caller that needs a live promotion has to look at deleted_at,
// as open_promotion_editor does.
std::optional<Promotion> get_promotion(Session& session, std::int64_t organization_id, std::int64_t promotion_id) {
    auto rows = db::select(session, models::promotion(), "id = ? AND organization_id = ?",
                           {promotion_id, organization_id});
    if (rows.empty()) return std::nullopt;
    return Promotion::from_record(rows.front());
}

Promotion create_promotion(Session& session, const domain::SessionUser& user, const NewPromotion& input) {
    domain::require(user, domain::MANAGE_CATALOG);
    const std::int64_t org = user.organization_id;
    const std::string code = normalize_code(input.code);
    const std::string name = trimmed(input.name);
    if (name.empty()) fail(ERR_NAME_REQUIRED);
    const std::string kind = normalize_kind(input.promotion_type);
    check_date_range(input.starts_at, input.ends_at);
    const std::string scope = normalize_scope(input.scope);
    // Decides which fields count: a buy-X-get-Y promotion uses the quantities, the other kinds use
    // the value.
    const bool buy_get = kind == PROMO_BUY_X_GET_Y;
    if (buy_get) check_buy_get(session, org, scope, input.scope_id, input.buy_qty, input.get_qty);
    if (code_taken(session, org, code, 0)) fail(ERR_CODE_EXISTS);
    // For buy-X-get-Y the given value is ignored without being parsed, and 0 is stored. The other
    // way round, the quantities of other kinds are stored as null below.
    const Decimal value = buy_get ? Decimal(0) : to_value(input.value);

    Record row{{"organization_id", org},
               {"code", code},
               {"name", utils::text::cut_chars(name, NAME_LENGTH)},
               {"promotion_type", kind},
               {"scope", scope},
               {"scope_id", opt_value(input.scope_id)},
               {"value", value},
               {"buy_qty", buy_get ? opt_value(input.buy_qty) : db::Value{}},
               {"get_qty", buy_get ? opt_value(input.get_qty) : db::Value{}},
               {"starts_at", opt_value(input.starts_at)},
               {"ends_at", opt_value(input.ends_at)},
               {"priority", input.priority},
               {"is_active", input.is_active}};
    // The result is built from the record the insert returns, not from the input, so it carries
    // the id and public_id.
    const Record stored = db::insert(session, models::promotion(), std::move(row));
    return Promotion::from_record(stored);
}

// Normalises the named fields, merges them with the stored ones for the cross-field checks, and
// then writes only what has to change. The local optionals keep "not named" apart from "named": an
// empty one leaves its column alone.
Promotion update_promotion(Session& session, const domain::SessionUser& user, std::int64_t promotion_id,
                           const PromotionUpdate& update) {
    domain::require(user, domain::MANAGE_CATALOG);
    const std::int64_t org = user.organization_id;
    const Promotion current = require_live(session, org, promotion_id);

    std::optional<std::string> code;
    if (update.code) code = normalize_code(*update.code);
    std::optional<std::string> name;
    if (update.name) name = trimmed(*update.name);
    std::optional<Decimal> value;
    if (update.value) value = to_value(update.value);
    std::optional<std::string> kind;
    if (update.promotion_type) kind = normalize_kind(*update.promotion_type);

    // The values the promotion will have, for the checks that look at several fields.
    std::string merged_kind = kind ? *kind : trimmed_lower(current.promotion_type);
    // A stored kind that is blank counts as percent off, as it does in normalize_kind.
    if (merged_kind.empty()) merged_kind = PROMO_PERCENT_OFF;
    const std::string merged_scope = normalize_scope(update.scope ? *update.scope : current.scope);
    // The outer optional chooses between update and stored value, and the inner one is the value
    // itself. A given but empty scope_id therefore wins over a stored 7 and ends up as none; the
    // quantities and dates below merge the same way.
    const auto merged_scope_id = update.scope_id ? *update.scope_id : current.scope_id;
    const auto merged_buy = update.buy_qty ? *update.buy_qty : current.buy_qty;
    const auto merged_get = update.get_qty ? *update.get_qty : current.get_qty;
    const auto merged_start = update.starts_at ? *update.starts_at : current.starts_at;
    const auto merged_end = update.ends_at ? *update.ends_at : current.ends_at;
    // Moving only one end is still checked: a new end of 1 March against a stored start of 5 March
    // is refused.
    check_date_range(merged_start, merged_end);
    const bool buy_get = merged_kind == PROMO_BUY_X_GET_Y;
    if (buy_get) check_buy_get(session, org, merged_scope, merged_scope_id, merged_buy, merged_get);
    // Skipped when the code is unchanged, so saving a promotion under its own code causes no
    // lookup and no release.
    if (code && *code != current.code && code_taken(session, org, *code, promotion_id)) fail(ERR_CODE_EXISTS);

    Record changes;
    if (code) changes.set("code", *code);
    if (name) changes.set("name", utils::text::cut_chars(*name, NAME_LENGTH));
    if (kind) changes.set("promotion_type", *kind);
    if (update.scope) changes.set("scope", merged_scope);
    if (update.scope_id) changes.set("scope_id", opt_value(*update.scope_id));
    if (value) changes.set("value", *value);
    if (update.starts_at) changes.set("starts_at", opt_value(*update.starts_at));
    if (update.ends_at) changes.set("ends_at", opt_value(*update.ends_at));
    if (update.priority) changes.set("priority", *update.priority);
    if (update.is_active) changes.set("is_active", *update.is_active);
    // Both quantities are written even if the update names neither, so the row holds exactly the
    // pair that was checked above.
    if (buy_get) {
        changes.set("buy_qty", opt_value(merged_buy));
        changes.set("get_qty", opt_value(merged_get));
    } else if (kind) {
        // The update names a kind other than buy-X-get-Y, so old quantities are cleared and cannot
        // come back into force if the kind is switched again later.
        changes.set("buy_qty", db::Value{});
        changes.set("get_qty", db::Value{});
    } else {
        if (update.buy_qty) changes.set("buy_qty", opt_value(*update.buy_qty));
        if (update.get_qty) changes.set("get_qty", opt_value(*update.get_qty));
    }
    // An update that names nothing writes nothing and simply returns the stored promotion.
    if (!changes.empty()) db::update(session, models::promotion(), promotion_id, changes);
    // Read again after the write, so the result shows the row as stored, including columns the
    // update did not touch.
    auto stored = db::get(session, models::promotion(), promotion_id);
    return Promotion::from_record(*stored);
}

void delete_promotion(Session& session, const domain::SessionUser& user, std::int64_t promotion_id) {
    domain::require(user, domain::MANAGE_CATALOG);
    // get_promotion also finds deleted rows, which is why a repeated delete succeeds; the check is
    // there to keep a user to their own organisation.
    if (!get_promotion(session, user.organization_id, promotion_id)) fail(ERR_NOT_FOUND);
    db::soft_delete(session, models::promotion(), promotion_id);
}

std::vector<Promotion> current_promotions(Session& session, std::int64_t organization_id, const db::DateTime& at) {
    // Window and flags in the database; scope and kind in best_of, where text compares exactly on
    // both backends. An organisation keeps few current promotions.
    std::vector<Promotion> out;
    // The moment is bound twice, once for each end of the window, and a null end leaves that side
    // open. The sort order is part of the contract with best_of, which does not sort.
    for (const Record& r : db::select(session, models::promotion(),
                                      "organization_id = ? AND deleted_at IS NULL AND is_active = ?"
                                      " AND (starts_at IS NULL OR starts_at <= ?) AND (ends_at IS NULL OR ends_at >= ?)",
                                      {organization_id, true, at, at}, "priority, id")) {
        out.push_back(Promotion::from_record(r));
    }
    return out;
}

// Returns the first promotion that passes every test, so the list must already be in priority
// order. It is not the best price that wins: with priorities 10 and 20, the first applies even if
// the second would give a larger discount.
std::optional<Promotion> best_of(const std::vector<Promotion>& current, const PromotionQuery& query) {
    for (const Promotion& p : current) {
        const std::string& scope = p.scope;
        bool matches = false;
        // A product or category promotion without a scope_id matches nothing, and a category
        // promotion also needs the query to name a category.
        if (scope == SCOPE_ALL) matches = true;
        else if (scope == SCOPE_PRODUCT) matches = p.scope_id && *p.scope_id == query.product_id;
        else if (scope == SCOPE_CATEGORY) matches = p.scope_id && query.category_id && *p.scope_id == *query.category_id;
        if (!matches) continue;
        const std::string kind = utils::text::to_lower_ascii(p.promotion_type);
        // The kind is lower-cased before the lookup, so the set asked for must hold lower-case
        // names. An empty set, unlike none, matches no promotion.
        if (query.promotion_types && !query.promotion_types->contains(kind)) continue;
        // Skips to the next candidate instead of giving up, so a weighed product can still get a
        // percent or fixed-price promotion of lower rank.
        if (query.weighed && kind == PROMO_BUY_X_GET_Y) continue;
        return p;
    }
    return std::nullopt;
}

std::optional<Promotion> best_promotion(Session& session, std::int64_t organization_id, const PromotionQuery& query) {
    // For several lines of one sale, call the two steps directly: this reads the database on each
    // call and, without a moment in the query, takes the current time anew.
    return best_of(current_promotions(session, organization_id, query.at ? *query.at : db::utcnow()), query);
}

// Fixed price and buy-X-get-Y are settled first; any other kind is taken as a percentage. At 15
// percent, 999 has a discount of 149.85, rounded to 150, and the result is 849.
std::int64_t apply_promotion(std::int64_t unit_price_minor, const Promotion& promotion) {
    const std::string kind = utils::text::to_lower_ascii(promotion.promotion_type);
    // The value is already in minor units, and a fraction is dropped: 1999.9 gives 1999.
    if (kind == PROMO_FIXED_PRICE) return std::max<std::int64_t>(0, promotion.value.to_int64(Rounding::truncate));
    if (kind == PROMO_BUY_X_GET_Y) return std::max<std::int64_t>(0, unit_price_minor);
    // A percentage of 0 or less leaves the price as it is, so a negative value cannot raise it.
    if (promotion.value.sign() <= 0) return unit_price_minor;
    const Decimal discount =
        Decimal::divide(Decimal(unit_price_minor) * promotion.value, Decimal(100), 0, Rounding::half_even);
    // A percentage above 100 would take the price below zero, so it stops at 0.
    return std::max<std::int64_t>(0, (Decimal(unit_price_minor) - discount).to_int64(Rounding::truncate));
}

std::int64_t apply_promotion_line_discount(std::int64_t unit_price_minor, std::int64_t qty, const Promotion& promotion,
                                           std::string_view sold_by) {
    if (utils::text::to_lower_ascii(promotion.promotion_type) != PROMO_BUY_X_GET_Y) return 0;
    // Tested here as well as in best_of, since a caller may pass in a promotion it did not choose
    // there.
    if (qty::normalize_sold_by(sold_by) == qty::SOLD_BY_WEIGHT) return 0;
    // Missing quantities become 0, which the calculation answers with no discount.
    const std::int64_t discount = compute_buy_x_get_y_discount(unit_price_minor, qty, promotion.buy_qty.value_or(0),
                                                               promotion.get_qty.value_or(0));
    if (discount <= 0) return 0;
    // Capped at the line's extended amount, itself held at 0 or more, so the line total cannot
    // turn negative through this discount.
    return std::min(discount, std::max<std::int64_t>(0, qty::line_extended_minor(sold_by, qty, unit_price_minor)));
}

// Only full sets count. Buy 2 get 1 with 7 units at 500 makes 7 / 3 = 2 sets, so 2 units are free
// and the discount is 1000; the seventh unit earns nothing.
std::int64_t compute_buy_x_get_y_discount(std::int64_t unit_price_minor, std::int64_t qty, std::int64_t buy_qty,
                                          std::int64_t get_qty) {
    // Also keeps the division below from meeting a zero divisor.
    if (qty <= 0 || buy_qty < 1 || get_qty < 1) return 0;
    const std::int64_t sets = qty / (buy_qty + get_qty);
    const Decimal free_units = Decimal(sets) * Decimal(get_qty);
    // Multiplied as Decimal and turned into an integer only at the end.
    const std::int64_t discount = (free_units * Decimal(unit_price_minor)).to_int64(Rounding::truncate);
    return std::max<std::int64_t>(0, discount);
}

std::pair<std::int64_t, std::int64_t> parse_buy_get_qty(std::string_view buy, std::string_view get) {
    auto whole = [](std::string_view text, std::string_view code) {
        const std::string t = trimmed(text);
        // Digits only, so signs, points and inner spaces are refused. Eighteen digits at most fit
        // a 64-bit integer, which means stoll cannot throw and the caller sees just the given
        // error code.
        if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            fail(code);
        }
        const std::int64_t n = std::stoll(t);
        if (n < 1) fail(code);
        return n;
    };
    // Read first, so when both texts are bad the error names the buy quantity.
    const std::int64_t b = whole(buy, ERR_INVALID_BUY_QTY);
    return {b, whole(get, ERR_INVALID_GET_QTY)};
}

std::optional<db::DateTime> parse_promo_date(std::string_view text, bool end_of_day) {
    return reports::parse_report_date(trimmed(text), end_of_day);
}

std::string format_promo_date(const std::optional<db::DateTime>& at) {
    if (!at) return "";
    // Floor goes back to the start of the day even for times before 1970, where cutting toward
    // zero would give the following day.
    return db::format_date(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*at)});
}

// Falls back to the percent label in the same way as apply_promotion falls back to the percentage,
// so label and arithmetic agree on a kind neither knows.
std::string promo_type_label_key(const Promotion& promotion) {
    const std::string kind = utils::text::to_lower_ascii(promotion.promotion_type);
    if (kind == PROMO_BUY_X_GET_Y) return "pricing.type_buy_x_get_y";
    if (kind == PROMO_FIXED_PRICE) return "pricing.type_fixed";
    return "pricing.type_percent";
}

PromotionEditor read_promotion_editor(db::Session& session, std::int64_t organization_id,
                                      const std::optional<Promotion>& existing) {
    PromotionEditor out;
    for (const auto& c : products::list_categories(session, organization_id))
        out.categories.emplace_back(c.id(), c.get_text("name"));
    out.places = price_lists::price_places(session);
    // The name is looked up only for a product promotion with a scope_id; otherwise product_name
    // stays empty, which tells the editor that there is no product to show.
    if (existing && existing->scope == SCOPE_PRODUCT && existing->scope_id) {
        if (const auto pc = products::get_product(session, organization_id, *existing->scope_id)) {
            out.product_name = pc->product.get_text("name");
            out.product_sku = pc->product.get_text("sku");
        }
    }
    return out;
}

std::optional<EditorOpening> open_promotion_editor(db::Session& session, std::int64_t organization_id,
                                                   std::optional<std::int64_t> promotion_id) {
    EditorOpening out;
    if (promotion_id) {
        out.promotion = get_promotion(session, organization_id, *promotion_id);
        // get_promotion also returns deleted rows, so deletion is tested here. None means "gone",
        // while a result with an empty promotion means "new".
        if (!out.promotion || out.promotion->deleted_at) return std::nullopt;
    }
    out.editor = read_promotion_editor(session, organization_id, out.promotion);
    return out;
}

// Goes through the catalogue's own product query, so matching and order follow that search.
std::vector<ProductChoice> product_choices(db::Session& session, std::int64_t organization_id, std::string_view text,
                                           int limit) {
    products::ProductQuery q;
    q.query = std::string(text);
    q.limit = limit;
    std::vector<ProductChoice> out;
    for (const auto& p : products::read_products(session, organization_id, q))
        out.push_back({p.id, p.name, p.sku, p.barcode});
    return out;
}

// Without an id this is a plain create. With one, the form's fields are all marked as given, so
// whatever the editor shows replaces what is stored; priority is left unset and so survives.
Promotion save_promotion(db::Session& session, const domain::SessionUser& user,
                         std::optional<std::int64_t> promotion_id, const NewPromotion& input) {
    if (!promotion_id) return create_promotion(session, user, input);
    PromotionUpdate u;
    u.code = input.code;
    u.name = input.name;
    u.promotion_type = input.promotion_type;
    u.scope = input.scope;
    // Assigning a plain optional here fills the outer one even when the input is empty. A field
    // cleared in the editor is thus given with no value and gets written as null, not skipped; the
    // quantities and dates work the same way.
    u.scope_id = input.scope_id;
    // This optional has no inner level, so an empty one would mean "keep the stored value"; 0 is
    // put in its place.
    u.value = input.value.value_or(ValueInput{Decimal(0)});
    u.buy_qty = input.buy_qty;
    u.get_qty = input.get_qty;
    u.starts_at = input.starts_at;
    u.ends_at = input.ends_at;
    u.is_active = input.is_active;
    return update_promotion(session, user, *promotion_id, u);
}

std::optional<EditorOpening> open_promotion_editor(std::int64_t organization_id,
                                                   std::optional<std::int64_t> promotion_id) {
    // The lambda's Session argument selects the overload that does the work. Read access is enough
    // because opening the editor only looks things up.
    return db::session_scope([&](Session& s) { return open_promotion_editor(s, organization_id, promotion_id); },
                             db::Access::read);
}

std::vector<ProductChoice> product_choices(std::int64_t organization_id, std::string_view text, int limit) {
    return db::session_scope([&](Session& s) { return product_choices(s, organization_id, text, limit); },
                             db::Access::read);
}

Promotion save_promotion(const domain::SessionUser& user, std::optional<std::int64_t> promotion_id,
                         const NewPromotion& input) {
    // Uses the scope's default access, not the read access of the two functions above, because
    // this one writes. Checks, write and re-read share the one session.
    return db::session_scope([&](Session& s) { return save_promotion(s, user, promotion_id, input); });
}

void delete_promotion(const domain::SessionUser& user, std::int64_t promotion_id) {
    db::session_scope([&](Session& s) { delete_promotion(s, user, promotion_id); });
}

}  // namespace tavrin::services::promotions
