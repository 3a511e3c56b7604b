/*
 * Builds the small widgets that back-office forms are assembled from and turns form text into
 * stored values and back. The widget builders return parentless widgets for the caller to place;
 * open_form_page puts such a body on a sub-page and routes the save button and Enter through one
 * guarded handler. The parsers touch no widgets and report bad input by a flag, a fallback or an
 * exception, depending on the function. The picture functions share one directory: a copy goes in
 * under a new name, and only files directly inside it are deleted.
 */
#include "tavrin/ui/views/products_fields.hpp"

#include "tavrin/services/products.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace tavrin::ui::views::backoffice {

namespace fs = std::filesystem;
using components::qs;

// The layout reparents both label and field to the returned box, so the pointer in *caption_out is
// valid only as long as that box lives. The buddy link lets a mnemonic in the caption move focus
// to the field.
QWidget* labelled(const QString& caption, QWidget* field, QLabel** caption_out) {
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto* label = components::role_label(caption, components::LabelRole::caption);
    label->setBuddy(field);
    col->addWidget(label);
    col->addWidget(field);
    if (caption_out) *caption_out = label;
    return box;
}

QLineEdit* line_field(const QString& name, const QString& text, const QString& hint) {
    auto* f = new QLineEdit(text);
    f->setObjectName(name);
    f->setPlaceholderText(hint);
    f->setMinimumHeight(36);
    return f;
}

// Heights come from the font at creation: with a line spacing of 20, 3 to 6 lines give 76 to 136
// pixels. A later font change does not resize the field. Tab moves on to the next field instead of
// being typed.
QPlainTextEdit* multi_line_field(const QString& name, const QString& text, int min_lines, int max_lines) {
    auto* f = new QPlainTextEdit(text);
    f->setObjectName(name);
    f->setTabChangesFocus(true);
    const int line = f->fontMetrics().lineSpacing();
    f->setMinimumHeight(line * min_lines + 16);
    f->setMaximumHeight(line * max_lines + 16);
    return f;
}

QComboBox* combo_field(const QString& name) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    box->setMinimumHeight(36);
    return box;
}

// The handler keeps its own copy of the handle, since it runs long after this call returns. Only a
// bare Escape is taken; with any modifier held it returns false and goes nowhere.
void escape_closes(components::Page* page, const components::SubpageHandle& handle) {
    if (!page) return;
    page->set_key_handler([handle](QKeyEvent* event) {
        if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) return false;
        handle.back();
        return true;
    });
}

QWidget* switch_row(const QString& name, const QString& label, bool checked, components::Switch** out) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* sw = new components::Switch;
    sw->setObjectName(name);
    // Set before the caller gets the switch, so the initial state cannot set off handlers the
    // caller connects later.
    sw->setChecked(checked);
    h->addWidget(sw);
    h->addWidget(components::plain_label(label), 1);
    if (out) *out = sw;
    return row;
}

void open_form_page(components::SubpageHost* host, components::Page* page, const QString& title,
                    const QList<QWidget*>& body, const QList<QLineEdit*>& fields, const QString& save_name,
                    std::function<void(const components::SubpageHandle&)> save, std::function<void()> on_closed) {
    components::open_subpage(
        host, page, title,
        [&](const components::SubpageHandle& sub) {
            escape_closes(page, sub);
            auto* button = components::button(components::tr_key("common.save"), save_name,
                                              components::ButtonRole::primary, components::ButtonSize::large);
            components::mark_form_save(button);  // Ctrl+S, and Enter in the last field, press it
            auto run = components::guarded(host, [save, sub] { save(sub); });
            // With host as the context object, Qt drops these connections when the host is
            // destroyed, so `run` is not called after that.
            QObject::connect(button, &QAbstractButton::clicked, host, run);
            for (QLineEdit* f : fields) QObject::connect(f, &QLineEdit::returnPressed, host, run);
            // The first field takes the keyboard when the form opens (also from a menu, which
            // gives the keyboard back to its button as it closes) and after a message.
            return components::SubpageParts{body, nullptr, {button}, fields.isEmpty() ? nullptr : fields.front()};
        },
        std::move(on_closed));
}

namespace {

class EnterFilter : public QObject {
public:
    // The widget passed as parent owns the filter, which therefore dies with it;
    // installEventFilter alone takes no ownership.
    EnterFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                fn_();
                // Returning true consumes the key, so the widget does not also handle it.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> fn_;
};

}  // namespace

void activate_on_enter(QWidget* widget, std::function<void()> fn) {
    widget->setFocusPolicy(Qt::StrongFocus);
    widget->installEventFilter(new EnterFilter(widget, std::move(fn)));
}

// A null box, no selection and an item without data all give the same empty text, so callers
// cannot tell them apart.
QString combo_key(const QComboBox* box) { return box && box->currentIndex() >= 0 ? box->currentData().toString() : QString(); }

// For example, 2550 with 2 places gives "25.50", or "25.5" when trimmed.
QString major_text(std::int64_t minor, int places, bool trim) {
    const utils::Decimal d = utils::from_minor(minor, places);
    return qs((trim ? d.normalized() : d).to_string());
}

