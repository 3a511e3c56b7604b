/*
 * Pins down the text helpers with tables of inputs and expected results, mostly at the borders
 * where a byte-wise rule could go wrong. Blanks and letter case follow ASCII alone, so UTF-8 bytes
 * pass through unchanged, whereas cutting counts whole UTF-8 characters.
 */
#include "tavrin/utils/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text = tavrin::utils::text;

namespace {

TEST(Text, BlanksAreTheSixAsciiWhiteSpaceCharacters) {
    std::string blanks;
    // An int counter, since a signed char could never reach 128 and the loop would not end.
    // Counting upwards also fixes the order of the expected string.
    for (int c = -128; c < 128; ++c) {
        if (text::is_space(static_cast<char>(c))) blanks += static_cast<char>(c);
    }
    EXPECT_EQ(blanks, "\t\n\v\f\r ");
}

TEST(Text, TrimsOnlyTheEnds) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The split literals stop \xA0 from taking the following "a" as another hex digit. The last
    // row needs its length of 3 because NUL is text here, not a blank to trim.
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\ta\n", "a"},
        {"x", "x"},
        {"\xC2\xA0" "a\xC2\xA0", "\xC2\xA0" "a\xC2\xA0"},  // a UTF-8 no-break space is not a blank
        {std::string("\0a\0", 3), std::string("\0a\0", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.want) << c.in;
        EXPECT_EQ(text::trimmed(c.in), c.want) << c.in;
        EXPECT_EQ(text::is_blank(c.in), c.want.empty()) << c.in;
    }
}

TEST(Text, CaseFoldsAsciiLettersOnly) {
    // The characters @ [ ` { sit just outside the two letter ranges, so an off-by-one range check
    // would change them.
    EXPECT_EQ(text::to_lower_ascii("AbZ@[`{09 \xC3\x87\xC3\xA7"), "abz@[`{09 \xC3\x87\xC3\xA7");
    EXPECT_EQ(text::to_upper_ascii("aBz@[`{09 \xC3\xA7\xC3\x87"), "ABZ@[`{09 \xC3\xA7\xC3\x87");
    EXPECT_EQ(text::trimmed_lower("  MySQL\t"), "mysql");
    EXPECT_EQ(text::trimmed_upper(" warn\n"), "WARN");
    EXPECT_EQ(text::trimmed_lower(" \t "), "");

    EXPECT_TRUE(text::iequals_ascii("Data", "dATA"));
    EXPECT_TRUE(text::iequals_ascii("", ""));
    EXPECT_FALSE(text::iequals_ascii("data", "datas"));
    EXPECT_FALSE(text::iequals_ascii("\xC3\x87", "\xC3\xA7"));  // "Ç" and "ç" differ beyond ASCII
    EXPECT_FALSE(text::iequals_ascii("@", "`"));               // 0x40 and 0x60 are not letters

    EXPECT_TRUE(text::iends_with_ascii("pack.JSON", ".json"));
    EXPECT_TRUE(text::iends_with_ascii(".json", ".json"));
    // A suffix longer than the text is simply no match.
    EXPECT_FALSE(text::iends_with_ascii("json", ".json"));
    EXPECT_FALSE(text::iends_with_ascii("pack.jsonx", ".json"));
}

TEST(Text, LikePatternsTakeWildcardsAndTheEscapeLiterally) {
    struct Case {
        std::string in;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"50%", "50\\%"},
        {"a_b", "a\\_b"},
        {"C:\\x", "C:\\\\x"},
        {"\\%_", "\\\\\\%\\_"},
        {"a*b?[c]", "a*b?[c]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::like_escape(c.in), c.escaped) << c.in;
        EXPECT_EQ(text::like_contains(c.in), "%" + c.escaped + "%") << c.in;
    }
}

}  // namespace

TEST(Text, CutsAndCodesKeepWholeCharacters) {
    struct Case {
        std::string_view in;
        std::size_t max;
        std::string_view cut;
    };
    // The limit counts characters, not bytes: a limit of 2 keeps three bytes of the third row, and
    // a limit of 1 keeps all four bytes of the emoji.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xC3\xA7\xC3\xA3", 2, "a\xC3\xA7"},       // never half of "ã"
        {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"", 5, ""},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::cut_chars(c.in, c.max), c.cut) << c.in << " / " << c.max;

    // The ends are trimmed first, then each inner blank becomes its own underscore, so two spaces
    // give two.
    EXPECT_EQ(text::code_text("  vip  list ", 40), "VIP__LIST");
    // The tab counts as a blank too: IVA_NORMAL cut to 5 characters is IVA_N.
    EXPECT_EQ(text::code_text("iva\tnormal", 5), "IVA_N");
    EXPECT_EQ(text::code_text("   ", 40), "");
}
