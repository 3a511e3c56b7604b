// Named lists of per-product prices. A customer may name one list; that customer then pays the
// list's price for every product the list names. List prices are in the same minor units as the
// product's own selling price.
//
// Writers take the acting user, need "manage_catalog" and act in the user's organisation only;
// every look-up by id is scoped to an organisation, so another organisation's list or line
// answers as if it did not exist. They write through the caller's unit of work, never commit, and
// queue what they change for sync.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::price_lists {

inline constexpr std::string_view ERR_CODE_REQUIRED = "code_required";
inline constexpr std::string_view ERR_NAME_REQUIRED = "name_required";
inline constexpr std::string_view ERR_CODE_EXISTS = "code_exists";
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
inline constexpr std::string_view ERR_PRODUCT_NOT_FOUND = "product_not_found";

inline constexpr std::string_view ENTITY_PRICE_LISTS = "price_lists";
inline constexpr std::string_view ENTITY_PRICE_LIST_LINES = "price_list_lines";

class PriceListError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

struct PriceList {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t organization_id = 0;
    std::string code;
    std::string name;
    bool is_active = true;
    std::optional<db::DateTime> deleted_at;

    static PriceList from_record(const db::Record& row);
};

struct PriceListLine {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t organization_id = 0;
    std::int64_t price_list_id = 0;
    std::int64_t product_id = 0;
    std::int64_t price_minor = 0;
    std::optional<db::DateTime> deleted_at;

    static PriceListLine from_record(const db::Record& row);
};

// The code's normal form: trimmed, upper-cased, each blank as "_", at most 40 characters
// ("code_required" when nothing is left).
std::string normalize_code(std::string_view code);

// The live lists of the organisation by name (then id); only active ones when asked.
std::vector<PriceList> list_price_lists(db::Session& session, std::int64_t organization_id, bool active_only = false);

// The list with this id in the organisation, deleted or not.
std::optional<PriceList> get_price_list(db::Session& session, std::int64_t organization_id, std::int64_t list_id);

// A new active list. Checks in order: code, trimmed name, the code not held by another list
// of the organisation ("code_exists", deleted lists included: the table keeps codes unique).
PriceList create_price_list(db::Session& session, const domain::SessionUser& user, std::string_view code,
                            std::string_view name);

struct PriceListUpdate {
    std::optional<std::string> code{};  // normalised
    std::optional<std::string> name{};  // trimmed; an empty name is stored empty
    std::optional<bool> is_active{};
};

// Changes a live list of the organisation ("not_found"); a code held by another list of the
// organisation is "code_exists".
PriceList update_price_list(db::Session& session, const domain::SessionUser& user, std::int64_t list_id,
                            const PriceListUpdate& update);

// Marks the list deleted and inactive ("not_found" when it is not the organisation's; a
// deleted list may be deleted again). Its lines stay live and customers keep naming it.
void delete_price_list(db::Session& session, const domain::SessionUser& user, std::int64_t list_id);

// The live lines of a list of the organisation, by product id.
std::vector<PriceListLine> list_lines(db::Session& session, std::int64_t organization_id, std::int64_t list_id);

// The list's line for the product, created or changed; the price is clamped to at least 0. The
// list must be a live one of the organisation ("not_found"), the product one of the
// organisation, deleted or not ("product_not_found"). A removed line of the pair is revived.
PriceListLine set_line_price(db::Session& session, const domain::SessionUser& user, std::int64_t list_id,
                             std::int64_t product_id, std::int64_t price_minor);

// Marks the line deleted ("not_found" when it is not a line of the organisation).
void remove_line(db::Session& session, const domain::SessionUser& user, std::int64_t line_id);

// The price of the live line of that list and product in the organisation, or none.
std::optional<std::int64_t> lookup_price_minor(db::Session& session, std::int64_t organization_id,
                                               std::int64_t list_id, std::int64_t product_id);

// The decimal places prices are typed and shown with: the base currency's (2 without a figure).
int price_places(db::Session& session);

// One product of a list's line editor: the list's price where the list names the product, else
// the product's own selling price.
struct LinePrice {
    std::int64_t product_id = 0;
    std::string product_name;
    std::int64_t price_minor = 0;
    bool listed = false;
};

struct LineEditor {
    PriceList list;
    int places = 2;
    std::vector<LinePrice> rows;  // the first `limit` products of the catalogue, in its order
};

// What the line editor of a list shows, in one read; none when the list is not one of the
// organisation.
std::optional<LineEditor> read_line_editor(db::Session& session, std::int64_t organization_id, std::int64_t list_id,
                                           int limit);

// The prices of the list's products as the line editor saves them (product id, price): each
// set as set_line_price does, all of them or, when one is refused, none.
struct LinePriceInput {
    std::int64_t product_id = 0;
    std::int64_t price_minor = 0;
};
void set_line_prices(db::Session& session, const domain::SessionUser& user, std::int64_t list_id,
                     const std::vector<LinePriceInput>& prices);

// ---- The same actions, each in a unit of work of its own on the application's database (what
// the pricing screen calls, off its event loop) ----

PriceList create_price_list(const domain::SessionUser& user, std::string_view code, std::string_view name);
void delete_price_list(const domain::SessionUser& user, std::int64_t list_id);
std::optional<LineEditor> read_line_editor(std::int64_t organization_id, std::int64_t list_id, int limit);
void set_line_prices(const domain::SessionUser& user, std::int64_t list_id, const std::vector<LinePriceInput>& prices);

}  // namespace tavrin::services::price_lists
