// The settings screen (route "settings"): one scrolling page of collapsible groups for the shop
// profile and every setting of the installation. Only users with "manage_settings" get it; others
// see the refusal text and nothing is read.
//
// Each group (or pair of groups) is one SettingsPage with its controls and state as members; its
// reads and writes are service calls off the event loop. The SettingsScreen hosts the pages and
// keeps their ties: the profile's Save also stores the tax and sale rules of the taxes group, the
// display test takes the shop name of the profile, and a reload of the language packs rebuilds
// the printer's receipt-language options. The groups of sync, numbering, the database and
// backups and logs are built in their own files (settings_groups.hpp).
#pragma once

#include "tavrin/services/printing.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shop_setup.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/state.hpp"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tavrin::ui::components {
class Switch;
class RoleButton;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

// The screen's root (object name "view.settings"), or the refusal text ("settings.denied").
QWidget* build_settings_view(components::Page* page, AppState& state);

namespace settings {

class NumberingPage;
class SyncPage;
class DatabasePage;
class BackupPage;
class LogsPage;

// One collapsible group: a header button ("<name>.toggle") with the optional icon, the title and
// the subtitle, and the content below it, kept while collapsed. Object name `name`.
class SettingsGroup : public QFrame {
    Q_OBJECT
public:
    SettingsGroup(const QString& title, const QList<QWidget*>& controls, bool expanded, const QString& subtitle,
                  std::string_view icon, const QString& name, QWidget* parent = nullptr);
    bool expanded() const;
    void set_expanded(bool on);
    QWidget* content() const { return content_; }

private:
    QToolButton* header_;
    QLabel* arrow_;
    QWidget* content_;
};

SettingsGroup* settings_accordion(const QString& title, const QList<QWidget*>& controls, bool expanded = false,
                                  const QString& subtitle = {}, std::string_view icon = {}, const QString& name = {});

// The receipt printer's test page in the language "pt" (Portuguese) or any other (English).
std::string printer_test_text(std::string_view language, std::string_view printer, int paper_width_mm);

// Small building blocks of the groups: a caption above a control, a text field under its caption
// (the field carries `name`), a captioned switch, a drop-down of (value, label) options, a
// wrapping row and a help text.
QWidget* captioned(const QString& caption, QWidget* control);
QLineEdit* text_field(const QString& name, const QString& text = {}, const QString& hint = {});
QWidget* field_cell(std::string_view caption_key, QWidget* control);
QWidget* switch_row(std::string_view caption_key, const QString& name, bool checked, components::Switch** out);
QComboBox* options_box(const QString& name, const std::vector<std::pair<std::string, QString>>& options,
                       std::string_view value);
void set_options(QComboBox* box, const std::vector<std::pair<std::string, QString>>& options, std::string_view value);
std::string box_value(const QComboBox* box);
QWidget* wrap_row(const QList<QWidget*>& items, int spacing = 8);
QLabel* help_text(const QString& text, const QString& name = {});
// A group's column of controls (spacing 10, no margins) on `box`.
QVBoxLayout* group_column(QWidget* box);
// Removes and deletes every item of the layout.
void clear_layout(QLayout* layout);
// The offered languages labelled in the current interface language.
std::vector<std::pair<std::string, QString>> language_options();

// The three kinds of image of the profile.
using ImageKind = services::shop_setup::ProfileImage;

// One group of settings on the shape every group has (its own controls and state as members):
// reset() shows what is stored, read off the loop through read_then_paint; defaults() puts the
// declared defaults in the controls without storing them; apply() stores what the controls hold
// through the write helper (off the loop, the one error text on failure).
class SettingsPage : public QObject, public components::Screen {
public:
    SettingsPage(components::Page* page, AppState& state, QWidget* root);

    void reset() { refresh(); }
    virtual void defaults() = 0;
    virtual void apply() = 0;

protected:
    QWidget* message_window() const override;
    void message(const QString& text, bool error = false);

    components::Page* page_;
    AppState& state_;
    QWidget* root_;
};

// The receipt printer and the customer display (object name "settings.page.hardware"): the
// printer and port listings, the save of both groups and their tests. `shop_name` gives the name
// the display test shows.
class HardwarePage : public SettingsPage {
    Q_OBJECT
public:
    HardwarePage(components::Page* page, AppState& state, QWidget* root, services::printing::PrinterConfig printer,
                 services::printing::DisplayConfig display, std::function<std::string()> base_currency,
                 std::function<std::string()> shop_name);

    QWidget* build_printer_group();
    QWidget* build_display_group();
    // Lists the installed printers and serial ports on the worker pool; by the button, it says
    // how many printers it found.
    void refresh_printers(bool by_button);
    // The receipt-language options, again after the language packs changed.
    void fill_receipt_languages();

