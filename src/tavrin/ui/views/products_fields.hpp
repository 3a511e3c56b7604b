// What the back-office forms (products, pricing, customers, users) share: a caption over a field,
// the text fields and drop-downs they are built from, Escape closing a sub-page, the amount texts
// of the forms, and the product form's parsing rules and picture store, which need no widgets.
#pragma once

#include "tavrin/ui/components/subpage.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui::components {
class Page;
class Switch;
}

namespace tavrin::ui::views::backoffice {

// A column of the caption (kept in *caption when asked) over the field.
QWidget* labelled(const QString& caption, QWidget* field, QLabel** caption_out = nullptr);
QLineEdit* line_field(const QString& name, const QString& text = {}, const QString& hint = {});
QPlainTextEdit* multi_line_field(const QString& name, const QString& text, int min_lines, int max_lines);
QComboBox* combo_field(const QString& name);
// Escape on the page goes back from the sub-page (until it closes, which restores the handler).
void escape_closes(components::Page* page, const components::SubpageHandle& handle);
// A switch (named `name`) beside its label; the switch in *out.
QWidget* switch_row(const QString& name, const QString& label, bool checked, components::Switch** out);
// A form sub-page: the body, a filled "common.save" button (named `save_name`) in the footer, and
// Enter in any of `fields`, run `save` with the page's handle; Escape goes back.
void open_form_page(components::SubpageHost* host, components::Page* page, const QString& title,
                    const QList<QWidget*>& body, const QList<QLineEdit*>& fields, const QString& save_name,
                    std::function<void(const components::SubpageHandle&)> save, std::function<void()> on_closed = {});
// Lets the keyboard reach a clickable row: Tab stops on it, Enter or Space runs `fn`.
void activate_on_enter(QWidget* widget, std::function<void()> fn);
// The combo's current data as text; empty for none.
QString combo_key(const QComboBox* box);

// Minor units as exact major-unit text with the given places ("12.50"); trimmed of trailing
// zeros ("25", "25.5") when `trim`.
QString major_text(std::int64_t minor, int places, bool trim = false);
// Typed major units ("," or "." as the point) as minor units; utils::DecimalError for text that
// is no number.
std::int64_t minor_from_text(const QString& text, int places);

// The product form's reading rules.
// Expiry: empty -> none; else the first 10 characters as YYYY-MM-DD, else D/M/YYYY. `ok` false
// when neither reads.
struct ExpiryText {
    bool ok = true;
    std::optional<std::string> date;  // YYYY-MM-DD
};
ExpiryText parse_expiry(std::string_view text);
// Warning days: empty or no whole number -> the product default; negative -> 0.
std::int64_t parse_warn_days(std::string_view text);
// Alternate codes: commas count as line breaks; each line trimmed; empty ones dropped.
std::vector<std::string> split_codes(std::string_view text);
// The SKU a new product gets when the field is empty: the first 8 characters of the name.
std::string default_sku(std::string_view name);

// The picture store ("product_images" of the data directory): the extension a copy keeps
// (lower-cased; anything unknown, or none, becomes ".jpg"), and the copy itself under a fresh
// random name, its contents and file times kept. Returns the copy's path.
std::string image_extension(const std::filesystem::path& source);
std::filesystem::path store_product_image(const std::filesystem::path& source);
// Deletes a copy in the picture store (a path or a bare stored name); nothing for any other file.
void remove_stored_image(const std::string& stored);

}  // namespace tavrin::ui::views::backoffice
