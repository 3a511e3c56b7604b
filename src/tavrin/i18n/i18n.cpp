/*
 * Loads language packs from disk into an immutable set of catalogues and translates keys from it.
 * Readers take a snapshot, which pairs a shared pointer to the set with the current language, and
 * do their look-ups without holding a lock. A reload builds a new set aside and swaps the pointer,
 * while older snapshots keep their own set alive. The first translation triggers the load. Where
 * both mutexes are needed, load_mutex is taken before the state's mutex.
 */
#include "tavrin/i18n/i18n.hpp"

#include "tavrin/config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

namespace tavrin::i18n {

namespace fs = std::filesystem;

namespace {

// Together with std::equal_to<>, is_transparent lets find() take a string_view without building a
// std::string. The standard guarantees that a string and a view of the same characters hash alike.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Catalogue = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// One complete, immutable build of the language packs.
struct Catalogues {
    std::vector<std::string> offered;
    std::map<std::string, Catalogue, std::less<>> by_lang;

    // The pointer stays valid only while this object lives, so a caller must hold its snapshot for
    // as long as it uses the result.
    const Catalogue* find(std::string_view lang) const {
        const auto it = by_lang.find(lang);
        return it == by_lang.end() ? nullptr : &it->second;
    }
    bool offers(std::string_view lang) const {
        return std::find(offered.begin(), offered.end(), lang) != offered.end();
    }
};

struct State {
    std::shared_mutex mutex;  // guards `catalogues` and `language`
    std::shared_ptr<const Catalogues> catalogues;  // null until the first load
    std::string language{config::DEFAULT_LANGUAGE};
    std::mutex load_mutex;  // one build at a time
};

// A function-local static is built on first use, in a thread-safe way, so translation does not
// depend on the initialisation order of other globals.
State& state() {
    static State s;
    return s;
}

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = logging_setup::get_logger("tavrin.i18n");
    return instance;
}

bool has_json_extension(const std::string& name) { return utils::text::iends_with_ascii(name, ".json"); }

// An empty file gives an empty string and no exception here: inserting no characters sets the fail
// bit on buf, not on in.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("read error");
    return std::move(buf).str();
}

// The pack files of one folder, in name order.
std::vector<fs::path> pack_files(const fs::path& dir) {
    // The error_code overloads keep this from throwing on file system errors: a missing folder
    // gives an empty list, and an error during the walk ends it with the files found so far.
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
    }
    // Directory order is unspecified, and later files win. Sorting makes the winner predictable: a
    // bare key present in both common.json and pos.json takes its text from pos.json.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// Parses the whole file before touching the catalogue, so a broken file is logged and skipped
// without leaving some of its texts behind.
void add_pack_file(Catalogue& cat, const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> texts;
    try {
        texts = pack_file_texts(read_file(file));
    } catch (const std::exception& e) {
        logger()->error("Failed loading {}: {}", file.string(), utils::json::describe(e));
        return;
    }
    const std::string name = file.filename().string();
    // The 5 is the length of ".json", which pack_files has already checked. For "pos.json" the
    // area is "pos", so the key "title" is stored as "pos.title" and as "title".
    const std::string area = name.substr(0, name.size() - 5);
    cat.reserve(cat.size() + 2 * texts.size());
    for (auto& [key, text] : texts) {
        // The qualified entry must come first because it copies key and text, which the next
        // statement moves away.
        cat.insert_or_assign(area + "." + key, text);
        cat.insert_or_assign(std::move(key), std::move(text));
    }
}

// The overlay comes second so that its texts replace shipped ones key by key. A language with no
// folder in either place gets an empty catalogue.
Catalogue build_catalogue(const std::string& lang, const fs::path& shipped, const fs::path& overlay) {
    Catalogue cat;
    for (const fs::path& base : {shipped, overlay}) {
        for (const fs::path& file : pack_files(base / lang)) add_pack_file(cat, file);
    }
    return cat;
}

void write_readme(const fs::path& dir) {
    const fs::path readme = dir / "README.txt";
    std::error_code ec;
    // An existing README is never overwritten, so a user's edits survive, and nothing is written
    // when its existence cannot be determined.
    if (fs::exists(readme, ec) || ec) return;
    const std::string title = std::string(config::APP_NAME) + " runtime language packs";
    std::string text = title + "\n" + std::string(title.size(), '=') + "\n\n";
    text +=
        "This folder holds translations that add to or replace the shipped language packs.\n"
        "\n"
        "To translate the program into another language:\n"
        "1. Make a folder here named by the language code, for example fr, sw or pt-BR.\n"
        "2. Copy the JSON files of the English pack into it and translate the values, not the\n"
        "   keys, for example locales/fr/common.json and locales/fr/pos.json.\n"
        "3. Reload the languages in the settings, or restart the program.\n"
        "\n"
        "A file in the folder pt or en replaces only the texts it contains; the other texts of the\n"
        "shipped pack stay as they are.\n";
    std::ofstream out(readme, std::ios::binary);
    if (out) out << text;  // an unwritable folder only costs the README
}

