// Throttling of PIN checks per user name, shared by sign-in, supervisor approval and the host's
// pairing of a till.
//
// The rule: a typed name stands for the user it matches by auth::user_name_form (trimmed,
// case and Latin accents folded, control characters as blanks; the same on every backend), and
// its failures are counted under that user's stored name; a name without a user is counted
// under its own form, with the same answers and waits. What is stored is a digest of that form
// under the shop's key (organizations.pin_key, made by the host and pulled by its tills; a
// copy of the failures alone does not give it), never the name as typed.
//
// Each device keeps its own count per name (its row's key says whose), and the wait at a
// device is the longer of two:
//  - its own: after FREE_FAILURES failures there, a delay doubling from 1 s up to 5 min after
//    its last failure, on its own clock;
//  - the shop's: the same doubling over the failures of every device together, but capped at
//    SHOP_MAX_DELAY, measured from the latest failure no later than this device's clock.
// A guesser at one till slows that till for up to 5 minutes a try and the others for at most a
// minute. A till that has counted no failure of the name in this round still checks one PIN
// while the name waits (guarded_check): a right one gets in, a wrong one is answered as the wait
// and counted there, so from then on that till waits too. However many tills guessers use, the
// owner of the PIN gets in at once at any till where nobody guessed, and a guesser gains one check
// per till and round (never per address: the host's checks have no such check). A success starts a new
// round: every older count is void everywhere once synced. Rows of a name quiet for a day are
// dropped on every device alike. The failures are kept in the database ("pin_failures"), so a
// restart does not reset the wait; a device pushes only its own rows, pulled by its shop.
// Every operation works in the caller's unit of work and never commits.
#pragma once

#include "tavrin/db/session.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services::pin_throttle {

inline constexpr int FREE_FAILURES = 5;
inline constexpr std::chrono::seconds FIRST_DELAY{1};
inline constexpr std::chrono::seconds MAX_DELAY{300};
inline constexpr std::chrono::seconds SHOP_MAX_DELAY{60};
inline constexpr std::chrono::hours ROW_LIFETIME{24};
// The most failures one row holds.
inline constexpr int MAX_FAILURES = 1000;

// The host's own checks (a till's pairing) count per address, as devices of their own: a
// guesser's address waits its full delay, the others the shop's. Names without a user belong
// to no organisation there, and stay on the host.
inline constexpr std::string_view HOST_DEVICE = "host";
std::string host_device(std::string_view address);

// The delay after `failures` failures in a row at one device.
std::chrono::seconds delay_after(int failures);

// `device` names who checks: empty for this installation (its sync device id while it syncs,
// else "local"), host_device(address) for the host.
//
// How long the name must still wait at this device before its next PIN is checked (zero: go
// ahead).
std::chrono::milliseconds wait_for(db::Session& session, std::string_view username, std::string_view device = {});
// The PIN check of a sign-in or an approval at this device, throttled: `check` runs (and its
// outcome is recorded) unless the name waits here and this device has failed it in this round
// already. `wait` is the answer to show when not let in: the name's wait, also after a wrong PIN
// checked while waiting; zero after a wrong PIN with no wait before it. Never for the host's
// checks (a new address is no new till).
struct GuardedCheck {
    std::chrono::milliseconds wait{0};
    bool checked = false;
    bool ok = false;
};
GuardedCheck guarded_check(db::Session& session, std::string_view username, const std::function<bool()>& check,
                           std::string_view device = {});
// Counts a failed PIN for the name at this device; needs a unit of work that may write.
void record_failure(db::Session& session, std::string_view username, std::string_view device = {});
// Ends the name's wait everywhere: a new round, in which every older count is void.
void record_success(db::Session& session, std::string_view username, std::string_view device = {});

// The key of a device's row for a name's digest: whose row it is can be checked by anyone who
// knows the device, and nothing else is read from it.
std::string row_key(std::string_view name_digest, std::string_view device);

// Clears the counts of the name's rounds before its latest (the host, after a till's success).
void clear_older_rounds(db::Session& session, std::string_view name_digest, std::optional<std::int64_t> organization_id);

// Drops the rows of names quiet for ROW_LIFETIME, on every device by the same rule.
void drop_quiet_rows(db::Session& session);

// Gives every organisation without one its key (the host, so that its tills share it).
void ensure_shop_keys(db::Session& session);

namespace detail {
// Replaces the clock (tests freeze it so a slow machine cannot outwait a delay); empty restores it.
void set_clock(std::function<db::DateTime()> now);
}  // namespace detail

}  // namespace tavrin::services::pin_throttle
