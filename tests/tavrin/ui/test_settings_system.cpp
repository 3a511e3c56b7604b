// The documents, database, backup and log groups of the settings screen, driven by object name
// in a signed-in program window.
#include "tavrin/ui/test_settings_system_fixture.hpp"

#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/hex.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QPixmap>
#include <QScrollArea>

#include <zip.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
namespace ds = services::document_settings;
namespace bk = services::db_backup;
namespace views = ui::views::settings;
namespace fs = std::filesystem;

// Looks the text up in the same catalogue the screen uses, so the checks compare keys and
// arguments instead of wording in one language. An empty argument list takes the one-argument
// overload.
QString tr(const std::string& key, std::initializer_list<i18n::Arg> args = {}) {
    return QString::fromStdString(args.size() == 0 ? i18n::t(key) : i18n::t(key, args));
}

// Reads the bytes unchanged, which the key file of the backup needs. A file that cannot be opened
// gives an empty string rather than an error, so a test may poll a file that another process has
// yet to create.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- Documents: on every backend ----

class SettingsDocuments : public tavrin::testing::SettingsGroupTest {
protected:
    // Needs a signed-in user, since the optional is dereferenced without a check.
    std::int64_t org() const { return app_->state().user->organization_id; }
    // Gives the number the stored series would issue next and leaves the counter alone, so it can
    // be asked repeatedly. It reads the database and not the form, which is how the tests tell a
    // stored value from a typed one.
    std::string peek(const char* code) {
        return app_->in_session([&](db::Session& s) { return services::documents::peek_next_number(s, org(), code); });
    }
    // Issues a number and moves the counter on, as another till would. It goes round the screen,
    // so the form keeps showing the number it read earlier.
    std::string draw(const char* code) {
        return app_->in_session([&](db::Session& s) { return services::documents::next_number(s, org(), code); });
    }
    QString preview(const char* code) {
        return text_of(("settings.documents.preview." + std::string(code)).c_str());
    }
};

// Types masks and next numbers and compares the preview label after each pair, with no Save
// between them; the last check reads the database to show that typing stored nothing.
TEST_P(SettingsDocuments, PreviewFollowsEveryKeystrokeOfMaskAndNextNumber) {
    open(&views::build_documents_group);
    struct Case {
        const char* mask;
        const char* next;
        const char* example;
    };
    // An empty mask falls back to "INV-", and 0, -4, "abc" or nothing as next number falls back to
    // 1. A mask without # gets four digits, so "F-" with 42 gives F-0042. In "A##-####" the run of
    // four is filled and the run of two stays as text; with two equal runs, as in "##-##", the
    // first is filled. The run sets a minimum width: 123 in "N-##" stays 123.
    const Case cases[] = {
        {"", "1", "INV-0001"},      {"", "0", "INV-0001"},        {"", "-4", "INV-0001"},
        {"", "abc", "INV-0001"},    {"", "", "INV-0001"},         {"F-", "42", "F-0042"},
        {"A##-####", "7", "A##-0007"}, {"##-##", "7", "07-##"},  {"N-##", "123", "N-123"},
    };
    // Both fields are typed for each case, so nothing is left over from the case before.
    for (const Case& c : cases) {
        type("settings.documents.mask.INV", c.mask);
        type("settings.documents.next.INV", c.next);
        EXPECT_EQ(preview("INV"), tr("settings.documents_mask_preview", {{"example", c.example}}))
            << c.mask << " / " << c.next;
    }
    // Each series has its own label, field and preview, in series order.
    for (auto code : ds::MASK_DOC_TYPES) {
        const std::string c(code);
        EXPECT_NE(child<QLineEdit>(("settings.documents.mask." + c).c_str()), nullptr) << c;
        EXPECT_NE(child<QLineEdit>(("settings.documents.next." + c).c_str()), nullptr) << c;
    }
    EXPECT_EQ(text_of("settings.documents.mask.SALE.label"), tr("settings.mask_sale"));
    // Nothing is stored before Save.
    EXPECT_EQ(peek("INV"), "INV-0001");
}