// The caller must hold load_mutex. The overlay folder is created before anything is built, so a
// failure there leaves the current catalogues in place.
void load_all_locked() {
    const fs::path overlay = ensure_user_locales_dir();
    const fs::path shipped = config::locales_dir();

    auto next = std::make_shared<Catalogues>();
    next->offered.assign(config::BUILTIN_LANGUAGES.begin(), config::BUILTIN_LANGUAGES.end());
    for (const std::string& lang : next->offered) next->by_lang.emplace(lang, build_catalogue(lang, shipped, overlay));

    // Joined now because next is moved into the shared state before the log line is written.
    std::string joined;
    for (const std::string& lang : next->offered) joined += (joined.empty() ? "" : ", ") + lang;
    {
        State& s = state();
        // Readers are held up only for this pointer swap, not while files are read and parsed.
        std::unique_lock lock(s.mutex);
        s.catalogues = std::move(next);
    }
    logger()->info("Locales loaded: {} (user dir={})", joined, overlay.string());
}

// Both members are copied under one lock, so a translation cannot pair the language of one moment
// with the catalogues of another.
struct Snapshot {
    std::shared_ptr<const Catalogues> catalogues;
    std::string language;
};

Snapshot snapshot() {
    State& s = state();
    std::shared_lock lock(s.mutex);
    return {s.catalogues, s.language};
}

// The catalogues, built first when none are loaded yet.
Snapshot loaded_snapshot() {
    Snapshot snap = snapshot();
    if (snap.catalogues) return snap;
    State& s = state();
    std::lock_guard load_lock(s.load_mutex);
    // Looks again under load_mutex, since another thread may have finished the first build while
    // this one waited.
    snap = snapshot();
    if (!snap.catalogues) {
        load_all_locked();
        snap = snapshot();
    }
    return snap;
}

// An entry with an empty text still counts as found, so it is returned as it is and does not fall
// back to English.
const std::string* lookup(const Catalogues& cats, std::string_view lang, std::string_view key) {
    if (const Catalogue* cat = cats.find(lang)) {
        if (const auto it = cat->find(key); it != cat->end()) return &it->second;
    }
    return nullptr;
}

// Needs a snapshot whose catalogues are not null, as loaded_snapshot gives. If "pos.items" is
// missing in "pt" but is "{count} items" in English, a count of 3 gives "3 items".
std::string translate_in(const Snapshot& snap, std::string_view language, std::string_view key, const Arg* args,
                         std::size_t count) {
    const std::string* found = lookup(*snap.catalogues, language, key);
    if (!found) found = lookup(*snap.catalogues, "en", key);
    std::string text;
    if (found) {
        text = *found;
    } else {
        logger()->debug("Missing i18n key: {} (lang={})", key, language);
        text = std::string(key);
    }
    if (count == 0) return text;
    std::optional<std::string> filled = format_named(text, args, count);
    return filled ? std::move(*filled) : text;
}

