#include "tavrin/ui/views/about_view.hpp"

#include "tavrin/config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/text.hpp"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace tavrin::ui::views {

using components::qs;
using components::tr_key;

namespace {

UrlLauncher& launcher() {
    static UrlLauncher fn = [](const QString& address) { return QDesktopServices::openUrl(QUrl(address)); };
    return fn;
}

QLabel* sized(QLabel* label, int pixel_size, QFont::Weight weight = QFont::Normal) {
    QFont f = label->font();
    f.setPixelSize(pixel_size);
    f.setWeight(weight);
    label->setFont(f);
    return label;
}

QLabel* heading(const QString& text) {
    return sized(components::role_label(text, components::LabelRole::strong), 14, QFont::DemiBold);
}

QWidget* divider() {
    auto* line = new QFrame;
    components::set_role(line, "row");
    line->setFixedHeight(1);
    return line;
}

// The installation's contacts and links ("about.json" in the data folder); the program ships no
// address of its own. Only web, mail and telephone addresses are kept, so a link never hands a
// file or another program's scheme to the desktop's opener.
AboutContacts read_contacts() {
    AboutContacts out;
    try {
        const std::optional<std::string> text = utils::read_file(config::data_dir() / std::string(ABOUT_FILE_NAME));
        if (!text) return out;
        const nlohmann::json doc = utils::json::parse(*text);  // the depth-limited reader of every file
        if (!doc.is_object()) return out;
        auto field = [](const nlohmann::json& item, const char* key) {
            const auto it = item.find(key);
            return it != item.end() && it->is_string() ? utils::text::trimmed(it->get<std::string>()) : std::string();
        };
        if (const auto rows = doc.find("contacts"); rows != doc.end() && rows->is_array()) {
            for (const auto& item : *rows) {
                if (out.contacts.size() >= ABOUT_MAX_ENTRIES || !item.is_object()) continue;
                AboutContact c{field(item, "label"), field(item, "value")};
                if (!c.label.empty() && !c.value.empty()) out.contacts.push_back(std::move(c));
            }
        }
        if (const auto rows = doc.find("links"); rows != doc.end() && rows->is_array()) {
            for (const auto& item : *rows) {
                if (out.links.size() >= ABOUT_MAX_ENTRIES || !item.is_object()) continue;
                AboutLink l{field(item, "label"), field(item, "url"), field(item, "kind")};
                if (!l.label.empty() && about_link_allowed(l.url)) out.links.push_back(std::move(l));
            }
        }
    } catch (const std::exception&) {
        // An unreadable or malformed file: no contacts rather than no page.
        return {};
    }
    return out;
}

// The icon of a link: a user guide, a mail address, a telephone number or a web page.
std::string_view link_icon(const AboutLink& link) {
    const QString scheme = QUrl(qs(link.url)).scheme().toLower();
    if (link.kind == "guide") return "menu_book";
    if (scheme == "mailto") return "email";
    if (scheme == "tel") return "call";
    return "public";
}

// An installation's text as the page shows it: at most 160 characters (the rest elided), in a
// label that never asks for more width than the page gives, so a long word cannot push the
// page's links out of the window.
constexpr int SHOWN_CHARS = 160;
QString bounded(const QString& text) {
    return text.size() > SHOWN_CHARS ? text.left(SHOWN_CHARS - 1) + QChar(0x2026) : text;
}
QLabel* narrow(QLabel* label) {
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setMinimumWidth(0);
    return label;
}

// A label in a column 140 wide beside its selectable value.
QWidget* info_row(const QString& label, const QString& value, const QString& name) {
    auto* row = new QWidget;
    row->setObjectName(name);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(8);
    auto* l = sized(components::role_label(bounded(label), components::LabelRole::muted), 13);
    l->setFixedWidth(140);
    l->setWordWrap(true);
    h->addWidget(l, 0, Qt::AlignTop);
    auto* v = narrow(sized(components::plain_label(bounded(value), row, name + ".value"), 13));
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(v, 1, Qt::AlignTop);
    return row;
}

// A link: icon, label and address; a click hands the address to the launcher on the next pass
// of the loop and ignores what happens there.
QWidget* link_tile(std::string_view icon, const QString& label, const QString& address, const QString& name) {
    auto* tile = new QPushButton;
    tile->setObjectName(name);
    tile->setFlat(true);
    tile->setCursor(Qt::PointingHandCursor);
    tile->setAccessibleName(label);
    auto* h = new QHBoxLayout(tile);
    h->setContentsMargins(8, 6, 8, 6);
    h->setSpacing(12);
    h->addWidget(components::icon_label(icon, components::tokens().primary, 22, tile));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(narrow(components::role_label(bounded(label), components::LabelRole::strong, {}, tile)));
    auto* sub = narrow(sized(components::role_label(bounded(address), components::LabelRole::muted, name + ".address", tile), 12));
    sub->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(sub);
    h->addLayout(texts, 1);
    tile->setMinimumHeight(52);
    QObject::connect(tile, &QPushButton::clicked, tile, [tile, address] {
        components::run_later(tile, [address] {
            try {
                if (launcher()) launcher()(address);
            } catch (...) {
                // A launcher failure changes nothing on the page.
            }
        });
    });
    return tile;
}

}  // namespace

