/*
 * Tests a JSON layer that limits nesting depth and describes parse errors without repeating the
 * input. Depth is measured on the raw text, so brackets inside strings must not count.
 */
#include "tavrin/utils/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = tavrin::utils::json;

namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Json, NestingIsCountedOutsideStrings) {
    struct Case {
        std::string text;
        int depth;
    } cases[] = {
        {"1", 0},
        {R"("[[[")", 0},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"(["\"[", "\\", [{}]])", 3},  // an escaped quote does not end the string
        {nested(64), 64},
        {"[[]][[]]", 2},
    };
    // The result is the deepest level, not the number of brackets: two pairs side by side still
    // give 2.
    for (const auto& c : cases) EXPECT_EQ(json::nesting_depth(c.text), c.depth) << c.text;
}

TEST(Json, DeepDocumentsAreRefusedBeforeAnythingIsBuilt) {
    // The limit itself is accepted, and one level more is refused below.
    EXPECT_EQ(json::parse(nested(json::MAX_DEPTH)).size(), 1u);
    EXPECT_EQ(json::parse_ordered(R"({"b": 1, "a": 2})").begin().key(), "b");
    EXPECT_THROW(json::parse(nested(json::MAX_DEPTH + 1)), json::TooDeep);
    // About 176 KB: deep enough to overflow the stack of a recursive writer.
    const std::string huge = "{\"k\": " + nested(88'000) + "}";
    EXPECT_THROW(json::parse(huge), json::TooDeep);
    EXPECT_THROW(json::parse_ordered(huge), json::TooDeep);
    // This variant reports both excessive depth and bad syntax as a discarded value instead of
    // throwing.
    EXPECT_TRUE(json::parse_or_discarded(huge).is_discarded());
    EXPECT_TRUE(json::parse_or_discarded("{nope").is_discarded());
    EXPECT_EQ(json::parse_or_discarded(R"({"a": 1})")["a"], 1);
    EXPECT_THROW(json::parse("{nope"), nlohmann::json::parse_error);
}

TEST(Json, DescriptionsNeverQuoteTheText) {
    try {
        json::parse(R"({"password": "s3cret)");
        FAIL() << "parsed";
    } catch (const std::exception& e) {
        // Without the secret in the original message, the check on the description would prove
        // nothing.
        ASSERT_NE(std::string(e.what()).find("s3cret"), std::string::npos);  // nlohmann's own message does
        const std::string said = json::describe(e);
        EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
        EXPECT_NE(said.find("byte"), std::string::npos) << said;
    }
    EXPECT_EQ(json::describe(json::TooDeep()), "JSON nested too deeply");
}

}  // namespace
