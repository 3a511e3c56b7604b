// The frame of the settings screen: the gate, the reads made while building, the group container
// and the order of the groups; the shared building blocks of the groups.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/settings_groups.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::ui::views {

using components::qs;
using components::ss;
using components::tr_key;

namespace settings {

// ---- The group container ----

SettingsGroup::SettingsGroup(const QString& title, const QList<QWidget*>& controls, bool open,
                             const QString& subtitle, std::string_view icon, const QString& name, QWidget* parent)
    : QFrame(parent) {
    // The three object names grow from one: with the name "settings.group.taxes" the header
    // becomes "settings.group.taxes.toggle" and the body "settings.group.taxes.content".
    setObjectName(name);
    components::set_role(this, "well");
    const auto t = components::tokens();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(0);

    header_ = new QToolButton(this);
    header_->setObjectName(name + ".toggle");
    header_->setAutoRaise(true);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->setFocusPolicy(Qt::StrongFocus);
    // The button has no text of its own, as the title sits in a label laid out on top of it, so a
    // screen reader needs the title given here.
    header_->setAccessibleName(title);
    auto* head = new QHBoxLayout(header_);
    head->setContentsMargins(12, 8, 12, 8);
    head->setSpacing(12);
    if (!icon.empty()) head->addWidget(components::icon_label(icon, t.muted, 22, header_));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* title_label = components::role_label(title, components::LabelRole::strong, {}, header_);
    texts->addWidget(title_label);
    if (!subtitle.isEmpty()) texts->addWidget(components::role_label(subtitle, components::LabelRole::hint, {}, header_));
    head->addLayout(texts, 1);
    arrow_ = components::icon_label("expand_more", t.muted, 22, header_);
    head->addWidget(arrow_);
    // Lets clicks and hover on the icon, the texts and the arrow reach the button beneath. It has
    // to run after the last label is made, since findChildren() sees only the children that exist
    // by now.
    for (QLabel* l : header_->findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A tool button takes its size hint from its own text and icon, not from a layout put on it,
    // so the height for one or two lines of text is set by hand.
    header_->setMinimumHeight(subtitle.isEmpty() ? 48 : 58);
    column->addWidget(header_);

    content_ = new QWidget(this);
    content_->setObjectName(name + ".content");
    auto* inner = new QVBoxLayout(content_);
    inner->setContentsMargins(12, 10, 12, 14);
    inner->setSpacing(10);
    // No layout alignment: an aligned layout takes its size hint's height, measured at its
    // preferred width, where wrapped help texts take fewer lines than at the width it is given;
    // the group would then cut its last row at a phone's width. The content is as high as its
    // height for the given width, so there is nothing to align.
    for (QWidget* c : controls) inner->addWidget(c);
    column->addWidget(content_);

    // The click flips what is shown at that moment; no separate flag is kept that could drift from
    // the widget.
    connect(header_, &QToolButton::clicked, this, [this] { set_expanded(!expanded()); });
    // Comes last because it needs both content_ and arrow_; it also gives the arrow the icon that
    // fits the starting state.
    set_expanded(open);
}

// Asks isHidden() and not isVisible(): the latter is false as long as a parent is not shown, so an
// open group would count as collapsed while the screen is still being built.
bool SettingsGroup::expanded() const { return !content_->isHidden(); }

// Only hides the content, so what was typed into a collapsed group stays in its controls and is
// still read by the pages.
void SettingsGroup::set_expanded(bool on) {
    content_->setVisible(on);
    const QIcon i = components::icon(on ? "expand_less" : "expand_more", components::tokens().muted, 22);
    // With no icon to draw, the arrow keeps the picture it has.
    if (!i.isNull()) arrow_->setPixmap(i.pixmap(22, 22));
}

// The group is made without a parent; the layout it is placed in gives it one.
SettingsGroup* settings_accordion(const QString& title, const QList<QWidget*>& controls, bool expanded,
                                  const QString& subtitle, std::string_view icon, const QString& name) {
    return new SettingsGroup(title, controls, expanded, subtitle, icon, name);
}

// ---- Building blocks ----

QWidget* captioned(const QString& caption, QWidget* control) {
    // The box starts without a parent and takes over `control` through its layout, so the caller
    // only has to place the box.
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    // One line: a caption that rewraps would change the cell's height after the row placed it.
    auto* label = components::role_label(caption, components::LabelRole::caption);
    // Ties the caption to the control, so that assistive tools can name the field by it.
    label->setBuddy(control);
    col->addWidget(label);
    col->addWidget(control);
    return box;
}

QLineEdit* text_field(const QString& name, const QString& text, const QString& hint) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    // The same height as in options_box(), so that text fields and drop-downs side by side line
    // up.
    edit->setMinimumHeight(36);
    return edit;
}

QWidget* field_cell(std::string_view caption_key, QWidget* control) { return captioned(tr_key(caption_key), control); }

// The row owns the switch. `out` may be null; otherwise it receives a pointer that is good only as
// long as the row lives.
QWidget* switch_row(std::string_view caption_key, const QString& name, bool checked, components::Switch** out) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(12);
    auto* sw = new components::Switch(row);
    sw->setObjectName(name);
    sw->setChecked(checked);
    // The label beside the switch is a separate widget with no buddy, so the switch carries the
    // caption as its accessible name too.
    sw->setAccessibleName(tr_key(caption_key));
    h->addWidget(sw);
    auto* label = components::plain_label(tr_key(caption_key), row);
    label->setWordWrap(true);
    h->addWidget(label, 1);
    if (out) *out = sw;
    return row;
}

