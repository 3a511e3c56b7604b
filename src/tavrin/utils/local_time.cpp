/*
 * Fills a local tm through the platform's reentrant function, then formats it in a fixed buffer.
 */
#include "tavrin/utils/local_time.hpp"

namespace tavrin::utils {

std::tm local_tm(std::time_t time) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &time);
#else
    localtime_r(&time, &local);
#endif
    return local;
}

std::string format_local_time(std::time_t time, const char* format) {
    const std::tm local = local_tm(time);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    // On overflow n is 0 and buf is unspecified, so only n counts.
    return std::string(buf, n);
}

}  // namespace tavrin::utils
