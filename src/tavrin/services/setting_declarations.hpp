// A setting declared once: its key in "app_settings", its default, its limits and the label the
// settings page shows for it. The service that reads and writes the setting and the page that
// edits it both go through the declaration, so a default or a limit is never written twice.
//
// `parse` turns stored or typed text into the value by the setting's rules; `read` is parse of the
// stored text (the default for a missing row); `write` stores the value as the setting keeps it.
// Each works in the caller's unit of work.
#pragma once

#include "tavrin/db/session.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tavrin::services::settings {

// A whole number: text that is none reads as the default; one outside [min, max] is clamped
// when `clamp`, else reads as the default. Writing applies the same limits.
struct IntSetting {
    std::string_view key;
    int fallback = 0;
    int min = 0;
    int max = 0;
    bool clamp = false;
    std::string_view label;  // translation key of the page's caption

    int parse(std::string_view text) const;
    int limit(long long value) const;
    int read(db::Session& session) const;
    void write(db::Session& session, int value) const;
};

// A whole number out of a fixed list: anything else reads as the default. A value off the list
// is written as given (and reads as the default).
struct IntChoiceSetting {
    std::string_view key;
    int fallback = 0;
    std::span<const int> values;
    std::string_view label;

    int parse(std::string_view text) const;
    int read(db::Session& session) const;
    void write(db::Session& session, int value) const;
};

// One value of a choice and its label's translation key.
struct SettingOption {
    std::string_view value;
    std::string_view label;
};

// One text out of a fixed list, matched exactly: anything else reads as the default. An empty
// value is written as the default.
struct ChoiceSetting {
    std::string_view key;
    std::string_view fallback;
    std::span<const SettingOption> options;
    std::string_view label;

    std::string parse(std::string_view text) const;
    std::string read(db::Session& session) const;
    void write(db::Session& session, std::string_view value) const;
};

// Free text kept as written; with `empty_is_default`, an empty value reads and writes as the
// default.
struct TextSetting {
    std::string_view key;
    std::string_view fallback;
    bool empty_is_default = false;
    std::string_view label;

    std::string parse(std::string_view text) const;
    std::string read(db::Session& session) const;
    void write(db::Session& session, std::string_view value) const;
};

// On exactly when stored as "true"; a missing row is the default.
struct SwitchSetting {
    std::string_view key;
    bool fallback = false;
    std::string_view label;

    static bool parse(std::string_view text) { return text == "true"; }
    bool read(db::Session& session) const;
    void write(db::Session& session, bool on) const;
};

}  // namespace tavrin::services::settings
