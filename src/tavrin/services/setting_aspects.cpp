/*
 * Turns setting text into typed values and back, by the rules each declaration carries. A read
 * fetches the row through get_setting and hands its text to parse, so text that breaks the rules
 * gives a value instead of an error. A write goes through set_setting in the caller's session. The
 * numeric kinds share parse_whole, which keeps "not a number" apart from a number outside the
 * limits.
 */
#include "tavrin/services/setting_aspects.hpp"

#include "tavrin/services/settings.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tavrin::services::settings {

namespace {

// A decimal whole number with optional blanks around it and an optional sign.
std::optional<long long> parse_whole(std::string_view raw) {
    std::string_view s = utils::text::trim(raw);
    // std::from_chars takes a leading minus but no plus, so the plus is removed here; a plus on
    // its own leaves nothing and is refused below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check matters because from_chars stops at the first foreign character without an
    // error: "12a" would otherwise read as 12. A number too big for long long shows up in ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

// Takes long long so that a number beyond int is compared before it is narrowed. With min 1, max
// 10 and fallback 5, the value 40 gives 10 when clamp is set and 5 when it is not.
int IntSetting::limit(long long value) const {
    if (value >= min && value <= max) return static_cast<int>(value);
    return clamp ? static_cast<int>(std::clamp<long long>(value, min, max)) : fallback;
}

int IntSetting::parse(std::string_view text) const {
    const auto n = parse_whole(text);
    return n ? limit(*n) : fallback;
}

int IntSetting::read(db::Session& session) const { return parse(get_setting(session, key, "")); }

void IntSetting::write(db::Session& session, int value) const { set_setting(session, key, std::to_string(limit(value))); }

int IntChoiceSetting::parse(std::string_view text) const {
    const auto n = parse_whole(text);
    if (n && std::find(values.begin(), values.end(), *n) != values.end()) return static_cast<int>(*n);
    return fallback;
}

int IntChoiceSetting::read(db::Session& session) const { return parse(get_setting(session, key, "")); }

void IntChoiceSetting::write(db::Session& session, int value) const {
    set_setting(session, key, std::to_string(value));
}

std::string ChoiceSetting::parse(std::string_view text) const {
    const bool offered =
        std::any_of(options.begin(), options.end(), [&](const SettingOption& o) { return o.value == text; });
    return std::string(offered ? text : fallback);
}

std::string ChoiceSetting::read(db::Session& session) const { return parse(get_setting(session, key, "")); }

void ChoiceSetting::write(db::Session& session, std::string_view value) const {
    set_setting(session, key, value.empty() ? fallback : value);
}

std::string TextSetting::parse(std::string_view text) const {
    return std::string(empty_is_default && text.empty() ? fallback : text);
}

// The fallback stands in for a missing row here; a row stored empty reaches parse as empty text,
// and empty_is_default decides there.
std::string TextSetting::read(db::Session& session) const { return parse(get_setting(session, key, fallback)); }

void TextSetting::write(db::Session& session, std::string_view value) const {
    set_setting(session, key, empty_is_default && value.empty() ? fallback : value);
}

bool SwitchSetting::read(db::Session& session) const {
    return parse(get_setting(session, key, fallback ? "true" : "false"));
}

void SwitchSetting::write(db::Session& session, bool on) const { set_setting(session, key, on ? "true" : "false"); }

}  // namespace tavrin::services::settings
