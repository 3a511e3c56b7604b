/*
 * Checks the text catalogue: key lookup, overlay packs, placeholders, the choice of language,
 * labels and use from several threads. A file written into the overlay folder is not seen until
 * the catalogue is rebuilt, so the tests write first, then call load_all or reload_locales, then
 * look up. The catalogue and the current language belong to the whole process, which is why the
 * fixture rebuilds the one and resets the other before each test.
 */
#include "i18n_fixture.hpp"

#include "tavrin/logging_setup.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <thread>
#include <vector>

namespace i18n = tavrin::i18n;
using tavrin::testing::I18nTest;
using tavrin::testing::read_text;

namespace {

TEST_F(I18nTest, FallsBackToEnglishThenToTheKey) {
    // The text exists in English alone while the language is "pt", so finding it proves the
    // fallback. "zz.nowhere" is in neither language and comes back as the key itself.
    overlay_file("en", "zz.json", R"({"only_en": "English only"})");
    i18n::load_all();
    EXPECT_EQ(i18n::t("zz.only_en"), "English only");
    EXPECT_EQ(i18n::t("only_en"), "English only");
    EXPECT_EQ(i18n::t("zz.nowhere"), "zz.nowhere");
    EXPECT_EQ(i18n::t(""), "");
    i18n::set_language("en");
    EXPECT_EQ(i18n::t("common.loading"), "Loading…");
}

TEST_F(I18nTest, OverlayReplacesSingleTextsOfTheShippedPack) {
    const std::string shipped_error = i18n::t("common.error");
    // A missing key returns itself, so without this check the later comparison would also pass if
    // the text had never been there.
    ASSERT_NE(shipped_error, "common.error");
    overlay_file("pt", "common.json", R"({"loading": "Aguarde"})");
    i18n::load_all();
    EXPECT_EQ(i18n::t("common.loading"), "Aguarde");
    EXPECT_EQ(i18n::t("common.error"), shipped_error);
    i18n::set_language("en");
    EXPECT_EQ(i18n::t("common.loading"), "Loading…");  // the overlay was for "pt" only
}

TEST_F(I18nTest, BothKeyFormsAndBuildOrder) {
    // Files are taken in name order and each text is stored under "file.key" and under the bare
    // key. For "x.y" that means aa.json writes it bare, x.json overwrites it as its qualified "y",
    // and zz.json overwrites it again.
    overlay_file("pt", "aa.json", R"({"dup": "A", "x.y": "bare from aa", "n": 3, "flag": true, "obj": {"k": 1}})");
    overlay_file("pt", "bb.json", R"({"dup": "B"})");
    overlay_file("pt", "x.json", R"({"y": "qualified from x"})");
    overlay_file("pt", "zz.json", R"({"x.y": "bare from zz"})");
    i18n::load_all();
    EXPECT_EQ(i18n::t("aa.dup"), "A");
    EXPECT_EQ(i18n::t("bb.dup"), "B");
    EXPECT_EQ(i18n::t("dup"), "B");               // the later file by name wins the bare key
    EXPECT_EQ(i18n::t("x.y"), "bare from zz");    // a dotted bare key can replace a qualified one
    EXPECT_EQ(i18n::t("aa.n"), "3");
    EXPECT_EQ(i18n::t("aa.flag"), "true");
    EXPECT_EQ(i18n::t("aa.obj"), R"({"k":1})");
    EXPECT_EQ(i18n::t("aa.obj.k"), "aa.obj.k");  // nested objects are not descended into
}

TEST_F(I18nTest, BrokenFilesAreSkippedAndLogged) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = tavrin::logging_setup::get_logger("tavrin.i18n");
    // The logger is shared beyond this test, so the sink is taken off again straight after the
    // load.
    logger->sinks().push_back(sink);

