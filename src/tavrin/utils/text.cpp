#include "tavrin/utils/text.hpp"

namespace tavrin::utils::text {

namespace {

constexpr char lower_of(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper_of(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_of(c);
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper_of(c);
    return out;
}

std::string trimmed_lower(std::string_view text) { return to_lower_ascii(trim(text)); }

std::string trimmed_upper(std::string_view text) { return to_upper_ascii(trim(text)); }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_of(a[i]) != lower_of(b[i])) return false;
    }
    return true;
}

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::string like_contains(std::string_view text) {
    std::string out = "%";
    out += like_escape(text);
    out += '%';
    return out;
}

}  // namespace tavrin::utils::text
