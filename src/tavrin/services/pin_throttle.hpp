// Throttling of PIN checks per typed user name, shared by sign-in and supervisor approval: after
// 5 failures in a row each further attempt must wait a delay that doubles from 1 s up to 5 min.
// A success clears the name. Names are compared trimmed and in lower case. The failures are kept
// in the database (table "pin_failures"), so a restart of the program does not reset the wait,
// and travel between the tills of the shop like their other rows.
// Every operation works in the caller's unit of work and never commits.
#pragma once

#include "tavrin/db/session.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace tavrin::services::pin_throttle {

inline constexpr int FREE_FAILURES = 5;
inline constexpr std::chrono::seconds FIRST_DELAY{1};
inline constexpr std::chrono::seconds MAX_DELAY{300};

// The delay after `failures` failures in a row.
std::chrono::seconds delay_after(int failures);

// How long the name must still wait before its next PIN is checked (zero: go ahead).
std::chrono::milliseconds wait_for(db::Session& session, std::string_view username);
// Counts a failed PIN for the name; needs a unit of work that may write.
void record_failure(db::Session& session, std::string_view username);
// Clears the name's failures (the count goes back to zero, which travels like a failure).
void record_success(db::Session& session, std::string_view username);

namespace detail {
// Replaces the clock (tests freeze it so a slow machine cannot outwait a delay); empty restores it.
void set_clock(std::function<db::DateTime()> now);
}  // namespace detail

}  // namespace tavrin::services::pin_throttle
