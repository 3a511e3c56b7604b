/*
 * Keeps a failure count and the time of the last failure under each normalized name, and derives
 * the remaining wait from the two. The record methods change an entry and wait_for only reads it;
 * one mutex guards the map and the clock.
 */
#include "tavrin/ui/views/login_throttle.hpp"

#include "tavrin/utils/text.hpp"

#include <algorithm>

namespace tavrin::ui::views {

std::string LoginThrottle::key(std::string_view username) { return utils::text::trimmed_lower(username); }

// The fifth failure gives 1 s, the eighth 1 << 3 = 8 s, and the fourteenth 512 s, which is cut to
// 300 s.
std::chrono::seconds LoginThrottle::delay_after(int failures) {
    if (failures < FREE_FAILURES) return std::chrono::seconds{0};
    const int doublings = std::min(failures - FREE_FAILURES, 16);  // 2^9 s already passes the cap
    return std::min<std::chrono::seconds>(MAX_DELAY, std::chrono::seconds(FIRST_DELAY.count() << doublings));
}

std::chrono::milliseconds LoginThrottle::wait_for(std::string_view username) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(username));
    if (it == entries_.end()) return std::chrono::milliseconds{0};
    const auto ready = it->second.last_failure + delay_after(it->second.failures);
    const auto now = now_();
    if (now >= ready) return std::chrono::milliseconds{0};
    // Rounded up, so a remainder below one millisecond does not come out as zero, which means go
    // ahead.
    return std::chrono::ceil<std::chrono::milliseconds>(ready - now);
}

void LoginThrottle::record_failure(std::string_view username) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key(username)];
    e.failures = std::min(e.failures + 1, 1000);
    e.last_failure = now_();
}

void LoginThrottle::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

void LoginThrottle::record_success(std::string_view username) {
    std::lock_guard lock(mutex_);
    entries_.erase(key(username));
}

LoginThrottle& login_throttle() {
    static LoginThrottle throttle;
    return throttle;
}

}  // namespace tavrin::ui::views