bool about_link_allowed(std::string_view address) {
    const QUrl url(qs(address), QUrl::StrictMode);
    if (!url.isValid() || address.empty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
    if (url.path().isEmpty()) return false;
    if (scheme == "tel") return !url.hasQuery() && !url.hasFragment();
    if (scheme != "mailto") return false;
    // A mail program may take fields beyond the message's own (attach=, attachment=, ...) that
    // add a file of this machine to the mail: only the message's fields are let through.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        const QString k = key.toLower();
        if (k != "subject" && k != "body" && k != "cc" && k != "bcc" && k != "to") return false;
    }
    return true;
}

void set_about_url_launcher(UrlLauncher fn) {
    launcher() = fn ? std::move(fn) : [](const QString& address) { return QDesktopServices::openUrl(QUrl(address)); };
}

QWidget* build_about_view(components::Page*, AppState&) {
    QList<QWidget*> controls;
    controls << components::section_title(tr_key("about.title"));

    auto* brand = new QWidget;
    brand->setObjectName("about.brand");
    auto* bcol = new QVBoxLayout(brand);
    bcol->setContentsMargins(0, 16, 0, 16);
    bcol->setSpacing(8);
    bcol->addWidget(components::mark_image(64, false, brand), 0, Qt::AlignHCenter);
    auto* product = sized(components::plain_label(qs(config::APP_NAME), brand, "about.product"), 22, QFont::Bold);
    bcol->addWidget(product, 0, Qt::AlignHCenter);
    const std::string version = std::string(config::APP_DISPLAY_VERSION) + " \u00b7 " + std::string(config::APP_VERSION);
    auto* version_line = sized(components::role_label(qs(i18n::t("about.version", {{"version", version}})),
                                                      components::LabelRole::muted, "about.version", brand),
                               13);
    bcol->addWidget(version_line, 0, Qt::AlignHCenter);
    controls << brand;

    auto* info = new QWidget;
    auto* icol = new QVBoxLayout(info);
    icol->setContentsMargins(0, 0, 0, 0);
    icol->setSpacing(6);
    icol->addWidget(heading(tr_key("about.info_title")));
    icol->addWidget(info_row(tr_key("about.product_label"), qs(config::APP_NAME), "about.row.product"));
    icol->addWidget(info_row(tr_key("about.version_label"), qs(version), "about.row.version"));
    icol->addWidget(info_row(tr_key("about.platform_label"), tr_key("about.platform_value"), "about.row.platform"));
    const AboutContacts contacts = read_contacts();
    for (std::size_t i = 0; i < contacts.contacts.size(); ++i) {
        icol->addWidget(info_row(qs(contacts.contacts[i].label), qs(contacts.contacts[i].value),
                                 QString("about.row.contact.%1").arg(i)));
    }
    controls << info << divider();

    // The links block only when the installation names links.
    if (!contacts.links.empty()) {
        auto* links = new QWidget;
        links->setObjectName("about.links");
        auto* lcol = new QVBoxLayout(links);
        lcol->setContentsMargins(0, 0, 0, 0);
        lcol->setSpacing(2);
        lcol->addWidget(heading(tr_key("about.links_title")));
        for (std::size_t i = 0; i < contacts.links.size(); ++i) {
            const AboutLink& l = contacts.links[i];
            lcol->addWidget(link_tile(link_icon(l), qs(l.label), qs(l.url), QString("about.link.%1").arg(i)));
        }
        controls << links << divider();
    }

    auto* terms = new QWidget;
    auto* tcol = new QVBoxLayout(terms);
    tcol->setContentsMargins(0, 0, 0, 0);
    tcol->setSpacing(6);
    tcol->addWidget(heading(tr_key("about.license_title")));
    auto* body = sized(components::role_label(tr_key("about.license_body"), components::LabelRole::muted,
                                              "about.license_body"),
                       13);
    body->setWordWrap(true);
    tcol->addWidget(body);
    controls << terms;
    auto* end = new QWidget;
    end->setFixedHeight(24);
    controls << end;

    QScrollArea* list = components::page_list_view(controls, 12);
    list->setObjectName("view.about");
    return list;
}

}  // namespace tavrin::ui::views
