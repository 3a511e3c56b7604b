// The data screen offscreen: a mixed CSV and an XLSX written the way other spreadsheet programs
// write them, imported with their summaries; the templates one by one and as one ZIP; every
// export button giving a file that reads back; and the gate.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/data_view.hpp"

#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/review_shots.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>

namespace db = tavrin::db;
namespace imex = tavrin::services::imex;
namespace fs = std::filesystem;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

// Saves every offer like SavingPicker and picks the file a test names.
class PickingSaver : public tavrin::testing::SavingPicker {
public:
    using SavingPicker::SavingPicker;
    // Stays set after a pick, so each import sets it anew; while it is empty, a pick acts like a
    // cancelled dialog.
    std::optional<fs::path> next_pick;
    // Calls done before returning, without a dialog. The list of allowed types is ignored, which
    // lets a test hand over a file that a real dialog might filter out, such as notes.txt.
    void pick_file(tavrin::ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        if (!next_pick) return done(std::nullopt);
        Picked p;
        p.path = next_pick->string();
        p.name = next_pick->filename().string();
        done(p);
    }
};

void zip_parts(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    int err = 0;
    // ZIP_TRUNCATE drops the content of an archive already at that path, so no old part survives.
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : parts) {
        // The 0 leaves the memory with the caller: libzip keeps a pointer and reads the data in
        // zip_close(), so parts must live until then. It does, as the caller's argument.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // The archive is written here, so an error in writing shows up at this call and not when the
    // parts are added.
    ASSERT_EQ(zip_close(z), 0);
}

// A workbook as another spreadsheet program saves one: shared strings for the headers, inline
// strings, numbers stored as floating-point text, a styled date serial, an empty row.
void other_program_xlsx(const fs::path& path) {
    const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
    // Used twice: as the namespace behind r:id and as the stem of the relationship types, for
    // example with "/worksheet" added.
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // Headers with t="s" are indexes into the shared strings, 0 being Name. D2 has style 1, the
    // second xf, which points to the date format 164, so its serial must be read as a date. Row
    // numbers jump from 2 to 4, and "caro" in C4 is a price that is not a number.
    zip_parts(path,
              {{"[Content_Types].xml",
                R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
               {"_rels/.rels", R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
                                   rel + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
               {"xl/workbook.xml", R"(<?xml version="1.0"?><workbook )" + ns + R"( xmlns:r=")" + rel +
                                       R"("><sheets><sheet name="Folha1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
               {"xl/_rels/workbook.xml.rels",
                R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
                    rel + R"(/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" + rel +
                    R"(/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type=")" + rel +
                    R"(/styles" Target="styles.xml"/></Relationships>)"},
               {"xl/sharedStrings.xml", R"(<?xml version="1.0"?><sst )" + ns +
                                            R"(><si><t>Name</t></si><si><t>SKU</t></si><si><t>Sell price</t></si><si><t>Expiry date</t></si><si><t>Stock qty</t></si></sst>)"},
               {"xl/styles.xml", R"(<?xml version="1.0"?><styleSheet )" + ns +
                                     R"(><numFmts count="1"><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/></numFmts><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>)"},
               {"xl/worksheets/sheet1.xml",
                R"(<?xml version="1.0"?><worksheet )" + ns + R"(><sheetData>)"
                R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c></row>)"
                R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Feijao manteiga</t></is></c><c r="B2" t="inlineStr"><is><t>FEI-1</t></is></c><c r="C2"><v>45.500000000000000</v></c><c r="D2" s="1"><v>46387</v></c><c r="E2"><v>12</v></c></row>)"
                R"(<row r="4"><c r="A4" t="inlineStr"><is><t>Acucar</t></is></c><c r="B4" t="inlineStr"><is><t>ACU-1</t></is></c><c r="C4" t="inlineStr"><is><t>caro</t></is></c></row>)"
                R"(</sheetData></worksheet>)"}});
}

class DataScreen : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // A skip or failure in the base set-up returns from that function alone. Without this
        // check the lines below would go on with an app that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        files_ = std::make_shared<PickingSaver>(app_->data().path());
        // The picker is in place before the data screen opens, and the fixture keeps its own
        // pointer to set the next pick and read the saved files.
        tavrin::ui::components::files::set_file_picker(app_->page(), files_);
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
        app_->state().navigate("data");
        ASSERT_TRUE(wait_until([&] { return app_->find("data.list") != nullptr; }));
    }

    // This one waits by itself and returns false on a timeout. The view is looked up on each try,
    // so it may be replaced meanwhile.
    bool idle() {
        return wait_until([&] {
            auto* v = app_->find("view.data");
            return v && !v->property("busy").toBool();
        });
    }

    // A disabled button would ignore the click without a word, so that is checked first. On return
    // the view is no longer busy, and callers read the status and the saved files straight away.
    void click(const std::string& name) {
        auto* b = app_->find<QAbstractButton>(name.c_str());
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isEnabled()) << name;
        b->click();
        settle();
        ASSERT_TRUE(idle());
        settle();
    }

    // Selects by the key stored with the item, not by its translated text. An unknown key gives
    // index -1, which clears the selection.
    void choose(const char* box, const char* key) {
        auto* c = app_->find<QComboBox>(box);
        c->setCurrentIndex(c->findData(key));
    }

    // Empty when no snack is showing, so a comparison fails instead of crashing.
    QString snack_text() {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l ? l->text() : QString();
    }
    bool snack_is_error() {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l && l->property("error").toBool();
    }
    QString status() { return app_->find<QLabel>("data.status")->text(); }

    std::shared_ptr<PickingSaver> files_;
};

