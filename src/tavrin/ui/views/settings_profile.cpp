// The shop-profile group: name, address, phone, tax id, the three organisation images, the receipt
// footer and the document-PDF settings, and the profile save (which also stores the tax and sale
// rules of the taxes group and its default tax). Reads and writes are service calls off the loop.
//
// A picked image is checked to be a readable image off the loop, then handed to the profile
// service, which copies it and names the copy (see shop_setup::replace_profile_image).
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/commercial_pdf_themes.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shop_setup.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <utility>

namespace tavrin::ui::views::settings {

using components::qs;
using components::ss;
using components::tr_key;
namespace logo = services::organization_logo;
namespace pdf_themes = reports::commercial_pdf_themes;
namespace setup = services::shop_setup;

namespace {

// The texts, icons and sizes in which the three image rows differ; the building and refreshing
// code is shared. box is the outer size of the preview frame, margins included.
struct ImageSpec {
    const char* id;  // object names "settings.<id>.*"
    const char* heading_key;
    const char* hint_key;  // may be empty
    const char* empty_key;
    const char* choose_key;
    const char* choose_icon;
    const char* clear_key;
    const char* chosen_key;  // an image is stored (its file's name unknown)
    QSize box;
    const char* placeholder_icon;
    int placeholder_size;
};

// The enum's numeric value is the index, unchecked, so the entries must stand in the order logo,
// banner, signature. paint_images() relies on the same order, and a new kind needs its place in
// both.
const ImageSpec& spec(ImageKind kind) {
    static const ImageSpec specs[] = {
        {"logo", "settings.company_logo", "", "settings.no_logo", "settings.choose_logo", "image",
         "settings.clear_logo", "settings.logo_chosen", {96, 96}, "business", 32},
        {"banner", "settings.footer_banner", "settings.footer_banner_hint", "settings.no_footer_banner",
         "settings.choose_footer_banner", "view_stream", "settings.clear_footer_banner", "settings.banner_chosen", {220, 56},
         "image", 28},
        {"signature", "settings.digital_signature", "settings.digital_signature_hint", "settings.no_signature",
         "settings.choose_signature", "draw", "settings.clear_signature", "settings.signature_chosen", {160, 56},
         "draw", 28},
    };
    return specs[static_cast<int>(kind)];
}

// A decimal typed with a comma or a point; empty is 0. Throws for text that is no number.
utils::Decimal typed_decimal(const QString& text) {
    // " 12,5 " becomes "12.5". Since each comma turns into a point, a comma is never taken as a
    // thousands separator.
    std::string t = utils::text::trimmed(ss(text));
    for (char& c : t) {
        if (c == ',') c = '.';
    }
    return t.empty() ? utils::Decimal(0) : utils::Decimal::parse(t);
}


// The rules as stored from the form: a limit that is no number fails the save.
setup::SaleRules sale_rules(const ProfilePage::RulesForm& form) {
    // Called inside the write function of apply(), as an argument of save_profile(). A limit that
    // doesn't parse therefore throws before save_profile() is entered, and none of the profile
    // text is stored either.
    setup::SaleRules r;
    r.tax_inclusive = form.tax_inclusive;
    r.allow_negative_stock = form.allow_negative_stock;
    r.expiry_policy = form.expiry_policy;
    r.cashier_limit = typed_decimal(qs(form.cashier_limit));
    r.manager_limit = typed_decimal(qs(form.manager_limit));
    // The tax id travels through the form as text. Empty leaves default_tax_id as SaleRules
    // initialises it; text that doesn't start with a number makes stoll() throw and fails the
    // save.
    if (!form.default_tax.empty()) r.default_tax_id = std::stoll(form.default_tax);
    return r;
}

// The picked file decoded before anything is stored: one too large or not an image is refused
// by the same codes the image service uses. The size its header says (every frame of a GIF
// included) is checked before a pixel is decoded.
void check_image(const std::string& source) {
    // Dimensions that can't be determined are no refusal at this point; the check just moves on to
    // what QImageReader reports.
    if (const auto header = logo::image_dimensions(source);
        header && !logo::image_size_allowed(header->first, header->second)) {
        throw tavrin::Error(logo::ERR_IMAGE_TOO_LARGE);
    }
    QImageReader reader(qs(source));
    const QSize size = reader.size();
    // QImageReader gives an invalid size when the format can't tell it without decoding, so only a
    // valid one is compared with the limit.
    if (size.isValid() && !logo::image_size_allowed(size.width(), size.height())) {
        throw tavrin::Error(logo::ERR_IMAGE_TOO_LARGE);
    }
    // The decoded picture is thrown away; reading it only proves that the file can be decoded.
    // This comes last because it is the step that allocates memory for the pixels.
    if (reader.read().isNull()) throw tavrin::Error(logo::ERR_IMAGE_UNREADABLE);
}

// Pairs error codes with the translation keys of their messages, shared by storing and clearing an
// image.
const std::vector<components::ErrorKey> IMAGE_ERRORS = {{"image_too_large", "settings.image_too_large"},
                                                        {"image_unreadable", "settings.image_unreadable"}};

}  // namespace

// Both callbacks may be empty, and apply() tests each before calling it. Without rules, a default
// RulesForm goes along with the save.
ProfilePage::ProfilePage(components::Page* page, AppState& state, QWidget* root, std::function<RulesForm()> rules,
                         std::function<void()> saved)
    : SettingsPage(page, state, root), rules_(std::move(rules)), saved_(std::move(saved)) {
    setObjectName("settings.page.profile");
}

// Gives what stands in the field now, unsaved typing included, and an empty string while the field
// has not been built.
std::string ProfilePage::shop_name() const { return shop_name_ ? ss(shop_name_->text()) : std::string(); }

// Creates the fields that paint() and apply() use without null checks, so it has to run before
// either of them.
QWidget* ProfilePage::build_profile_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    shop_name_ = text_field("settings.shop_name");
    address_ = text_field("settings.shop_address");
    phone_ = text_field("settings.shop_phone");
    tax_id_ = text_field("settings.tax_id", {}, tr_key("settings.tax_id_hint"));
    col->addWidget(field_cell("settings.shop_name", shop_name_));
    col->addWidget(field_cell("settings.shop_address", address_));
    col->addWidget(field_cell("settings.shop_phone", phone_));
    col->addWidget(field_cell("settings.tax_id", tax_id_));

