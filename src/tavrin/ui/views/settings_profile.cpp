// The shop-profile group: name, address, phone, tax id, the three organisation images, the receipt
// footer and the document-PDF settings, and the profile save (which also stores the tax and sale
// rules of the taxes group and its default tax).
//
// A picked image is checked to be a readable image, copied into the image folder, and only then
// named by the profile; the file it replaces is deleted after that change has committed, and a
// failed change deletes the new copy instead, so the profile never names a missing file.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/commercial_pdf_themes.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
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

namespace tavrin::ui::views::settings {

using components::qs;
using components::ss;
using components::tr_key;
namespace logo = services::organization_logo;
namespace pdf_themes = reports::commercial_pdf_themes;

namespace {

struct ImageSpec {
    const char* id;  // object names "settings.<id>.*"
    const char* heading_key;
    const char* hint_key;  // may be empty
    const char* empty_key;
    const char* choose_key;
    const char* choose_icon;
    const char* clear_key;
    QSize box;
    const char* placeholder_icon;
    int placeholder_size;
    const char* column;
};

const ImageSpec& spec(ImageKind kind) {
    static const ImageSpec specs[] = {
        {"logo", "settings.company_logo", "", "settings.no_logo", "settings.choose_logo", "image",
         "settings.clear_logo", {96, 96}, "business", 32, "logo_path"},
        {"banner", "settings.footer_banner", "settings.footer_banner_hint", "settings.no_footer_banner",
         "settings.choose_footer_banner", "view_stream", "settings.clear_footer_banner", {220, 56}, "image", 28,
         "footer_banner_path"},
        {"signature", "settings.digital_signature", "settings.digital_signature_hint", "settings.no_signature",
         "settings.choose_signature", "draw", "settings.clear_signature", {160, 56}, "draw", 28, "signature_path"},
    };
    return specs[static_cast<int>(kind)];
}

logo::StoredImage store(ImageKind kind, const domain::SessionUser& user, const std::filesystem::path& source,
                        std::optional<std::string> old) {
    switch (kind) {
        case ImageKind::logo: return logo::store_company_logo(user, source, std::move(old));
        case ImageKind::banner: return logo::store_footer_banner(user, source, std::move(old));
        case ImageKind::signature: break;
    }
    return logo::store_signature(user, source, std::move(old));
}

// The organisation change that names (or, given none, removes) the kind's image.
services::settings::OrganizationChanges image_change(ImageKind kind, std::optional<std::string> path) {
    services::settings::OrganizationChanges c;
    switch (kind) {
        case ImageKind::logo: c.logo_path = std::move(path); break;
        case ImageKind::banner: c.footer_banner_path = std::move(path); break;
        case ImageKind::signature: c.signature_path = std::move(path); break;
    }
    return c;
}

// A decimal typed with a comma or a point; empty is 0. Throws for text that is no number.
utils::Decimal typed_decimal(const QString& text) {
    std::string t = utils::text::trimmed(ss(text));
    for (char& c : t) {
        if (c == ',') c = '.';
    }
    return t.empty() ? utils::Decimal(0) : utils::Decimal::parse(t);
}

}  // namespace

QWidget* SettingsScreen::build_profile_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    shop_name_ = text_field("settings.shop_name", qs(profile_.name));
    address_ = text_field("settings.shop_address", qs(profile_.address));
    phone_ = text_field("settings.shop_phone", qs(profile_.phone));
    tax_id_ = text_field("settings.tax_id", qs(profile_.tax_id), tr_key("settings.tax_id_hint"));
    col->addWidget(field_cell("settings.shop_name", shop_name_));
    col->addWidget(field_cell("settings.shop_address", address_));
    col->addWidget(field_cell("settings.shop_phone", phone_));
    col->addWidget(field_cell("settings.tax_id", tax_id_));

    image_row(ImageKind::logo) = {ImageKind::logo, profile_.logo_path, nullptr, nullptr};
    image_row(ImageKind::banner) = {ImageKind::banner, profile_.banner_path, nullptr, nullptr};
    image_row(ImageKind::signature) = {ImageKind::signature, profile_.signature_path, nullptr, nullptr};
    col->addWidget(build_image_row(ImageKind::logo));

