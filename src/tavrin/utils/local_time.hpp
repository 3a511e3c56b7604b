// Times shown and stamped in the local time of this machine (stored times are UTC).
#pragma once

#include <ctime>
#include <string>

namespace tavrin::utils {

// The broken-down local time of `time`.
std::tm local_tm(std::time_t time);

// `time` in local time through strftime's `format`; empty when the result would pass 63 bytes.
std::string format_local_time(std::time_t time, const char* format);

}  // namespace tavrin::utils