// Follows one form through several saves while numbers are drawn behind it. The order matters:
// each expected number rests on the draws and saves before it.
TEST_P(SettingsDocuments, SaveWritesOnlyChangedSeriesAndNeverRewindsAnIssuedCounter) {
    // The form must be built before the draws below, so that it still shows 1 while the stored
    // counter has moved to 3.
    open(&views::build_documents_group);
    // Another till draws two invoice numbers after the screen read the series.
    EXPECT_EQ(draw("INV"), "INV-0001");
    // The highest issued number is now 2, which the refusal further down names.
    EXPECT_EQ(draw("INV"), "INV-0002");

    type("settings.documents.mask.QT", "ORC.####");
    type("settings.documents.next.QT", "0");  // unchanged once normalised: 1
    forget_messages();
    click("settings.documents.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_EQ(peek("INV"), "INV-0003");  // the screen still showed 1 and did not write it
    EXPECT_EQ(peek("QT"), "ORC.0001");
    // The field held "0"; after the save it shows the normalised value that counts.
    EXPECT_EQ(child<QLineEdit>("settings.documents.next.QT")->text(), "1");

    // A next number at or below the highest issued one is refused with the series named, and
    // nothing of that save is stored.
    type("settings.documents.next.INV", "2");
    // A valid change to another series goes into the same refused save. If the series were stored
    // one by one, CN could already have its new mask when INV is refused.
    type("settings.documents.mask.CN", "NC-");
    click("settings.documents.save");
    auto shown = message();
    EXPECT_TRUE(shown.error);
    // 2 equals the highest issued number and would be issued twice, so the limit itself is
    // refused; 3 would be the lowest number accepted here.
    EXPECT_EQ(shown.text, tr("settings.documents_next_number_issued", {{"series", "INV"}, {"issued", "2"}}));
    EXPECT_EQ(peek("INV"), "INV-0003");
    EXPECT_EQ(peek("CN"), "CN-0001");
    // Jumping ahead is allowed, although it leaves 3 to 9 unused.
    type("settings.documents.next.INV", "10");
    click("settings.documents.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_EQ(peek("INV"), "INV-0010");
    // The CN mask was not typed again: the refused save left it in the field, and this save stores
    // it.
    EXPECT_EQ(peek("CN"), "NC-0001");
    // Other tills draw on from 10; a number typed below what they drew is refused too.
    for (int i = 0; i < 3; ++i) draw("INV");
    // The loop drew 10, 11 and 12, so 12 is taken and 13 is the next free number. The form still
    // shows the 10 it saved, so the check has to use the stored counter.
    type("settings.documents.next.INV", "12");
    click("settings.documents.save");
    shown = message();
    EXPECT_TRUE(shown.error);
    EXPECT_EQ(shown.text, tr("settings.documents_next_number_issued", {{"series", "INV"}, {"issued", "12"}}));
    EXPECT_EQ(peek("INV"), "INV-0013");
    // 13 is where the counter already stands, so saving it is accepted and changes nothing in the
    // numbering.
    type("settings.documents.next.INV", "13");
    click("settings.documents.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_EQ(peek("INV"), "INV-0013");
    // An empty mask saves the series' default.
    type("settings.documents.mask.CN", "  ");
    // The mask typed is two spaces, which counts as empty. No CN number was drawn in this test, so
    // the series is back at CN-0001.
    click("settings.documents.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_EQ(peek("CN"), "CN-0001");
}

// Checks the switches against the default policy, changes two of them and the page format, and
// saves once. The result is read back through the services first and then from a newly built
// group.
TEST_P(SettingsDocuments, PolicyOfAllNineKindsAndThePageFormatSaveTogether) {
    open(&views::build_documents_group);
    for (auto kind : ds::ALL_DOC_TYPES) {
        const std::string k(kind);
        // A kind missing from the default map is expected to show a default-built policy, the same
        // rule used for the expected map below.
        const ds::TypePolicy want = ds::DEFAULT_TYPE_POLICY.count(k) ? ds::DEFAULT_TYPE_POLICY.at(k) : ds::TypePolicy{};
        EXPECT_EQ(child<QAbstractButton>(("settings.documents.deduct." + k).c_str())->isChecked(), want.deduct_stock) << k;
        EXPECT_EQ(child<QAbstractButton>(("settings.documents.shift." + k).c_str())->isChecked(), want.require_shift) << k;
    }
    // A click toggles, so these two lines rely on the defaults: the shift switch of the invoice
    // starts off and the stock switch of the cash sale starts on. With other defaults the expected
    // map below would be wrong.
    child<QAbstractButton>("settings.documents.shift.invoice")->click();
    child<QAbstractButton>("settings.documents.deduct.cash_sale")->click();
    auto* format = child<QComboBox>("settings.documents.page_format");
    // findData returns -1 for an unknown value, which would clear the selection; the later
    // comparison with "a5" would then fail.
    format->setCurrentIndex(format->findData("a5"));
    click("settings.documents.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    ds::TypePolicyMap expected = ds::DEFAULT_TYPE_POLICY;
    // The stored policy comes back with an entry for each kind, while the default map may lack
    // some. try_emplace adds the missing ones and leaves existing entries as they are, so the two
    // maps can be compared whole.
    for (auto kind : ds::ALL_DOC_TYPES) expected.try_emplace(std::string(kind));
    expected["invoice"].require_shift = true;
    expected["cash_sale"].deduct_stock = false;
    app_->in_session([&](db::Session& s) {
        EXPECT_EQ(ds::get_type_policy(s), expected);
        EXPECT_EQ(ds::default_page_format(s), "a5");
    });
    // A fresh build shows what was stored.
    open(&views::build_documents_group);
    EXPECT_TRUE(child<QAbstractButton>("settings.documents.shift.invoice")->isChecked());
    EXPECT_EQ(child<QComboBox>("settings.documents.page_format")->currentData().toString(), "a5");
}

// The numbering on the groups' shape: reset shows what another screen stored, defaults puts the
// default format, masks and policy in the controls without storing them, and apply stores them,
// leaving the counter where it was.
TEST_P(SettingsDocuments, NumberingPageResetsDefaultsAndApplies) {
    // The group is built before the settings below are stored, so its controls hold the old values
    // until reset() reads them again.
    open(&views::build_documents_group);
    auto* page = window_->findChild<views::NumberingPage*>("settings.page.numbering");
    ASSERT_NE(page, nullptr);
    // Writes through the services, not the controls, to stand for another screen. The three values
    // differ from the defaults, so a control that was not refreshed shows up.
    app_->in_session([&](db::Session& s) {
        const auto& user = *app_->state().user;
        ds::set_default_page_format(s, user, "a5");
        ds::set_number_mask(s, user, org(), "INV", "F-", db::Value(std::int64_t{7}));
        ds::TypePolicyMap policy = ds::DEFAULT_TYPE_POLICY;
        policy["invoice"].require_shift = true;
        ds::set_type_policy(s, user, policy);
    });
    // Reads the controls anew on each call and turns them into four strings in a fixed order: page
    // format, INV mask, INV next number, invoice shift switch. One comparison then covers all
    // four.
    const auto shown = [&] {
        return std::vector<QString>{child<QComboBox>("settings.documents.page_format")->currentData().toString(),
                                    child<QLineEdit>("settings.documents.mask.INV")->text(),
                                    child<QLineEdit>("settings.documents.next.INV")->text(),
                                    child<QAbstractButton>("settings.documents.shift.invoice")->isChecked() ? "on" : "off"};
    };
    page->reset();
    settle();
    EXPECT_EQ(shown(), (std::vector<QString>{"a5", "F-", "7", "on"}));
    page->defaults();
    // The default mask is shown as an empty field, and the next number stays 7 because a counter
    // has no default to return to.
    EXPECT_EQ(shown(), (std::vector<QString>{"a4", "", "7", "off"}));
    EXPECT_EQ(peek("INV"), "F-0007");  // not stored by defaults()
    forget_messages();
    page->apply();
    EXPECT_EQ(message().text, tr("common.saved"));
    // The mask is back to the default prefix while the number is still 7: apply stored the form
    // without resetting the counter.
    EXPECT_EQ(peek("INV"), "INV-0007");
    app_->in_session([&](db::Session& s) {
        EXPECT_EQ(ds::default_page_format(s), "a4");
        EXPECT_FALSE(ds::policy_for(s, "invoice").require_shift);
    });
    settle();
    // The mask field was empty before apply and now shows "INV-", so the page displays the stored
    // default once it has been saved.
    EXPECT_EQ(shown(), (std::vector<QString>{"a4", "INV-", "7", "off"}));
}

// Runs the tests of this fixture once for each backend in the list; the name generator puts the
// backend into the test name.
INSTANTIATE_TEST_SUITE_P(AllBackends, SettingsDocuments, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

// ---- Backups and logs ----

// A picker whose open dialog answers `pick` (and saves like the saving picker).
class PickingPicker : public tavrin::testing::SavingPicker {
public:
    using SavingPicker::SavingPicker;
    // The path the next open dialog answers; without a value the dialog counts as cancelled.
    std::optional<std::string> pick;
    // Answers at once, before returning, and ignores the title and the file filters, so a test can
    // hand over a file the real dialog might not offer.
    void pick_file(ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        if (!pick) return done(std::nullopt);
        Picked p;
        p.path = *pick;
        // The name is the last part of the path: "/usr/bin/mariadb-dump" gives "mariadb-dump".
        p.name = fs::path(*pick).filename().string();
        done(p);
    }
};

// Puts a scripted picker and a recording opener under the backup and log groups, so that no real
// dialog or desktop program is needed.
class SettingsBackups : public tavrin::testing::SettingsGroupTest {
protected:
    void SetUp() override {
        SettingsGroupTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone. Without
        // this check the lines below would go on and use app_, which may not be set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // The fixture shares the picker with the page: tests set its answer before a click and
        // read what was saved afterwards.
        picking_ = std::make_shared<PickingPicker>(app_->data().path());
        ui::components::files::set_file_picker(app_->page(), picking_);
    }
    // The opener records its argument, one line per call.
    std::string opener_script() const override {
        return "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\nexit 0\n";
    }
    // A tool chosen by its full path runs as it is.
    std::optional<fs::path> other_program(const std::string& name) const override {
        std::error_code ec;
        // The error-code overload keeps exists() from throwing when a path cannot be examined. A
        // relative name or a missing file gives no program.
        if (fs::path(name).is_absolute() && fs::exists(name, ec)) return fs::path(name);
        return std::nullopt;
    }
    fs::path write_tool(const std::string& name, const std::string& body) {
        const fs::path p = app_->data().path() / name;
        // The stream is a temporary, so the file is closed when this statement ends. A script
        // still open for writing could not be run on Linux.
        std::ofstream(p) << body;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    bool auto_on() { return child<QAbstractButton>("settings.backup.auto")->isChecked(); }
    // The click toggles, so the switch is first checked to be in the opposite state; otherwise a
    // call with true could turn it off. After a refusal this also proves that the switch went
    // back.
    void turn_auto(bool on) {
        auto* s = child<QAbstractButton>("settings.backup.auto");
        ASSERT_NE(s->isChecked(), on);
        s->click();
    }
    // Uses the "backup now" button as the sign of running work: it is disabled during a backup,
    // and the tests wait on it after a tool check too. The limit of 30 seconds leaves room for
    // slow tools.
    void wait_idle() {
        ASSERT_TRUE(wait_until([&] { return child<QAbstractButton>("settings.backup.now")->isEnabled(); },
                               std::chrono::seconds(30)));
    }
    std::shared_ptr<PickingPicker> picking_;
};

// Walks through the missing pieces in turn: no folder, a stored folder that is gone, a picked path
// that does not exist. After each refusal the switch must be off again, since the next
// turn_auto(true) requires it.
TEST_P(SettingsBackups, EveryRefusalTurnsTheSwitchBackOffAndNamesTheMissingPiece) {
    open(&views::build_backup_group);
    EXPECT_EQ(text_of("settings.backup.path"), tr("settings.backup_path_none"));
    EXPECT_EQ(text_of("settings.backup.last"), tr("settings.backup_last_never"));
    EXPECT_EQ(child<QWidget>("settings.backup.dump_pick"), nullptr);  // the local file needs no tool

    turn_auto(true);
    EXPECT_EQ(message().text, tr("settings.backup_path_none"));
    EXPECT_FALSE(auto_on());

    // A folder that went away (a removed drive).
    bk::BackupConfig cfg = bk::load_backup_config();
    // The path is never created, and it is saved directly because the folder picker would refuse
    // it.
    cfg.path = (app_->data().path() / "usb").string();
    bk::save_backup_config(cfg);
    turn_auto(true);
    EXPECT_EQ(message().text, tr("settings.backup_path_missing"));
    EXPECT_FALSE(auto_on());
    // The stored flag is checked as well as the switch, since a refusal must not leave automatic
    // backups enabled in the configuration.
    EXPECT_FALSE(bk::load_backup_config().enabled);

    // Picking: a path that is no folder is refused; a folder turns automatic backups on.
    next_folder_ = (app_->data().path() / "nowhere").string();
    click("settings.backup.pick_folder");
    EXPECT_EQ(message().text, tr("settings.backup_path_missing"));
    const fs::path folder = app_->data().path() / "backups_here";
    fs::create_directories(folder);
    next_folder_ = folder.string();
    click("settings.backup.pick_folder");
    EXPECT_EQ(message().text, tr("settings.backup_path_saved"));
    // Nobody clicked the switch here: choosing a usable folder turned it on.
    EXPECT_TRUE(auto_on());
    EXPECT_EQ(bk::load_backup_config().path, folder.string());
    EXPECT_EQ(text_of("settings.backup.path"), tr("settings.backup_path") + ": " + QString::fromStdString(folder.string()));
    turn_auto(false);
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(bk::load_backup_config().enabled);
    turn_auto(true);
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_TRUE(bk::load_backup_config().enabled);
    // Clearing the folder turns them off.
    click("settings.backup.clear_folder");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(auto_on());
    // The whole configuration is compared, so clearing the folder has to leave every field at its
    // empty value, not just the path.
    EXPECT_EQ(bk::load_backup_config(), (bk::BackupConfig{false, "", "", ""}));
}

// Makes a backup by hand, then plays the other machine: unpacks the archive elsewhere and opens
// the copy with nothing but what was in it.
TEST_P(SettingsBackups, ManualBackupOfTheEncryptedFileHandsOutTheCopyWithItsKey) {
    // A temporary folder of this test's own: other tests running at the same time make theirs.
    tavrin::testing::TempDir own_tmp;
    const char* old_tmp = std::getenv("TMPDIR");
    // The value is copied because a later setenv may invalidate the pointer getenv returned. From
    // then on the pointer is only tested for null, to tell an unset variable from an empty one.
    const std::string saved_tmp = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", own_tmp.path().c_str(), 1);
    // Restores the variable in a destructor because a failing ASSERT returns from the test early.
    // It is declared after own_tmp and so runs first: the process stops pointing at the folder
    // before own_tmp is destroyed.
    struct RestoreTmp {
        const char* old;
        std::string saved;
        ~RestoreTmp() {
            if (old) ::setenv("TMPDIR", saved.c_str(), 1);
            else ::unsetenv("TMPDIR");
        }
    } restore_tmp{old_tmp, saved_tmp};
    open(&views::build_backup_group);
    // The check on the next line has to see the button while the backup is still running, so the
    // wait for the end comes after it.
    press("settings.backup.now");
    EXPECT_FALSE(child<QAbstractButton>("settings.backup.now")->isEnabled());  // busy while it runs
    wait_idle();
    const auto shown = message();
    // Stops here if nothing was saved, because the next lines index the first entry; the message
    // on screen is printed to show why.
    ASSERT_EQ(picking_->saved.size(), 1u) << shown.text.toStdString();
    const fs::path zip_path = picking_->saved[0];
    EXPECT_EQ(shown.text, tr("settings.backup_done", {{"path", zip_path.string()}}));
    EXPECT_EQ(zip_path.extension(), ".zip");
    EXPECT_TRUE(picking_->saves[0].owner_only);  // it opens the whole database: written 0600
    // The temporary folder is gone.
    for (const auto& e : fs::directory_iterator(own_tmp.path())) {
        // rfind with position 0 returns 0 just when the name starts with the prefix, so other
        // files in the folder do not disturb the check.
        EXPECT_NE(e.path().filename().string().rfind("tavrin_bak_", 0), 0u) << e.path();
    }

    // Unpacked on "another machine", the copy opens with the key that came with it.
    tavrin::testing::TempDir elsewhere;
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    // The archive holds exactly two entries, the database copy and its key, and the loop below
    // depends on that count.
    ASSERT_EQ(zip_get_num_entries(z, 0), 2);
    // The order of the entries is not assumed. A name ending in "_key.bin" goes to key and any
    // other name to copy, so two entries of the same sort would leave one path empty and fail the
    // checks after the loop.
    fs::path copy, key;
    for (zip_int64_t i = 0; i < 2; ++i) {
        const std::string name = zip_get_name(z, i, 0);
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
        // The buffer has the uncompressed size from the entry's record, and the read must return
        // just as many bytes; a short read would leave zero bytes at the end of the file.
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        ASSERT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        const fs::path out = elsewhere.path() / name;
        std::ofstream(out, std::ios::binary) << bytes;
        (name.size() > 8 && name.substr(name.size() - 8) == "_key.bin" ? key : copy) = out;
    }
    zip_close(z);
    ASSERT_FALSE(copy.empty());
    ASSERT_FALSE(key.empty());
    // Shows that the copy stayed encrypted, so the key in the archive is really needed.
    EXPECT_FALSE(db::is_plain_sqlite_file(copy));
    db::SqliteOptions options;
    options.path = copy;
    options.create = false;
    // The key file holds raw bytes, while the passphrase is text, so the bytes are passed on as
    // hexadecimal digits.
    options.passphrase = utils::to_hex(read_all(key));
    auto conn = db::open_sqlite(options);
    // Opening alone may not show a wrong key; reading a table does. A count above zero also shows
    // that the copy has the data and not just the tables.
    EXPECT_GT(conn->query("SELECT COUNT(*) FROM organizations").at(0).get_int(0), 0);
    // Without the key it is not readable.
    options.passphrase.reset();
    // Open and query stand in one expression because a wrong or missing key may be noticed only
    // when the first page is read; a failure in either step satisfies the check.
    EXPECT_ANY_THROW(db::open_sqlite(options)->query("SELECT COUNT(*) FROM organizations"));
}

TEST_P(SettingsBackups, LogFileAndFolderOpenThroughTheDesktopOpener) {
    open(&views::build_logs_group);
    // Falls back to the default name in the log folder when logging has no file open yet, so the
    // label can be compared in both cases.
    const fs::path log = logging_setup::log_file_path().value_or(logging_setup::logs_dir() / "tavrin.log");
    EXPECT_EQ(text_of("settings.logs.path"), tr("settings.logs_path", {{"path", log.string()}}));
    click("settings.logs.open_file");
    click("settings.logs.open_folder");
    // The openers start on workers: in either order.
    const fs::path record = app_->data().path() / "opened.txt";
    // A set ignores the order in which the two openers finish, and a repeated line cannot pass for
    // the second target.
    std::set<fs::path> opened;
    ASSERT_TRUE(wait_until([&] {
        // Each poll reads the whole record again, so what the earlier poll found is dropped first.
        opened.clear();
        std::istringstream lines(read_all(record));
        for (std::string line; std::getline(lines, line);) opened.insert(line);
        return opened.size() == 2;
    }));
    // Guards the dereference below: a fallback name was enough for the label, but the opened file
    // must be the real log file.
    ASSERT_TRUE(logging_setup::log_file_path().has_value());
    EXPECT_EQ(opened, (std::set<fs::path>{fs::absolute(*logging_setup::log_file_path()),
                                          fs::absolute(logging_setup::logs_dir())}));
}

// The backup page on the groups' shape: reset shows the folder another window saved, defaults
// shows none and the switch off without saving it, and apply stores the switch as shown.
TEST_P(SettingsBackups, BackupPageResetsDefaultsAndApplies) {
    // The page is built before the configuration is written, so it shows no folder until reset()
    // reads the stored one.
    open(&views::build_backup_group);
    auto* page = window_->findChild<views::BackupPage*>("settings.page.backup");
    ASSERT_NE(page, nullptr);
    const fs::path folder = app_->data().path() / "backups_here";
    fs::create_directories(folder);
    bk::BackupConfig cfg = bk::load_backup_config();
    cfg.path = folder.string();
    cfg.enabled = true;
    bk::save_backup_config(cfg);
    const QString stored_path = tr("settings.backup_path") + ": " + QString::fromStdString(folder.string());
    page->reset();
    settle();
    EXPECT_EQ(text_of("settings.backup.path"), stored_path);
    EXPECT_TRUE(auto_on());
    page->defaults();
    EXPECT_EQ(text_of("settings.backup.path"), tr("settings.backup_path_none"));
    EXPECT_FALSE(auto_on());
    EXPECT_TRUE(bk::load_backup_config().enabled);  // not saved by defaults()
    forget_messages();
    // The form shows no folder at this point, yet apply writes only the switch. The stored path
    // survives, and the label returns to it.
    page->apply();
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(bk::load_backup_config().enabled);
    EXPECT_EQ(bk::load_backup_config().path, folder.string());  // the folder stays
    EXPECT_EQ(text_of("settings.backup.path"), stored_path);
}

// Runs on the encrypted file alone, because the manual backup test expects a key beside the copy.
INSTANTIATE_TEST_SUITE_P(EncryptedFile, SettingsBackups, ::testing::Values(DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

// On the server backend the dump tool is needed, checked on a worker, and makes the dump.
class SettingsServerBackups : public SettingsBackups {};

// Builds up the conditions for automatic backups one at a time: first a folder, then a tool that
// is refused, then a working tool. The switch may turn on only when both are there.
TEST_P(SettingsServerBackups, DumpToolRefusalsAndADumpOfTheServerDatabase) {
    open(&views::build_backup_group);
    ASSERT_NE(child<QWidget>("settings.backup.dump_pick"), nullptr);
    EXPECT_EQ(text_of("settings.backup.dump"), tr("settings.backup_dump_none"));
    // A folder without a tool is stored, but automatic backups stay off.
    const fs::path folder = app_->data().path() / "dumps";
    fs::create_directories(folder);
    next_folder_ = folder.string();
    click("settings.backup.pick_folder");
    EXPECT_EQ(message().text, tr("settings.backup_path_saved"));
    // Unlike with the local file, a usable folder is not enough here, so the switch stays off
    // although the folder was saved.
    EXPECT_FALSE(auto_on());
    turn_auto(true);
    EXPECT_EQ(message().text, tr("settings.backup_dump_required"));
    EXPECT_FALSE(auto_on());

    // A tool of another name is refused, before and after it is stored.
    picking_->pick = write_tool("dumper", "#!/bin/sh\necho dumper 1.0\n").string();
    click("settings.backup.dump_pick");
    // The check of the tool runs on a worker, so the message and the configuration are settled
    // only after this wait.
    wait_idle();
    EXPECT_EQ(message().text, tr("settings.backup_dump_invalid"));
    EXPECT_EQ(bk::load_backup_config().dump_exe, "");
    bk::BackupConfig cfg = bk::load_backup_config();
    // Stores the refused tool directly, going past the check made when picking, so that the test
    // button has a bad tool to find.
    cfg.dump_exe = picking_->pick.value();
    bk::save_backup_config(cfg);
    click("settings.backup.dump_test");
    wait_idle();
    EXPECT_EQ(message().text, tr("settings.backup_dump_invalid"));
    EXPECT_EQ(bk::load_backup_config().dump_exe, "");  // a tool failing its check is removed

    // The real tool: stored, checked, and automatic backups on since a folder is set.
    const std::string real = "/usr/bin/mariadb-dump";
    // This test needs the real client tool installed at this path; without it the test fails here
    // and is not skipped.
    ASSERT_TRUE(fs::exists(real));
    picking_->pick = real;
    click("settings.backup.dump_pick");
    wait_idle();
    const auto ok = message();
    EXPECT_FALSE(ok.error) << ok.text.toStdString();
    // The version differs from machine to machine, so the message is made with an empty version
    // and used as a prefix. This works while the version stands at the end of the translated text.
    EXPECT_TRUE(ok.text.startsWith(tr("settings.backup_dump_ok", {{"version", ""}}))) << ok.text.toStdString();
    // The folder was stored earlier, so the accepted tool was the last missing piece and the
    // switch turned on by itself.
    EXPECT_TRUE(auto_on());
    EXPECT_EQ(text_of("settings.backup.dump"), tr("settings.backup_dump_tool") + ": " + QString::fromStdString(real));

    click("settings.backup.now");
    wait_idle();
    const auto done = message(std::chrono::seconds(60));
    ASSERT_EQ(picking_->saved.size(), 1u) << done.text.toStdString();
    // The server backend hands out a plain SQL dump, where the encrypted file gave a zip with its
    // key.
    EXPECT_EQ(picking_->saved[0].extension(), ".sql");
    // Finding a table definition shows that the tool reached the database; an empty file would
    // also have been saved under the right name.
    EXPECT_NE(read_all(picking_->saved[0]).find("CREATE TABLE"), std::string::npos);

    // Clearing the tool turns automatic backups off on the server.
    click("settings.backup.dump_clear");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(auto_on());
}

INSTANTIATE_TEST_SUITE_P(Server, SettingsServerBackups, ::testing::Values(DbBackend::mysql),
                         tavrin::testing::DbBackendName());

// ---- The database switch: from the local file to the test server and back ----

class SettingsDatabase : public tavrin::testing::SettingsGroupTest {
protected:
    // The presence of the user field of the sign-in screen is taken as the sign that the window
    // has gone back there.
    bool on_sign_in() { return app_->find("login.user") != nullptr; }
    // Waits up to 60 seconds, since a switch has to finish before the sign-in appears. A failing
    // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void sign_in_again() {
        ASSERT_TRUE(wait_until([&] { return on_sign_in(); }, std::chrono::seconds(60)));
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }
    // The password is a parameter of its own so that the same server can be tried with a wrong
    // one.
    void fill_form(const tavrin::testing::MysqlTestServer& server, const std::string& database,
                   const std::string& password) {
        type("settings.database.host", QString::fromStdString(server.host));
        type("settings.database.port", QString::number(server.port));
        type("settings.database.user", QString::fromStdString(server.user));
        type("settings.database.password", QString::fromStdString(password));
        type("settings.database.name", QString::fromStdString(database));
    }
};

// Runs in three parts that depend on each other: a failed switch, a switch to the server, and the
// way back. The signed-in window is reused throughout, with a new sign-in after each successful
// switch.
TEST_P(SettingsDatabase, SwitchesToTheServerAndBackWithASignInAfterEachAndAFailedSwitchChangesNothing) {
    // The fixture's parameter names the local file the test starts from; the server is a second
    // backend and has to be asked for separately.
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    const auto server = tavrin::testing::mysql_test_server();
    ASSERT_TRUE(server.has_value());
    tavrin::testing::ScopedServerDatabase target(*server, "tavrin_switch");
    // The name is taken from the created database rather than repeated from the text above, so the
    // test follows whatever name was really given.
    const std::string database = target.config().database;

    open(&views::build_database_group);
    EXPECT_EQ(child<QLineEdit>("settings.database.host")->text(), "localhost");
    EXPECT_EQ(child<QLineEdit>("settings.database.port")->text(), "3306");
    EXPECT_EQ(child<QLineEdit>("settings.database.user")->text(), "root");
    EXPECT_EQ(child<QLineEdit>("settings.database.password")->text(), "");
    EXPECT_EQ(child<QLineEdit>("settings.database.name")->text(), "tavrin");
    EXPECT_TRUE(child<QAbstractButton>("settings.database.seed")->isChecked());
    // While the local file is in use there is no way back to offer, so the button does not exist
    // at all.
    EXPECT_EQ(child<QWidget>("settings.database.use_sqlite"), nullptr);
    // Before the switch the form says the server's data is used and nothing local is copied.
    EXPECT_EQ(text_of("settings.database.server_warning"), tr("settings.database_server_warning"));

    // A wrong password: the error shows, the file and the running engine stay as they were.
    const db::DatabaseConfig before = db::load_db_config();
    // Kept to compare with the engine after the failed attempts: the same pointer means the
    // running engine was not replaced, even by an equal one.
    const auto engine_before = db::get_engine();
    fill_form(*server, database, "wrong-password");
    press("settings.database.test");
    // Both buttons are disabled during a test, so that a switch cannot be started while the
    // connection is still being tried.
    EXPECT_FALSE(child<QAbstractButton>("settings.database.test")->isEnabled());
    EXPECT_FALSE(child<QAbstractButton>("settings.database.connect")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return child<QLabel>("settings.database.error")->isVisible(); }, std::chrono::seconds(30)));
    // The server's own error text is not predictable, so the message with an empty error serves as
    // the prefix.
    EXPECT_TRUE(text_of("settings.database.error").startsWith(tr("users.db_test_fail", {{"error", ""}})));
    click("settings.database.connect");
    // The error label is already visible from the connection test, so the re-enabled button is the
    // sign that this attempt has ended.
    ASSERT_TRUE(wait_until([&] { return child<QAbstractButton>("settings.database.connect")->isEnabled(); },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(text_of("settings.database.error").startsWith(tr("settings.database_switch_fail", {{"error", ""}})));
    EXPECT_EQ(db::load_db_config(), before);
    EXPECT_EQ(db::get_engine(), engine_before);
    // The user is still signed in: a failed switch does not throw the session away.
    EXPECT_TRUE(app_->state().user.has_value());

    // The right password: tested, then switched; the window goes back to the sign-in.
    fill_form(*server, database, server->password);
    click("settings.database.test");
    ASSERT_TRUE(wait_until([&] { return child<QAbstractButton>("settings.database.test")->isEnabled(); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(message().text, tr("users.db_test_ok"));
    // The server's language differs from the one in use here: the sign-in marks the one in use.
    app_->state().language = "en";
    click("settings.database.connect");
    ASSERT_TRUE(wait_until([&] { return on_sign_in(); }, std::chrono::seconds(60)));
    // The language may have changed with the database, so it is read after the switch. The state
    // was set to "en" by hand before it and must have been brought in line.
    const std::string in_use = tavrin::i18n::get_language();
    auto* chip = app_->find<QAbstractButton>(("login.lang." + in_use).c_str());
    ASSERT_NE(chip, nullptr) << in_use;
    EXPECT_TRUE(chip->property("selected").toBool()) << in_use;
    EXPECT_EQ(app_->state().language, in_use);
    ASSERT_NO_FATAL_FAILURE(sign_in_again());
    EXPECT_EQ(db::load_db_config().backend, "mysql");
    EXPECT_EQ(db::load_db_config().database, database);
    EXPECT_EQ(db::get_engine()->backend(), db::Backend::mysql);

    // On the server only the way back shows; cancelling its question changes nothing.
    open(&views::build_database_group);
    EXPECT_EQ(child<QWidget>("settings.database.host"), nullptr);
    EXPECT_TRUE(text_of("settings.database.current").contains(QString::fromStdString(database)));
    // Looks for the dialog on each call instead of keeping a pointer, which could dangle once the
    // dialog closes. Null means no such dialog is visible.
    auto dialog = [&] { return tavrin::testing::visible_child<QDialog>(app_->page(), "settings.database.sqlite_dialog"); };
    click("settings.database.use_sqlite");
    ASSERT_NE(dialog(), nullptr);
    dialog()->findChild<QAbstractButton*>("settings.database.sqlite_cancel")->click();
    // Lets the closing of the dialog be processed before it is looked for again.
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(db::load_db_config().backend, "mysql");
    click("settings.database.use_sqlite");
    dialog()->findChild<QAbstractButton*>("settings.database.sqlite_confirm")->click();
    ASSERT_NO_FATAL_FAILURE(sign_in_again());
    EXPECT_TRUE(db::load_db_config().is_sqlite());
    EXPECT_EQ(db::get_engine()->backend(), db::Backend::sqlite);
}

// Starts from both kinds of local file, so the way back is tried with and without encryption.
INSTANTIATE_TEST_SUITE_P(LocalFile, SettingsDatabase, ::testing::Values(DbBackend::sqlite_plain, DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());


// ---- Review pictures of the four groups, desktop and phone, light and dark ----

class SettingsPictures : public tavrin::testing::SettingsGroupTest {};

// Draws each group on a window of its own instead of the real settings screen, with the same
// heading and frame, once for each theme mode and size.
TEST_P(SettingsPictures, GroupsAtDesktopAndPhoneSizeLightAndDark) {
    // The pictures go into a folder beside the one that holds the test program.
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    const struct {
        const char* name;
        const char* title;
        // A pointer to the function that builds the group, so one loop can serve them all.
        tavrin::testing::GroupBuilder build;
    } groups[] = {
        {"sync", "settings.sync_section", &views::build_sync_group},
        {"documents", "settings.documents_section", &views::build_documents_group},
        {"database", "settings.database_section", &views::build_database_group},
        {"backup", "settings.backup_section", &views::build_backup_group},
        {"logs", "settings.logs_section", &views::build_logs_group},
    };
    for (const char* mode : {"light", "dark"}) {
        ui::components::apply_theme(app_->page(), "coastal", mode);
        for (const auto& g : groups) {
            for (const QSize size : {QSize(1280, 800), QSize(390, 844)}) {
                // As the screen shows it: a heading over the group on its SURFACE_ALT well.
                window_.reset();
                // The previous window was destroyed just before, so two windows with widgets of
                // the same object names do not exist together.
                window_ = std::make_unique<QWidget>();
                auto* layout = new QVBoxLayout(window_.get());
                layout->setContentsMargins(0, 0, 0, 0);
                views::SettingsContext ctx{app_->page(), &app_->state(), window_.get()};
                // Created without a parent; the widgets and layouts get their owner when they are
                // put into the window, which then deletes them.
                auto* well = new QFrame;
                ui::components::set_role(well, "well");
                auto* inner = new QVBoxLayout(well);
                inner->setContentsMargins(12, 10, 12, 10);
                inner->setSpacing(10);
                inner->addWidget(ui::components::role_label(tr(g.title), ui::components::LabelRole::title));
                inner->addWidget(g.build(ctx));
                auto* list = ui::components::page_list_view({well});
                layout->addWidget(list);
                window_->resize(size);
                window_->show();
                settle(std::chrono::milliseconds(120));
                // The whole group, however tall, at the width of the size.
                const int height = std::max(size.height(), well->heightForWidth(size.width() - 40) + 60);
                // The first pass at the nominal size lets the texts wrap, and only then is the
                // height known. A group needing 1000 pixels at phone width gets at least 1060
                // instead of 844, while a short group keeps the 844. heightForWidth may return -1,
                // which also leaves the nominal height.
                window_->resize(size.width(), std::max(height, well->sizeHint().height() + 60));
                settle(std::chrono::milliseconds(120));
                // Grabs the list and not the window, at least as tall as the nominal size, so
                // short groups still give pictures of the usual format. The 24 pixels leave a
                // margin below the frame.
                const QPixmap shot = list->grab(QRect(0, 0, size.width(), std::max(size.height(), well->height() + 24)));
                // The server backend shows the host, dump-tool and way-back controls instead.
                const QString backend = GetParam() == DbBackend::mysql ? "_server" : "";
                // The four texts are put in by one call, so a percent sign in the folder name is
                // not taken for a placeholder; the sizes follow. An example is
                // settings_backup_server_dark_390x844.png.
                const QString file = QString("%1/settings_%2%3_%4_%5x%6.png")
                                         .arg(dir, g.name, backend, mode)
                                         .arg(size.width())
                                         .arg(size.height());
                ASSERT_TRUE(shot.save(file)) << file.toStdString();
            }
        }
    }
    // The loop ends in dark mode, so the page is put back to the light theme.
    ui::components::apply_theme(app_->page(), "coastal", "light");
}

// Two backends are enough for the pictures: the groups differ between file and server, and the
// file name carries "_server" for the second, so neither run overwrites the other.
INSTANTIATE_TEST_SUITE_P(FileAndServer, SettingsPictures,
                         ::testing::Values(DbBackend::sqlite_encrypted, DbBackend::mysql),
                         tavrin::testing::DbBackendName());

}  // namespace