    receipt_footer_ = new QPlainTextEdit(qs(profile_.receipt_footer));
    receipt_footer_->setObjectName("settings.receipt_footer");
    receipt_footer_->setPlaceholderText(tr_key("settings.receipt_footer_hint"));
    receipt_footer_->setTabChangesFocus(true);
    const int line = receipt_footer_->fontMetrics().lineSpacing();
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
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { save_profile(); }));
    col->addWidget(save, 0, Qt::AlignLeft);
    return box;
}

QWidget* SettingsScreen::build_image_row(ImageKind kind) {
    const ImageSpec& s = spec(kind);
    const QString base = QString("settings.") + s.id;
    auto* box = new QWidget;
    box->setObjectName(base);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 4, 0, 4);
    col->setSpacing(4);
    col->addWidget(components::role_label(tr_key(s.heading_key), components::LabelRole::caption));
    if (*s.hint_key) col->addWidget(help_text(tr_key(s.hint_key)));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* preview = new QFrame;
    preview->setObjectName(base + ".preview");
    // A card, so the box stands out on the group's own SURFACE_ALT.
    components::set_role(preview, "card");
    preview->setFixedSize(s.box);
    auto* inside = new QVBoxLayout(preview);
    inside->setContentsMargins(4, 4, 4, 4);
    row->addWidget(preview, 0, Qt::AlignTop);
    auto* side = new QVBoxLayout;
    side->setSpacing(6);
    auto* label = components::role_label({}, components::LabelRole::hint, base + ".file");
    label->setWordWrap(true);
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
    image_row(kind).preview_holder = preview;
    image_row(kind).file_label = label;
    refresh_image_ui(kind);
    return box;
}

