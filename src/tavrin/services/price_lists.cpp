/*
 * Keeps price lists and their product lines, and answers the price a list gives a product. A
 * writer checks the permission first, then finds its target within the user's organisation, then
 * changes rows in the session it was given; refusals are thrown as PriceListError with a short
 * code. Deletion is soft, so writers must reckon with deleted rows: a deleted list gives up its
 * code to a new holder, and a removed line is reused when its product is priced again. The
 * overloads without a session open a scope and forward to the ones above.
 */
#include "tavrin/services/price_lists.hpp"

#include "tavrin/services/audit.hpp"
#include "tavrin/services/codes.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <map>

namespace tavrin::services::price_lists {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;
using utils::text::trimmed;

constexpr std::size_t CODE_LENGTH = 40;
constexpr std::size_t NAME_LENGTH = 120;

// Being noreturn, it lets a guard such as the one in require_live stand without a return after it.
[[noreturn]] void fail(std::string_view code) { throw PriceListError(code); }

// Another live list holds the code; a deleted one gives it up for the write that follows.
bool code_taken(Session& s, std::int64_t organization_id, const std::string& code, std::int64_t except_id) {
    // This is more than a question: when it answers false it may have changed a deleted row. The
    // live check comes first so that a refused code leaves deleted lists as they are. Creating
    // passes 0 as except_id, having no row of its own yet; updating passes the list's id.
    if (codes::live_code_taken(s, models::price_list(), organization_id, code, except_id)) return true;
    codes::release_deleted_code(s, models::price_list(), organization_id, code, CODE_LENGTH);
    return false;
}

// The guard for writes that need a live list. An unknown id, a deleted list and another
// organisation's list all end in the same "not_found", so the caller cannot tell them apart.
PriceList require_live(Session& s, std::int64_t organization_id, std::int64_t id) {
    auto rows = db::select(s, models::price_list(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {id, organization_id});
    if (rows.empty()) fail(ERR_NOT_FOUND);
    return PriceList::from_record(rows.front());
}

}  // namespace

// Expects a row with all the columns named here; of these, deleted_at alone is read as optional,
// and it is empty for a live list.
PriceList PriceList::from_record(const Record& row) {
    PriceList l;
    l.id = row.get_int("id");
    l.public_id = row.get_text("public_id");
    l.organization_id = row.get_int("organization_id");
    l.code = row.get_text("code");
    l.name = row.get_text("name");
    l.is_active = row.get_bool("is_active");
    l.deleted_at = row.get_opt_datetime("deleted_at");
    return l;
}

PriceListLine PriceListLine::from_record(const Record& row) {
    PriceListLine l;
    l.id = row.get_int("id");
    l.public_id = row.get_text("public_id");
    l.organization_id = row.get_int("organization_id");
    l.price_list_id = row.get_int("price_list_id");
    l.product_id = row.get_int("product_id");
    l.price_minor = row.get_int("price_minor");
    l.deleted_at = row.get_opt_datetime("deleted_at");
    return l;
}

// " spring 24 " becomes "SPRING_24". The check for emptiness follows the clean-up, so a code of
// blanks alone is refused too. Codes must pass through here before they are compared or stored, or
// two spellings of one code would count as different.
std::string normalize_code(std::string_view code) {
    std::string c = utils::text::code_text(code, CODE_LENGTH);
    if (c.empty()) fail(ERR_CODE_REQUIRED);
    return c;
}

std::vector<PriceList> list_price_lists(Session& session, std::int64_t organization_id, bool active_only) {
    std::vector<PriceList> out;
    for (const Record& r :
         models::live_rows_of(session, models::price_list(), organization_id, active_only, "name, id")) {
        out.push_back(PriceList::from_record(r));
    }
    return out;
}

// Has no condition on deleted_at, unlike require_live; delete_price_list and read_line_editor rely
// on that to reach deleted lists.
std::optional<PriceList> get_price_list(Session& session, std::int64_t organization_id, std::int64_t list_id) {
    auto rows = db::select(session, models::price_list(), "id = ? AND organization_id = ?", {list_id, organization_id});
    if (rows.empty()) return std::nullopt;
    return PriceList::from_record(rows.front());
}

PriceList create_price_list(Session& session, const domain::SessionUser& user, std::string_view code,
                            std::string_view name) {
    domain::require(user, domain::MANAGE_CATALOG);
    const std::string c = normalize_code(code);
    const std::string n = trimmed(name);
    if (n.empty()) fail(ERR_NAME_REQUIRED);
    // Comes last among the checks because code_taken may write: a missing name is refused before
    // any deleted list is made to give up its code.
    if (code_taken(session, user.organization_id, c, 0)) fail(ERR_CODE_EXISTS);
    const Record stored = db::insert(session, models::price_list(),
                                     {{"organization_id", user.organization_id},
                                      {"code", c},
                                      {"name", utils::text::cut_chars(n, NAME_LENGTH)},
                                      {"is_active", true}});
    // Built from the record the insert hands back, not from the arguments, so the result shows the
    // name as cut and the list's id.
    return PriceList::from_record(stored);
}

PriceList update_price_list(Session& session, const domain::SessionUser& user, std::int64_t list_id,
                            const PriceListUpdate& update) {
    domain::require(user, domain::MANAGE_CATALOG);
    const PriceList current = require_live(session, user.organization_id, list_id);
    Record changes;
    if (update.code) {
        const std::string c = normalize_code(*update.code);
        // A list may keep its own code: if it holds "A" and " a " is sent, the normal form is
        // equal and the look-up is skipped. Comparing before normalising would miss this.
        if (c != current.code && code_taken(session, user.organization_id, c, list_id)) fail(ERR_CODE_EXISTS);
        changes.set("code", c);
    }
    if (update.name) changes.set("name", utils::text::cut_chars(trimmed(*update.name), NAME_LENGTH));
    if (update.is_active) changes.set("is_active", *update.is_active);
    // With no field given nothing is written, and the list is returned as it stands.
    if (!changes.empty()) db::update(session, models::price_list(), list_id, changes);
    // Read again so that the result carries the new values; require_live has already found the row
    // in this session, which is why it is used without a check.
    auto stored = db::get(session, models::price_list(), list_id);
    return PriceList::from_record(*stored);
}

void delete_price_list(Session& session, const domain::SessionUser& user, std::int64_t list_id) {
    domain::require(user, domain::MANAGE_CATALOG);
    // Using require_live here would refuse a second delete of the same list.
    if (!get_price_list(session, user.organization_id, list_id)) fail(ERR_NOT_FOUND);
    db::soft_delete(session, models::price_list(), list_id);
}

// Does not look at the list itself: an unknown list, or one of another organisation, gives an
// empty result and no error.
std::vector<PriceListLine> list_lines(Session& session, std::int64_t organization_id, std::int64_t list_id) {
    std::vector<PriceListLine> out;
    for (const Record& r : db::select(session, models::price_list_line(),
                                      "price_list_id = ? AND organization_id = ? AND deleted_at IS NULL",
                                      {list_id, organization_id}, "product_id, id")) {
        out.push_back(PriceListLine::from_record(r));
    }
    return out;
}

namespace {

// A list's price set or changed, recorded with the price it replaced (none for a new line).
void audit_list_price(Session& session, const domain::SessionUser& user, std::int64_t list_id,
                      std::int64_t product_id, std::optional<std::int64_t> was, std::int64_t price) {
    // Both rows are read for the entry's wording alone. If either is not found its texts stay
    // empty and the entry is still written.
    const auto list = db::get(session, models::price_list(), list_id);
    const auto product = db::get(session, models::product(), product_id);
    audit::log_action(session, {.organization_id = user.organization_id,
                                .user_id = audit::stored_user_id(session, user.id),
                                .action = std::string(audit::ACTION_LIST_PRICE),
                                .entity_type = "price_list",
                                .entity_id = list ? list->get_opt_text("public_id").value_or("") : std::string(),
                                .detail = audit::price_change_detail(
                                    {was, price, list ? list->get_text("code") : std::string(),
                                     product ? product->get_text("name") : std::string()})});
}

}  // namespace

// Checks the permission, the list and the product before touching the line, then audits, then
// writes. The pair of list and product decides between insert and update, so callers need no line
// id, and setting a price twice does not make a second line.
PriceListLine set_line_price(Session& session, const domain::SessionUser& user, std::int64_t list_id,
                             std::int64_t product_id, std::int64_t price_minor) {
    domain::require(user, domain::MANAGE_CATALOG);
    const std::int64_t org = user.organization_id;
    require_live(session, org, list_id);
    if (db::select(session, models::product(), "id = ? AND organization_id = ?", {product_id, org}).empty()) {
        fail(ERR_PRODUCT_NOT_FOUND);
    }
    // Clamped before the comparison below, so the audit entry and the stored row hold the same
    // figure: -5 is recorded and saved as 0.
    const std::int64_t price = std::max<std::int64_t>(0, price_minor);
    // One row per list and product over all rows: a removed line comes back to life.
    auto rows = db::select(session, models::price_list_line(), "price_list_id = ? AND product_id = ?",
                           {list_id, product_id}, "id", true);
    // Stays empty for a removed line as well as for a missing one, so a revived line is audited as
    // new.
    std::optional<std::int64_t> was;
    if (!rows.empty() && rows.front().is_null("deleted_at")) was = rows.front().get_int("price_minor");
    // An empty `was` differs from any price. A live line at 500 set to 500 makes no entry, while a
    // removed line at 500 set to 500 does. The entry must use the old price read above, since the
    // update overwrites it.
    if (was != price) audit_list_price(session, user, list_id, product_id, was, price);
    Record stored;
    if (rows.empty()) {
        stored = db::insert(session, models::price_list_line(),
                            {{"organization_id", org},
                             {"price_list_id", list_id},
                             {"product_id", product_id},
                             {"price_minor", price}});
    } else {
        const std::int64_t id = rows.front().id();
        // Price and deleted_at change in one update; the empty value clears the deletion mark and
        // changes nothing on a line that is already live.
        db::update(session, models::price_list_line(), id, {{"price_minor", price}, {"deleted_at", db::Value{}}});
        stored = *db::get(session, models::price_list_line(), id);
    }
    return PriceListLine::from_record(stored);
}

// Takes the line's own id, not the list and product. The row is kept, marked as deleted, and
// set_line_price takes it up again if the product is priced later.
void remove_line(Session& session, const domain::SessionUser& user, std::int64_t line_id) {
    domain::require(user, domain::MANAGE_CATALOG);
    if (db::select(session, models::price_list_line(), "id = ? AND organization_id = ?",
                   {line_id, user.organization_id})
            .empty()) {
        fail(ERR_NOT_FOUND);
    }
    db::soft_delete(session, models::price_list_line(), line_id);
}

// The join is there to tie the line to the organisation through its list. Neither the list's
// is_active nor its deleted_at is tested, so the lines of a deleted list still give prices. No row
// means the product has no live line; a price of 0 is a real answer and must not be read as none.
std::optional<std::int64_t> lookup_price_minor(Session& session, std::int64_t organization_id, std::int64_t list_id,
                                               std::int64_t product_id) {
    auto row = session.query_one(
        "SELECT l.price_minor FROM price_list_lines l JOIN price_lists pl ON pl.id = l.price_list_id"
        " WHERE l.price_list_id = ? AND l.product_id = ? AND l.deleted_at IS NULL AND pl.organization_id = ?",
        {list_id, product_id, organization_id});
    if (!row) return std::nullopt;
    return row->get_int(0);
}

int price_places(db::Session& session) {
    return static_cast<int>(currency::get_base_currency(session).get_opt_int("decimal_places").value_or(2));
}

// Walks the catalogue and lays the list's prices over it. The lines are first gathered in a map by
// product id, so that the loop over products needs no query per row.
std::optional<LineEditor> read_line_editor(db::Session& session, std::int64_t organization_id, std::int64_t list_id,
                                           int limit) {
    auto list = get_price_list(session, organization_id, list_id);
    if (!list) return std::nullopt;
    LineEditor out{std::move(*list), price_places(session), {}};
    std::map<std::int64_t, std::int64_t> prices;
    for (const auto& l : list_lines(session, organization_id, list_id)) prices[l.product_id] = l.price_minor;
    products::ProductQuery q;
    // The limit counts products of the catalogue, not lines: a listed product beyond it does not
    // appear.
    q.limit = limit;
    for (const auto& pc : products::list_products(session, organization_id, q)) {
        LinePrice row;
        row.product_id = pc.product.id();
        row.product_name = pc.product.get_text("name");
        const auto it = prices.find(row.product_id);
        // Judged by the line's presence, not its price, so a line at 0 counts as listed. With a
        // selling price of 1000 and a line at 800 the row shows 800 and listed; without the line
        // it shows 1000 and not listed.
        row.listed = it != prices.end();
        row.price_minor = row.listed ? it->second : pc.product.get_int("sell_price_minor");
        out.rows.push_back(std::move(row));
    }
    return out;
}

// Entries are applied in order, so if a product appears twice the later price stays. An empty
// vector does nothing, not even the permission check, which sits in set_line_price.
void set_line_prices(Session& session, const domain::SessionUser& user, std::int64_t list_id,
                     const std::vector<LinePriceInput>& prices) {
    // The caller's unit of work rolls back whatever was set before a refusal.
    for (const auto& p : prices) set_line_price(session, user, list_id, p.product_id, p.price_minor);
}

PriceList create_price_list(const domain::SessionUser& user, std::string_view code, std::string_view name) {
    return db::session_scope([&](Session& s) { return create_price_list(s, user, code, name); });
}

void delete_price_list(const domain::SessionUser& user, std::int64_t list_id) {
    db::session_scope([&](Session& s) { delete_price_list(s, user, list_id); });
}

// Asks for read access, so nothing that writes may be added to the session version it calls.
std::optional<LineEditor> read_line_editor(std::int64_t organization_id, std::int64_t list_id, int limit) {
    return db::session_scope([&](Session& s) { return read_line_editor(s, organization_id, list_id, limit); },
                             db::Access::read);
}

// One scope surrounds the whole batch; a scope for each price would keep the earlier ones when a
// later one is refused.
void set_line_prices(const domain::SessionUser& user, std::int64_t list_id, const std::vector<LinePriceInput>& prices) {
    db::session_scope([&](Session& s) { set_line_prices(s, user, list_id, prices); });
}

}  // namespace tavrin::services::price_lists