TEST_P(DataScreen, ImportsAMixedCsvAndAnotherProgramsXlsx) {
    // Two good rows, seven bad ones (no number for a price, an unknown tax code, a bad date...).
    const fs::path csv = app_->data().path() / "mixed.csv";
    {
        // Binary mode keeps the \r\n line ends exactly as written on any platform. The block
        // closes the file before the import reads it.
        std::ofstream f(csv, std::ios::binary);
        // The header is row 1 of the file, so the first product is row 2, the bad ones are rows 3
        // to 9 and the last good one is row 10.
        f << "name,sku,sell_price,cost_price,expiry_date,stock_qty\r\n"
             "Caneta azul,CAN-1,12.50,8,,30\r\n";
        // All seven fail for the same reason, the price "abc", so their messages differ in the row
        // number alone.
        for (int i = 0; i < 7; ++i) f << "Mau " << i << ",MAU-" << i << ",abc,1,,\r\n";
        // A good row after the bad ones shows that the import carries on past a failure.
        f << "Caderno,CAD-1,99,50,2027-01-31,\r\n";
    }
    files_->next_pick = csv;
    click("data.import");
    const QString summary = status();
    // Every row counted once, the failed ones too; each error names its row in the user's language.
    EXPECT_TRUE(summary.startsWith(QString::fromStdString(tavrin::i18n::t(
        "data.import_result", {{"created", 2}, {"updated", 0}, {"skipped", 0}, {"failed", 7}}))))
        << (summary).toStdString();
    // The status is a first line with the counts, then the errors joined by "; " and a count of
    // those left out. This drops the first line, cuts the tail and splits the rest.
    const QStringList listed = summary.section('\n', 1).section(" (+", 0, 0).split("; ");
    // At most five errors are spelled out; the other two of the seven become the " (+2)" checked
    // below.
    ASSERT_EQ(listed.size(), 5) << (summary).toStdString();
    const std::string price = tavrin::i18n::t("data.import_error_invalid_price");
    // Makes sure the key has a real text; otherwise the comparisons below would match two
    // untranslated keys.
    EXPECT_NE(price, "data.import_error_invalid_price");
    // The first bad row is row 3, hence i + 3.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(listed[i], QString::fromStdString(tavrin::i18n::t(
                                 "data.import_row_error", {{"row", std::to_string(i + 3)}, {"text", price}})));
    EXPECT_TRUE(summary.endsWith(" (+2)")) << (summary).toStdString();
    EXPECT_EQ(snack_text(), summary);
    // Done with failures: the warning colour, not the plain message of a clean import.
    auto* bar = app_->page()->findChild<QLabel*>("snack");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->property("warning").toBool());
    app_->in_session([&](db::Session& s) {
        const std::int64_t org = app_->state().user->organization_id;
        EXPECT_TRUE(imex::find_product_by_sku(s, org, "CAN-1"));
        EXPECT_TRUE(imex::find_product_by_sku(s, org, "CAD-1"));
        // The failed rows must not leave a half-made product.
        EXPECT_FALSE(imex::find_product_by_sku(s, org, "MAU-0"));  // a bad row leaves nothing behind
    });

    const fs::path xlsx = app_->data().path() / "outro.xlsx";
    other_program_xlsx(xlsx);
    files_->next_pick = xlsx;
    click("data.import");
    EXPECT_TRUE(status().startsWith(QString::fromStdString(tavrin::i18n::t(
        "data.import_result", {{"created", 1}, {"updated", 0}, {"skipped", 0}, {"failed", 1}}))))
        << (status()).toStdString();
    // The sheet leaves its empty row 3 out; the bad row is named as the sheet shows it.
    EXPECT_TRUE(status().endsWith("\n" + QString::fromStdString(tavrin::i18n::t(
                                              "data.import_row_error", {{"row", "4"}, {"text", price}}))))
        << (status()).toStdString();
    const auto bean = app_->in_session([&](db::Session& s) {
        return imex::find_product_by_sku(s, app_->state().user->organization_id, "FEI-1");
    });
    ASSERT_TRUE(bean);
    // The sheet's 45.500000000000000 becomes 4550 in minor units, without a rounding error.
    EXPECT_EQ(bean->get_int("sell_price_minor"), 4550);
    // Serial 46387 counts days: 46023 is 2026-01-01, and 364 days later is 2026-12-31.
    EXPECT_EQ(db::format_date(*bean->get_opt_date("expiry_date")), "2026-12-31");

    // Every row failing shows the summary as an error; a file of another type fails as a whole.
    const fs::path bad = app_->data().path() / "bad.csv";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is picked.
    std::ofstream(bad) << "name,sku,sell_price\nX,X-1,abc\n";
    files_->next_pick = bad;
    // Holds the summary of the workbook import; the check at the end makes sure it was not empty.
    const QString before = status();
    click("data.import");
    // One row out of one failed, so nothing was imported, and the snack is an error instead of the
    // warning used for a mixed result.
    EXPECT_TRUE(snack_is_error());
    const fs::path other = app_->data().path() / "notes.txt";
    std::ofstream(other) << "hello";
    files_->next_pick = other;
    // The status now shows the summary of bad.csv. A file that cannot be read at all must leave it
    // alone and speak through the snack.
    const QString kept = status();
    click("data.import");
    EXPECT_TRUE(snack_text().startsWith(tr_key("common.error") + ": ")) << (snack_text()).toStdString();
    EXPECT_EQ(status(), kept);
    EXPECT_NE(before, QString());
}

