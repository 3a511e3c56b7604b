// The settings screen offscreen on each backend: the gate, the group frame, the profile with its
// images and the document PDF it drives, the printer and display options and tests against a
// stand-in printer and pole, the master-data lists with their refusals, the discount limits, the
// language switch and pack import, and the palette and colour mode.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/reports/commercial_pdf.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/core/theme.hpp"
#include "tavrin/ui/views/about_view.hpp"
#include "tavrin/ui/views/settings_view.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support/capturing_printer.hpp"
#include "support/png_fixture.hpp"
#include "support/pty_capture.hpp"
#include "tavrin/ui/app_fixture.hpp"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <zip.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace db = tavrin::db;
namespace models = tavrin::db::models;
namespace fs = std::filesystem;
namespace printing = tavrin::services::printing;
namespace bus = tavrin::services::customer_display_bus;
namespace org_settings = tavrin::services::settings;
namespace views = tavrin::ui::views;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::utils::Decimal;

namespace {

// Picks the file the test names next (or nothing).
class PickingPicker : public tavrin::testing::SavingPicker {
public:
    using SavingPicker::SavingPicker;
    std::optional<std::string> next;
    void pick_file(tavrin::ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        if (!next) return done(std::nullopt);
        done(Picked{next, std::nullopt, fs::path(*next).filename().string()});
    }
};

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(zip, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(zip), 0);
}

class SettingsScreen : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        picking_ = std::make_shared<PickingPicker>(app_->data().path());
        tavrin::ui::components::files::set_file_picker(app_->page(), picking_);
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
        show();
    }
    std::optional<fs::path> other_program(const std::string& name) const override {
        if (name == "pdftotext") return fs::path("/usr/bin/pdftotext");
        return std::nullopt;
    }

    // The groups read what they show off the loop: a test types once they have painted it.
    void show() {
        app_->state().navigate("settings");
        ASSERT_TRUE(wait_until([&] { return app_->find("settings.list") != nullptr; }));
        settle();
    }
    // Rebuilds the screen, as a later visit does.
    void reopen() {
        app_->state().refresh_shell();
        settle();
        ASSERT_TRUE(wait_until([&] { return app_->find("settings.list") != nullptr; }));
        settle();
    }
    void open(const QString& group) {
        auto* g = app_->find<views::settings::SettingsGroup>(("settings.group." + group).toUtf8().constData());
        ASSERT_NE(g, nullptr) << group.toStdString();
        if (!g->expanded()) app_->find<QToolButton>(("settings.group." + group + ".toggle").toUtf8().constData())->click();
        settle();
    }
    template <class T = QWidget>
    T* at(const char* name) {
        T* w = app_->find<T>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void click(const char* name) {
        auto* b = at<QAbstractButton>(name);
        if (b) b->click();
        settle();
    }
    void type(const char* name, const QString& text) {
        if (auto* e = at<QLineEdit>(name)) e->setText(text);
    }
    void choose(const char* name, const QString& value) {
        auto* box = at<QComboBox>(name);
        if (!box) return;
        if (box->findData(value) < 0) box->addItem(value, value);
        box->setCurrentIndex(box->findData(value));
    }
    // The newest message bar, and whether it is an error.
    QString snack() {
        const auto bars = app_->page()->findChildren<QLabel*>("snack");
        return bars.isEmpty() ? QString() : bars.last()->text();
    }
    bool snack_error() {
        const auto bars = app_->page()->findChildren<QLabel*>("snack");
        return !bars.isEmpty() && bars.last()->property("error").toBool();
    }
    // Waits for a message after a worker-pool action.
    bool wait_snack() {
        return wait_until([&] { return !snack().isEmpty(); }, std::chrono::seconds(15));
    }
    void clear_snacks() {
        for (QLabel* l : app_->page()->findChildren<QLabel*>("snack")) delete l;
    }
    db::Record org() {
        return app_->in_session([](db::Session& s) { return *org_settings::get_organization(s); });
    }
    std::size_t stored_images() {
        const fs::path dir = tavrin::services::organization_logo::company_logos_dir();
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    std::shared_ptr<PickingPicker> picking_;
};

// The groups in their order, each collapsed but the profile.
// Only addresses the desktop may open without harm reach its opener: a mail link never with a
// field that attaches a file of this machine.
TEST(AboutLinks, OnlyHarmlessAddressesReachTheOpener) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://shop.test/help", true},
        {"http://shop.test", true},
        {"https://", false},
        {"mailto:apoio@shop.test", true},
        {"mailto:apoio@shop.test?subject=Ajuda&body=Ol%C3%A1", true},
        {"mailto:apoio@shop.test?attach=/etc/passwd", false},
        {"mailto:apoio@shop.test?subject=x&ATTACH=%2Fhome%2Fu%2F.ssh%2Fid_rsa", false},
        {"mailto:apoio@shop.test?attachment=file:///etc/shadow", false},
        {"mailto:", false},
        {"tel:+258841234567", true},
        {"tel:+258?x=1", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& [address, allowed] : cases) EXPECT_EQ(views::about_link_allowed(address), allowed) << address;
}

TEST_P(SettingsScreen, GroupsInOrderWithOnlyTheProfileOpen) {
    std::vector<std::string> names;
    for (auto* g : app_->page()->findChildren<views::settings::SettingsGroup*>()) {
        names.push_back(g->objectName().toStdString());
        EXPECT_EQ(g->expanded(), g->objectName() == "settings.group.profile") << names.back();
    }
    const std::vector<std::string> want = {"profile", "language", "theme",     "warehouses", "taxes",
                                           "printer", "display",  "payment_methods", "currencies", "sync",
                                           "documents", "database", "backup",  "logs"};
    ASSERT_EQ(names.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(names[i], "settings.group." + want[i]);
    open("printer");
    EXPECT_NE(app_->find("settings.printer"), nullptr);
    click("settings.group.printer.toggle");
    EXPECT_EQ(app_->find("settings.printer"), nullptr);
}

// Each settings group saves by Ctrl+S from its own fields, pressing its own save and no other.
TEST_P(SettingsScreen, EachGroupSavesByCtrlSFromItsOwnFields) {
    open("printer");
    open("taxes");
    open("language");
    const struct {
        const char* field;
        const char* save;
    } cases[] = {{"settings.shop_name", "settings.save_profile"},
                 {"settings.copies", "settings.save_printer"},
                 {"settings.cashier_limit", "settings.save_rules"},
                 {"settings.language", "settings.save_language"}};
    std::map<std::string, int> pressed;
    std::vector<QMetaObject::Connection> conns;
    for (const auto& c : cases) {
        auto* b = at<QAbstractButton>(c.save);
        ASSERT_NE(b, nullptr);
        conns.push_back(QObject::connect(b, &QAbstractButton::clicked, [&pressed, name = std::string(c.save)] {
            ++pressed[name];
        }));
    }
    QApplication::setActiveWindow(app_->page());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto* field = at<QWidget>(c.field);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        ASSERT_TRUE(wait_until([&] { return field->hasFocus(); }));
        const std::map<std::string, int> before = pressed;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
        std::map<std::string, int> want = before;
        ++want[c.save];
        EXPECT_EQ(pressed, want);
        settle();
    }
    for (auto& c : conns) QObject::disconnect(c);
}

