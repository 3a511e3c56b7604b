// The language and appearance groups: the interface language, reloading and importing language
// packs, the palette cards (a pick is only a choice until applied) and the colour-mode chips (a
// pick is stored and applied at once). A change is applied to the whole window by rebuilding the
// shell.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/core/theme.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::ui::views::settings {

using components::qs;
using components::ss;
using components::tr_key;
namespace ui_theme = ui::theme;

namespace {

// A palette's card: three swatches in the palette's own colours over its name; the selected card
// has a PRIMARY border.
class PaletteCard : public QAbstractButton {
public:
    // The palette is kept by reference, so it has to outlive the card; rebuild_theme_cards()
    // passes entries of ui_theme::THEMES. The selected flag is fixed here, and a new selection is
    // shown by building new cards.
    PaletteCard(const ui_theme::ThemePalette& palette, bool selected, QWidget* parent = nullptr)
        : QAbstractButton(parent), palette_(palette), selected_(selected) {
        setObjectName(QString("settings.theme_card.") + qs(palette.id));
        setText(tr_key(palette.name_key));
        setAccessibleName(text());
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // The height follows what paintEvent() draws: swatches from y 10 to 38, the name from y
        // 46, and 4 pixels left below it. With a font height of 16 the card is 76 high and the
        // name gets 26 pixels. Change these numbers and those in paintEvent() together.
        setFixedSize(148, 20 + 28 + 8 + fontMetrics().height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Frame, background and text take the current theme's tokens at each paint, while the
        // swatches use the card's own palette. A card therefore fits the running theme and still
        // previews another one.
        const auto t = components::tokens();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A 2-pixel pen is centred on the outline, so the inset of 1 keeps its outer half inside
        // the widget.
        const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(QPen(components::color(selected_ ? t.primary : t.surface_alt), 2));
        p.setBrush(components::color(t.card));
        p.drawRoundedRect(outer, 12, 12);
        if (hasFocus()) {
            p.setPen(QPen(components::color(t.primary), 1, Qt::DashLine));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(outer.adjusted(3, 3, -3, -3), 10, 10);
        }
        const std::string_view swatches[] = {palette_.primary_dark, palette_.primary, palette_.surface};
        for (int i = 0; i < 3; ++i) {
            // Each step is a 28-pixel swatch plus a gap of 6, which puts the swatches at x 10, 44
            // and 78; the last ends at 106, well within the card's 148.
            const QRectF sw(10 + i * (28 + 6), 10, 28, 28);
            // The third swatch is the palette's surface colour, which can be close to the card's
            // background, so it gets a thin outline to stay visible.
            p.setPen(i == 2 ? QPen(components::color(palette_.surface_alt), 1) : Qt::NoPen);
            p.setBrush(components::color(swatches[i]));
            p.drawRoundedRect(sw, 6, 6);
        }
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        p.setPen(components::color(t.ink));
        p.drawText(QRect(10, 46, width() - 20, height() - 50), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    const ui_theme::ThemePalette& palette_;
    bool selected_;
};

// A colour-mode chip: icon and label; the selected one filled in PRIMARY with white content.
class ModeChip : public QAbstractButton {
public:
    // As with the palette cards, the selected flag is fixed at construction, so
    // rebuild_color_mode_chips() makes new chips to show a change.
    ModeChip(const std::string& mode, std::string_view label_key, std::string_view icon_name, bool selected,
             QWidget* parent = nullptr)
        : QAbstractButton(parent), icon_name_(icon_name), selected_(selected) {
        setObjectName(qs("settings.mode." + mode));
        setText(tr_key(label_key));
        setAccessibleName(text());
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        QFont f = font();
        f.setWeight(QFont::DemiBold);
        // Measured in DemiBold even for an unselected chip, which is drawn in the normal font, so
        // that the label also fits once the chip is selected.
        const int text_width = QFontMetrics(f).horizontalAdvance(text());
        // Left margin, icon, gap, label and right margin: a label 50 pixels wide gives a chip of
        // 104. paintEvent() places the icon at x 14 and the label at x 40 from the same numbers.
        setFixedSize(14 + 18 + 8 + text_width + 14, std::max(18, fontMetrics().height()) + 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto t = components::tokens();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel of inset puts the 1-pixel border on whole pixels and keeps it inside the
        // widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(components::color(selected_ ? t.primary : t.surface_alt), 1));
        p.setBrush(components::color(selected_ ? t.primary : t.card));
        p.drawRoundedRect(r, 10, 10);
        if (hasFocus()) {
            // On a selected chip the fill is already the primary colour, so the focus ring has to
            // switch to on_primary to be seen.
            p.setPen(QPen(components::color(selected_ ? t.on_primary : t.primary), 1, Qt::DashLine));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(3, 3, -3, -3), 8, 8);
        }
        const std::string_view fg = selected_ ? t.on_primary : t.ink;
        const QIcon i = components::icon(icon_name_, fg, 18);
        // A missing icon is skipped without moving the label, which still starts at x 40.
        if (!i.isNull()) p.drawPixmap(14, (height() - 18) / 2, i.pixmap(18, 18));
        QFont f = font();
        if (selected_) f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(components::color(fg));
        p.drawText(QRect(14 + 18 + 8, 0, width() - 14 - 18 - 8, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    // An owned copy, because the constructor receives a string_view and the name is needed at
    // every later paint.
    std::string icon_name_;
    bool selected_;
};

// The mode string does three jobs: it ends the chip's object name, is compared with
// selected_mode_, and is the value handed to the settings service when picked.
struct ModeSpec {
    const char* mode;
    const char* label_key;
    const char* icon;
};
// The order here is the order of the chips on screen.
constexpr ModeSpec MODES[] = {{"light", "settings.color_mode_light", "light_mode"},
                              {"dark", "settings.color_mode_dark", "dark_mode"},
                              {"system", "settings.color_mode_system", "brightness_auto"}};

// The message of a refused language pack, by its code.
QString pack_error(const std::exception_ptr& error) {
    // Pairs of error code and translation key. A code that is not listed falls through to the
    // general error text at the end.
    static constexpr std::pair<std::string_view, std::string_view> KEYS[] = {
        {"not_found", "settings.locale_import_missing"},   {"empty", "settings.locale_import_empty"},
        {"unsafe", "settings.locale_import_unsafe"},       {"no_lang_folder", "settings.locale_import_no_lang"},
        {"bad_json", "settings.locale_import_bad_json"},   {"no_json", "settings.locale_import_no_json"},
    };
    // An exception_ptr can't be inspected directly, so it is rethrown to reach the LocalePackError
    // and its code. Exceptions of other types are swallowed here and also end in the general text.
    try {
        std::rethrow_exception(error);
    } catch (const i18n::LocalePackError& e) {
        for (const auto& [code, key] : KEYS) {
            if (e.code() == code) return tr_key(key);
        }
    } catch (...) {
    }
    return tr_key("common.error");
}

}  // namespace

// ---- Language ----

QWidget* LookPage::build_language_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.locales_help")));
    locales_path_ = help_text({}, "settings.locales_path");
    locales_path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(locales_path_);

    // Starts without options; apply_language_options() fills it at the end of this method.
    language_ = options_box("settings.language", {}, "");
    auto* save = components::button(tr_key("common.save"), "settings.save_language", components::ButtonRole::outlined);
    components::mark_form_save(save);  // Ctrl+S, as on every form
    auto* reload = components::button(tr_key("settings.reload_locales"), "settings.reload_locales",
                                      components::ButtonRole::outlined, components::ButtonSize::medium, "refresh");
    import_button_ = components::button(tr_key("settings.import_locale_pack"), "settings.import_locale_pack",
                                        components::ButtonRole::outlined, components::ButtonSize::medium,
                                        "upload_file");
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { change_language(); }));
    connect(reload, &QPushButton::clicked, this, components::guarded(root_, [this] { reload_language_packs(); }));
    connect(import_button_, &QPushButton::clicked, this, components::guarded(root_, [this] { import_language_zip(); }));
    auto* row = new components::ResponsiveRow;
    row->add(field_cell("settings.language_section", language_), {12, 6, 4});
    row->add(captioned(" ", save), {12, 6, 2});
    row->add(captioned(" ", reload), {12, 6, 3});
    row->add(captioned(" ", import_button_), {12, 6, 3});
    col->addWidget(row);
    // Has to come after language_ and locales_path_ are created, since it writes to both.
    apply_language_options(i18n::available_languages());
    return box;
}

// Brings the box, the state and the active language in line with the given codes. It runs when the
// group is built, after a reload and after an import.
void LookPage::apply_language_options(const std::vector<std::string>& codes) {
    const auto offered = [&](const std::string& code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
    // The current language may have lost its pack. With "fr" active and the codes "en" and "pt",
    // both the state and i18n move to "en"; nothing is stored in the settings by this step.
    if (!offered(state_.language) && !codes.empty()) {
        state_.language = codes.front();
        i18n::set_language(codes.front());
    }
    // After the step above, the current language is missing from the codes only when the list is
    // empty, and then "pt" is used.
    const std::string value = offered(state_.language) ? state_.language : (codes.empty() ? "pt" : codes.front());
    set_options(language_, language_options(), value);
    if (languages_changed_) languages_changed_();
    // Set after any language switch above, so that the text is translated into the language now
    // active.
    locales_path_->setText(qs(i18n::t("settings.locales_path", {{"path", i18n::user_locales_dir().string()}})));
}

void LookPage::change_language() {
    std::string code = box_value(language_);
    if (code.empty()) code = std::string(services::settings::DEFAULT_UI_LANGUAGE);
    // The code is copied into both callbacks, so a later change in the box can't make the stored
    // language differ from the one shown.
    write_then_refresh([code] { services::settings::set_ui_language(code); },
                       [this, code] {
                           // State and i18n are updated before the shell is rebuilt, because the
                           // rebuilt widgets take their texts from the active language.
                           state_.language = code;
                           i18n::set_language(code);
                           if (state_.refresh_shell) state_.refresh_shell();
                       });
}

void LookPage::reload_language_packs() {
    const std::vector<std::string> codes = i18n::reload_locales();
    apply_language_options(codes);
    // Comes after apply_language_options(), which may switch the language the message is written
    // in.
    message(qs(i18n::t("settings.locales_reloaded", {{"count", codes.size()}})));
    page_->request_repaint();
}

void LookPage::import_language_zip() {
    // The picker answers later, when this page may already be gone. The callback therefore tests
    // this pointer before it touches a member through the captured this.
    const QPointer<QObject> alive(this);
    components::files::pick_import_path(page_, {}, {"zip"}, [this, alive](components::files::MaybePath path) {
        // No path at all ends quietly, whereas a path that is present but empty is reported as a
        // missing file just below.
        if (!alive || !path) return;
        if (path->empty()) {
            message(tr_key("settings.locale_import_missing"), true);
            return;
        }
        const QPointer<QPushButton> button(import_button_);
        // Disabled while the import runs so that a second one can't be started; both the success
        // and the error callback enable it again.
        if (button) button->setEnabled(false);
        // The work itself gets copies of the path and the user and no pointer to the page. Without
        // a session user it passes a default-constructed SessionUser.
        components::run_on_worker<std::string>(
            this,
            [file = *path, user = state_.user.value_or(domain::SessionUser{})] {
                return services::settings::import_language_pack(user, file);
            },
            [this, button](std::string lang) {
                if (button) button->setEnabled(true);
                // Adds the new pack to the box but doesn't select it: the choice stays on
                // state_.language as long as that is still offered.
                apply_language_options(i18n::available_languages());
                message(qs(i18n::t("settings.locale_import_done", {{"lang", lang}})));
                page_->request_repaint();
            },
            [this, button](std::exception_ptr e) {
                if (button) button->setEnabled(true);
                message(pack_error(e), true);
            });
    });
}

// ---- Appearance ----

QWidget* LookPage::build_theme_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.theme_help")));
    col->addWidget(components::role_label(tr_key("settings.color_mode"), components::LabelRole::title));
    mode_chips_ = new QWidget;
    mode_chips_->setObjectName("settings.mode_chips");
    // A layout constructed with a widget installs itself on it, which is why layout() can be used
    // on the next line without keeping the pointer.
    new components::FlowLayout(mode_chips_, 8, 8);
    mode_chips_->layout()->setContentsMargins(0, 0, 0, 0);
    col->addWidget(mode_chips_);
    auto* gap = new QWidget;
    gap->setFixedHeight(8);
    col->addWidget(gap);
    col->addWidget(components::role_label(tr_key("settings.theme_palette"), components::LabelRole::title));
    theme_cards_ = new QWidget;
    theme_cards_->setObjectName("settings.theme_cards");
    new components::FlowLayout(theme_cards_, 10, 10);
    theme_cards_->layout()->setContentsMargins(0, 0, 0, 0);
    col->addWidget(theme_cards_);
    auto* apply = components::button(tr_key("settings.apply_theme"), "settings.apply_theme",
                                     components::ButtonRole::outlined, components::ButtonSize::medium, "palette");
    connect(apply, &QPushButton::clicked, this, components::guarded(root_, [this] { change_theme(); }));
    col->addWidget(apply, 0, Qt::AlignLeft);
    // Both rebuilds need their container and its layout in place, and mark the choices the
    // constructor took from the state.
    rebuild_theme_cards();
    rebuild_color_mode_chips();
    return box;
}

void LookPage::rebuild_theme_cards() {
    clear_layout(theme_cards_->layout());
    for (const ui_theme::ThemePalette& palette : ui_theme::THEMES) {
        auto* card = new PaletteCard(palette, palette.id == selected_theme_, theme_cards_);
        // The click handler runs long after the loop, so it captures its own copy of the id.
        const std::string id(palette.id);
        connect(card, &QAbstractButton::clicked, this, components::guarded(root_, [this, id] {
                    // Changes the choice alone; the palette is stored and applied by
                    // change_theme() or apply().
                    selected_theme_ = id;
                    rebuild_theme_cards();
                    page_->request_repaint();
                }));
        theme_cards_->layout()->addWidget(card);
    }
}

void LookPage::rebuild_color_mode_chips() {
    clear_layout(mode_chips_->layout());
    for (const ModeSpec& m : MODES) {
        auto* chip = new ModeChip(m.mode, m.label_key, m.icon, selected_mode_ == m.mode, mode_chips_);
        const std::string mode = m.mode;
        connect(chip, &QAbstractButton::clicked, this, components::guarded(root_, [this, mode] { pick_color_mode(mode); }));
        mode_chips_->layout()->addWidget(chip);
    }
}

void LookPage::change_theme() {
    // Stores the palette together with the current mode. The language field is left empty here,
    // unlike in apply(), which fills it in.
    write_then_refresh<Look>(
        [theme = selected_theme_, mode = selected_mode_] { return services::settings::store_look({{}, theme, mode}); },
        [this](Look stored) {
            // The state and the theme take the values the service returned, not the ones that were
            // picked.
            state_.theme_id = stored.theme;
            state_.color_mode = stored.mode;
            components::apply_theme(page_, stored.theme, stored.mode);
            message(tr_key("common.saved"));
            if (state_.refresh_shell) state_.refresh_shell();
        });
}

void LookPage::pick_color_mode(const std::string& mode) {
    // Set before the rebuild, which compares each chip with it, so the picked chip is marked
    // before the write is started.
    selected_mode_ = mode;
    rebuild_color_mode_chips();
    write_then_refresh<std::string>(
        [mode] { return services::settings::set_ui_color_mode(mode); },
        [this](std::string stored) {
            state_.color_mode = stored;
            // Uses the palette already applied, not selected_theme_, so a card that was picked but
            // not yet applied doesn't slip in with a mode change.
            components::apply_theme(page_, state_.theme_id, stored);
            // Without a shell to rebuild, the page is at least repainted.
            if (state_.refresh_shell) {
                state_.refresh_shell();
            } else {
                page_->request_repaint();
            }
        });
}

// The choices start from the running state, so cards and chips can be built before
// read_and_paint() brings the stored look.
LookPage::LookPage(components::Page* page, AppState& state, QWidget* root, std::function<void()> languages_changed)
    : SettingsPage(page, state, root),
      languages_changed_(std::move(languages_changed)),
      selected_theme_(state.theme_id),
      selected_mode_(state.color_mode) {
    setObjectName("settings.page.look");
}

void LookPage::read_and_paint() {
    read_then_paint<Look>(
        [] { return services::settings::read_look(); },
        [this](Look look) { paint(look); },
        [this](std::exception_ptr error) { message(components::error_text(error), true); });
}

// Puts the defaults into the controls without storing or applying them; that takes a later
// apply().
void LookPage::defaults() {
    paint({std::string(services::settings::DEFAULT_UI_LANGUAGE), std::string(ui_theme::DEFAULT_THEME_ID),
           std::string(ui_theme::DEFAULT_COLOR_MODE)});
}

// Needs both groups to be built, as it writes to the language box and refills the cards and chips.
void LookPage::paint(const Look& look) {
    // findData() gives -1 for a language that isn't offered, and the box then keeps its current
    // entry.
    if (language_->findData(qs(look.language)) >= 0) language_->setCurrentIndex(language_->findData(qs(look.language)));
    selected_theme_ = look.theme;
    selected_mode_ = look.mode;
    rebuild_theme_cards();
    rebuild_color_mode_chips();
    page_->request_repaint();
}

void LookPage::apply() {
    // The box is read here, before the write starts, and an empty value becomes the default
    // language.
    const std::string code = box_value(language_).empty() ? std::string(services::settings::DEFAULT_UI_LANGUAGE)
                                                           : box_value(language_);
    write_then_refresh<Look>(
        [code, theme = selected_theme_, mode = selected_mode_] {
            return services::settings::store_look({code, theme, mode});
        },
        [this, code](Look stored) {
            // The language is switched before the message and the shell rebuild, so both already
            // appear in the new language.
            state_.language = code;
            i18n::set_language(code);
            state_.theme_id = stored.theme;
            state_.color_mode = stored.mode;
            components::apply_theme(page_, stored.theme, stored.mode);
            message(tr_key("common.saved"));
            if (state_.refresh_shell) state_.refresh_shell();
        });
}

}  // namespace tavrin::ui::views::settings
