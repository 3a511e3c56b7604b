// Throttling of PIN checks per user name, shared by sign-in and supervisor approval: after 5
// failures in a row each further attempt must wait a delay that doubles from 1 s up to 5 min.
// A success clears the name. Names are compared trimmed and in lower case. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin::ui::views {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FREE_FAILURES = 5;
    static constexpr std::chrono::seconds FIRST_DELAY{1};
    static constexpr std::chrono::seconds MAX_DELAY{300};

    explicit LoginThrottle(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

    // How long the name must still wait before its next attempt is checked (zero: go ahead).
    std::chrono::milliseconds wait_for(std::string_view username) const;
    void record_failure(std::string_view username);
    void record_success(std::string_view username);
    // The delay after `failures` failures in a row.
    static std::chrono::seconds delay_after(int failures);
    // Replaces the clock (tests freeze it so a slow machine cannot outwait a delay).
    void set_clock(std::function<Clock::time_point()> now);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure{};
    };
    static std::string key(std::string_view username);
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide throttle of sign-in and supervisor approval.
LoginThrottle& login_throttle();

}  // namespace tavrin::ui::views