// A manager (no "manage_settings") gets only the refusal; building reads and writes nothing.
TEST_P(SettingsScreen, GateRefusesAManager) {
    auto manager = *app_->state().user;
    manager.role_code = "manager";
    manager.permissions.reset();
    tavrin::ui::AppState state;
    state.user = manager;
    std::unique_ptr<QWidget> view(views::build_settings_view(app_->page(), state));
    EXPECT_EQ(view->objectName(), "settings.denied");
    auto* text = view->findChild<QLabel*>("settings.denied.text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), tr_key("common.permission_denied"));
    EXPECT_EQ(view->findChild<QWidget*>("settings.list"), nullptr);
}

// The profile saved and read back; the three images stored on pick, a replaced one deleted, a
// damaged file refused without touching what is stored; the PDF language reaching the next PDF.
TEST_P(SettingsScreen, ProfileAndImagesAreStoredAndReadBack) {
    type("settings.shop_name", "Loja Nova");
    type("settings.shop_address", "Av. 24 de Julho 10");
    type("settings.shop_phone", "+258 84 000 0000");
    type("settings.tax_id", "  400123456 ");
    at<QPlainTextEdit>("settings.receipt_footer")->setPlainText("Obrigado!\nVolte sempre");
    choose("settings.pdf_theme", "ledger");
    choose("settings.pdf_language", "en");
    click("settings.save_profile");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    db::Record o = org();
    EXPECT_EQ(o.get_text("name"), "Loja Nova");
    EXPECT_EQ(o.get_text("address"), "Av. 24 de Julho 10");
    EXPECT_EQ(o.get_text("tax_id"), "400123456");
    EXPECT_EQ(o.get_text("receipt_footer"), "Obrigado!\nVolte sempre");
    EXPECT_EQ(o.get_text("pdf_theme"), "ledger");
    EXPECT_EQ(o.get_text("pdf_language"), "en");

    const fs::path src = app_->data().path() / "pic.png";
    tavrin::testing::write_png(src, 40, 20);
    for (const char* kind : {"logo", "banner", "signature"}) {
        picking_->next = src.string();
        click(("settings." + std::string(kind) + ".choose").c_str());
        EXPECT_EQ(snack(), tr_key("common.saved")) << kind;
        EXPECT_TRUE(at<QLabel>(("settings." + std::string(kind) + ".image").c_str())->property("has_image").toBool());
    }
    o = org();
    const std::string first_logo = o.get_text("logo_path");
    // The field names the file picked, not the shop's internal name of its copy.
    EXPECT_EQ(at<QLabel>("settings.logo.file")->text(), "pic.png");
    EXPECT_NE(fs::path(first_logo).filename().string(), "pic.png");
    EXPECT_NE(first_logo, o.get_text("footer_banner_path"));  // separate copies of one source
    EXPECT_EQ(stored_images(), 3u);

    // A new logo replaces the old file; a damaged one is refused and changes nothing.
    picking_->next = src.string();
    click("settings.logo.choose");
    const std::string second_logo = org().get_text("logo_path");
    EXPECT_NE(second_logo, first_logo);
    EXPECT_FALSE(fs::exists(first_logo));
    EXPECT_EQ(stored_images(), 3u);
    const fs::path broken = app_->data().path() / "broken.png";
    std::ofstream(broken, std::ios::binary) << std::string("\x89PNG\r\n\x1a\nnot really", 18);
    picking_->next = broken.string();
    click("settings.logo.choose");
    EXPECT_EQ(snack(), tr_key("settings.image_unreadable"));
    EXPECT_TRUE(snack_error());
    EXPECT_EQ(org().get_text("logo_path"), second_logo);
    EXPECT_TRUE(fs::exists(second_logo));
    EXPECT_EQ(stored_images(), 3u);
    // A GIF whose frame is far larger than the screen it claims is refused before it is decoded.
    const fs::path big_frame = app_->data().path() / "frame.gif";
    std::ofstream(big_frame, std::ios::binary) << tavrin::testing::gif_with_frames({{0, 0, 6000, 6000}});
    picking_->next = big_frame.string();
    click("settings.logo.choose");
    EXPECT_EQ(snack(), tr_key("settings.image_too_large"));
    EXPECT_EQ(org().get_text("logo_path"), second_logo);
    EXPECT_EQ(stored_images(), 3u);

    // Clearing deletes the file and leaves the other images alone.
    click("settings.banner.clear");
    o = org();
    EXPECT_TRUE(o.is_null("footer_banner_path"));
    EXPECT_EQ(at<QLabel>("settings.banner.file")->text(), tr_key("settings.no_footer_banner"));
    EXPECT_EQ(stored_images(), 2u);

    // Read back on a new visit: a stored logo is named as chosen.
    reopen();
    EXPECT_EQ(at<QLineEdit>("settings.shop_name")->text(), "Loja Nova");
    EXPECT_TRUE(wait_until([&] { return at<QLabel>("settings.logo.file")->text() == tr_key("settings.logo_chosen"); }))
        << at<QLabel>("settings.logo.file")->text().toStdString();
    EXPECT_EQ(at<QComboBox>("settings.pdf_theme")->currentData().toString(), "ledger");
    EXPECT_EQ(at<QComboBox>("settings.pdf_language")->currentData().toString(), "en");

    // The next document PDF is rendered in the stored language, whatever the interface's.
    tavrin::i18n::ScopedLanguage ui("pt");
    const std::string text = app_->in_session([&](db::Session& s) {
        const db::Record organisation = *org_settings::get_organization(s);
        const db::Record doc = db::insert(
            s, models::commercial_document(),
            db::Record{{"organization_id", organisation.id()}, {"doc_type", std::string("quote")},
                       {"number", std::string("COT 1")}, {"status", std::string("posted")},
                       {"created_by_id", app_->state().user->id}, {"currency_code", std::string("MZN")},
                       {"due_date", db::Date(std::chrono::year{2030} / 1 / 31)}});
        const fs::path pdf = tavrin::reports::commercial_pdf::save_commercial_document_pdf(
            s, organisation, *models::load_document(s, doc.id()), std::nullopt);
        tavrin::utils::SpawnOptions options;
        options.argv = {"pdftotext", pdf.string(), "-"};
        return tavrin::utils::run_process(options).out;
    });
    EXPECT_NE(text.find("Due date"), std::string::npos) << text;
}

// The hardware group on the groups' shape: reset shows what another screen stored, defaults
// puts the declared defaults in the controls without storing them, apply stores them.
TEST_P(SettingsScreen, HardwareGroupResetsDefaultsAndApplies) {
    open("printer");
    open("display");
    auto* hardware = app_->page()->findChild<views::settings::HardwarePage*>("settings.page.hardware");
    ASSERT_NE(hardware, nullptr);
    app_->in_session([](db::Session& s) {
        printing::save_printer_config(s, {"127.0.0.1:9", 58, 3, "en", false, false});
        printing::save_display_config(s, {false, "serial", "text", "COM3", 4800});
    });
    const auto shown = [&] {
        return std::vector<QString>{
            at<QComboBox>("settings.printer")->currentData().toString(),
            at<QComboBox>("settings.paper")->currentData().toString(),
            at<QLineEdit>("settings.copies")->text(),
            at<QComboBox>("settings.receipt_language")->currentData().toString(),
            at<QAbstractButton>("settings.kick_drawer")->isChecked() ? "on" : "off",
            at<QAbstractButton>("settings.auto_print")->isChecked() ? "on" : "off",
            at<QAbstractButton>("settings.display_enabled")->isChecked() ? "on" : "off",
            at<QComboBox>("settings.display_mode")->currentData().toString(),
            at<QComboBox>("settings.display_format")->currentData().toString(),
            at<QComboBox>("settings.display_port")->currentData().toString(),
            at<QLineEdit>("settings.display_baud")->text()};
    };
    hardware->reset();
    settle();
    EXPECT_EQ(shown(), (std::vector<QString>{"127.0.0.1:9", "58", "3", "en", "off", "off", "off", "serial", "text",
                                             "COM3", "4800"}));
    hardware->defaults();
    const std::vector<QString> defaults{"", "80", "1", "ui", "on", "on", "on", "window", "numeric", "", "9600"};
    EXPECT_EQ(shown(), defaults);
    const auto stored = [&] {
        return app_->in_session(
            [](db::Session& s) { return std::pair(printing::get_printer_config(s), printing::get_display_config(s)); });
    };
    EXPECT_EQ(stored().first.copies, 3);  // not stored by defaults()
    hardware->apply();
    settle();
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(stored(), std::pair(printing::PrinterConfig{}, printing::DisplayConfig{}));
    EXPECT_EQ(shown(), defaults);
}

// The profile and the lists on the groups' shape: reset shows what another screen stored,
// defaults puts the declared defaults in the controls without storing them, and the lists'
// apply stores their rules through the profile's save, with the profile as its controls hold it.
TEST_P(SettingsScreen, ProfileAndListsPagesResetDefaultsAndApply) {
    open("taxes");
    auto* profile = app_->page()->findChild<views::settings::ProfilePage*>("settings.page.profile");
    auto* lists = app_->page()->findChild<views::settings::ListsPage*>("settings.page.lists");
    ASSERT_NE(profile, nullptr);
    ASSERT_NE(lists, nullptr);
    app_->in_session([&](db::Session& s) {
        db::Record o = *org_settings::get_organization(s);
        org_settings::OrganizationChanges c;
        c.name = "Outra Loja";
        c.pdf_theme = "ledger";
        c.tax_inclusive = false;
        c.allow_negative_stock = true;
        c.expiry_sale_policy = "block";
        c.cashier_discount_limit = Decimal(2);
        c.manager_discount_limit = Decimal(20);
        org_settings::update_organization(s, *app_->state().user, o, c);
    });
    const auto shown = [&] {
        return std::vector<QString>{at<QLineEdit>("settings.shop_name")->text(),
                                    at<QComboBox>("settings.pdf_theme")->currentData().toString(),
                                    at<QAbstractButton>("settings.tax_inclusive")->isChecked() ? "on" : "off",
                                    at<QAbstractButton>("settings.negative_stock")->isChecked() ? "on" : "off",
                                    at<QComboBox>("settings.expiry_policy")->currentData().toString(),
                                    at<QLineEdit>("settings.cashier_limit")->text(),
                                    at<QLineEdit>("settings.manager_limit")->text()};
    };
    profile->reset();
    lists->reset();
    settle();
    EXPECT_EQ(shown(), (std::vector<QString>{"Outra Loja", "ledger", "off", "on", "block", "2", "20"}));
    profile->defaults();
    lists->defaults();
    EXPECT_EQ(shown(), (std::vector<QString>{"", "tavrin", "on", "off", "warn", "5", "30"}));
    EXPECT_EQ(org().get_text("name"), "Outra Loja");  // not stored by defaults()
    type("settings.shop_name", "Loja Nova");
    lists->apply();
    settle();
    EXPECT_EQ(snack(), tr_key("common.saved"));
    const db::Record o = org();
    EXPECT_EQ(o.get_text("name"), "Loja Nova");
    EXPECT_EQ(o.get_text("pdf_theme"), "tavrin");
    EXPECT_TRUE(o.get_bool("tax_inclusive"));
    EXPECT_FALSE(o.get_bool("allow_negative_stock"));
    EXPECT_EQ(o.get_text("expiry_sale_policy"), "warn");
    EXPECT_EQ(o.get_decimal("cashier_discount_limit"), Decimal(5));
    EXPECT_EQ(o.get_decimal("manager_discount_limit"), Decimal(30));
    EXPECT_EQ(shown(), (std::vector<QString>{"Loja Nova", "tavrin", "on", "off", "warn", "5", "30"}));
}

// The profile and its rules are stored together or not at all: a default tax the taxes service
// refuses (switched off elsewhere since the list was read) leaves the typed name unstored too.
TEST_P(SettingsScreen, ARefusedDefaultTaxStoresNothingOfTheProfile) {
    open("taxes");
    const auto org_id = app_->state().user->organization_id;
    namespace tx = tavrin::services::taxes;
    const std::int64_t off = app_->in_session([&](db::Session& s) {
        const auto& user = *app_->state().user;
        const db::Record tax = tx::create_tax(s, user, org_id, {"OFF", "Fora", "5"});
        tx::update_tax(s, user, org_id, tax.id(), {"OFF", "Fora", "5", false});
        return tax.id();
    });
    const std::string before = org().get_text("name");
    type("settings.shop_name", "Nunca Guardada");
    choose("settings.default_tax", QString::number(off));
    click("settings.save_rules");
    EXPECT_TRUE(snack_error());
    EXPECT_EQ(org().get_text("name"), before);
    EXPECT_NE(app_->in_session([&](db::Session& s) { return tx::get_default_tax(s, org_id).id(); }), off);
}

// A picked image the profile then refuses to name (the acting user is not of this
// organisation) leaves no copy behind and the stored image where it was.
TEST_P(SettingsScreen, AnImageTheProfileRefusesLeavesNoCopy) {
    const fs::path src = app_->data().path() / "pic.png";
    tavrin::testing::write_png(src, 40, 20);
    picking_->next = src.string();
    click("settings.logo.choose");
    ASSERT_EQ(snack(), tr_key("common.saved"));
    const std::string stored = org().get_text("logo_path");
    ASSERT_EQ(stored_images(), 1u);

    auto& user = *app_->state().user;
    const std::int64_t own = user.organization_id;
    user.organization_id = own + 1000;
    picking_->next = src.string();
    click("settings.logo.choose");
    user.organization_id = own;
    EXPECT_EQ(snack(), tr_key("common.permission_denied"));
    EXPECT_TRUE(snack_error());
    EXPECT_EQ(stored_images(), 1u);
    EXPECT_EQ(org().get_text("logo_path"), stored);
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_EQ(at<QLabel>("settings.logo.file")->text(), "pic.png");
}

// An image's own buttons and the lists' actions store only what they name: what is typed in the
// profile and the rules and not yet saved stays in its field, and the profile's Save stores it.
TEST_P(SettingsScreen, ImagesAndListActionsKeepWhatIsTypedAndNotYetSaved) {
    open("taxes");
    open("warehouses");
    type("settings.shop_name", "Loja por guardar");
    type("settings.cashier_limit", "12.5");
    const fs::path src = app_->data().path() / "pic.png";
    tavrin::testing::write_png(src, 40, 20);
    picking_->next = src.string();
    click("settings.logo.choose");
    ASSERT_EQ(snack(), tr_key("common.saved"));
    EXPECT_TRUE(at<QLabel>("settings.logo.image")->property("has_image").toBool());
    click("settings.logo.clear");
    EXPECT_FALSE(at<QLabel>("settings.logo.image")->property("has_image").toBool());
    EXPECT_EQ(at<QLineEdit>("settings.shop_name")->text(), "Loja por guardar");

    type("settings.warehouse_name", "Armazem C");
    click("settings.add_warehouse");
    ASSERT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(at<QLineEdit>("settings.cashier_limit")->text(), "12.5");
    EXPECT_EQ(at<QLineEdit>("settings.shop_name")->text(), "Loja por guardar");

    click("settings.save_profile");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(org().get_text("name"), "Loja por guardar");
    reopen();
    open("taxes");
    EXPECT_EQ(at<QLineEdit>("settings.shop_name")->text(), "Loja por guardar");
    EXPECT_EQ(Decimal::parse(at<QLineEdit>("settings.cashier_limit")->text().toStdString()), Decimal::parse("12.5"));
}

// Typed printer and display values that are no valid setting are stored as their fall-backs.
TEST_P(SettingsScreen, PrinterOptionsFallBackOnBadInput) {
    open("printer");
    open("display");
    struct Case {
        const char* copies;
        const char* baud;
        const char* paper;
        int want_copies, want_baud, want_paper;
    } cases[] = {
        {"x", "abc", "99", 1, 9600, 80},
        {"9", "19200", "58", 5, 19200, 58},
        {"0", "", "76", 1, 9600, 76},
        {" 3 ", "-4", "80", 3, 9600, 80},
    };
    for (const Case& c : cases) {
        type("settings.copies", c.copies);
        type("settings.display_baud", c.baud);
        choose("settings.paper", c.paper);
        choose("settings.printer", "127.0.0.1:9");
        click("settings.save_printer");
        EXPECT_EQ(snack(), tr_key("common.saved"));
        const auto [p, d] = app_->in_session(
            [](db::Session& s) { return std::pair(printing::get_printer_config(s), printing::get_display_config(s)); });
        EXPECT_EQ(p.copies, c.want_copies) << c.copies;
        EXPECT_EQ(app_->find<QLineEdit>("settings.copies")->text(), QString::number(c.want_copies));  // as stored
        EXPECT_EQ(d.baudrate, c.want_baud) << c.baud;
        EXPECT_EQ(p.paper_width_mm, c.want_paper) << c.paper;
        EXPECT_EQ(p.printer_name, "127.0.0.1:9");
    }
    // A saved printer that the listing does not find stays listed and chosen.
    click("settings.refresh_printers");
    ASSERT_TRUE(wait_snack());
    auto* printer = at<QComboBox>("settings.printer");
    EXPECT_EQ(printer->currentData().toString(), "127.0.0.1:9");
    EXPECT_EQ(printer->itemData(printer->count() - 1).toString(), "127.0.0.1:9");
}

// With no print queue listed, a network printer or a device is typed into the printer field:
// kept when the printing layer would take it (the test page reaching a listener on it), refused
// with its reason otherwise.
TEST_P(SettingsScreen, ATypedPrinterAddressIsCheckedSavedAndTested) {
    tavrin::testing::CapturingPrinter printer;
    open("printer");
    auto* box = at<QComboBox>("settings.printer");
    ASSERT_NE(box, nullptr);
    QLineEdit* typed = box->lineEdit();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->objectName(), "settings.printer_typed");
    auto stored = [&] {
        return app_->in_session([](db::Session& s) { return printing::get_printer_config(s); }).printer_name;
    };
    typed->setText(" 127.0.0.1:9100 ");
    click("settings.save_printer");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(stored(), "127.0.0.1:9100");

    struct Case {
        const char* name;
        const char* key;
    } refused[] = {{"127.0.0.1:70000", "settings.printer_invalid_port"},
                   {"300.1.1.1", "settings.printer_invalid_address"},
                   {"/dev/tavrin-missing", "settings.printer_device_refused"}};
    for (const Case& c : refused) {
        typed->setText(c.name);
        click("settings.save_printer");
        EXPECT_EQ(snack(), tr_key(c.key)) << c.name;
        EXPECT_TRUE(snack_error());
        EXPECT_EQ(stored(), "127.0.0.1:9100") << c.name;
    }

    typed->setText(QString::fromStdString(printer.address()));
    clear_snacks();
    click("settings.test_printer");
    ASSERT_TRUE(wait_snack());
    EXPECT_EQ(snack(), tr_key("settings.test_printer_ok"));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_TRUE(printer.jobs()[0].starts_with(printing::ESC_POS_INIT));
}