    // Every row learns its kind before the first one is built.
    image_row(ImageKind::logo).kind = ImageKind::logo;
    image_row(ImageKind::banner).kind = ImageKind::banner;
    image_row(ImageKind::signature).kind = ImageKind::signature;
    col->addWidget(build_image_row(ImageKind::logo));

    receipt_footer_ = new QPlainTextEdit;
    receipt_footer_->setObjectName("settings.receipt_footer");
    receipt_footer_->setPlaceholderText(tr_key("settings.receipt_footer_hint"));
    // Tab moves on to the next field instead of putting a tab character into the footer text.
    receipt_footer_->setTabChangesFocus(true);
    const int line = receipt_footer_->fontMetrics().lineSpacing();
    // The height follows the font: two to four lines plus 16 pixels. At a line spacing of 18 that
    // is 52 to 88 pixels.
    receipt_footer_->setMinimumHeight(2 * line + 16);
    receipt_footer_->setMaximumHeight(4 * line + 16);
    col->addWidget(field_cell("settings.receipt_footer", receipt_footer_));
    col->addWidget(build_image_row(ImageKind::banner));
    col->addWidget(build_image_row(ImageKind::signature));

    // Document PDFs: theme and language.
    col->addWidget(components::role_label(tr_key("settings.documents_pdf_section"), components::LabelRole::strong));
    col->addWidget(help_text(tr_key("settings.documents_pdf_help")));
    std::vector<std::pair<std::string, QString>> themes;
    for (std::string_view id : pdf_themes::THEME_IDS) {
        themes.emplace_back(std::string(id), tr_key("settings.pdf_theme_" + std::string(id)));
    }
    // The theme id is normalised in the same way here, in paint() and in apply(), so all three
    // work with the same form of it.
    pdf_theme_ = options_box("settings.pdf_theme", themes, pdf_themes::normalize_theme_id(profile_.pdf_theme));
    std::vector<std::pair<std::string, QString>> langs{{"ui", tr_key("settings.pdf_lang_ui")}};
    for (auto& option : language_options()) langs.push_back(std::move(option));
    pdf_language_ = options_box("settings.pdf_language", langs, profile_.pdf_language);
    auto* pdf_row = new components::ResponsiveRow;
    pdf_row->add(field_cell("settings.pdf_theme", pdf_theme_), {12, 6});
    pdf_row->add(field_cell("settings.pdf_language", pdf_language_), {12, 6});
    col->addWidget(pdf_row);