std::string translate(std::string_view key, const Arg* args, std::size_t count) {
    const Snapshot snap = loaded_snapshot();
    return translate_in(snap, snap.language, key, args, count);
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::pair<std::string, std::string>> pack_file_texts(std::string_view content) {
    // A plain (sorted) object: ordered objects insert by a linear search, which made a large
    // pack load in quadratic time.
    const nlohmann::json data = utils::json::parse(content);
    std::vector<std::pair<std::string, std::string>> out;
    if (!data.is_object()) return out;
    out.reserve(data.size());
    for (const auto& [key, value] : data.items()) {
        out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    return out;
}

std::string t(std::string_view key) { return translate(key, nullptr, 0); }

std::string t(std::string_view key, std::initializer_list<Arg> values) {
    return translate(key, values.begin(), values.size());
}

std::string t(std::string_view key, const std::vector<Arg>& values) {
    return translate(key, values.data(), values.size());
}

// Uses only the catalogues of the snapshot and ignores its current language. A language_ that has
// no catalogue is not an error: the look-up goes on to English.
std::string Translator::t(std::string_view key) const {
    return translate_in(loaded_snapshot(), language_, key, nullptr, 0);
}

std::string Translator::t(std::string_view key, std::initializer_list<Arg> values) const {
    return translate_in(loaded_snapshot(), language_, key, values.begin(), values.size());
}

void set_language(std::string_view code) {
    Snapshot snap = loaded_snapshot();
    // The code is checked before it is joined to a path, so only letters and "-" can reach the
    // folder tests.
    if (!snap.catalogues->offers(code) && is_valid_lang_code(code)) {
        std::error_code ec1;
        std::error_code ec2;
        const bool has_folder = fs::is_directory(config::locales_dir() / std::string(code), ec1) ||
                                fs::is_directory(user_locales_dir() / std::string(code), ec2);
        if (has_folder) {
            load_all();
            // The earlier snapshot still points to the set from before the rebuild, so it has to
            // be taken again.
            snap = snapshot();
        }
    }
    std::string chosen;
    if (snap.catalogues->offers(code)) {
        chosen = std::string(code);
    } else {
        chosen = snap.catalogues->offers("pt") ? "pt" : "en";
    }
    State& s = state();
    // Locked only now because load_all locks the same mutex for its swap, and a shared_mutex
    // cannot be locked twice by one thread.
    std::unique_lock lock(s.mutex);
    s.language = std::move(chosen);
}

// Does not trigger a load; before the first one it gives the configured default language.
std::string get_language() { return snapshot().language; }

// The previous code is read before set_language changes it. The change is process-wide, so other
// threads calling t() see it too, and nested objects must end in reverse order, as scopes do.
ScopedLanguage::ScopedLanguage(std::string_view code) : previous_(get_language()) { set_language(code); }

ScopedLanguage::~ScopedLanguage() {
    try {
        set_language(previous_);
    } catch (...) {
        // Only a failing rebuild can throw here, and the previous code is always offered.
    }
}

// Answers without loading: before the first build it gives the built-in list, from which a build
// also fills its offered languages.
std::vector<std::string> available_languages() {
    const Snapshot snap = snapshot();
    if (!snap.catalogues) return {config::BUILTIN_LANGUAGES.begin(), config::BUILTIN_LANGUAGES.end()};
    return snap.catalogues->offered;
}

std::string language_label(std::string_view code, std::optional<std::string_view> display_lang) {
    const Snapshot snap = loaded_snapshot();
    const std::string display = display_lang ? std::string(*display_lang) : snap.language;
    const std::string qualified = "common.lang_" + std::string(code);
    const std::string bare = "lang_" + std::string(code);
    // Both spellings are tried in one language before moving to the next, so a bare key in the
    // language's own catalogue beats a qualified key in the display language.
    for (const std::string_view lang : {code, std::string_view(display), std::string_view("en")}) {
        for (const std::string& key : {qualified, bare}) {
            if (const std::string* text = lookup(*snap.catalogues, lang, key)) return *text;
        }
    }
    return std::string(code);
}

std::vector<std::pair<std::string, std::string>> list_languages(std::optional<std::string_view> display_lang) {
    const Snapshot snap = loaded_snapshot();
    std::vector<std::pair<std::string, std::string>> out;
    // The snapshot keeps the list alive during the loop, even if another thread reloads the
    // catalogues meanwhile.
    for (const std::string& code : snap.catalogues->offered) out.emplace_back(code, language_label(code, display_lang));
    return out;
}

void load_all() {
    State& s = state();
    // Waits for a build in progress and then builds again, unlike loaded_snapshot, which accepts
    // the finished one. Must not be called with load_mutex already held, as that mutex is not
    // recursive.
    std::lock_guard load_lock(s.load_mutex);
    load_all_locked();
}

std::vector<std::string> reload_locales() {
    load_all();
    return available_languages();
}

bool is_valid_lang_code(std::string_view text) {
    // The length test comes first so that the indexes below stay in range. "por" and "pt-" fail
    // here, both with length 3.
    if (text.size() != 2 && text.size() != 5) return false;
    if (!is_lower(text[0]) || !is_lower(text[1])) return false;
    return text.size() == 2 || (text[2] == '-' && is_letter(text[3]) && is_letter(text[4]));
}

fs::path user_locales_dir() { return config::user_locales_dir(); }

// The order matters: the README needs the folder to exist. An existing folder is no error for
// create_directories, so repeated calls are fine.
fs::path ensure_user_locales_dir() {
    config::ensure_data_dirs();
    const fs::path dir = user_locales_dir();
    fs::create_directories(dir);
    write_readme(dir);
    return dir;
}

}  // namespace tavrin::i18n