// The printer test sends its exact text to a network printer: Portuguese when chosen, English
// for "ui" on an English interface; without a printer it says so.
TEST_P(SettingsScreen, PrinterTestPrintsItsTextInTheReceiptLanguage) {
    tavrin::testing::CapturingPrinter printer;
    open("printer");
    choose("settings.printer", "");
    click("settings.test_printer");
    EXPECT_EQ(snack(), tr_key("settings.test_printer_no_printer"));
    const std::string address = printer.address();
    struct Case {
        const char* receipt_language;
        const char* ui_language;
        const char* line3;
    } cases[] = {{"pt", "en", "TESTE DE IMPRESSORA"}, {"ui", "en", "PRINTER TEST"}, {"ui", "pt", "TESTE DE IMPRESSORA"}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        app_->state().language = c.ui_language;
        choose("settings.printer", QString::fromStdString(address));
        choose("settings.receipt_language", c.receipt_language);
        choose("settings.paper", "58");
        clear_snacks();
        click("settings.test_printer");
        ASSERT_TRUE(wait_snack());
        EXPECT_EQ(snack(), tr_key("settings.test_printer_ok"));
        const auto jobs = printer.jobs();
        ASSERT_EQ(jobs.size(), ++sent);
        const std::string want = views::settings::printer_test_text(c.line3[0] == 'T' ? "pt" : "en", address, 58);
        EXPECT_EQ(jobs.back(), printing::detail::receipt_stream(printing::wrap_receipt(want, 58)));
        EXPECT_NE(jobs.back().find(c.line3), std::string::npos);
        EXPECT_TRUE(jobs.back().starts_with(printing::ESC_POS_INIT));
        if (c.line3[0] == 'T') {
            EXPECT_NE(jobs.back().find("Se l\x88 isto"), std::string::npos);  // the accent kept
        }
    }
    const std::string pt = views::settings::printer_test_text("pt", "P1", 80);
    EXPECT_EQ(pt, "TAVRIN\n----------------\nTESTE DE IMPRESSORA\nImpressora: P1\nPapel: 80 mm\n----------------\n"
                  "Se l\u00ea isto, a impressora\nest\u00e1 a funcionar.\n");
    EXPECT_EQ(views::settings::printer_test_text("en", "P1", 76),
              "TAVRIN\n----------------\nPRINTER TEST\nPrinter: P1\nPaper: 76 mm\n----------------\n"
              "If you can read this,\nthe printer works.\n");
    // The test stores nothing.
    EXPECT_EQ(app_->in_session([](db::Session& s) { return printing::get_printer_config(s); }).printer_name, "");
}

