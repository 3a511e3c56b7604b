// The one way this program reads JSON from a file or from outside: nesting is limited before
// anything is built (a document nested tens of thousands deep would otherwise overflow the
// stack when it is later written out or walked), and the description of a failure never quotes
// the text read, which may hold a password or a token.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::utils::json {

// Deeper than any file of ours needs; far from what would strain the stack.
inline constexpr int MAX_DEPTH = 64;

// Thrown for a document nested deeper than allowed.
class TooDeep : public std::runtime_error {
public:
    TooDeep() : std::runtime_error("JSON nested too deeply") {}
};

// The deepest nesting of arrays and objects in `text` (0 for a scalar), counted without
// parsing; brackets inside strings do not count.
int nesting_depth(std::string_view text);

// nlohmann's parse, after a check of the nesting: throws TooDeep above `max_depth`, and
// nlohmann::json::parse_error as nlohmann does for text that is not JSON.
nlohmann::json parse(std::string_view text, int max_depth = MAX_DEPTH);
nlohmann::ordered_json parse_ordered(std::string_view text, int max_depth = MAX_DEPTH);

// The parsed value, or a discarded value (is_discarded()) for text that is not JSON or is
// nested too deeply; never throws for its input.
nlohmann::json parse_or_discarded(std::string_view text, int max_depth = MAX_DEPTH);

// What went wrong, for a log line: the kind of fault and where, never the content read.
std::string describe(const std::exception& e);

}  // namespace tavrin::utils::json
