// Translation of text keys into the current interface language.
//
// Texts come from language packs: one JSON object per area ("common.json", "errors.json", ...)
// in a folder per language code. The shipped packs are in config::locales_dir(); the overlay
// folder config::user_locales_dir() holds per-text overrides and imported packs. A catalogue is
// built from the shipped folder, then the overlay folder, files in name order, later entries
// winning; each entry is reachable as "area.key" and as bare "key". Only "pt" (the default) and
// "en" are offered; English is the fallback for every missing text, then the key itself.
//
// The current language and the catalogues are process-wide and safe to read from any thread;
// a rebuilt catalogue set replaces the old one in one step, so readers never see a half-built one.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/i18n/format.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::i18n {

// Failure of import_language_pack; what() and code() are one of "not_found", "empty", "unsafe",
// "no_lang_folder", "bad_json", "no_json".
class LocalePackError : public tavrin::Error {
public:
    explicit LocalePackError(std::string_view code) : Error(code) {}
};

// The text of `key` in the current language, else in English, else the key itself (callers
// compare with the key to detect a missing text). With named values, each "{name}" is filled;
// when filling fails the text comes back unfilled. Without values the text is returned as is,
// doubled braces included. Loads the catalogues on first use (so the first call may throw what
// load_all() throws).
std::string t(std::string_view key);
std::string t(std::string_view key, std::initializer_list<Arg> values);
std::string t(std::string_view key, const std::vector<Arg>& values);

// Makes `code` the current language when it is offered; any other code ends as "pt". A valid
// code with a folder in the shipped or overlay folder costs one rebuild of the catalogues first.
void set_language(std::string_view code);
std::string get_language();

// Sets a language for the life of the object and puts the previous one back afterwards, also
// when the scope is left by an exception (a document rendered in its own language).
class ScopedLanguage {
public:
    explicit ScopedLanguage(std::string_view code);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    std::string previous_;
};

// Texts in one fixed language, apart from the process-wide one: a document rendered in its own
// language while other threads go on translating in theirs. Looks in `language`, then English,
// then gives the key itself, like t().
class Translator {
public:
    explicit Translator(std::string language) : language_(std::move(language)) {}
    const std::string& language() const { return language_; }
    std::string t(std::string_view key) const;
    std::string t(std::string_view key, std::initializer_list<Arg> values) const;

private:
    std::string language_;
};

// The offered languages, "pt" then "en".
std::vector<std::string> available_languages();

// (code, label) of every offered language, for language menus.
std::vector<std::pair<std::string, std::string>> list_languages(
    std::optional<std::string_view> display_lang = std::nullopt);

// The human name of a language: "common.lang_<code>" or "lang_<code>" looked up in the
// catalogue of the language itself, then of display_lang (the current language when none), then
// of English; the code itself when none has it.
std::string language_label(std::string_view code, std::optional<std::string_view> display_lang = std::nullopt);

// Builds every catalogue from disk and replaces them at once. Creates the overlay folder and its
// README first; fails (std::filesystem::filesystem_error) only when that folder cannot be made.
void load_all();

// load_all(), then the offered languages (the settings screen's reload button).
std::vector<std::string> reload_locales();

// Two lower-case letters, optionally "-" and two letters of either case ("pt", "en", "pt-BR").
bool is_valid_lang_code(std::string_view text);

// The overlay folder; ensure_user_locales_dir() creates it (with the data folders) and its
// "README.txt" when missing, and returns it.
std::filesystem::path user_locales_dir();
std::filesystem::path ensure_user_locales_dir();

// Installs the language pack in a ZIP file into the overlay folder and returns its language code.
// Either the archive has a top folder named by a language code (its files are taken, subfolders
// flattened) or only JSON files at its root and a file name that is a language code
// ("pt-BR.zip" installs "pt-br"). The whole archive is read and checked before anything is
// written; the language's overlay folder is then replaced in one step, so a refused pack leaves
// the installed one as it was. Entry names that are absolute, have a drive or ":", an empty, "."
// or ".." component, archives of more than MAX_PACK_ENTRIES entries or MAX_PACK_BYTES
// uncompressed are refused as "unsafe". Throws LocalePackError; a file that is not a ZIP archive
// gives std::runtime_error with the archive reader's message.
inline constexpr std::size_t MAX_PACK_ENTRIES = 1000;
// The texts of one pack file, key by key in key order: a string value as it is, any other value
// as its compact JSON; none when the file is not a JSON object. Throws for text that is not JSON
// or is nested deeper than utils::json::MAX_DEPTH. Loading and the import both read files so.
std::vector<std::pair<std::string, std::string>> pack_file_texts(std::string_view content);
inline constexpr std::uint64_t MAX_PACK_BYTES = 16u * 1024u * 1024u;
std::string import_language_pack(const std::filesystem::path& zip_path);

}  // namespace tavrin::i18n
