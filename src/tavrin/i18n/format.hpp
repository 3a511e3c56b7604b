// Named placeholders in translated texts: "{count} items", with "{{" and "}}" for literal braces.
// Texts come from language packs that users may write themselves, so the formatter is small and
// strict: a placeholder is a bare name; anything it does not understand makes the fill fail and
// the caller keeps the text unfilled.
#pragma once

#include "tavrin/utils/decimal.hpp"

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::i18n {

// The text form of one named value.
class Value {
public:
    Value(std::string_view text) : text_(text) {}  // NOLINT: values convert implicitly
    Value(const char* text) : text_(text ? text : "") {}  // NOLINT
    Value(std::string text) : text_(std::move(text)) {}  // NOLINT
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I number) : text_(std::to_string(number)) {}  // NOLINT
    Value(const utils::Decimal& number) : text_(number.to_string()) {}  // NOLINT
    // A bool or a stray pointer would silently become a number; say what to print instead.
    Value(bool) = delete;
    Value(char) = delete;

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// One named value: t("pos.items", {{"count", 3}}).
struct Arg {
    std::string_view name;
    Value value;
};

// The decimal separator numbers show in a language: "." for English, "," for every other one
// (the rule amounts follow), so a weight reads as its amounts do.
std::string decimal_separator(std::string_view language);

// Fills every "{name}" of `text` with the value of that name ("{{" and "}}" give single braces).
// nullopt when filling fails: a name without a value, a positional ("{}", "{0}") or otherwise
// malformed placeholder (conversions, format specifications, attribute or index access), a lone
// brace. When a name is given twice the later value wins.
std::optional<std::string> format_named(std::string_view text, const Arg* args, std::size_t count);

}  // namespace tavrin::i18n
