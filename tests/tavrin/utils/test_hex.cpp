/*
 * Tests that both forms of the hex encoder, one taking a string and one a pointer with a length,
 * agree on the output, including for empty input and a zero byte.
 */
#include "tavrin/utils/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::utils {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    struct Case {
        std::string bytes;
        const char* hex;
    };
    const Case cases[] = {
        {"", ""},
        {std::string("\x00", 1), "00"},
        {"\x0f\xa0", "0fa0"},
        {"\xff\x10\x01", "ff1001"},
        {"Az", "417a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.bytes), c.hex);
        EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.hex);
    }
}

}  // namespace
}  // namespace tavrin::utils