// The display test reaches the pole on a pseudo-terminal with the switch off, and the device cache
// then holds the saved settings again (still switched off).
TEST_P(SettingsScreen, DisplayTestReachesThePoleAndRestoresTheSavedSettings) {
    tavrin::testing::PtyCapture pole;
    app_->in_session([](db::Session& s) {
        printing::save_display_config(s, {.enabled = false, .mode = "window", .port = "COM7", .baudrate = 4800});
    });
    reopen();
    open("display");
    auto* enabled = at<QAbstractButton>("settings.display_enabled");
    ASSERT_NE(enabled, nullptr);
    EXPECT_FALSE(enabled->isChecked());
    const QString port = QString::fromStdString(pole.path());
    struct Case {
        const char* format;
        const char* on_pole;
    } cases[] = {{"numeric", "123.45"}, {"text", "TAVRIN\r\n123.45"}};
    for (const Case& c : cases) {
        choose("settings.display_mode", "serial");
        choose("settings.display_format", c.format);
        choose("settings.display_port", port);
        type("settings.display_baud", "9600");
        pole.take();
        clear_snacks();
        click("settings.test_display");
        ASSERT_TRUE(wait_snack());
        EXPECT_EQ(snack(), tr_key("settings.test_display_ok_forced")) << c.format;
        EXPECT_NE(pole.take().find(c.on_pole), std::string::npos) << c.format;
        const auto cache = bus::read_display_device_cache();
        EXPECT_EQ(cache.value("enabled", true), false);
        EXPECT_EQ(cache.value("port", ""), "COM7");
        EXPECT_EQ(cache.value("baudrate", 0), 4800);
    }
    EXPECT_EQ(bus::read_display_state().total_minor, 12345);
    // A port that is not there answers with the port's name.
    choose("settings.display_port", "/dev/nonexistent-pole");
    enabled->click();
    clear_snacks();
    click("settings.test_display");
    ASSERT_TRUE(wait_snack());
    EXPECT_EQ(snack(), QString::fromStdString(tavrin::i18n::t("settings.test_display_serial_fail",
                                                               {{"port", "/dev/nonexistent-pole"}})));
    EXPECT_TRUE(snack_error());
    EXPECT_EQ(app_->in_session([](db::Session& s) { return printing::get_display_config(s); }).port, "COM7");
}

