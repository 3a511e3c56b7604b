// File hand-off: what the save and open dialogs are asked, bundles, and the openers started with
// an argument vector (fake openers on PATH record what they were given).
#include "tavrin/ui/components/file_handoff.hpp"

#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"

#include "support/files.hpp"
#include "support/test_env.hpp"
#include "support_ui/ui_test.hpp"

#include <QFileDialog>
#include <QLabel>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using tavrin::testing::slurp;
using tavrin::testing::write_file;

namespace files = tavrin::ui::components::files;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using tavrin::ui::components::Page;
using tt::settle;
using tt::wait_until;

// Answers every dialog as told and remembers what it was asked.
class FakePicker : public files::FilePicker {
public:
    std::vector<SaveRequest> saves;
    std::optional<fs::path> save_to;  // none: the dialog is cancelled
    std::optional<Picked> pick;
    int picks = 0;

    void save_file(Page*, const SaveRequest& request, files::PathHandler done) override {
        saves.push_back(request);
        if (!save_to) return done(std::nullopt);
        write_file(*save_to, request.bytes.toStdString());
        done(save_to->string());
    }
    void pick_file(Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        ++picks;
        done(pick);
    }
};

class FileHandoff : public ::testing::Test {
protected:
    void SetUp() override {
        picker_ = std::make_shared<FakePicker>();
        files::set_file_picker(&page_, picker_);
    }
    fs::path file(const std::string& name, std::string_view data = "a,b\r\n") {
        const fs::path p = dir_.path() / name;
        write_file(p, data);
        return p;
    }
    // A program on a fresh PATH that writes its arguments, one a line, to `<name>.args`.
    fs::path fake_opener(const std::string& name) {
        const fs::path bin = dir_.path() / "bin";
        fs::create_directories(bin);
        const fs::path p = bin / name;
        write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
        ::chmod(p.c_str(), 0755);
        return bin;
    }

    tt::TempDir dir_;
    Page page_;
    std::shared_ptr<FakePicker> picker_;
};

TEST_F(FileHandoff, ExtensionsPerFormat) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<const char*, V>> cases = {
        {"XLSX", V{"xlsx", "xlsm"}}, {"xls", V{"xls", "xlsx"}}, {"csv", V{"csv"}}, {"pdf", V{"pdf"}},
        {"zip", V{"zip"}},           {"txt", V{}},              {"", V{}}};
    for (const auto& [fmt, want] : cases) EXPECT_EQ(files::extensions_for_format(fmt), want) << fmt;
}

TEST_F(FileHandoff, SaveOffersTheFileWithItsExtensionsAndCopiesIt) {
    const fs::path src = file("shifts_20260302_101500.csv", "id,status\r\n7,closed\r\n");
    picker_->save_to = dir_.path() / "chosen.csv";
    files::MaybePath got;
    files::save_path_to_user(&page_, src, {}, [&](files::MaybePath p) { got = p; });
    ASSERT_EQ(picker_->saves.size(), 1u);
    EXPECT_EQ(picker_->saves[0].extensions, std::vector<std::string>{"csv"});  // from the suffix
    EXPECT_EQ(picker_->saves[0].file_name, "shifts_20260302_101500.csv");
    EXPECT_EQ(got, picker_->save_to->string());
    EXPECT_EQ(slurp(*picker_->save_to), "id,status\r\n7,closed\r\n");

    // The format's extensions win over the suffix; given ones over both.
    files::save_path_to_user(&page_, src, {{}, {}, std::nullopt, "xlsx", false}, {});
    EXPECT_EQ(picker_->saves.back().extensions, (std::vector<std::string>{"xlsx", "xlsm"}));
    files::save_path_to_user(&page_, src, {{}, {}, std::vector<std::string>{"txt"}, "xlsx", false}, {});
    EXPECT_EQ(picker_->saves.back().extensions, std::vector<std::string>{"txt"});

    // A missing file never opens a dialog; neither does a missing PDF.
    got = "unset";
    files::save_path_to_user(&page_, dir_.path() / "gone.csv", {}, [&](files::MaybePath p) { got = p; });
    EXPECT_EQ(got, std::nullopt);
    got = "unset";
    files::offer_pdf_to_user(&page_, dir_.path() / "gone.pdf", {}, true, [&](files::MaybePath p) { got = p; });
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(picker_->saves.size(), 3u);
}

// The toolkit's own save dialog opens in the documents folder, never the working directory, and
// after a save in the folder chosen last.
TEST_F(FileHandoff, TheSaveDialogOpensInDocumentsThenInTheLastFolder) {
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home / "Documents");
    fs::create_directories(dir_.path() / "elsewhere");
    tt::ScopedEnv home_env("HOME", home.string());
    tt::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());  // no user-dirs file
    files::set_file_picker(&page_, nullptr);  // the toolkit's dialogs
    auto open_dialog = [&](files::MaybePath* got) {
        files::ensure_file_picker(&page_).save_file(&page_, {"Save", "z.pdf", {"pdf"}, QByteArray("%PDF-")},
                                                    [got](files::MaybePath p) { *got = p; });
        auto* dialog = page_.findChild<QFileDialog*>();
        EXPECT_NE(dialog, nullptr);
        return dialog;
    };
    files::MaybePath got;
    QFileDialog* dialog = open_dialog(&got);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), home / "Documents");
    const fs::path chosen = dir_.path() / "elsewhere" / "z.pdf";
    emit dialog->fileSelected(QString::fromStdString(chosen.string()));
    dialog->hide();  // as after a choice; the next dialog is a new one
    dialog->deleteLater();
    settle();
    EXPECT_EQ(got, chosen.string());
    EXPECT_EQ(slurp(chosen), "%PDF-");
    dialog = open_dialog(&got);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), dir_.path() / "elsewhere");
    dialog->reject();
    settle();
}