    auto* save = components::button(tr_key("common.save"), "settings.save_profile", components::ButtonRole::primary,
                                    components::ButtonSize::medium, "save");
    components::mark_form_save(save);  // Ctrl+S, as on every form
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { apply(); }));
    col->addWidget(save, 0, Qt::AlignLeft);
    return box;
}

void ProfilePage::read_and_paint() {
    // The flag counts for one read only. exchange() clears it at once, so the next refresh paints
    // the whole form again, and the captured copy keeps this read's choice even if the flag is set
    // anew before the result arrives.
    const bool images_only = std::exchange(images_only_, false);
    read_then_paint<setup::ShopProfile>([] { return setup::read_profile(); },
                                        [this, images_only](setup::ShopProfile profile) {
                                            // After an image was stored or cleared only the
                                            // pictures are repainted. A full paint() would
                                            // overwrite text typed into the other fields but not
                                            // saved yet.
                                            if (images_only) {
                                                paint_images(profile);
                                            } else {
                                                paint(profile);
                                            }
                                        },
                                        [this](std::exception_ptr error) { message(components::error_text(error), true); });
}

void ProfilePage::paint(const setup::ShopProfile& profile) {
    // Kept because defaults() later takes the organisation id and base currency from it, which no
    // field on the form holds.
    profile_ = profile;
    shop_name_->setText(qs(profile.name));
    address_->setText(qs(profile.address));
    phone_->setText(qs(profile.phone));
    tax_id_->setText(qs(profile.tax_id));
    receipt_footer_->setPlainText(qs(profile.receipt_footer));
    const auto choose = [](QComboBox* box, const std::string& value) {
        const int at = box->findData(qs(value));
        // A value the box doesn't offer selects the first entry instead of leaving the box blank;
        // -1 is used only when there are no entries at all.
        box->setCurrentIndex(at >= 0 ? at : (box->count() > 0 ? 0 : -1));
    };
    choose(pdf_theme_, pdf_themes::normalize_theme_id(profile.pdf_theme));
    choose(pdf_language_, profile.pdf_language);
    paint_images(profile);
}

void ProfilePage::paint_images(const setup::ShopProfile& profile) {
    // For an images-only refresh this is the one place that updates profile_, and it touches just
    // the three paths, so the remaining members stay as last painted.
    profile_.logo_path = profile.logo_path;
    profile_.banner_path = profile.banner_path;
    profile_.signature_path = profile.signature_path;
    // Listed in the order of ImageKind, because the loop below uses the kind's numeric value as
    // the index.
    const std::optional<std::string> paths[] = {profile.logo_path, profile.banner_path, profile.signature_path};
    for (ImageKind kind : {ImageKind::logo, ImageKind::banner, ImageKind::signature}) {
        image_row(kind).path = paths[static_cast<int>(kind)];
        refresh_image_ui(kind);
    }
}

// Resets the form on screen only; nothing is stored until apply() runs.
void ProfilePage::defaults() {
    setup::ShopProfile shown = setup::ShopProfile{};
    // paint() replaces profile_ with what it is given, so the id and currency must be carried over
    // or they would be lost.
    shown.organization_id = profile_.organization_id;
    shown.base_currency = profile_.base_currency;
    // The images keep their current paths: they are stored and cleared by writes of their own, and
    // the form's save doesn't include them.
    shown.logo_path = image_row(ImageKind::logo).path;
    shown.banner_path = image_row(ImageKind::banner).path;
    shown.signature_path = image_row(ImageKind::signature).path;
    paint(shown);
}