void set_options(QComboBox* box, const std::vector<std::pair<std::string, QString>>& options, std::string_view value) {
    // Refilling changes the current index several times; without the blocker, a handler on the box
    // would take each change for a pick by the user.
    const QSignalBlocker block(box);
    box->clear();
    for (const auto& [code, label] : options) box->addItem(label, qs(code));
    const int at = box->findData(qs(value));
    // An unknown value falls back to the first option, and an empty box selects nothing. With the
    // options "en" and "pt", "pt" gives index 1, while "fr" is not found (-1) and gives index 0.
    box->setCurrentIndex(at >= 0 ? at : (box->count() > 0 ? 0 : -1));
}

QComboBox* options_box(const QString& name, const std::vector<std::pair<std::string, QString>>& options,
                       std::string_view value) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    box->setMinimumHeight(36);
    // The width hint comes from six characters and not from the longest label, so a long printer
    // or language name cannot push the row wider than a phone.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(6);
    set_options(box, options, value);
    return box;
}

// Gives the code stored beside the label, not the label itself. A null box and a box with nothing
// selected both give an empty string, so callers need no check of their own.
std::string box_value(const QComboBox* box) {
    if (!box || box->currentIndex() < 0) return {};
    return components::ss(box->currentData().toString());
}

QWidget* wrap_row(const QList<QWidget*>& items, int spacing) {
    auto* box = new QWidget;
    auto* flow = new components::FlowLayout(box, spacing, spacing);
    flow->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : items) flow->addWidget(w);
    return box;
}

QLabel* help_text(const QString& text, const QString& name) {
    auto* label = components::role_label(text, components::LabelRole::hint, name);
    label->setWordWrap(true);
    return label;
}

// `box` must not have a layout yet, since Qt does not replace an existing one.
QVBoxLayout* group_column(QWidget* box) {
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    return col;
}

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Deleted later and not at once, because the call may come from a handler of a button that
        // sits in this very layout. Deleting the item alone would leave its widget behind.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

// The pairs have the shape that set_options() takes. The labels are fetched anew on each call.
std::vector<std::pair<std::string, QString>> language_options() {
    std::vector<std::pair<std::string, QString>> out;
    for (const auto& [code, label] : i18n::list_languages()) out.emplace_back(code, qs(label));
    return out;
}

// ---- The groups ----

SettingsPage::SettingsPage(components::Page* page, AppState& state, QWidget* root)
    : QObject(root), Screen(this), page_(page), state_(state), root_(root) {}

QWidget* SettingsPage::message_window() const { return page_; }

void SettingsPage::message(const QString& text, bool error) { components::snack(page_, text, error); }

// ---- The screen ----

SettingsScreen::SettingsScreen(components::Page* page, AppState& state, QWidget* root)
    : QObject(root), page_(page), state_(state), root_(root) {}

