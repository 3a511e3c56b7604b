// Small seeding and reading helpers of the tests that build their own shop rows: a row in and
// its id out, one number out of a query, the users a test signs in as, and the currencies the
// sale and document tests price in.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

// Inserts the row and answers its id.
inline std::int64_t add_row(db::Session& s, const db::TableDef& table, db::Record values) {
    return db::insert(s, table, std::move(values)).id();
}

// The first column of the query's single row as a number (COUNT, SUM, MAX ...).
inline std::int64_t query_int(db::Session& s, const std::string& sql, const db::Params& params = {}) {
    return s.query_one(sql, params)->get_int(std::size_t{0});
}

// How many rows `table_and_filter` ("sales", or "sales WHERE status = ?" with its values) holds.
inline std::int64_t count_rows(db::Session& s, const std::string& table_and_filter, const db::Params& params = {}) {
    return query_int(s, "SELECT COUNT(*) FROM " + table_and_filter, params);
}

// The row count of every table, by table name.
inline std::map<std::string, std::int64_t> row_counts(db::Session& s) {
    std::map<std::string, std::int64_t> out;
    for (const db::TableDef* t : db::all_tables()) out[t->name] = count_rows(s, t->name);
    return out;
}

// The text in `column` of each row, in order.
inline std::vector<std::string> texts_of(const std::vector<db::Record>& rows, const std::string& column) {
    std::vector<std::string> out;
    for (const db::Record& r : rows) out.push_back(r.get_text(column));
    return out;
}

// An organisation a paired till already had: written without queueing it for sync.
inline std::int64_t add_synced_org(db::Session& s, const std::string& name) {
    const db::QueueNothing fixture(s);
    return add_row(s, db::models::organization(), db::Record{{"name", name}});
}

// The user's own permission rows, as the users screen writes them: one per known permission,
// granted exactly for `granted`.
inline void set_rights(db::Session& s, std::int64_t user_id, const domain::PermissionSet& granted) {
    for (const std::string& code : domain::ALL_PERMISSIONS) {
        add_row(s, db::models::user_permission(),
                {{"user_id", user_id}, {"permission", code}, {"is_granted", granted.contains(code)}});
    }
}

// A manager's rights with the right to change settings as well (who pairs tills with a host).
inline domain::PermissionSet manager_with_settings() {
    domain::PermissionSet out = domain::role_permissions(domain::ROLE_MANAGER);
    out.emplace(domain::MANAGE_SETTINGS);
    return out;
}

// The id of the role with that code, made when there is none yet.
inline std::int64_t role_id(db::Session& s, std::string_view code) {
    if (auto r = db::select_one_by(s, db::models::role(), db::Record{{"code", std::string(code)}})) return r->id();
    return add_row(s, db::models::role(), {{"code", std::string(code)}, {"name_key", "role"}});
}

// A user row of `org` with `role_id` (PIN hash "0") and the signed-in form of it, placed at `loc`.
inline domain::SessionUser add_user(db::Session& s, std::int64_t role_id, std::string_view role_code,
                                    const char* name, std::int64_t org, std::int64_t loc = 0) {
    domain::SessionUser u;
    u.id = add_row(s, db::models::user(), {{"organization_id", org}, {"role_id", role_id}, {"username", name},
                                           {"display_name", name}, {"pin_hash", "0"}});
    u.username = name;
    u.role_code = std::string(role_code);
    u.organization_id = org;
    u.location_id = loc;
    return u;
}

// The signed-in form of a stored user of `org` with `role` (its default rights), named
// `username` (the role code when none): made on the first call, the same user on every later
// call with the same name and role. Written as rows a paired till already had (nothing queued).
// Services read the stored user behind a signed-in copy; a copy with no row grants nothing.
// A name another organisation's user holds already is taken with "-<org id>" after it.
inline domain::SessionUser stored_user_of_org(db::Session& s, std::int64_t org_id, std::string_view role = "admin",
                                              std::optional<std::string> username = std::nullopt) {
    const db::QueueNothing fixture(s);
    const std::string name = username ? *username : std::string(role);
    const std::int64_t role_row = role_id(s, role);
    for (const std::string& candidate : {name, name + "-" + std::to_string(org_id)}) {
        const auto row = db::select_one_by(s, db::models::user(), db::Record{{"username", candidate}});
        if (!row) return add_user(s, role_row, role, candidate.c_str(), org_id);
        if (row->get_int("organization_id") != org_id) continue;
        if (row->get_int("role_id") != role_row) break;
        domain::SessionUser u;
        u.id = row->id();
        u.username = candidate;
        u.role_code = std::string(role);
        u.organization_id = org_id;
        return u;
    }
    throw std::logic_error("stored_user_of_org: the name " + name + " is another role's");
}

// Two organisations: "Shop" with locations "A" (its default) and "B", "Elsewhere" with "X".
struct TwoShops {
    std::int64_t org = 0, other_org = 0;
    std::int64_t loc_a = 0, loc_b = 0, loc_x = 0;
};

inline TwoShops add_two_shops(db::Session& s) {
    namespace models = db::models;
    TwoShops w;
    w.org = add_row(s, models::organization(), {{"name", "Shop"}});
    w.other_org = add_row(s, models::organization(), {{"name", "Elsewhere"}});
    w.loc_a = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "A"}});
    w.loc_b = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "B"}, {"is_default", false}});
    w.loc_x = add_row(s, models::location(), {{"organization_id", w.other_org}, {"name", "X"}});
    return w;
}

// The base currency MZN (2 places) beside USD and XOF (no minor unit), with no rates set.
inline void add_currencies(db::Session& s) {
    add_row(s, db::models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
    add_row(s, db::models::currency(), {{"code", "USD"}, {"symbol", "$"}});
    add_row(s, db::models::currency(), {{"code", "XOF"}, {"symbol", "F"}, {"decimal_places", std::int64_t{0}}});
}

}  // namespace tavrin::testing
