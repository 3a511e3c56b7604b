/*
 * Fills named placeholders in a single pass from left to right, copying plain characters and
 * looking up each name among the arguments. Values are appended without being scanned again, so
 * braces inside a value stay as they are. The first malformed or unknown placeholder abandons the
 * whole result, so no partly filled text is returned.
 */
#include "tavrin/i18n/format.hpp"

namespace tavrin::i18n {

namespace {

const Value* find_value(std::string_view name, const Arg* args, std::size_t count) {
    // Searching from the end lets the later of two equal names win.
    for (std::size_t i = count; i > 0; --i) {
        if (args[i - 1].name == name) return &args[i - 1].value;
    }
    return nullptr;
}

// An empty name counts as positional, and so does "0" or "12"; "item2" does not, because one
// character is not a digit.
bool is_positional(std::string_view name) {
    if (name.empty()) return true;
    for (const char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> format_named(std::string_view text, const Arg* args, std::size_t count) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            return std::nullopt;  // a lone closing brace
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        // The nearest closing brace ends the name, so "{a{b}" yields the name "a{b", which the
        // character test below refuses.
        const std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, close - i - 1);
        // Only bare names: no nested braces, conversions (!r), specifications (:>8), attribute
        // or index access.
        if (name.find_first_of("{!:.[]") != std::string_view::npos || is_positional(name)) return std::nullopt;
        const Value* value = find_value(name, args, count);
        if (!value) return std::nullopt;
        out += value->text();
        i = close + 1;
    }
    return out;
}

std::string decimal_separator(std::string_view language) { return language == "en" ? "." : ","; }

}  // namespace tavrin::i18n