QWidget* SettingsScreen::build() {
    const bool hardware = components::supports_shop_hardware(page_);
    const bool mobile = components::is_mobile_platform(page_);

    // The ties between the pages: the profile's save stores the taxes group's rules and shows
    // the lists again; the display test shows the profile's name and base currency; new
    // language packs reach the printer's receipt languages.
    profile_page_ = new ProfilePage(
        page_, state_, root_, [this] { return lists_page_->rules_form(); }, [this] { lists_page_->refresh(); });
    // The callbacks look up the page members when they run, not when they are made. That is why
    // the profile page above can name lists_page_, which exists only from here on.
    lists_page_ = new ListsPage(page_, state_, root_, hardware, [this] { profile_page_->apply(); });
    // Starts with default configurations; the stored ones arrive with reset() below, once the
    // controls exist.
    hardware_page_ = new HardwarePage(
        page_, state_, root_, {}, {}, [this] { return profile_page_->base_currency(); },
        [this] { return profile_page_->shop_name(); });
    look_page_ = new LookPage(page_, state_, root_, [this] {
        if (hardware_page_) hardware_page_->fill_receipt_languages();
    });

    const SettingsContext ctx{page_, &state_, root_};
    struct Entry {
        const char* id;
        const char* title_key;
        const char* icon;
        QWidget* content;
    };
    // Wraps a page's content as the single control of a collapsible group, closed unless asked
    // otherwise. The id becomes the object name: "taxes" gives "settings.group.taxes".
    auto group = [](const Entry& e, bool expanded = false) -> QWidget* {
        return settings_accordion(tr_key(e.title_key), {e.content}, expanded, {}, e.icon,
                                  QString("settings.group.") + e.id);
    };

    QWidget* profile = group({"profile", "settings.shop_profile", "storefront", profile_page_->build_profile_group()}, true);
    QWidget* language = group({"language", "settings.language_section", "translate", look_page_->build_language_group()});
    QWidget* theme = group({"theme", "settings.theme_section", "palette", look_page_->build_theme_group()});
    QWidget* warehouses =
        group({"warehouses", "settings.warehouses_section", "warehouse", lists_page_->build_warehouses_group()});
    QWidget* taxes = group({"taxes", "settings.tax_section", "percent", lists_page_->build_taxes_group()});
    QWidget* printer = group({"printer", "settings.printer_section", "print", hardware_page_->build_printer_group()});
    QWidget* display = group({"display", "settings.display_section", "monitor", hardware_page_->build_display_group()});
    QWidget* methods =
        group({"payment_methods", "settings.payment_methods", "payments", lists_page_->build_payment_methods_group()});
    QWidget* currencies =
        group({"currencies", "settings.currency_section", "attach_money", lists_page_->build_currencies_group()});

    // What is stored, then the hardware listing.
    for (SettingsPage* p : std::initializer_list<SettingsPage*>{profile_page_, lists_page_, hardware_page_}) p->reset();
    // Passing false marks a listing that the user did not ask for, so the number of printers found
    // is not announced.
    if (hardware) hardware_page_->refresh_printers(false);

    // The printer and display groups are built on every platform, because the reset and the
    // language callback above use their page. Without shop hardware it is this common column that
    // gets hidden.
    auto* hardware_column = new QWidget;
    hardware_column->setObjectName("settings.hardware");
    auto* hw = new QVBoxLayout(hardware_column);
    hw->setContentsMargins(0, 0, 0, 0);
    hw->setSpacing(8);
    hw->addWidget(printer);
    hw->addWidget(display);
    components::set_shown(hardware_column, hardware);  // not in the list yet: never a window of its own

    numbering_page_ = new NumberingPage(ctx);
    sync_page_ = new SyncPage(ctx);
    backup_page_ = new BackupPage(ctx);
    logs_page_ = new LogsPage(ctx);
    QWidget* sync = group({"sync", "settings.sync_section", "sync", sync_page_->build_group()});
    QWidget* documents = group({"documents", "settings.documents_section", "description", numbering_page_->build_group()});
    QWidget* database = nullptr;
    // On a phone database_page_ and `database` stay null, and the loop and the list below check
    // for that.
    if (!mobile) {
        database_page_ = new DatabasePage(ctx);
        database = group({"database", "settings.database_section", "storage", database_page_->build_group()});
    }
    QWidget* backup = group({"backup", "settings.backup_section", "backup", backup_page_->build_group()});
    QWidget* logs = group({"logs", "settings.logs_section", "article", logs_page_->build_group()});
    for (SettingsPage* p : std::initializer_list<SettingsPage*>{numbering_page_, sync_page_, database_page_,
                                                                backup_page_, logs_page_}) {
        if (p) p->reset();
    }

    // The order in this list is the order on the screen, whatever the order of building: the
    // hardware column is made after the currencies but stands before the payment methods.
    QList<QWidget*> controls{components::section_title(tr_key("settings.title")),
                             profile,
                             language,
                             theme,
                             warehouses,
                             taxes,
                             hardware_column,
                             methods,
                             currencies,
                             sync,
                             documents};
    if (database) controls << database;
    controls << backup << logs;
    auto* end = new QWidget;
    end->setFixedHeight(24);
    controls << end;
    QScrollArea* list = components::page_list_view(controls, 12);
    list->setObjectName("settings.list");
    return list;
}

}  // namespace settings

QWidget* build_settings_view(components::Page* page, AppState& state) {
    // The check comes before the screen is made, since building it already starts the reads, and
    // the lists page dereferences state.user without asking.
    if (!state.user || !state.user->can(domain::MANAGE_SETTINGS)) {
        auto* box = new QWidget;
        box->setObjectName("settings.denied");
        auto* col = new QVBoxLayout(box);
        auto* text = components::role_label(tr_key("common.permission_denied"), components::LabelRole::alert,
                                            "settings.denied.text");
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        col->addWidget(text, 1, Qt::AlignCenter);
        return box;
    }
    auto* root = new QWidget;
    root->setObjectName("view.settings");
    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(0, 0, 0, 0);
    // The screen and its pages are QObject children of the root, so they and the callbacks between
    // them last as long as the view and go with it.
    auto* screen = new settings::SettingsScreen(page, state, root);
    col->addWidget(screen->build());
    return root;
}

}  // namespace tavrin::ui::views
