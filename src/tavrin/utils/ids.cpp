#include "tavrin/utils/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace tavrin::utils::ids {

namespace {

void random_bytes(std::array<unsigned char, 16>& bytes) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
    // OpenSSL's generator failed to seed; the OS source (getrandom) behind random_device is just
    // as strong, and an identifier must never be refused.
    std::random_device os;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t v = os();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
}

}  // namespace

std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    random_bytes(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 0x0f];
    }
    return out;
}

}  // namespace tavrin::utils::ids