    void defaults() override;
    void apply() override;

    // The printer and display settings as the controls hold them, read by their declarations.
    services::printing::PrinterConfig printer_form() const;
    services::printing::DisplayConfig display_form() const;

private:
    void read_and_paint() override;
    // Shows the settings in the controls (a printer or port not listed is added to its list).
    void paint(const services::printing::PrinterConfig& printer, const services::printing::DisplayConfig& display);
    void test_printer();
    void test_display();

    services::printing::PrinterConfig printer_config_;
    services::printing::DisplayConfig display_config_;
    std::string saved_printer_;
    std::string saved_port_;
    std::function<std::string()> base_currency_;
    std::function<std::string()> shop_name_;

    QComboBox* printer_ = nullptr;
    QComboBox* paper_ = nullptr;
    QLineEdit* copies_ = nullptr;
    QComboBox* receipt_language_ = nullptr;
    components::Switch* kick_drawer_ = nullptr;
    components::Switch* auto_print_ = nullptr;
    QPushButton* refresh_printers_button_ = nullptr;
    QPushButton* test_printer_button_ = nullptr;
    components::Switch* display_enabled_ = nullptr;
    QComboBox* display_mode_ = nullptr;
    QComboBox* display_format_ = nullptr;
    QComboBox* display_port_ = nullptr;
    QLineEdit* display_baud_ = nullptr;
    QPushButton* test_display_button_ = nullptr;
};

// The interface language and the appearance (object name "settings.page.look"): the language
// with the reload and import of language packs, the palette cards (a pick is only a choice until
// applied) and the colour-mode chips (a pick is stored and applied at once). A stored change is
// applied to the whole window by rebuilding the shell. `languages_changed` runs after the
// offered languages changed.
class LookPage : public SettingsPage {
    Q_OBJECT
public:
    LookPage(components::Page* page, AppState& state, QWidget* root, std::function<void()> languages_changed);

    QWidget* build_language_group();
    QWidget* build_theme_group();

    // The defaults in the controls: the default language, palette and colour mode.
    void defaults() override;
    // Stores the language, the palette and the colour mode the controls hold.
    void apply() override;

private:
    using Look = services::settings::Look;
    void read_and_paint() override;
    void paint(const Look& look);
    void change_language();
    void reload_language_packs();
    void import_language_zip();
    void apply_language_options(const std::vector<std::string>& codes);
    void rebuild_theme_cards();
    void rebuild_color_mode_chips();
    void change_theme();
    void pick_color_mode(const std::string& mode);

    std::function<void()> languages_changed_;
    QComboBox* language_ = nullptr;
    QLabel* locales_path_ = nullptr;
    QPushButton* import_button_ = nullptr;
    QWidget* theme_cards_ = nullptr;
    QWidget* mode_chips_ = nullptr;
    std::string selected_theme_;
    std::string selected_mode_;
};

// The shop profile (object name "settings.page.profile"): name, address, phone, tax id, receipt
// footer, the document-PDF theme and language and the three images. Its save also stores the
// tax and sale rules that `rules` gives (the taxes group holds them); `saved` runs after a save.
class ProfilePage : public SettingsPage {
    Q_OBJECT
public:
    // The rules as the taxes group's controls hold them, as typed.
    struct RulesForm {
        bool tax_inclusive = true;
        bool allow_negative_stock = false;
        std::string expiry_policy;
        std::string cashier_limit, manager_limit;
        std::string default_tax;  // the tax's id; empty: none chosen
    };

    ProfilePage(components::Page* page, AppState& state, QWidget* root, std::function<RulesForm()> rules,
                std::function<void()> saved);

    QWidget* build_profile_group();
    // The shop name as typed and the base currency as read (the display test shows them).
    std::string shop_name() const;
    const std::string& base_currency() const { return profile_.base_currency; }

    // The declared defaults of the texts and PDF options; the images stay as they are (only
    // their own buttons change them).
    void defaults() override;
    // Stores the profile with the rules.
    void apply() override;

private:
    struct ImageRow {
        ImageKind kind{};
        std::optional<std::string> path;
        // The name of the file picked in this visit and the stored copy it became: the copy's
        // own name is the shop's internal one, never shown.
        std::string picked_name;
        std::optional<std::string> picked_copy;
        QWidget* preview_holder = nullptr;
        QLabel* file_label = nullptr;
    };

    void read_and_paint() override;
    void paint(const services::shop_setup::ShopProfile& profile);
    // Shows only the stored images (after an image's own button stored or cleared one).
    void paint_images(const services::shop_setup::ShopProfile& profile);
    QWidget* build_image_row(ImageKind kind);
    void refresh_image_ui(ImageKind kind);
    void pick_image(ImageKind kind);
    void store_picked_image(ImageKind kind, const std::string& source);
    void clear_image(ImageKind kind);
    ImageRow& image_row(ImageKind kind) { return images_[static_cast<int>(kind)]; }

