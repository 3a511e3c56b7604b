/*
 * Checks format_named, which replaces {name} with the value of that name and gives either the
 * whole filled text or nullopt, with no partly filled result. The fill helper turns a vector into
 * the pointer and count the function takes.
 */
#include "tavrin/i18n/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using tavrin::i18n::Arg;
using tavrin::i18n::format_named;

namespace {

std::optional<std::string> fill(std::string_view text, const std::vector<Arg>& args) {
    return format_named(text, args.data(), args.size());
}

TEST(FormatNamed, FillsNamedPlaceholders) {
    const std::vector<Arg> args = {{"count", 3}, {"name", "Ana"}, {"amount", std::string("1 250,00 MT")}};
    struct Case {
        const char* text;
        const char* out;
    };
    // Doubled braces stand for one literal brace: "{{count}} is {count}" keeps the first as
    // "{count}" and fills the second with 3.
    const std::vector<Case> cases = {
        {"{count}", "3"},
        {"{name} has {count} items", "Ana has 3 items"},
        {"Total: {amount}", "Total: 1 250,00 MT"},
        {"{count}{count}", "33"},
        {"{{count}} is {count}", "{count} is 3"},
        {"{{ and }}", "{ and }"},
        {"no placeholders", "no placeholders"},
        {"", ""},
        {"Água: {name} — €", "Água: Ana — €"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill(c.text, args), c.out) << c.text;
}

TEST(FormatNamed, FailsOnAnythingElse) {
    // An argument really named "0" is supplied, so "{0}" fails for its form and not for a missing
    // value.
    const std::vector<Arg> args = {{"a", 1}, {"0", 2}};
    for (const char* text : {"{missing}", "{a} {missing}", "{}", "{0}", "{a!r}", "{a:>5}", "{a.real}", "{a[0]}",
                             "{ a }", "{", "}", "x { y", "x } y", "{a}}", "{{a}", "{a{b}}", "{a"}) {
        EXPECT_EQ(fill(text, args), std::nullopt) << text;
    }
}

TEST(FormatNamed, ValueTextForms) {
    // Too large for 32 bits, so a narrowing conversion would change the printed number.
    const std::int64_t big = -9'000'000'000;
    const std::vector<Arg> args = {{"i", big}, {"u", 7u}, {"d", tavrin::utils::Decimal::parse("16.50")},
                                   {"v", std::string_view("view")}, {"x", "first"}, {"x", "second"}};
    EXPECT_EQ(fill("{i} {u} {d} {v} {x}", args), "-9000000000 7 16.50 view second");  // later name wins
}

}  // namespace
