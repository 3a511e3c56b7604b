// The PIN wait's clock held where a test puts it, so that a slow run cannot outwait a delay; the
// real clock comes back when it goes. Read from any thread (a host's handlers too).
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/services/pin_throttle.hpp"

#include <atomic>

namespace tavrin::testing {

class PinClock {
public:
    explicit PinClock(db::DateTime at = db::utcnow()) : now_(at) {
        services::pin_throttle::detail::set_clock([this] { return now_.load(); });
    }
    ~PinClock() { services::pin_throttle::detail::set_clock({}); }
    PinClock(const PinClock&) = delete;
    PinClock& operator=(const PinClock&) = delete;

    template <class Duration>
    void advance(Duration by) {
        now_.store(now_.load() + std::chrono::duration_cast<db::DateTime::duration>(by));
    }
    db::DateTime now() const { return now_.load(); }

private:
    std::atomic<db::DateTime> now_;
};

}  // namespace tavrin::testing
