#include "tavrin/utils/ids.hpp"

#include "tavrin/utils/hex.hpp"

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

    std::string out = to_hex(b.data(), b.size());
    for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
    return out;
}

}  // namespace tavrin::utils::ids