// Warehouses: added, made default, deleted; a blank name and the last warehouse refused.
TEST_P(SettingsScreen, WarehousesAddDefaultAndDelete) {
    open("warehouses");
    const auto org_id = app_->state().user->organization_id;
    auto list = [&] {
        return app_->in_session([&](db::Session& s) { return tavrin::services::locations::list_locations(s, org_id); });
    };
    const auto before = list();
    ASSERT_FALSE(before.empty());
    const db::Record first = before.front();  // the default
    click("settings.add_warehouse");
    EXPECT_EQ(snack(), tr_key("stock.name_required"));
    type("settings.warehouse_name", "  Armazem B ");
    click("settings.add_warehouse");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(at<QLineEdit>("settings.warehouse_name")->text(), "");
    auto rows = list();
    ASSERT_EQ(rows.size(), before.size() + 1);
    db::Record other;
    for (const db::Record& r : rows) {
        if (r.get_text("name") == "Armazem B") other = r;
    }
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(app_->find(QString("settings.warehouse.%1.menu").arg(first.id()).toUtf8().constData()), nullptr);
    auto trigger = [&](std::int64_t id, const char* action) {
        auto* b = at<QToolButton>(QString("settings.warehouse.%1.menu").arg(id).toUtf8().constData());
        ASSERT_NE(b, nullptr);
        b->menu()->findChild<QAction*>(action)->trigger();
        settle();
    };
    trigger(other.id(), "settings.warehouse.make_default");
    rows = list();
    EXPECT_EQ(rows[0].id(), other.id());
    EXPECT_TRUE(rows[0].get_bool("is_default"));
    EXPECT_EQ(app_->find(QString("settings.warehouse.%1.menu").arg(other.id()).toUtf8().constData()), nullptr);
    // The old default, now an ordinary warehouse, is deleted; the default stays.
    trigger(first.id(), "settings.warehouse.delete");
    ASSERT_EQ(list().size(), before.size());
    EXPECT_EQ(app_->find(QString("settings.warehouse.%1").arg(first.id()).toUtf8().constData()), nullptr);
    // A row shown before another till removed every other warehouse is refused as the last one.
    const auto shown = list();
    ASSERT_GE(shown.size(), 2u);
    app_->in_session([&](db::Session& s) {
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            tavrin::services::locations::soft_delete_location(s, *app_->state().user, shown[i].id());
        }
    });
    trigger(shown.back().id(), "settings.warehouse.delete");
    EXPECT_EQ(snack(), tr_key("stock.cannot_delete_last"));
    EXPECT_EQ(list().size(), 1u);
}