    std::function<RulesForm()> rules_;
    std::function<void()> saved_;
    services::shop_setup::ShopProfile profile_;
    QLineEdit* shop_name_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QLineEdit* tax_id_ = nullptr;
    QPlainTextEdit* receipt_footer_ = nullptr;
    QComboBox* pdf_theme_ = nullptr;
    QComboBox* pdf_language_ = nullptr;
    std::array<ImageRow, 3> images_{};
    // The read after an image's write repaints the images alone, so texts typed and not yet
    // saved stay in their fields.
    bool images_only_ = false;
};

// The master lists (object name "settings.page.lists"): warehouses, taxes with the tax and sale
// rules, payment methods and currencies, read together off the loop; each action is one service
// call off the loop, after which the lists are read again. The rules are stored by the profile's
// save: `save_rules` runs it.
class ListsPage : public SettingsPage {
    Q_OBJECT
public:
    ListsPage(components::Page* page, AppState& state, QWidget* root, bool hardware, std::function<void()> save_rules);

    QWidget* build_warehouses_group();
    QWidget* build_taxes_group();
    QWidget* build_payment_methods_group();
    QWidget* build_currencies_group();

    ProfilePage::RulesForm rules_form() const;

    // The declared defaults of the rules and of the add rows; the lists stay as stored.
    void defaults() override;
    // Stores the rules (through the profile's save).
    void apply() override;

private:
    void read_and_paint() override;
    void paint(const services::shop_setup::Lists& lists);
    void paint_rules(const services::shop_setup::ShopProfile& profile);
    void paint_warehouses(const std::vector<services::shop_setup::Warehouse>& rows);
    void paint_taxes(const std::vector<services::shop_setup::Tax>& rows);
    void paint_payment_methods(const std::vector<services::shop_setup::PaymentMethod>& rows);
    void paint_currencies(const std::vector<services::shop_setup::Currency>& rows);
    void add_warehouse();
    void add_tax();
    void add_payment_method();
    void add_currency();
    // One list action, on the write helper: the read after it leaves the rules as typed (they
    // are stored only by the profile's save).
    void write_list(std::function<void()> write, std::function<void()> done, std::vector<components::ErrorKey> keys,
                    std::function<void()> failed = {});
    const domain::SessionUser& user() const { return *state_.user; }

    bool hardware_ = true;
    std::function<void()> save_rules_;
    bool keep_typed_rules_ = false;

    QVBoxLayout* warehouses_ = nullptr;
    QLineEdit* warehouse_name_ = nullptr;

    QVBoxLayout* taxes_ = nullptr;
    QLineEdit* tax_code_ = nullptr;
    QLineEdit* tax_name_ = nullptr;
    QLineEdit* tax_rate_ = nullptr;
    QComboBox* default_tax_ = nullptr;
    components::Switch* tax_inclusive_ = nullptr;
    components::Switch* negative_stock_ = nullptr;
    QComboBox* expiry_policy_ = nullptr;
    QLineEdit* cashier_limit_ = nullptr;
    QLineEdit* manager_limit_ = nullptr;

    QVBoxLayout* methods_ = nullptr;
    QLineEdit* method_code_ = nullptr;
    QLineEdit* method_name_ = nullptr;
    components::Switch* method_drawer_ = nullptr;

    QLabel* base_currency_ = nullptr;
    QVBoxLayout* currencies_ = nullptr;
    QLineEdit* currency_code_ = nullptr;
    QLineEdit* currency_symbol_ = nullptr;
    QLineEdit* currency_places_ = nullptr;
    QLineEdit* currency_rate_ = nullptr;
};

// The screen's host: builds the pages, wraps their groups in the collapsible frame in their
// order, starts their reads, and keeps the ties between them.
class SettingsScreen : public QObject {
public:
    SettingsScreen(components::Page* page, AppState& state, QWidget* root);

    QWidget* build();

    components::Page* page() const { return page_; }

private:
    components::Page* page_;
    AppState& state_;
    QWidget* root_;
    ProfilePage* profile_page_ = nullptr;
    LookPage* look_page_ = nullptr;
    ListsPage* lists_page_ = nullptr;
    HardwarePage* hardware_page_ = nullptr;
    NumberingPage* numbering_page_ = nullptr;
    SyncPage* sync_page_ = nullptr;
    DatabasePage* database_page_ = nullptr;  // none on a phone
    BackupPage* backup_page_ = nullptr;
    LogsPage* logs_page_ = nullptr;
};

}  // namespace settings
}  // namespace tavrin::ui::views