TEST_P(DataScreen, TemplatesAndEveryExportReadBack) {
    choose("data.format", "pdf");  // a template is never a PDF
    click("data.template.products");
    ASSERT_EQ(files_->saved.size(), 1u);
    // With PDF chosen, the template falls back to CSV.
    EXPECT_EQ(files_->saved.back().extension(), ".csv");
    EXPECT_EQ(status(), QString::fromStdString(files_->saved.back().string()));
    // The table read back must have as many rows as the sample it was made from.
    EXPECT_EQ(imex::read_table(files_->saved.back()).size(), imex::PRODUCT_SAMPLE.size());

    click("data.templates");
    ASSERT_EQ(files_->saved.size(), 2u);
    EXPECT_EQ(files_->saved.back().filename(), "tavrin_templates.zip");
    int err = 0;
    zip_t* z = zip_open(files_->saved.back().string().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    // Three kinds in two formats each make 6 entries.
    EXPECT_EQ(zip_get_num_entries(z, 0), 6);  // CSV and Excel of three kinds
    // Closes the archive without writing anything back.
    zip_discard(z);
    EXPECT_EQ(snack_text(), QString::fromStdString(tavrin::i18n::t("data.templates_ready", {{"count", 6}})));

    // Each export as CSV (read back as a table) and the catalogue as Excel too.
    choose("data.format", "csv");
    // The reports export is not in this list because it gives a ZIP, which read_table() is not
    // asked to read; it is checked by its file name at the end.
    for (const char* kind : {"categories", "products", "customers", "stock", "dashboard", "invoices", "shifts"}) {
        const std::size_t before = files_->saved.size();
        click(std::string("data.export.") + kind);
        ASSERT_EQ(files_->saved.size(), before + 1) << kind;
        EXPECT_EQ(files_->saved.back().extension(), ".csv") << kind;
        // Only that the file can be read is checked, not what it holds.
        EXPECT_NO_THROW(imex::read_table(files_->saved.back())) << kind;
        EXPECT_EQ(status(), QString::fromStdString(files_->saved.back().string()));
    }
    choose("data.format", "xlsx");
    click("data.export.products");
    EXPECT_EQ(files_->saved.back().extension(), ".xlsx");
    EXPECT_FALSE(imex::read_table(files_->saved.back()).empty());  // the demo catalogue
    click("data.export.reports");
    EXPECT_EQ(files_->saved.back().filename(), "reports_xlsx.zip");
}

TEST_P(DataScreen, CashiersMeetTheGate) {
    // The view is built directly, outside the shell, so the test owns the widget and deletes it.
    QWidget* denied = tavrin::ui::views::build_data_view(app_->page(), app_->state());
    EXPECT_NE(denied->findChild<QWidget*>("data.list"), nullptr);  // the admin passes
    delete denied;
    // A copy of the admin with another role and fewer permissions; the database is not touched.
    auto cashier = *app_->state().user;
    cashier.role_code = "cashier";
    cashier.permissions = tavrin::domain::PermissionSet{"sell"};
    // Swapping changes the user in place for the time of one build. The second swap brings the
    // admin back before the checks, so a failing ASSERT cannot leave the app with the cashier. The
    // view keeps what it decided while it was built.
    std::swap(*app_->state().user, cashier);
    denied = tavrin::ui::views::build_data_view(app_->page(), app_->state());
    std::swap(*app_->state().user, cashier);
    auto* label = denied->findChild<QLabel*>("data.denied");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), tr_key("common.permission_denied"));
    delete denied;
}

TEST_P(DataScreen, ReviewShots) {
    // The screen is the same whatever database lies beneath, so the other backends skip this.
    if (GetParam() != tavrin::testing::DbBackend::sqlite_encrypted) GTEST_SKIP() << "pictures from one backend";
    // The callback waits for the list, the same sign of a finished screen on which SetUp() ends.
    tavrin::testing::review_shots(*app_, "data", [&] {
        ASSERT_TRUE(wait_until([&] { return app_->find("data.list") != nullptr; }));
    });
}

INSTANTIATE_TEST_SUITE_P(AllBackends, DataScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