// Taxes: the add row's refusals, a comma rate, the default, a used tax kept, an inactive tax not
// offered as the default.
TEST_P(SettingsScreen, TaxesAddDefaultDeleteAndRefusals) {
    open("taxes");
    const auto org_id = app_->state().user->organization_id;
    struct Case {
        const char* code;
        const char* name;
        const char* rate;
        const char* message;
    } cases[] = {
        {"", "Reduzida", "5", "settings.tax_code_required"},
        {"red", "", "5", "settings.tax_name_required"},
        {"red", "Reduzida", "120", "settings.invalid_tax_rate"},
        {"red 1", "Reduzida", "16,5", "common.saved"},
        {"RED_1", "Outra", "1", "settings.tax_code_exists"},
    };
    for (const Case& c : cases) {
        type("settings.tax_code", c.code);
        type("settings.tax_name", c.name);
        type("settings.tax_rate", c.rate);
        click("settings.add_tax");
        EXPECT_EQ(snack(), tr_key(c.message)) << c.code << "/" << c.rate;
    }
    const auto taxes = app_->in_session(
        [&](db::Session& s) { return tavrin::services::taxes::list_taxes(s, org_id, false); });
    ASSERT_EQ(taxes.size(), 2u);
    const db::Record added = taxes[1];
    const db::Record default_tax = taxes[0];
    EXPECT_EQ(added.get_text("code"), "RED_1");
    EXPECT_EQ(added.get_decimal("rate"), Decimal::parse("16.5"));
    EXPECT_EQ(app_->find(QString("settings.tax.%1.delete").arg(default_tax.id()).toUtf8().constData()), nullptr);

    // A product uses the new tax: it stays.
    app_->in_session([&](db::Session& s) {
        db::insert(s, models::product(),
                   db::Record{{"organization_id", org_id}, {"tax_id", added.id()}, {"name", std::string("P")},
                              {"sku", std::string("P-1")}});
    });
    click(QString("settings.tax.%1.delete").arg(added.id()).toUtf8().constData());
    EXPECT_EQ(snack(), tr_key("settings.tax_in_use"));
    EXPECT_NE(app_->find(QString("settings.tax.%1").arg(added.id()).toUtf8().constData()), nullptr);

    click(QString("settings.tax.%1.make_default").arg(added.id()).toUtf8().constData());
    auto* box = at<QComboBox>("settings.default_tax");
    EXPECT_EQ(box->currentData().toString(), QString::number(added.id()));
    EXPECT_TRUE(app_->in_session([&](db::Session& s) {
        return tavrin::services::taxes::get_default_tax(s, org_id).id() == added.id();
    }));

    // The old default switched off elsewhere: listed without "make default", not offered.
    app_->in_session([&](db::Session& s) {
        tavrin::services::taxes::update_tax(s, *app_->state().user, org_id, default_tax.id(),
                                            {default_tax.get_text("code"), default_tax.get_text("name"),
                                             default_tax.get_decimal("rate").to_string(), false});
    });
    reopen();
    open("taxes");
    EXPECT_EQ(app_->find(QString("settings.tax.%1.make_default").arg(default_tax.id()).toUtf8().constData()), nullptr);
    box = at<QComboBox>("settings.default_tax");
    EXPECT_EQ(box->count(), 1);
    EXPECT_EQ(box->findData(QString::number(default_tax.id())), -1);
}

// The discount limits: a comma decimal stored, values out of range or a cashier above the manager
// refused with their message and nothing stored (nor the profile edits saved with them).
TEST_P(SettingsScreen, DiscountLimitsAreCheckedWhenSaved) {
    open("taxes");
    struct Case {
        const char* cashier;
        const char* manager;
        const char* message;
    } cases[] = {
        {"7,5", "30", "common.saved"},
        {"101", "30", "settings.discount_limit_out_of_range"},
        {"-1", "30", "settings.discount_limit_out_of_range"},
        {"10", "100.5", "settings.discount_limit_out_of_range"},
        {"40", "30", "settings.cashier_limit_above_manager"},
        {"abc", "30", "common.error"},
    };
    int n = 0;
    for (const Case& c : cases) {
        type("settings.shop_name", QString("Loja %1").arg(++n));
        type("settings.cashier_limit", c.cashier);
        type("settings.manager_limit", c.manager);
        click("settings.save_rules");
        EXPECT_EQ(snack(), tr_key(c.message)) << c.cashier << "/" << c.manager;
        const db::Record o = org();
        EXPECT_EQ(o.get_decimal("cashier_discount_limit"), Decimal::parse("7.5")) << c.cashier;
        EXPECT_EQ(o.get_text("name"), "Loja 1") << c.cashier;
    }
}

// Payment methods: a custom one added (code normalised), refused twice or without a name,
// toggled, deleted; a built-in one has no delete but switches off and on.
TEST_P(SettingsScreen, PaymentMethodsAddToggleAndDelete) {
    open("payment_methods");
    const auto org_id = app_->state().user->organization_id;
    struct Case {
        const char* code;
        const char* name;
        const char* message;
    } cases[] = {{"My Wallet", "Carteira", "common.saved"},
                 {"my wallet", "Outra", "common.error"},
                 {"voucher", "", "common.required"}};
    for (const Case& c : cases) {
        type("settings.method_code", c.code);
        type("settings.method_name", c.name);
        click("settings.add_method");
        EXPECT_EQ(snack(), tr_key(c.message)) << c.code;
    }
    auto method = [&](const char* code) {
        return app_->in_session(
            [&](db::Session& s) { return tavrin::services::payments::get_by_code(s, org_id, code); });
    };
    ASSERT_TRUE(method("my_wallet"));
    EXPECT_EQ(app_->find("settings.method.cash.delete"), nullptr);
    click("settings.method.cash.toggle");
    EXPECT_FALSE(method("cash")->get_bool("is_active"));
    click("settings.method.cash.toggle");
    EXPECT_TRUE(method("cash")->get_bool("is_active"));
    click("settings.method.my_wallet.delete");
    EXPECT_EQ(snack(), tr_key("common.deleted"));
    EXPECT_FALSE(method("my_wallet"));
    EXPECT_EQ(app_->find("settings.method.my_wallet"), nullptr);
}

