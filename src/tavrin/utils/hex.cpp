/*
 * Writes each byte as two digits by table lookup, the text overload merely viewing its characters
 * as bytes.
 */
#include "tavrin/utils/hex.hpp"

namespace tavrin::utils {

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 0xa7 gives index 10, 'a', then index 7, '7'.
        out[2 * i] = DIGITS[data[i] >> 4];
        out[2 * i + 1] = DIGITS[data[i] & 0x0f];
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace tavrin::utils
