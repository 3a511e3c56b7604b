// What the sub-pages of the documents screen share: the host they stack in, the list refresh,
// the PDF print of one document, the formatters and the ways into each other. One Area per
// built screen; its sub-pages hold it by shared pointer and it dies with the screen's host.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/ui/state.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QKeyEvent;
class QLineEdit;
class QMouseEvent;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views::documents {

struct ComposerArgs {
    std::optional<std::int64_t> doc_id;
    std::string doc_type = "quote";
    std::optional<std::int64_t> parent_id;
};

struct Area : std::enable_shared_from_this<Area> {
    QPointer<components::Page> page;
    AppState* state = nullptr;
    QPointer<components::SubpageHost> host;

    // Re-reads the filters and refills the active tab.
    std::function<void()> refresh;
    // Work running off the loop (PDF, export); the host's "busy" property follows it.
    int busy = 0;

    const domain::SessionUser& user() const { return *state->user; }
    std::int64_t org() const { return state->user ? state->user->organization_id : 0; }
    const std::string& language() const { return state->language; }

    void set_busy(bool on);
    // Builds the PDF of one document off the loop and offers it; "documents.pdf_saved" with the
    // saved (else the written) path; any failure "common.error".
    void print_pdf(std::int64_t doc_id, std::optional<std::string> page_format = std::nullopt,
                   std::optional<std::int64_t> customer_id = std::nullopt, bool open_after = true);
    // The same after a payment was stored: a failure says the payment is kept, and a cancelled
    // save dialog says nothing.
    void pdf_after_payment(std::int64_t doc_id, std::optional<std::string> page_format);
    // Escape on the sub-page just opened does what its back arrow does (closing it puts the
    // page's previous keys back).
    void escape_goes_back(std::function<void()> back);
    void show_detail(std::int64_t doc_id);
    void show_composer(const ComposerArgs& args = {});
    void show_customer_outstanding(std::int64_t customer_id, const std::string& name);
};

// A frame that runs `fn` on a click, Enter or Space (list rows, the summary strip).
class TapFrame : public QFrame {
public:
    explicit TapFrame(std::function<void()> fn, const QString& name = {});

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    std::function<void()> fn_;
};

// ---- Formatters (a session for the currency's symbol and places) ----

// The amount without symbol in the user's language ("1.234,50" in "pt").
std::string fmt(db::Session& s, std::int64_t minor, std::string_view currency, std::string_view language);
// The amount with its symbol.
std::string fmt_symbol(db::Session& s, std::int64_t minor, std::string_view currency, std::string_view language);
// "documents.<prefix><code>", or the bare code when the pack has none.
std::string code_label(std::string_view prefix, std::string_view code);
std::string status_label(std::string_view status);
std::string type_label(std::string_view kind);
// The settlement label; empty when the pack has none.
std::string settlement_label(std::string_view state);
// The kind label, " — ", the number or the draft label.
std::string title_of(std::string_view kind, std::string_view number);
// The error text of a failure of saving, posting, paying or voiding.
QString failure_message(const std::exception_ptr& error, std::string_view permission_key = "common.error");

// ---- Customer autocomplete (the filter, the print page and the bill-to field) ----

// The id after the last "#" of a suggestion's key; none when it is no whole number.
std::optional<std::int64_t> id_of_key(const std::string& key);
// Fills `list` with customers matching `query` (name shown, key "name #id").
void fill_customer_suggestions(QListWidget* list, std::int64_t org, const std::string& query, bool include_walk_in);
// The suggestion `item` chosen (also by Enter) or the one at `index`.
void on_suggestion_chosen(QListWidget* list, std::function<void(QListWidgetItem*)> chosen);

// Today's date on the till's clock as YYYY-MM-DD, plus `days`.
QString local_date_text(int days = 0);

}  // namespace tavrin::ui::views::documents