// Currencies: added and updated with a new rate; bad decimals or rate refused; the base gets no
// rate; a user without "manage_currencies" refused.
TEST_P(SettingsScreen, CurrenciesAddUpdateAndRefuse) {
    open("currencies");
    const std::size_t usd_before = app_->in_session([](db::Session& s) {
        return tavrin::services::currency::list_rates(s, "USD").size() + tavrin::services::currency::list_rates(s, "MZN").size();
    });
    struct Case {
        const char* code;
        const char* symbol;
        const char* places;
        const char* rate;
        const char* message;
    } cases[] = {
        {"usd", "$", "2", "64,5", "common.saved"},
        {"USD", "US$", "2", "65", "common.saved"},
        {"EUR", "E", "5", "70", "settings.invalid_decimal_places"},
        {"EUR", "E", "2", "0", "settings.invalid_rate"},
        {"EUR", "E", "x", "70", "common.error"},
        {"MZN", "MTn", "2", "9", "common.saved"},
    };
    for (const Case& c : cases) {
        type("settings.currency_code", c.code);
        type("settings.currency_symbol", c.symbol);
        type("settings.currency_places", c.places);
        type("settings.currency_rate", c.rate);
        click("settings.add_currency");
        EXPECT_EQ(snack(), tr_key(c.message)) << c.code << " " << c.places << " " << c.rate;
    }
    const auto [usd_rate, rates, base_symbol, eur] = app_->in_session([](db::Session& s) {
        namespace cur = tavrin::services::currency;
        return std::tuple(cur::get_rate_to_base(s, "USD"), cur::list_rates(s, "USD").size() + cur::list_rates(s, "MZN").size(),
                          cur::get_currency(s, "MZN")->get_text("symbol"), cur::get_currency(s, "EUR").has_value());
    });
    EXPECT_EQ(usd_rate, Decimal(65));
    EXPECT_EQ(rates, usd_before + 2);  // none for the base
    EXPECT_EQ(base_symbol, "MTn");
    EXPECT_FALSE(eur);
    auto* usd = at<QLabel>("settings.currency.USD.subtitle");
    ASSERT_NE(usd, nullptr);
    EXPECT_TRUE(static_cast<tavrin::ui::components::ElidedLabel*>(usd)->full_text().endsWith(": 65"));
    // A rate with a fraction is typed and read back with the interface's decimal comma.
    type("settings.currency_code", "USD");
    type("settings.currency_symbol", "US$");
    type("settings.currency_places", "2");
    type("settings.currency_rate", "63,5");
    click("settings.add_currency");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(app_->in_session([](db::Session& s) { return tavrin::services::currency::get_rate_to_base(s, "USD"); }),
              Decimal::parse("63.5"));
    ASSERT_TRUE(wait_until([&] {
        auto* l = at<QLabel>("settings.currency.USD.subtitle");
        return l && static_cast<tavrin::ui::components::ElidedLabel*>(l)->full_text().endsWith(": 63,5");
    }));

    auto& user = *app_->state().user;
    user.permissions = tavrin::domain::PermissionSet{std::string(tavrin::domain::MANAGE_SETTINGS)};
    type("settings.currency_code", "GBP");
    click("settings.add_currency");
    EXPECT_EQ(snack(), tr_key("common.permission_denied"));
}

// The language saved repaints the shell in it; a pack imported from a ZIP is installed; hostile
// or broken archives are refused by their message and install nothing.
// Server details typed into the database group and not yet saved outlive the rebuild of a
// language switch; the password, a secret, is not kept.
TEST_P(SettingsScreen, TypedServerDetailsOutliveALanguageSwitch) {
    open("database");
    if (app_->find<QLineEdit>("settings.database.host") == nullptr) {
        // On a server the group offers only the way back to the local file: nothing to type.
        EXPECT_NE(app_->find<QWidget>("settings.database.use_sqlite"), nullptr);
        return;
    }
    auto keys_into = [&](const char* name, const QString& text) {
        auto* e = at<QLineEdit>(name);
        ASSERT_NE(e, nullptr);
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    };
    const std::pair<const char*, QString> typed[] = {{"settings.database.host", "db.loja.local"},
                                                     {"settings.database.port", "3307"},
                                                     {"settings.database.user", "gerente"},
                                                     {"settings.database.name", "loja"}};
    for (const auto& [name, text] : typed) ASSERT_NO_FATAL_FAILURE(keys_into(name, text));
    ASSERT_NO_FATAL_FAILURE(keys_into("settings.database.password", "segredo"));

    open("language");
    choose("settings.language", "en");
    click("settings.save_language");
    ASSERT_TRUE(wait_until([&] { return app_->state().language == "en" && app_->find("settings.list") != nullptr; }));
    settle();
    open("database");
    for (const auto& [name, text] : typed) {
        ASSERT_TRUE(wait_until([&] { return at<QLineEdit>(name) && at<QLineEdit>(name)->text() == text; }))
            << name << ": " << at<QLineEdit>(name)->text().toStdString();
    }
    EXPECT_EQ(at<QLineEdit>("settings.database.password")->text(), "");
    EXPECT_TRUE(app_->state().typed_fields.count("settings.database.password") == 0);
}

TEST_P(SettingsScreen, LanguageSwitchAndPackImport) {
    open("language");
    choose("settings.language", "en");
    click("settings.save_language");
    ASSERT_TRUE(wait_until([&] { return app_->find("settings.list") != nullptr; }));
    EXPECT_EQ(app_->state().language, "en");
    EXPECT_EQ(app_->in_session([](db::Session& s) { return org_settings::get_ui_language(s); }), "en");
    tavrin::i18n::ScopedLanguage en("en");
    EXPECT_EQ(at<QToolButton>("settings.group.profile.toggle")->accessibleName(),
              QString::fromStdString(tavrin::i18n::t("settings.shop_profile")));

    open("language");
    const fs::path dir = app_->data().path();
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* message;
    } cases[] = {
        {"evil.zip", {{"fr/../../common.json", "{}"}}, "settings.locale_import_unsafe"},
        {"pack.zip", {{"common.json", "{\"save\": \"x\"}"}}, "settings.locale_import_no_lang"},
        {"fr.zip", {{"common.json", "{not json"}}, "settings.locale_import_bad_json"},
        {"fr.zip", {{"fr/readme.txt", "hi"}}, "settings.locale_import_no_json"},
        {"fr.zip", {{"common.json", "{\"save\": \"Enregistrer\"}"}}, ""},
    };
    for (const Case& c : cases) {
        const fs::path zip = dir / c.file;
        ASSERT_NO_FATAL_FAILURE(write_zip(zip, c.entries));
        picking_->next = zip.string();
        clear_snacks();
        click("settings.import_locale_pack");
        ASSERT_TRUE(wait_snack()) << c.file;
        if (*c.message) {
            EXPECT_EQ(snack(), tr_key(c.message)) << c.file;
            EXPECT_TRUE(snack_error());
            EXPECT_FALSE(fs::exists(tavrin::i18n::user_locales_dir() / "fr")) << c.file;
        } else {
            EXPECT_EQ(snack(), QString::fromStdString(tavrin::i18n::t("settings.locale_import_done", {{"lang", "fr"}})));
            EXPECT_TRUE(fs::exists(tavrin::i18n::user_locales_dir() / "fr" / "common.json"));
        }
    }
}