TEST_F(FileHandoff, BundlesZipTheFilesThatExistAndOfferOneFileUnchanged) {
    const fs::path a = file("sales_by_day.csv", "day\r\n");
    const fs::path b = file("sales_totals.csv", "metric,value\r\n");
    picker_->save_to = dir_.path() / "out.zip";
    // Folders a killed run left behind are not this call's.
    std::set<fs::path> earlier;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) earlier.insert(e.path());
    files::MaybePath got;
    files::save_bundle_to_user(&page_, {a, dir_.path() / "gone.csv", b}, "reports_csv.zip", {}, "csv",
                               [&](files::MaybePath p) { got = p; });
    ASSERT_EQ(picker_->saves.size(), 1u);
    EXPECT_EQ(picker_->saves[0].file_name, "reports_csv.zip");
    EXPECT_EQ(picker_->saves[0].extensions, std::vector<std::string>{"zip"});
    ASSERT_EQ(got, picker_->save_to->string());
    int err = 0;
    zip_t* z = zip_open(picker_->save_to->c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_get_num_entries(z, 0), 2);
    EXPECT_STREQ(zip_get_name(z, 0, 0), "sales_by_day.csv");
    EXPECT_STREQ(zip_get_name(z, 1, 0), "sales_totals.csv");
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, 1, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_close(z);
    // The temporary folder is gone.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
        if (e.path().filename().string().rfind("tavrin_zip_", 0) == 0 && !earlier.count(e.path())) {
            EXPECT_FALSE(fs::exists(e.path() / "reports_csv.zip")) << e.path();
        }
    }

    files::save_bundle_to_user(&page_, {dir_.path() / "gone.csv", b}, "reports_csv.zip", {}, "csv", {});
    ASSERT_EQ(picker_->saves.size(), 2u);
    EXPECT_EQ(picker_->saves[1].file_name, "sales_totals.csv");
    EXPECT_EQ(picker_->saves[1].bytes.toStdString(), "metric,value\r\n");
}

TEST_F(FileHandoff, OfferExportReportsToItsHandlerOrShowsTheMessage) {
    const fs::path src = file("stock.csv");
    // Cancelled, with a handler: the handler gets none and no message shows.
    bool called = false;
    files::MaybePath got = "unset";
    files::offer_export(&page_, src, "csv", {}, false, [&](files::MaybePath p) {
        called = true;
        got = p;
    });
    EXPECT_FALSE(called);  // scheduled, not run in the call
    ASSERT_TRUE(wait_until([&] { return called; }));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(page_.findChild<QLabel*>("snack"), nullptr);
    // Saved, without a handler: the message names the chosen place.
    picker_->save_to = dir_.path() / "mine.csv";
    files::offer_export(&page_, src, "csv");
    ASSERT_TRUE(wait_until([&] { return page_.findChild<QLabel*>("snack") != nullptr; }));
    EXPECT_TRUE(page_.findChild<QLabel*>("snack")->text().contains(QString::fromStdString(picker_->save_to->string())));
}

TEST_F(FileHandoff, PickedBytesLandInTheTemporaryFolder) {
    picker_->pick = files::FilePicker::Picked{std::nullopt, QByteArray("name\r\nAna\r\n"), "clientes.csv"};
    files::MaybePath got;
    files::pick_import_path(&page_, {}, {"csv", "xlsx", "xlsm"}, [&](files::MaybePath p) { got = p; });
    ASSERT_TRUE(got);
    EXPECT_EQ(fs::path(*got), fs::temp_directory_path() / "tavrin_clientes.csv");
    EXPECT_EQ(slurp(*got), "name\r\nAna\r\n");
    fs::remove(*got);
    picker_->pick.reset();
    got = "unset";
    files::pick_import_path(&page_, {}, {}, [&](files::MaybePath p) { got = p; });
    EXPECT_EQ(got, std::nullopt);
}

TEST_F(FileHandoff, OpenersGetTheAbsolutePathAsOneArgument) {
    // No xdg-open, but gio: the file opens through "gio open".
    const fs::path bin = fake_opener("gio");
    tt::ScopedEnv path("PATH", bin.string());
    const fs::path odd = file("a b; $(touch x).pdf", "%PDF");
    EXPECT_TRUE(files::open_local_file(odd.string()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(bin / "gio.args") && !slurp(bin / "gio.args").empty(); }));
    EXPECT_EQ(slurp(bin / "gio.args"), "open\n" + odd.string() + "\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    // Missing files and folders start nothing.
    EXPECT_FALSE(files::open_local_file((dir_.path() / "gone.pdf").string()));
    EXPECT_FALSE(files::open_local_path(dir_.path() / "gone"));
    // Folders open through xdg-open; without any opener the result is false.
    EXPECT_FALSE(files::open_local_path(dir_.path()));
    fake_opener("xdg-open");
    EXPECT_TRUE(files::open_local_path(dir_.path()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(bin / "xdg-open.args") && !slurp(bin / "xdg-open.args").empty(); }));
    EXPECT_EQ(slurp(bin / "xdg-open.args"), dir_.path().string() + "\n");
    settle();
}

}  // namespace