    overlay_file("pt", "aa.json", R"({"ok": "fine"})");
    overlay_file("pt", "bad.json", R"({"broken": )");
    // The byte \xe9 is "é" in Latin-1 but not valid UTF-8 before a quote, so the parser refuses
    // the file.
    overlay_file("pt", "latin1.json", "{\"k\": \"caf\xe9\"}");
    overlay_file("pt", "list.json", R"(["not", "an", "object"])");
    overlay_file("pt", "secret.json", R"({"k": "s3cret)");
    // The brackets balance, so this is well-formed JSON; it is the nesting depth alone that makes
    // the load fail.
    overlay_file("pt", "deep.json", "{\"k\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    i18n::load_all();
    logger->sinks().pop_back();

    EXPECT_EQ(i18n::t("aa.ok"), "fine");
    EXPECT_EQ(i18n::t("bad.broken"), "bad.broken");
    EXPECT_EQ(i18n::t("latin1.k"), "latin1.k");
    std::vector<std::string> errors;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("Failed loading") != std::string::npos) errors.push_back(line);
    }
    // The errors come in file name order, not in the order the files were written above: bad,
    // deep, latin1, secret.
    ASSERT_EQ(errors.size(), 4u);  // the non-object file is skipped silently
    EXPECT_NE(errors[0].find("bad.json"), std::string::npos);
    EXPECT_NE(errors[1].find("deep.json"), std::string::npos);
    EXPECT_NE(errors[2].find("latin1.json"), std::string::npos);
    EXPECT_NE(errors[3].find("secret.json"), std::string::npos);
    // The parser's messages quote what they read; the log names only the place.
    EXPECT_EQ(errors[3].find("s3cret"), std::string::npos) << errors[3];
    EXPECT_EQ(i18n::t("deep.k"), "deep.k");
}

TEST_F(I18nTest, Placeholders) {
    overlay_file("pt", "zz.json", R"({"total": "Total: {amount}", "braces": "{{literal}} {n}"})");
    i18n::load_all();
    EXPECT_EQ(i18n::t("zz.total", {{"amount", "1.250,00 MT"}}), "Total: 1.250,00 MT");
    EXPECT_EQ(i18n::t("zz.total", {{"amount", 5}}), "Total: 5");
    // Without arguments the text is returned untouched, doubled braces included. With arguments it
    // goes through the formatter, and if that fails, as with only "other" given, the raw text is
    // returned.
    EXPECT_EQ(i18n::t("zz.total"), "Total: {amount}");
    EXPECT_EQ(i18n::t("zz.total", {{"other", 1}}), "Total: {amount}");
    EXPECT_EQ(i18n::t("zz.braces"), "{{literal}} {n}");
    EXPECT_EQ(i18n::t("zz.braces", {{"n", 2}}), "{literal} 2");
    // A missing key is the text, and is filled like one.
    EXPECT_EQ(i18n::t("zz.{n} left", {{"n", 4}}), "zz.4 left");
    const std::vector<i18n::Arg> args = {{"amount", 9}};
    EXPECT_EQ(i18n::t("zz.total", args), "Total: 9");
}

TEST_F(I18nTest, SetLanguage) {
    i18n::set_language("en");
    EXPECT_EQ(i18n::get_language(), "en");
    for (const char* code : {"PT", "EN", " en", "de", "pt-BR", "", "xx-yyy", "../en"}) {
        // Starting from "en" each time makes the result visible: a refused code does not keep the
        // previous language but sets "pt". "EN" ending at "pt" also shows that case is not folded.
        i18n::set_language("en");
        i18n::set_language(code);
        EXPECT_EQ(i18n::get_language(), "pt") << code;
    }
}

TEST_F(I18nTest, SetLanguageRebuildsOnlyForACodeWithAFolder) {
    overlay_file("pt", "zz.json", R"({"v": "1"})");
    i18n::load_all();
    // Written without a rebuild, so "1" stays visible until something reloads the catalogue.
    overlay_file("pt", "zz.json", R"({"v": "2"})");

    i18n::set_language("xx-yyy");  // not a code: no rebuild
    i18n::set_language("de");      // a code without a folder: no rebuild
    EXPECT_EQ(i18n::t("zz.v"), "1");

    overlay_file("fr", "common.json", R"({"loading": "Chargement"})");
    // "fr" has a folder, so the catalogue is rebuilt and "2" appears. It is still not an available
    // language, so the choice ends at "pt".
    i18n::set_language("fr");
    EXPECT_EQ(i18n::get_language(), "pt");
    EXPECT_EQ(i18n::t("zz.v"), "2");
    EXPECT_EQ(i18n::available_languages(), (std::vector<std::string>{"pt", "en"}));
}