void ProfilePage::apply() {
    // The fields are read into plain values before the write starts, so the function that runs off
    // the loop gets copies and touches no widget.
    setup::ProfileText text;
    text.name = ss(shop_name_->text());
    text.address = ss(address_->text());
    text.phone = ss(phone_->text());
    text.tax_id = ss(tax_id_->text());
    text.receipt_footer = ss(receipt_footer_->toPlainText());
    text.pdf_theme = pdf_themes::normalize_theme_id(box_value(pdf_theme_));
    text.pdf_language = box_value(pdf_language_);
    const RulesForm rules = rules_ ? rules_() : RulesForm{};
    write_then_refresh(
        [user = *state_.user, text, rules] { setup::save_profile(user, text, sale_rules(rules)); },
        [this] {
            message(tr_key("common.saved"));
            // Runs only after a successful save, so whoever passed the callback isn't told of a
            // refused one.
            if (saved_) saved_();
        },
        {{services::settings::ERR_DISCOUNT_LIMIT_RANGE, "settings.discount_limit_out_of_range"},
         {services::settings::ERR_CASHIER_LIMIT_ABOVE_MANAGER, "settings.cashier_limit_above_manager"},
         {"invalid_amount", ""}});
}

// Builds one row for any kind. The object names come from the kind's id, for example
// "settings.logo.choose" and "settings.logo.clear".
QWidget* ProfilePage::build_image_row(ImageKind kind) {
    const ImageSpec& s = spec(kind);
    const QString base = QString("settings.") + s.id;
    auto* box = new QWidget;
    box->setObjectName(base);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 4, 0, 4);
    col->setSpacing(4);
    col->addWidget(components::role_label(tr_key(s.heading_key), components::LabelRole::caption));
    // Tests the first character, so an empty key adds no help line; that is the case for the logo.
    if (*s.hint_key) col->addWidget(help_text(tr_key(s.hint_key)));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* preview = new QFrame;
    preview->setObjectName(base + ".preview");
    // A card, so the box stands out on the group's own SURFACE_ALT.
    components::set_role(preview, "card");
    // The size is fixed per kind, so the layout doesn't move when a picture replaces the
    // placeholder or the other way round.
    preview->setFixedSize(s.box);
    auto* inside = new QVBoxLayout(preview);
    inside->setContentsMargins(4, 4, 4, 4);
    row->addWidget(preview, 0, Qt::AlignTop);
    auto* side = new QVBoxLayout;
    side->setSpacing(6);
    auto* label = components::role_label({}, components::LabelRole::hint, base + ".file");
    label->setWordWrap(true);
    // Leaves room for two lines of a long file name: at a line spacing of 16 the limit is 34
    // pixels.
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2 + 2);
    side->addWidget(label);
    auto* choose = components::button(tr_key(s.choose_key), base + ".choose", components::ButtonRole::outlined,
                                      components::ButtonSize::small, s.choose_icon);
    auto* clear = components::button(tr_key(s.clear_key), base + ".clear", components::ButtonRole::text,
                                     components::ButtonSize::small);
    connect(choose, &QPushButton::clicked, this, components::guarded(root_, [this, kind] { pick_image(kind); }));
    connect(clear, &QPushButton::clicked, this, components::guarded(root_, [this, kind] { clear_image(kind); }));
    side->addWidget(choose, 0, Qt::AlignLeft);
    side->addWidget(clear, 0, Qt::AlignLeft);
    side->addStretch(1);
    row->addLayout(side, 1);
    col->addLayout(row);
    // refresh_image_ui() uses both pointers unchecked, so they have to be set before it is called.
    image_row(kind).preview_holder = preview;
    image_row(kind).file_label = label;
    refresh_image_ui(kind);
    return box;
}

