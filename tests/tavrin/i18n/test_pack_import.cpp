/*
 * Checks import_language_pack from end to end: a test builds a real archive with libzip, imports
 * it, then looks at the overlay folder or the error code. An accepted pack replaces the whole
 * folder of one language, while a refused one leaves the overlay as it was. Archives are made in a
 * temporary folder of their own, so a listing of the overlay shows just what the import did. Tests
 * expecting success use import_zip, and those expecting a refusal use import_error.
 */
#include "i18n_fixture.hpp"

#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
namespace i18n = tavrin::i18n;
using tavrin::testing::I18nTest;
using tavrin::testing::read_text;
using tavrin::testing::write_text;

namespace {

struct ZipEntry {
    std::string name;  // ending in "/" for a folder
    std::string data;
};

// The ASSERT macros need a void function, and a fatal failure leaves only this function: the
// caller still goes on to the import.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    // ZIP_TRUNCATE matters because tests write the same path repeatedly; without it, entries of
    // the previous archive would remain.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(zip, nullptr) << err;
    for (const ZipEntry& e : entries) {
        if (!e.name.empty() && e.name.back() == '/') {
            ASSERT_GE(zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name << zip_strerror(zip);
            continue;
        }
        // libzip does not copy this buffer and reads it only in zip_close, so the entries must
        // outlive the archive handle. The final 0 tells it not to free the memory.
        zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
        ASSERT_NE(src, nullptr);
        if (zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive owns the source only after a successful add; on failure it still has to
            // be freed here.
            zip_source_free(src);
            FAIL() << e.name << ": " << zip_strerror(zip);
        }
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    // Paths are relative to `dir` and include folders as well as files. Directory iteration has no
    // fixed order, hence the sort below.
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class PackImportTest : public I18nTest {
protected:
    fs::path zip_path(const std::string& name = "pack.zip") const { return work_.path() / name; }

    // The archive name matters when JSON files lie at the root, since the language code is then
    // taken from it.
    std::string import_zip(const std::vector<ZipEntry>& entries, const std::string& name = "pack.zip") {
        make_zip(zip_path(name), entries);
        return i18n::import_language_pack(zip_path(name));
    }

    // The error code of an import that must fail, "" when it succeeds.
    std::string import_error(const std::vector<ZipEntry>& entries, const std::string& name = "pack.zip") {
        // Only LocalePackError is turned into a code; another exception escapes and fails the
        // test.
        try {
            import_zip(entries, name);
        } catch (const i18n::LocalePackError& e) {
            EXPECT_STREQ(e.what(), e.code().c_str());
            return e.code();
        }
        return "";
    }

    tavrin::testing::TempDir work_;
};

TEST_F(PackImportTest, InstallsALanguageFolder) {
    EXPECT_EQ(import_zip({{"fr/", ""},
                          {"fr/common.json", R"({"loading": "Chargement"})"},
                          {"fr/pos.json", R"({"pay": "Payer"})"}}),
              "fr");
    EXPECT_EQ(listing(overlay() / "fr"), (std::vector<std::string>{"common.json", "pos.json"}));
    EXPECT_EQ(read_text(overlay() / "fr" / "common.json"), R"({"loading": "Chargement"})");
    // The pack is installed, yet the selectable languages stay the same, so choosing "fr" falls
    // back to "pt".
    EXPECT_EQ(i18n::available_languages(), (std::vector<std::string>{"pt", "en"}));
    i18n::set_language("fr");
    EXPECT_EQ(i18n::get_language(), "pt");
    // Nothing is left beside the installed folder.
    EXPECT_EQ(listing(overlay()), (std::vector<std::string>{"README.txt", "fr", "fr/common.json", "fr/pos.json"}));
}

TEST_F(PackImportTest, ChoosesFilesAndFlattensFolders) {
    // Folders below the language folder are dropped, so a/common.json and b/common.json both
    // become common.json and the later one stays. Backslashes count as separators, the extension
    // matches in either case, and a JSON file at the root joins the chosen language.
    EXPECT_EQ(import_zip({{"notes/readme.json", "{}"},  // not a language folder: skipped
                          {"pt-BR/a/common.json", R"({"k": "first"})"},
                          {"pt-BR/b/common.json", R"({"k": "second"})"},  // same saved name: replaces
                          {"pt-BR/readme.txt", "not json by name"},
                          {"de/pos.json", "{}"},        // another language's folder: skipped
                          {"extra.JSON", R"([1, 2])"},  // any JSON value at the root is saved
                          {"pt-BR\\win\\settings.json", R"({"w": 1})"}}),
              "pt-BR");  // the code keeps the case of the folder
    EXPECT_EQ(listing(overlay() / "pt-BR"), (std::vector<std::string>{"common.json", "extra.JSON", "settings.json"}));
    EXPECT_EQ(read_text(overlay() / "pt-BR" / "common.json"), R"({"k": "second"})");
}

TEST_F(PackImportTest, RootFilesTakeTheArchiveNameAsCode) {
    // A code taken from the archive name is put in lower case, unlike one taken from a folder.
    EXPECT_EQ(import_zip({{"common.json", R"({"a": "b"})"}}, "pt-BR.zip"), "pt-br");
    EXPECT_EQ(listing(overlay() / "pt-br"), (std::vector<std::string>{"common.json"}));
    EXPECT_EQ(import_error({{"common.json", "{}"}}, "pack.zip"), "no_lang_folder");
    // "sw" would be a valid code, but the root also holds a file that is not JSON, so the name is
    // not used.
    EXPECT_EQ(import_error({{"common.json", "{}"}, {"notes.txt", ""}}, "sw.zip"), "no_lang_folder");
    EXPECT_EQ(import_error({{"FR/common.json", "{}"}}), "no_lang_folder");
    // The language folder has to be at the top level of the archive.
    EXPECT_EQ(import_error({{"docs/fr/common.json", "{}"}}), "no_lang_folder");
}

TEST_F(PackImportTest, PtPackReplacesTheOverlayAndShowsAtOnce) {
    overlay_file("pt", "old.json", R"({"x": "old"})");
    i18n::load_all();
    ASSERT_EQ(i18n::t("old.x"), "old");
    EXPECT_EQ(import_zip({{"pt/common.json", R"({"loading": "Um momento"})"}}), "pt");
    EXPECT_EQ(i18n::t("common.loading"), "Um momento");
    // old.json went with the replaced folder, and the import rebuilt the catalogue itself, so the
    // key comes back with no reload here.
    EXPECT_EQ(i18n::t("old.x"), "old.x");
    EXPECT_EQ(listing(overlay() / "pt"), (std::vector<std::string>{"common.json"}));
}

TEST_F(PackImportTest, SecondPackLeavesOnlyItsOwnFiles) {
    import_zip({{"fr/common.json", "{}"}, {"fr/pos.json", "{}"}});
    import_zip({{"fr/settings.json", R"({"s": 1})"}});
    EXPECT_EQ(listing(overlay() / "fr"), (std::vector<std::string>{"settings.json"}));
}

TEST_F(PackImportTest, RefusedPacksChangeNothing) {
    // A pack is installed first so that a refused one has something to damage; `good` uses the
    // same file name with other content.
    import_zip({{"fr/common.json", R"({"v": "installed"})"}});
    const auto before = listing(overlay());
    const std::string good = R"({"v": "new"})";

    struct Case {
        std::vector<ZipEntry> entries;
        const char* code;
    };
    // Many cases put a valid file before the offending one, so an import that wrote entries as it
    // went would leave a trace.
    const std::vector<Case> cases = {
        {{{"fr/common.json", good}, {"fr/../../evil.json", "{}"}}, "unsafe"},
        {{{"../evil.json", "{}"}}, "unsafe"},
        {{{"fr/common.json", good}, {"/etc/evil.json", "{}"}}, "unsafe"},
        {{{"fr\\..\\..\\evil.json", "{}"}}, "unsafe"},
        {{{"\\evil.json", "{}"}}, "unsafe"},
        {{{"C:/evil.json", "{}"}}, "unsafe"},
        {{{"fr/c:evil.json", "{}"}}, "unsafe"},
        {{{"fr/./common.json", good}}, "unsafe"},
        {{{"fr//common.json", good}}, "unsafe"},
        {{{"fr/common.json", good}, {"../", ""}}, "unsafe"},  // a folder entry counts too
        {{{"fr/common.json", good}, {"fr/pos.json", R"({"broken": )"}}, "bad_json"},
        {{{"fr/common.json", "{\"k\": \"caf\xe9\"}"}}, "bad_json"},
        {{{"fr/common.json", ""}}, "bad_json"},
        {{{"fr/common.json", "{} trailing"}}, "bad_json"},
        // Valid JSON that loading could not take: nested far beyond any pack.
        {{{"fr/common.json", good}, {"fr/deep.json", "{\"k\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}"}},
         "bad_json"},
        {{{"fr/readme.txt", "hello"}}, "no_json"},
        {{{"fr/", ""}, {"fr/sub/", ""}}, "empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_error(c.entries), c.code) << c.entries.front().name;
        EXPECT_EQ(listing(overlay()), before) << c.entries.front().name;
    }
    // The listings compare names only, so the content is checked separately.
    EXPECT_EQ(read_text(overlay() / "fr" / "common.json"), R"({"v": "installed"})");
    EXPECT_FALSE(fs::exists(work_.path() / "evil.json"));
    // From the overlay folder, "../evil.json" would land here.
    EXPECT_FALSE(fs::exists(overlay().parent_path() / "evil.json"));
}

TEST_F(PackImportTest, LimitsEntryCountAndSize) {
    std::vector<ZipEntry> many;
    // The <= makes one entry more than the limit; pop_back then brings it to exactly the limit.
    for (std::size_t i = 0; i <= i18n::MAX_PACK_ENTRIES; ++i) many.push_back({"fr/f" + std::to_string(i) + ".json", "{}"});
    EXPECT_EQ(import_error(many), "unsafe");
    many.pop_back();
    EXPECT_EQ(import_zip(many), "fr");  // exactly at the limit is fine

    // Highly compressible, so the archive itself is small.
    const std::string huge = "[" + std::string(i18n::MAX_PACK_BYTES, ' ') + "]";
    EXPECT_EQ(import_error({{"fr/big.json", huge}}), "unsafe");
    // Each file stays under the limit, at half of it plus 3 bytes with its "{}", but the two
    // together exceed it, so the limit applies to the sum.
    const std::string half(i18n::MAX_PACK_BYTES / 2 + 1, ' ');
    EXPECT_EQ(import_error({{"fr/a.json", half + "{}"}, {"fr/b.json", half + "{}"}}), "unsafe");
}

TEST_F(PackImportTest, NotAFileOrNotAnArchive) {
    EXPECT_THROW(
        {
            try {
                i18n::import_language_pack(work_.path() / "missing.zip");
            } catch (const i18n::LocalePackError& e) {
                EXPECT_EQ(e.code(), "not_found");
                // Thrown again so that EXPECT_THROW sees the type after the code was checked.
                throw;
            }
        },
        i18n::LocalePackError);
    try {
        i18n::import_language_pack(work_.path());
        FAIL();
    } catch (const i18n::LocalePackError& e) {
        EXPECT_EQ(e.code(), "not_found");
    }
    write_text(zip_path("fr.zip"), "this is not a zip archive");
    try {
        // Handlers are tried in order, so a pack error is caught and reported by the first one.
        // Only another runtime_error reaches the check that the message names the archive.
        i18n::import_language_pack(zip_path("fr.zip"));
        FAIL();
    } catch (const i18n::LocalePackError&) {
        FAIL() << "a broken archive is the reader's error, not a pack error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("fr.zip"), std::string::npos);
    }
}

}  // namespace