TEST_F(I18nTest, ScopedLanguagePutsThePreviousOneBack) {
    try {
        // The exception leaves the scope while "en" is set, so the destructor has to restore "pt"
        // during unwinding.
        i18n::ScopedLanguage scoped("en");
        EXPECT_EQ(i18n::t("common.loading"), "Loading…");
        throw std::runtime_error("render failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(i18n::get_language(), "pt");
}

TEST_F(I18nTest, LanguageLabels) {
    // "Inglês" is there to be passed over: the label of "en" stays "English" even when asked for
    // in "pt".
    overlay_file("pt", "common.json", R"({"lang_en": "Inglês", "lang_fr": "Francês"})");
    overlay_file("en", "zz.json", R"({"lang_sw": "Swahili"})");
    i18n::load_all();
    EXPECT_EQ(i18n::language_label("en", "pt"), "English");  // English's own name for English first
    EXPECT_EQ(i18n::language_label("pt", "en"), "Português");
    EXPECT_EQ(i18n::language_label("fr", "pt"), "Francês");
    // There is no English label for "fr", and the Portuguese one is not borrowed, so the code
    // itself is returned.
    EXPECT_EQ(i18n::language_label("fr", "en"), "fr");
    EXPECT_EQ(i18n::language_label("fr"), "Francês");  // the current language, "pt"
    EXPECT_EQ(i18n::language_label("sw", "pt"), "Swahili");  // bare "lang_" key, from English
    const auto langs = i18n::list_languages();
    ASSERT_EQ(langs.size(), 2u);
    EXPECT_EQ(langs[0], (std::pair<std::string, std::string>{"pt", "Português"}));
    EXPECT_EQ(langs[1], (std::pair<std::string, std::string>{"en", "English"}));
    EXPECT_EQ(i18n::reload_locales(), (std::vector<std::string>{"pt", "en"}));
}

TEST(I18nCodes, ValidLanguageCodes) {
    // The accepted form is two lower-case letters, optionally followed by a hyphen and two letters
    // of either case.
    for (const char* ok : {"pt", "en", "pt-BR", "pt-br", "zh-Hk", "fr"}) EXPECT_TRUE(i18n::is_valid_lang_code(ok)) << ok;
    for (const char* bad : {"", "p", "PT", "Pt", "por", "pt_BR", "pt-", "pt-B", "pt-BRA", "pt-B1", "pt\n", " pt",
                            "pt-BR\n", "é1", ".."}) {
        EXPECT_FALSE(i18n::is_valid_lang_code(bad)) << bad;
    }
}

TEST_F(I18nTest, ReadmeIsWrittenOnceAndKept) {
    const auto readme = overlay() / "README.txt";
    // The file already exists here because the fixture's load_all wrote it into the fresh data
    // folder.
    const std::string text = read_text(readme);
    EXPECT_EQ(text.rfind("TAVRIN runtime language packs\n=============================\n", 0), 0u) << text;
    EXPECT_NE(text.find("locales/fr/common.json"), std::string::npos);
    EXPECT_NE(text.find("pt-BR"), std::string::npos);
    tavrin::testing::write_text(readme, "mine");
    i18n::load_all();
    EXPECT_EQ(read_text(readme), "mine");
    EXPECT_EQ(i18n::ensure_user_locales_dir(), overlay());
}

TEST_F(I18nTest, ReadersRunWhileTheCatalogueIsRebuilt) {
    overlay_file("pt", "zz.json", R"({"v": "pt {n}"})");
    overlay_file("en", "zz.json", R"({"v": "en {n}"})");
    i18n::load_all();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string s = i18n::t("zz.v", {{"n", 1}});
                // Either language is right at any moment; a bare key or an unfilled "{n}" would
                // mean a reader saw a half-built catalogue.
                if (s != "pt 1" && s != "en 1") ++bad;
                if (i18n::language_label("en") != "English") ++bad;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        i18n::reload_locales();
        i18n::set_language(i % 2 ? "pt" : "en");
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
