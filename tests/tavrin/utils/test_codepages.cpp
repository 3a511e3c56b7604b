#include "tavrin/utils/codepages.hpp"

#include <gtest/gtest.h>

namespace cp = tavrin::utils::codepages;

TEST(Codepages, MapsTheCharactersShopsPrint) {
    struct Case {
        const char* utf8;
        const char* cp850;
        const char* cp1252;
    } cases[] = {
        {"abc 123", "abc 123", "abc 123"},
        {"\xC3\xA9", "\x82", "\xE9"},          // é
        {"\xC3\xA7", "\x87", "\xE7"},          // ç
        {"\xC3\xA3", "\xC6", "\xE3"},          // ã
        {"\xC3\x87", "\x80", "\xC7"},          // Ç
        {"\xE2\x82\xAC", "?", "\x80"},         // € is missing from 850
        {"\xE2\x94\x80", "\xC4", "?"},         // box drawing is missing from 1252
        {"\xF0\x9F\x98\x80", "?", "?"},        // an emoji (4 bytes) is one "?"
        {"a\xFF" "b", "a?b", "a?b"},           // an invalid byte
        {"\xC3", "?", "?"},                    // a cut sequence
        {"\xC0\xAF", "?", "?"},                // an overlong "/" is never a slash
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp::to_cp850(c.utf8), c.cp850) << c.utf8;
        EXPECT_EQ(cp::to_cp1252(c.utf8), c.cp1252) << c.utf8;
    }
}

TEST(Codepages, DecodesAndEncodesCodePoints) {
    const std::string text = "S\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80";
    const std::u32string points = cp::utf8_decode(text);
    EXPECT_EQ(points, (std::u32string{U'S', 0xE3, U'o', U' ', 0x20AC, U' ', 0x1F600}));
    EXPECT_EQ(cp::utf8_encode(points), text);
}
