// The program's command line: the switches it takes, the toolkit's options it passes on, what it
// refuses; --help against the manual page and the README; the program's icon and desktop id.
#include "tavrin/config.hpp"
#include "tavrin/ui/app.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/page.hpp"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace app = tavrin::ui::app;
namespace components = tavrin::ui::components;

namespace {

app::Switches read(std::vector<std::string> args) {
    args.insert(args.begin(), "tavrin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return app::read_switches(static_cast<int>(args.size()), argv.data());
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[0]);
    }
    return out;
}

// The manual page's text as a reader sees it: roff's escaped dashes are dashes.
std::string man_page() { return std::regex_replace(file_text(TAVRIN_MAN_PAGE), std::regex(R"(\\-)"), "-"); }

}  // namespace

TEST(Switches, ReadsOursPassesTheToolkitsAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        bool display, force, help, version;
        std::string refused;
    };
    const std::vector<Case> cases{
        {{}, false, false, false, false, ""},
        {{"--customer-display"}, true, false, false, false, ""},
        {{"--force"}, false, true, false, false, ""},
        {{"--help"}, false, false, true, false, ""},
        {{"-h"}, false, false, true, false, ""},
        {{"--version"}, false, false, false, true, ""},
        {{"--force", "--customer-display"}, true, true, false, false, ""},
        // The toolkit's options, with their values, one dash or two, or NAME=VALUE.
        {{"-platform", "offscreen", "--version"}, false, false, false, true, ""},
        {{"--style=fusion", "-reverse", "--force"}, false, true, false, false, ""},
        {{"-style", "--force"}, false, false, false, false, ""},  // "--force" is the style's value
        // Refused: unknown switches, a prefix of ours, stray words, a toolkit option without value.
        {{"--bogus"}, false, false, false, false, "--bogus"},
        {{"--forc"}, false, false, false, false, "--forc"},
        {{"--force", "report.pdf", "--nope"}, false, true, false, false, "report.pdf"},
        {{"--force", "-platform"}, false, true, false, false, "-platform (its value is missing)"},
        {{"--help", "--bogus"}, false, false, true, false, "--bogus"},
    };
    for (const auto& c : cases) {
        const app::Switches s = read(c.args);
        std::string args;
        for (const auto& a : c.args) args += a + " ";
        EXPECT_EQ(s.customer_display, c.display) << args;
        EXPECT_EQ(s.force, c.force) << args;
        EXPECT_EQ(s.help, c.help) << args;
        EXPECT_EQ(s.version, c.version) << args;
        EXPECT_EQ(s.refused, c.refused) << args;
    }
}

TEST(Switches, HelpVersionAndRefusalAnswerWithoutTheGui) {
    EXPECT_FALSE(app::answer_without_gui(read({})).has_value());
    EXPECT_FALSE(app::answer_without_gui(read({"--force", "--customer-display"})).has_value());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app::answer_without_gui(read({"--version"})), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "tavrin " + std::string(tavrin::config::APP_VERSION) + "\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app::answer_without_gui(read({"--help", "--version"})), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), app::help_text());
    // A refused argument wins over --help: the status says the command line was wrong.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::answer_without_gui(read({"--help", "--frobnicate"})), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown argument: --frobnicate"), std::string::npos);
}

TEST(Switches, HelpAndTheManualPageNameTheSameSwitchesAndVariables) {
    const std::string help = app::help_text();
    const std::string man = man_page();
    for (const char* pattern : {R"(--[a-z][a-z-]*)", R"(TAVRIN_[A-Z_]+)"}) {
        EXPECT_EQ(matches(help, pattern), matches(man, pattern)) << pattern;
    }
    EXPECT_FALSE(matches(help, R"(TAVRIN_[A-Z_]+)").empty());
    // Every variable the README names that the program itself reads; the others belong to
    // the build, the scripts and the tests.
    const std::set<std::string> not_the_programs{"TAVRIN_INSTALLED_BUILD", "TAVRIN_DISTRO_FLAGS",
                                                 "TAVRIN_RUN_JOBS",        "TAVRIN_TEST_QUICK",
                                                 "TAVRIN_SOAK_ROUNDS",     "TAVRIN_TEST_PACKAGE",
                                                 "TAVRIN_TEST_CORES"};
    const std::set<std::string> in_help = matches(help, R"(TAVRIN_[A-Z_]+)");
    for (const std::string& name : matches(file_text(TAVRIN_README), R"(TAVRIN_[A-Z_]+)")) {
        if (!not_the_programs.count(name)) {
            EXPECT_TRUE(in_help.count(name)) << name << " is missing from --help";
        }
    }
}

TEST(Branding, WindowsAndTheApplicationCarryTheProgramsIcon) {
    ASSERT_TRUE(components::window_icon_file().has_value());
    EXPECT_EQ(components::window_icon_file()->filename(), "tavrin.svg");
    EXPECT_FALSE(components::program_icon().pixmap(48, 48).isNull());
    components::Page page;
    components::apply_window_branding(&page);
    EXPECT_FALSE(page.windowIcon().pixmap(32, 32).isNull());
    components::apply_application_identity();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QString::fromUtf8(components::APP_ID.data()));
    EXPECT_FALSE(QGuiApplication::windowIcon().pixmap(32, 32).isNull());
}