std::int64_t minor_from_text(const QString& text, int places) {
    QString t = text.trimmed();
    t.replace(',', '.');
    return utils::to_minor(components::ss(t), places);
}

namespace {

// Checks real month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not.
bool valid_day(int y, int m, int d) {
    return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                       std::chrono::day(static_cast<unsigned>(d)))
        .ok();
}

std::string iso(int y, int m, int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

// False for empty text, signs and spaces. The parsers rely on this before std::stoi and
// std::stoll, which would throw on text without digits.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ExpiryText parse_expiry(std::string_view text) {
    const std::string t = utils::text::trimmed(text);
    if (t.empty()) return {};
    // Cutting at 10 characters lets a date with a time after it read as its day: "2025-03-05
    // 10:00" gives 2025-03-05. A well-formed but impossible day falls through to the slash form
    // and normally ends as not ok.
    const std::string head = t.substr(0, 10);
    if (head.size() == 10 && head[4] == '-' && head[7] == '-' && all_digits(head.substr(0, 4)) &&
        all_digits(head.substr(5, 2)) && all_digits(head.substr(8, 2))) {
        const int y = std::stoi(head.substr(0, 4)), m = std::stoi(head.substr(5, 2)), d = std::stoi(head.substr(8, 2));
        if (valid_day(y, m, d)) return {true, iso(y, m, d)};
    }
    const auto first = t.find('/');
    const auto second = first == std::string::npos ? first : t.find('/', first + 1);
    if (second != std::string::npos) {
        const std::string ds = t.substr(0, first), ms = t.substr(first + 1, second - first - 1), ys = t.substr(second + 1);
        // The size limits keep std::stoi in range and demand a four-digit year. Day comes first:
        // "5/3/2025" becomes 2025-03-05. A third slash ends up in `ys` and fails the digit check.
        if (all_digits(ds) && all_digits(ms) && all_digits(ys) && ds.size() <= 2 && ms.size() <= 2 && ys.size() == 4) {
            const int y = std::stoi(ys), m = std::stoi(ms), d = std::stoi(ds);
            if (valid_day(y, m, d)) return {true, iso(y, m, d)};
        }
    }
    return {false, std::nullopt};
}

// "+7" gives 7 and "-3" gives 0, while "-" alone, "2.5" or more than 9 digits give the default.
// The sign is removed first so that all_digits sees only the number.
std::int64_t parse_warn_days(std::string_view text) {
    std::string t = utils::text::trimmed(text);
    const bool negative = !t.empty() && t[0] == '-';
    if (negative || (!t.empty() && t[0] == '+')) t.erase(0, 1);
    if (!all_digits(t) || t.size() > 9) return config::DEFAULT_EXPIRY_WARN_DAYS;
    return negative ? 0 : std::stoll(t);
}

// Order and duplicates are kept. "A1, ,B2\r\nC3" gives A1, B2, C3: the blank piece and the one
// between \r and \n are dropped by flush.
std::vector<std::string> split_codes(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        std::string c = utils::text::trimmed(current);
        if (!c.empty()) out.push_back(std::move(c));
        current.clear();
    };
    for (char c : text) {
        if (c == ',' || c == '\n' || c == '\r')
            flush();
        else
            current += c;
    }
    // The last code has no separator after it, so it is added here.
    flush();
    return out;
}

std::string default_sku(std::string_view name) { return services::products::default_sku(name); }

// Only the name is decided here, no picture is converted: "a.PNG" gives ".png", "a.tiff" gives
// ".jpg".
std::string image_extension(const fs::path& source) {
    static constexpr std::array<std::string_view, 6> KNOWN = {".bmp", ".gif", ".png", ".jpeg", ".webp", ".jpg"};
    std::string ext = source.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(KNOWN.begin(), KNOWN.end(), ext) == KNOWN.end() ? std::string(".jpg") : ext;
}

// Failure to create the directory or copy the file throws std::filesystem::filesystem_error, so a
// returned path means the copy was made.
fs::path store_product_image(const fs::path& source) {
    const fs::path dir = services::products::product_images_dir();
    fs::create_directories(dir);
    std::string name = utils::new_uuid();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const fs::path target = dir / (name + image_extension(source));
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    // The file time is secondary: errors go into `ec` rather than throwing, so the finished copy
    // is still returned.
    std::error_code ec;
    fs::last_write_time(target, fs::last_write_time(source, ec), ec);
    return target;
}

void remove_stored_image(const std::string& stored) {
    if (stored.empty()) return;
    std::optional<fs::path> file;
    // Any exception while resolving the name counts as nothing to delete.
    try {
        file = services::products::resolve_image_path(stored);
    } catch (...) {
        return;
    }
    if (!file) return;
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(services::products::product_images_dir(), ec);
    const fs::path at = fs::weakly_canonical(*file, ec);
    // Both paths are canonical here, so ".." parts and symbolic links are resolved before
    // comparing. A file elsewhere, or in a subdirectory of the store, is left alone.
    if (ec || at.parent_path() != dir) return;
    // With `ec` passed, a file that is already gone or cannot be deleted raises no exception.
    fs::remove(at, ec);
}

}  // namespace tavrin::ui::views::backoffice
