// The places where an organisation holds stock (shops and warehouses). Every balance, movement,
// shift, cash movement and sale belongs to one location. Exactly one live location of an
// organisation is its default, and an organisation always keeps at least one live location.
//
// Every operation works in the caller's unit of work, flushes and never commits. Look-ups by id
// are scoped to an organisation: another organisation's row answers as not found. Writers need
// "manage_settings", act in the signed-in user's organisation and queue every location whose row
// changed for sync under "locations".
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::locations {

inline constexpr std::string_view ERR_LOCATION_NOT_FOUND = "location_not_found";
inline constexpr std::string_view ERR_NAME_REQUIRED = "name_required";
inline constexpr std::string_view ERR_CANNOT_DELETE_LAST = "cannot_delete_last";

inline constexpr std::string_view ENTITY_LOCATIONS = "locations";

// A refused location operation; the message is exactly the code.
class LocationError : public tavrin::Error {
public:
    explicit LocationError(std::string_view code) : Error(code) {}
};

// The organisation's live locations (deleted ones too when asked), the default first, then by
// name. Deleted locations are never default, so they sort among the others by name.
std::vector<db::Record> list_locations(db::Session& session, std::int64_t organization_id,
                                       bool include_deleted = false);

// The live location with this id in this organisation; "location_not_found" otherwise.
db::Record get_location(db::Session& session, std::int64_t organization_id, std::int64_t location_id);

// The organisation's default location, or any live one when none is marked default (the
// first in list order); none when it has no live location. Sign-in places users here.
std::optional<db::Record> get_default_location(db::Session& session, std::int64_t organization_id);

// The given id (none or 0: the user's own location), after testing it with get_location in
// the user's organisation. "location_not_found" when that fails.
std::int64_t resolve_location_id(db::Session& session, const domain::SessionUser& user,
                                 std::optional<std::int64_t> location_id = std::nullopt);

// Adds a location with the trimmed name ("name_required" when blank). It becomes the default
// when asked, or when the organisation had no live location before. Returns the stored row.
db::Record create_location(db::Session& session, const domain::SessionUser& user, std::string_view name,
                           bool is_default = false);

// Stores the trimmed name. "name_required" (tested before the look-up), then
// "location_not_found". Returns the stored row.
db::Record rename_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id,
                           std::string_view name);

// Makes the location the only default among the organisation's live locations; only rows whose
// flag changed are written and queued. Returns the stored row.
db::Record set_default_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id);

// Soft-deletes the location ("cannot_delete_last" when it is the organisation's only live one).
// When it was the default, the first other live location by name becomes the default.
void soft_delete_location(db::Session& session, const domain::SessionUser& user, std::int64_t location_id);

// A location (a warehouse) as the screens read it.
struct Location {
    std::int64_t id = 0;
    std::string name;
    bool is_default = false;

    // The value of a location row; the one place that names its columns.
    static Location from_record(const db::Record& location);
};

// list_locations as values, in its order.
std::vector<Location> read_locations(db::Session& session, std::int64_t organization_id,
                                     bool include_deleted = false);

// ---- The same actions, each in a unit of work of its own on the application's database (what
// the stock screen's warehouse page calls, off its event loop) ----

std::vector<Location> read_locations(std::int64_t organization_id);
Location create_location(const domain::SessionUser& user, std::string_view name);
Location rename_location(const domain::SessionUser& user, std::int64_t location_id, std::string_view name);
Location set_default_location(const domain::SessionUser& user, std::int64_t location_id);
void soft_delete_location(const domain::SessionUser& user, std::int64_t location_id);

}  // namespace tavrin::services::locations