void SettingsScreen::refresh_image_ui(ImageKind kind) {
    ImageRow& r = image_row(kind);
    const ImageSpec& s = spec(kind);
    auto* layout = r.preview_holder->layout();
    clear_layout(layout);
    const std::optional<std::filesystem::path> file = r.path ? logo::resolve_image_path(*r.path) : std::nullopt;
    QPixmap pixmap;
    if (file) pixmap.load(qs(file->string()));
    auto* shown = new QLabel;
    shown->setObjectName(QString("settings.") + s.id + ".image");
    shown->setAlignment(Qt::AlignCenter);
    if (!pixmap.isNull()) {
        const QSize room = s.box - QSize(8, 8);
        shown->setPixmap(pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        shown->setProperty("has_image", true);
    } else {
        const QIcon i = components::icon(s.placeholder_icon, components::tokens().muted, s.placeholder_size);
        if (!i.isNull()) shown->setPixmap(i.pixmap(s.placeholder_size, s.placeholder_size));
        shown->setProperty("has_image", false);
    }
    layout->addWidget(shown);
    QString name;
    if (r.path) {
        const std::string& p = *r.path;
        const auto cut = p.find_last_of("/\\");
        name = qs(cut == std::string::npos ? p : p.substr(cut + 1));
    }
    r.file_label->setText(name.isEmpty() ? tr_key(s.empty_key) : name);
    page_->request_repaint();
}

void SettingsScreen::pick_image(ImageKind kind) {
    const QPointer<QObject> alive(this);
    components::files::ensure_file_picker(page_).pick_file(
        page_, tr_key(spec(kind).heading_key), {"png", "jpg", "jpeg", "bmp", "gif", "webp"},
        [this, alive, kind](std::optional<components::files::FilePicker::Picked> picked) {
            if (!alive || !picked) return;
            components::guarded(root_, [&] {
                std::error_code ec;
                if (!picked->path || !std::filesystem::is_regular_file(*picked->path, ec)) {
                    message(tr_key("common.error"), true);
                    return;
                }
                store_picked_image(kind, *picked->path);
            })();
        });
}

void SettingsScreen::store_picked_image(ImageKind kind, const std::string& source) {
    // A file the image readers cannot decode is refused before anything is copied.
    QImageReader reader(qs(source));
    const QSize size = reader.size();
    if (size.isValid() && !logo::image_size_allowed(size.width(), size.height())) {
        message(tr_key("settings.image_too_large"), true);
        return;
    }
    if (reader.read().isNull()) {
        message(tr_key("settings.image_unreadable"), true);
        return;
    }
    ImageRow& r = image_row(kind);
    logo::StoredImage stored;
    try {
        stored = store(kind, user(), source, std::nullopt);
    } catch (const tavrin::Error& e) {
        message(tr_key(e.code() == logo::ERR_IMAGE_TOO_LARGE    ? "settings.image_too_large"
                       : e.code() == logo::ERR_IMAGE_UNREADABLE ? "settings.image_unreadable"
                                                                : "common.error"),
                true);
        return;
    } catch (const std::exception&) {
        message(components::error_text(std::current_exception()), true);
        return;
    }
    std::optional<std::string> replaced = r.path;
    const bool ok = in_unit(
        [&](db::Session& s) {
            std::optional<db::Record> org = services::settings::get_organization(s);
            if (!org) return;
            replaced = org->get_opt_text(spec(kind).column);
            services::settings::update_organization(s, user(), *org, image_change(kind, stored.path));
        },
        {});
    if (!ok) {
        logo::delete_stored_image(stored.path);
        return;
    }
    if (replaced && !replaced->empty() && *replaced != stored.path) logo::delete_stored_image(*replaced);
    r.path = stored.path;
    refresh_image_ui(kind);
    message(tr_key("common.saved"));
}

void SettingsScreen::clear_image(ImageKind kind) {
    ImageRow& r = image_row(kind);
    std::optional<std::string> old = r.path;
    const bool ok = in_unit(
        [&](db::Session& s) {
            std::optional<db::Record> org = services::settings::get_organization(s);
            if (!org) return;
            old = org->get_opt_text(spec(kind).column);
            services::settings::update_organization(s, user(), *org, image_change(kind, std::nullopt));
        },
        {});
    if (!ok) return;
    if (old && !old->empty()) logo::delete_stored_image(*old);
    r.path.reset();
    refresh_image_ui(kind);
    message(tr_key("common.saved"));
}

void SettingsScreen::save_profile() {
    const bool ok = in_unit(
        [&](db::Session& s) {
            std::optional<db::Record> org = services::settings::get_organization(s);
            if (!org) return;
            services::settings::OrganizationChanges c;
            c.name = ss(shop_name_->text());
            c.address = ss(address_->text());
            c.phone = ss(phone_->text());
            c.receipt_footer = ss(receipt_footer_->toPlainText());
            c.tax_id = utils::text::trimmed(ss(tax_id_->text()));
            c.pdf_theme = pdf_themes::normalize_theme_id(box_value(pdf_theme_));
            const std::string lang = utils::text::trimmed(box_value(pdf_language_));
            c.pdf_language = lang.empty() ? "ui" : lang;
            c.tax_inclusive = tax_inclusive_->isChecked();
            c.allow_negative_stock = negative_stock_->isChecked();
            const std::string policy = box_value(expiry_policy_);
            c.expiry_sale_policy = policy.empty() ? "warn" : policy;
            c.cashier_discount_limit = typed_decimal(cashier_limit_->text());
            c.manager_discount_limit = typed_decimal(manager_limit_->text());
            services::settings::update_organization(s, user(), *org, c);
            const std::string tax = box_value(default_tax_);
            if (!tax.empty()) {
                services::taxes::set_default_tax(s, user(), user().organization_id, std::stoll(tax));
            }
        },
        [](const std::exception_ptr& e) {
            return coded_error(e, "settings.", {services::settings::ERR_DISCOUNT_LIMIT_RANGE,
                                                services::settings::ERR_CASHIER_LIMIT_ABOVE_MANAGER});
        });
    if (ok) message(tr_key("common.saved"));
}

}  // namespace tavrin::ui::views::settings
