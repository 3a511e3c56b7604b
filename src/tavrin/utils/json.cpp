/*
 * Measures bracket nesting with a linear scan of the raw text before nlohmann sees it. The parsing
 * functions share that scan and differ in the type they build and in whether they throw or return
 * a discarded value. What was thrown can go through describe, which trades nlohmann's messages for
 * a byte position or an id.
 */
#include "tavrin/utils/json.hpp"

#include <algorithm>

namespace tavrin::utils::json {

int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Keeps \" from ending the string; a backslash at the very end just ends the loop.
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                // Never below zero, so stray closers cannot hide later openers: "]][[" still gives
                // 2.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

namespace {

void check_depth(std::string_view text, int max_depth) {
    if (nesting_depth(text) > max_depth) throw TooDeep();
}

}  // namespace

nlohmann::json parse(std::string_view text, int max_depth) {
    check_depth(text, max_depth);
    return nlohmann::json::parse(text);
}

nlohmann::ordered_json parse_ordered(std::string_view text, int max_depth) {
    check_depth(text, max_depth);
    return nlohmann::ordered_json::parse(text);
}

nlohmann::json parse_or_discarded(std::string_view text, int max_depth) {
    if (nesting_depth(text) > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string describe(const std::exception& e) {
    // parse_error derives from nlohmann's exception, so it has to be tested first.
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        return "not valid JSON (error at byte " + std::to_string(pe->byte) + ")";
    }
    // nlohmann's other messages name types and keys, but a parse error's quotes the text.
    if (const auto* je = dynamic_cast<const nlohmann::json::exception*>(&e)) {
        return "JSON error " + std::to_string(je->id);
    }
    return e.what();
}

}  // namespace tavrin::utils::json
