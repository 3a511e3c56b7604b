/*
 * Reads and changes an organisation's location rows through the caller's session, then offers the
 * same operations as overloads that open their own session scope and hand back plain Location
 * values. Single look-ups go through get_location, which demands a live row of the given
 * organisation, so the writers built on it refuse foreign and deleted ids alike. The default flag
 * moves in set_default_location, which creation and deletion call after their own write. Writers
 * test the permission before they touch the database.
 */
#include "tavrin/services/locations.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::services::locations {

namespace {

namespace models = db::models;

// Descending puts true before false, so the default leads, and id settles equal names.
// get_default_location and soft_delete_location depend on this order when they take the first row.
const char* const ORDER_DEFAULT_FIRST = "is_default DESC, name, id";

std::vector<db::Record> live_locations(db::Session& session, std::int64_t organization_id, bool lock = false) {
    return db::select(session, models::location(), "organization_id = ? AND deleted_at IS NULL", {organization_id},
                      ORDER_DEFAULT_FIRST, lock);
}

// Dereferences the result untested, so it is only for an id already read or written in the same
// session.
db::Record reload(db::Session& session, std::int64_t id) { return *db::get(session, models::location(), id); }

}  // namespace

std::vector<db::Record> list_locations(db::Session& session, std::int64_t organization_id, bool include_deleted) {
    if (!include_deleted) return live_locations(session, organization_id);
    return db::select(session, models::location(), "organization_id = ?", {organization_id}, ORDER_DEFAULT_FIRST);
}

db::Record get_location(db::Session& session, std::int64_t organization_id, std::int64_t location_id) {
    auto rows = db::select(session, models::location(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {location_id, organization_id});
    if (rows.empty()) throw LocationError(ERR_LOCATION_NOT_FOUND);
    return std::move(rows.front());
}

std::optional<db::Record> get_default_location(db::Session& session, std::int64_t organization_id) {
    auto rows = live_locations(session, organization_id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t resolve_location_id(db::Session& session, const domain::SessionUser& user,
                                 std::optional<std::int64_t> location_id) {
    // A missing id and an explicit 0 fall into one case: for a user at location 7, nullopt and 0
    // both give 7, while 3 gives 3. The user's own location is tested below as well, so a deleted
    // one is refused.
    const std::int64_t id = location_id.value_or(0) != 0 ? *location_id : user.location_id;
    return get_location(session, user.organization_id, id).id();
}

db::Record create_location(db::Session& session, const domain::SessionUser& user, std::string_view name,
                           bool is_default) {
    domain::require(user, domain::MANAGE_SETTINGS);
    std::string clean = utils::text::trimmed(name);
    if (clean.empty()) throw LocationError(ERR_NAME_REQUIRED);
    // Must be read before the insert, since afterwards the new row would be in the list and it
    // would never be empty.
    const bool first = live_locations(session, user.organization_id).empty();
    // Stored as non-default even when it is to be the default: set_default_location then clears
    // the old flag and sets this one in a single pass.
    db::Record stored = db::insert(session, models::location(),
                                   db::Record{{"organization_id", user.organization_id},
                                              {"name", std::move(clean)},
                                              {"is_default", false}});
    if (is_default || first) return set_default_location(session, user, stored.id());
    return stored;
}

db::Record rename_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id,
                           std::string_view name) {
    domain::require(user, domain::MANAGE_SETTINGS);
    std::string clean = utils::text::trimmed(name);
    if (clean.empty()) throw LocationError(ERR_NAME_REQUIRED);
    const db::Record location = get_location(session, user.organization_id, location_id);
    db::update(session, models::location(), location.id(), db::Record{{"name", std::move(clean)}});
    // Read again because `location` still holds the old name.
    db::Record stored = reload(session, location.id());
    return stored;
}

db::Record set_default_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id) {
    domain::require(user, domain::MANAGE_SETTINGS);
    // Tested before the loop: an unknown id would match no row there, and the loop would clear the
    // existing default without setting another.
    const db::Record chosen = get_location(session, user.organization_id, location_id);
    // Locked so that two concurrent choices cannot both leave their own default standing.
    for (const db::Record& row : live_locations(session, user.organization_id, /*lock=*/true)) {
        const bool want = row.id() == chosen.id();
        // With A as default and B chosen from A, B and C, A is written false, B true and C is
        // skipped. Choosing the current default again writes nothing.
        if (row.get_bool("is_default") == want) continue;
        db::update(session, models::location(), row.id(), db::Record{{"is_default", want}});
    }
    // `chosen` was read before the loop and may carry the old flag.
    return reload(session, chosen.id());
}

void soft_delete_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id) {
    domain::require(user, domain::MANAGE_SETTINGS);
    const db::Record location = get_location(session, user.organization_id, location_id);
    std::vector<db::Record> others;
    for (db::Record& row : live_locations(session, user.organization_id, /*lock=*/true)) {
        if (row.id() != location.id()) others.push_back(std::move(row));
    }
    if (others.empty()) throw LocationError(ERR_CANNOT_DELETE_LAST);
    const bool was_default = location.get_bool("is_default");
    // The flag goes in the same write as the deletion, because set_default_location walks live
    // rows only and would not clear it later.
    db::update(session, models::location(), location.id(),
               db::Record{{"deleted_at", db::utcnow()}, {"is_default", false}});
    // Runs after the deletion, so the departing row is no longer among the live ones.
    if (was_default) set_default_location(session, user, others.front().id());
}

Location Location::from_record(const db::Record& l) {
    // A null name reads as empty text and a null flag as false.
    return {l.id(), l.get_opt_text("name").value_or(""), l.get_opt_bool("is_default").value_or(false)};
}

std::vector<Location> read_locations(db::Session& session, std::int64_t organization_id, bool include_deleted) {
    std::vector<Location> out;
    for (const auto& l : list_locations(session, organization_id, include_deleted)) out.push_back(Location::from_record(l));
    return out;
}

std::vector<Location> read_locations(std::int64_t organization_id) {
    // The rows become values inside the scope, so no record outlives its session.
    return db::session_scope([&](db::Session& s) { return read_locations(s, organization_id); }, db::Access::read);
}

Location create_location(const domain::SessionUser& user, std::string_view name) {
    // Passes no default request, so the new location becomes the default only when it is the
    // organisation's first live one.
    return db::session_scope([&](db::Session& s) { return Location::from_record(create_location(s, user, name)); });
}

Location rename_location(const domain::SessionUser& user, std::int64_t location_id, std::string_view name) {
    return db::session_scope(
        [&](db::Session& s) { return Location::from_record(rename_location(s, user, location_id, name)); });
}

Location set_default_location(const domain::SessionUser& user, std::int64_t location_id) {
    return db::session_scope(
        [&](db::Session& s) { return Location::from_record(set_default_location(s, user, location_id)); });
}

void soft_delete_location(const domain::SessionUser& user, std::int64_t location_id) {
    // The deletion and the choice of a new default share this one scope.
    db::session_scope([&](db::Session& s) { soft_delete_location(s, user, location_id); });
}

}  // namespace tavrin::services::locations