// A palette card only chooses; applying stores and applies it; a colour-mode chip stores and
// applies at once.
TEST_P(SettingsScreen, PaletteAppliedAndColourModeSwitchedLive) {
    open("theme");
    auto stored = [&] {
        return app_->in_session([](db::Session& s) {
            return std::pair(org_settings::get_ui_theme(s), org_settings::get_ui_color_mode(s));
        });
    };
    click("settings.theme_card.ember");
    EXPECT_EQ(stored().first, "coastal");
    EXPECT_EQ(tavrin::ui::theme::current_theme_id(), "coastal");
    EXPECT_TRUE(at<QAbstractButton>("settings.theme_card.ember")->isChecked());
    click("settings.apply_theme");
    EXPECT_EQ(stored().first, "ember");
    EXPECT_EQ(tavrin::ui::theme::current_theme_id(), "ember");
    EXPECT_EQ(app_->state().theme_id, "ember");

    ASSERT_TRUE(wait_until([&] { return app_->find("settings.list") != nullptr; }));
    open("theme");
    click("settings.mode.dark");
    ASSERT_TRUE(wait_until([&] { return app_->find("settings.list") != nullptr; }));
    EXPECT_EQ(stored(), std::pair(std::string("ember"), std::string("dark")));
    EXPECT_TRUE(tavrin::ui::theme::is_dark());
    EXPECT_EQ(app_->state().color_mode, "dark");
    open("theme");
    EXPECT_TRUE(at<QAbstractButton>("settings.mode.dark")->isChecked());
    click("settings.mode.light");
    EXPECT_FALSE(tavrin::ui::theme::is_dark());
}

// The language and appearance groups on the groups' shape: reset shows what is stored, defaults
// puts the default palette and mode in the controls without storing them, apply stores them.
TEST_P(SettingsScreen, LookGroupResetsDefaultsAndApplies) {
    open("theme");
    auto* look = app_->page()->findChild<views::settings::LookPage*>("settings.page.look");
    ASSERT_NE(look, nullptr);
    auto stored = [&] {
        return app_->in_session([](db::Session& s) {
            return std::pair(org_settings::get_ui_theme(s), org_settings::get_ui_color_mode(s));
        });
    };
    app_->in_session([](db::Session& s) {
        org_settings::set_ui_theme(s, "ember");
        org_settings::set_ui_color_mode(s, "dark");
    });
    look->reset();
    settle();
    EXPECT_TRUE(at<QAbstractButton>("settings.theme_card.ember")->isChecked());
    EXPECT_TRUE(at<QAbstractButton>("settings.mode.dark")->isChecked());
    look->defaults();
    settle();  // the cards of before go on the next pass of the loop
    EXPECT_TRUE(at<QAbstractButton>("settings.theme_card.coastal")->isChecked());
    EXPECT_TRUE(at<QAbstractButton>("settings.mode.light")->isChecked());
    EXPECT_EQ(stored(), std::pair(std::string("ember"), std::string("dark")));  // not stored by defaults()
    look->apply();
    settle();
    EXPECT_EQ(stored(), std::pair(std::string("coastal"), std::string("light")));
    EXPECT_EQ(app_->state().theme_id, "coastal");
    EXPECT_EQ(app_->state().color_mode, "light");
}

INSTANTIATE_TEST_SUITE_P(AllBackends, SettingsScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace

// The about page builds without a database and lists only the installation's own contacts and
// links (web, mail and telephone addresses; others are left out). A click hands the address to
// the opener on the next pass of the loop; an opener that fails leaves the page as it was.
TEST(AboutPage, InstallationContactsAndLinksOnly) {
    tavrin::testing::ScopedDataDir data;
    tavrin::ui::AppState state;
    {
        std::unique_ptr<QWidget> bare(views::build_about_view(nullptr, state));
        EXPECT_NE(bare->findChild<QLabel*>("about.version"), nullptr);
        EXPECT_EQ(bare->findChild<QWidget*>("about.links"), nullptr);
        EXPECT_EQ(bare->findChild<QWidget*>("about.row.contact.0"), nullptr);
    }
    std::ofstream(data / "about.json") << R"json({"contacts": [{"label": "Suporte", "value": "+258 84 000 0000"},
                                                           {"label": "", "value": "no label"}],
        "links": [{"label": "Guia", "url": "https://shop.test/guia.pdf", "kind": "guide"},
                  {"label": "Ficheiro", "url": "file:///etc/passwd"}, {"label": "Script", "url": "javascript:alert(1)"},
                  {"label": "Sem anfitriao", "url": "https://"}, {"label": "Correio", "url": "mailto:apoio@shop.test"}]})json";
    std::vector<QString> opened;
    views::set_about_url_launcher([&](const QString& address) {
        opened.push_back(address);
        return true;
    });
    std::unique_ptr<QWidget> page(views::build_about_view(nullptr, state));
    page->resize(390, 844);
    page->show();
    settle();
    auto* contact = page->findChild<QLabel*>("about.row.contact.0.value");
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->text(), "+258 84 000 0000");
    EXPECT_EQ(page->findChild<QWidget*>("about.row.contact.1"), nullptr);
    auto* guide = page->findChild<QPushButton*>("about.link.0");
    auto* mail = page->findChild<QPushButton*>("about.link.1");
    ASSERT_NE(guide, nullptr);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(page->findChild<QPushButton*>("about.link.2"), nullptr);
    EXPECT_EQ(page->findChild<QLabel*>("about.link.1.address")->text(), "mailto:apoio@shop.test");
    guide->click();
    EXPECT_TRUE(opened.empty());
    settle();
    EXPECT_EQ(opened, std::vector<QString>{"https://shop.test/guia.pdf"});

    views::set_about_url_launcher([](const QString&) -> bool { throw std::runtime_error("no opener"); });
    mail->click();
    settle();
    EXPECT_TRUE(mail->isVisible());
    EXPECT_TRUE(page->findChildren<QLabel*>("snack").isEmpty());
    views::set_about_url_launcher({});
}

// A 200,000-character value in about.json neither widens the page nor pushes its links out of
// the window: long texts are elided within the width the page has. A review picture is written.
TEST(AboutPage, AVeryLongValueKeepsThePageInItsWindow) {
    tavrin::testing::ScopedDataDir data;
    tavrin::ui::AppState state;
    const std::string huge(200000, 'x');
    std::ofstream(data / "about.json") << R"json({"contacts": [{"label": "Suporte", "value": ")json" << huge
                                        << R"json("}], "links": [{"label": "Guia", "url": "https://shop.test/)json"
                                        << huge << R"json("}]})json";
    std::unique_ptr<QWidget> page(views::build_about_view(nullptr, state));
    page->resize(800, 700);
    page->show();
    settle();
    EXPECT_LE(page->minimumSizeHint().width(), 800);
    EXPECT_EQ(page->width(), 800);
    auto* value = page->findChild<QLabel*>("about.row.contact.0.value");
    ASSERT_NE(value, nullptr);
    EXPECT_LE(value->text().size(), 160);
    EXPECT_TRUE(value->text().endsWith(QChar(0x2026)));
    auto* link = page->findChild<QPushButton*>("about.link.0");
    ASSERT_NE(link, nullptr);
    const QRect in_page(link->mapTo(page.get(), QPoint(0, 0)), link->size());
    EXPECT_LE(in_page.right(), page->width()) << in_page.right();
    const QString shots = QStringLiteral(QT_TESTCASE_BUILDDIR "/../screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(page->grab().save(shots + "/about_long_value.png"));
}