// Brings one row in line with its ImageRow: the picture or a placeholder, and the text beside it.
// It reads only the row's stored state, so path must be updated before the call.
void ProfilePage::refresh_image_ui(ImageKind kind) {
    ImageRow& r = image_row(kind);
    const ImageSpec& s = spec(kind);
    auto* layout = r.preview_holder->layout();
    // Each refresh adds a new label, so the previous one has to leave the layout first or the two
    // would share the frame.
    clear_layout(layout);
    // Both a missing path and a path that can't be resolved end up without a file and show the
    // placeholder.
    const std::optional<std::filesystem::path> file = r.path ? logo::resolve_image_path(*r.path) : std::nullopt;
    QPixmap pixmap;
    if (file) pixmap.load(qs(file->string()));
    auto* shown = new QLabel;
    shown->setObjectName(QString("settings.") + s.id + ".image");
    shown->setAlignment(Qt::AlignCenter);
    if (!pixmap.isNull()) {
        // The 8 pixels are the layout's margins of 4 on each side. The banner's 220 x 56 box
        // leaves 212 x 48, so a 1000 x 400 picture is scaled by 0.12 to 120 x 48.
        const QSize room = s.box - QSize(8, 8);
        shown->setPixmap(pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        shown->setProperty("has_image", true);
    } else {
        const QIcon i = components::icon(s.placeholder_icon, components::tokens().muted, s.placeholder_size);
        if (!i.isNull()) shown->setPixmap(i.pixmap(s.placeholder_size, s.placeholder_size));
        shown->setProperty("has_image", false);
    }
    layout->addWidget(shown);
    QString name = tr_key(s.empty_key);
    // The picked file's own name is shown only while the stored path is still the copy made from
    // that pick. If the profile comes back with another path, the general "chosen" text replaces
    // it. This depends on the path alone, so a stored file that fails to load still counts as
    // chosen.
    if (r.path) name = r.picked_copy == r.path && !r.picked_name.empty() ? qs(r.picked_name) : tr_key(s.chosen_key);
    r.file_label->setText(name);
    page_->request_repaint();
}

void ProfilePage::pick_image(ImageKind kind) {
    // The picker answers later, when the page may already be destroyed. The callback has to test
    // this pointer before it uses any member.
    const QPointer<QObject> alive(this);
    components::files::ensure_file_picker(page_).pick_file(
        page_, tr_key(spec(kind).heading_key), {"png", "jpg", "jpeg", "bmp", "gif", "webp"},
        [this, alive, kind](std::optional<components::files::FilePicker::Picked> picked) {
            // No picked value means there is nothing to store, so it ends without a message.
            if (!alive || !picked) return;
            // The wrapped function is called on the spot, which is why capturing by reference is
            // fine here.
            components::guarded(root_, [&] {
                std::error_code ec;
                // With the error_code overload a file system error simply gives false, so it ends
                // in the same message as a missing path or a directory.
                if (!picked->path || !std::filesystem::is_regular_file(*picked->path, ec)) {
                    message(tr_key("common.error"), true);
                    return;
                }
                store_picked_image(kind, *picked->path);
            })();
        });
}

// The check and the copy run in one function off the loop. check_image() throws on a refusal, so
// replace_profile_image() isn't reached and the stored image stays.
void ProfilePage::store_picked_image(ImageKind kind, const std::string& source) {
    write_then_refresh<std::string>(
        [user = *state_.user, kind, source] {
            check_image(source);
            return setup::replace_profile_image(user, kind, source);
        },
        [this, kind, source](std::string stored) {
            ImageRow& r = image_row(kind);
            // Only the last part of the path is kept for display: "photos/shop.png" becomes
            // "shop.png". Together with picked_copy it lets refresh_image_ui() recognise this
            // pick.
            r.picked_name = std::filesystem::path(source).filename().string();
            r.picked_copy = stored;
            // Set only on success and meant for the read_and_paint() that follows; a failed write
            // leaves the flag alone, so it can't shorten some later, unrelated refresh.
            images_only_ = true;
            message(tr_key("common.saved"));
        },
        IMAGE_ERRORS);
}

void ProfilePage::clear_image(ImageKind kind) {
    write_then_refresh([user = *state_.user, kind] { setup::clear_profile_image(user, kind); },
                       [this] {
                           // As after storing an image, unsaved text in the form survives.
                           // picked_name and picked_copy can stay as they are, because a row
                           // without a path shows its "none" text whatever they hold.
                           images_only_ = true;
                           message(tr_key("common.saved"));
                       },
                       IMAGE_ERRORS);
}

}  // namespace tavrin::ui::views::settings
