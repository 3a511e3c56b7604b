/*
 * Moves declared settings between their stored text and typed values. A read passes the row's text
 * to parse, which answers the fallback for text it cannot accept; a write turns the value into
 * text and stores it under the declaration's key. Nothing is kept in the declaration, so each read
 * asks the session again.
 */
#include "tavrin/services/setting_declarations.hpp"

#include "tavrin/services/settings.hpp"
#include "tavrin/utils/whole_number.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tavrin::services::settings {

int IntSetting::limit(long long value) const {
    if (value >= min && value <= max) return static_cast<int>(value);
    return clamp ? static_cast<int>(std::clamp<long long>(value, min, max)) : fallback;
}

int IntSetting::parse(std::string_view text) const {
    const auto n = utils::text::parse_whole(text);
    return n ? limit(*n) : fallback;
}

// A missing row arrives as empty text, which is no number, so parse returns the fallback as
// declared, without passing it through limit.
int IntSetting::read(db::Session& session) const { return parse(get_setting(session, key, "")); }

void IntSetting::write(db::Session& session, int value) const { set_setting(session, key, std::to_string(limit(value))); }

int IntChoiceSetting::parse(std::string_view text) const {
    const auto n = utils::text::parse_whole(text);
    // The search compares the wide number with the list before the cast, so a value beyond int
    // cannot wrap round onto a listed one.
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

// Replaces only an empty value. Text that is not among the options is stored as given, and the
// next read turns it into the fallback.
void ChoiceSetting::write(db::Session& session, std::string_view value) const {
    set_setting(session, key, value.empty() ? fallback : value);
}

std::string TextSetting::parse(std::string_view text) const {
    return std::string(empty_is_default && text.empty() ? fallback : text);
}

std::string TextSetting::read(db::Session& session) const { return parse(get_setting(session, key, fallback)); }

void TextSetting::write(db::Session& session, std::string_view value) const {
    set_setting(session, key, empty_is_default && value.empty() ? fallback : value);
}

// The default is supplied as text so that a missing row goes through parse like a stored one. A
// row holding "1" or "TRUE" reads as off even when the fallback is on.
bool SwitchSetting::read(db::Session& session) const {
    return parse(get_setting(session, key, fallback ? "true" : "false"));
}

void SwitchSetting::write(db::Session& session, bool on) const { set_setting(session, key, on ? "true" : "false"); }

}  // namespace tavrin::services::settings
