/*
 * Tests generated UUIDs against a local format matcher, then looks for repeats over many draws.
 * The matcher is first tried on two near misses, which shows that it does reject wrong text.
 */
#include "tavrin/utils/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower case.
bool is_uuid_v4_text(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex_lower(id[i])) return false;
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // leaving 8, 9, a or b.
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

}  // namespace

TEST(NewUuid, IsALowerCaseVersion4UuidText) {
    EXPECT_FALSE(is_uuid_v4_text("123e4567-e89b-12d3-a456-426614174000"));  // version 1
    EXPECT_FALSE(is_uuid_v4_text("123E4567-E89B-42D3-A456-426614174000"));  // upper case
    for (int i = 0; i < 200; ++i) {
        const std::string id = tavrin::utils::new_uuid();
        ASSERT_TRUE(is_uuid_v4_text(id)) << id;
    }
}

TEST(NewUuid, NeverRepeatsAndUsesEveryRandomNibble) {
    std::set<std::string> seen;
    std::set<char> first_chars;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = tavrin::utils::ids::new_uuid();
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
        // This digit is fully random in version 4, so 10000 draws practically cannot miss one of
        // the 16 values.
        first_chars.insert(id[0]);
    }
    // A stuck or badly masked byte would show as missing digits here.
    EXPECT_EQ(first_chars.size(), 16U);
}
