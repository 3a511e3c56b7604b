// What the sub-pages of the documents screen ask of it: the host they stack in, the list
// refresh, the PDF print of one document and the ways into each other. The screen itself is
// the one Area (its state its own); a sub-page holds it through an AreaRef, which goes null
// with the screen.
#pragma once

#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/state.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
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

class AreaRef;

class Area {
public:
    virtual ~Area() = default;

    virtual components::Page* page() const = 0;
    virtual components::SubpageHost* host() const = 0;
    // The window's state (the signed-in user, the language, the document cart).
    virtual AppState& app() const = 0;
    // Holds the area without keeping it: null once the screen is gone.
    virtual AreaRef ref() = 0;

    bool signed_in() const { return app().user.has_value(); }
    const domain::SessionUser& user() const { return *app().user; }
    std::int64_t org() const { return app().user ? app().user->organization_id : 0; }
    const std::string& language() const { return app().language; }

    // Re-reads the filters and refills the active tab.
    virtual void refresh_list() = 0;
    // Work running off the loop (PDF, export); the host's "busy" property follows it.
    virtual void set_busy(bool on) = 0;
    // Builds the PDF of one document off the loop and offers it; "documents.pdf_saved" with the
    // saved (else the written) path; any failure "common.error".
    virtual void print_pdf(std::int64_t doc_id, std::optional<std::string> page_format = std::nullopt,
                           std::optional<std::int64_t> customer_id = std::nullopt, bool open_after = true) = 0;
    // The same after a payment was stored: a failure says the payment is kept, and a cancelled
    // save dialog says nothing.
    virtual void pdf_after_payment(std::int64_t doc_id, std::optional<std::string> page_format) = 0;
    // Escape on the sub-page just opened does what its back arrow does (closing it puts the
    // page's previous keys back).
    void escape_goes_back(std::function<void()> back);
    virtual void show_detail(std::int64_t doc_id) = 0;
    virtual void show_composer(const ComposerArgs& args = {}) = 0;
    virtual void show_customer_outstanding(std::int64_t customer_id, const std::string& name) = 0;
};

class AreaRef {
public:
    AreaRef() = default;
    AreaRef(QObject* alive, Area* area) : alive_(alive), area_(area) {}
    Area* lock() const { return alive_ ? area_ : nullptr; }

private:
    QPointer<QObject> alive_;
    Area* area_ = nullptr;
};

// The sub-pages the area opens (each file of the area builds its own).
// The detail page of one document, when it is the organisation's live one.
void open_detail(Area& area, std::int64_t doc_id);
// The editor of a new document or a draft.
void open_composer(Area& area, const ComposerArgs& args);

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

// ---- Formatters (over the currency's look the services hand over with what they read) ----

using services::commercial_documents::CurrencyLook;
using CurrencyLooks = std::map<std::string, CurrencyLook, std::less<>>;

// The amount without symbol in the user's language ("1.234,50" in "pt").
std::string fmt(const CurrencyLook& currency, std::int64_t minor, std::string_view language);
// The amount with its symbol.
std::string fmt_symbol(const CurrencyLook& currency, std::int64_t minor, std::string_view language);
// The look of `code` among `looks`; when absent, an unknown code's (no stored symbol, 2 places).
CurrencyLook look_of(const CurrencyLooks& looks, const std::string& code);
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

// A refused right on a save, a post or a payment shows as "common.error", as failure_message
// writes it: run the write through keep_refusal_text and show its failure with these keys.
inline constexpr std::string_view REFUSED_RIGHT = "documents_refused_right";
inline const std::vector<components::ErrorKey> KEPT_REFUSAL_KEYS{{REFUSED_RIGHT, {}}};
template <class F>
auto keep_refusal_text(F&& write) -> decltype(write()) {
    try {
        return write();
    } catch (const domain::PermissionError&) {
        throw tavrin::Error(REFUSED_RIGHT);
    }
}

// ---- Customer autocomplete (the filter, the print page and the bill-to field) ----

// The id after the last "#" of a suggestion's key; none when it is no whole number.
std::optional<std::int64_t> id_of_key(const std::string& key);
// The customers of one suggestion list (name shown, key "name #id"), read off the loop for the
// newest query typed; a child of its list.
class CustomerSuggestions : public QObject, public components::Screen {
public:
    CustomerSuggestions(QListWidget* list, std::int64_t org, bool include_walk_in);
    // Reads the customers matching `query`; `shown` runs once the list holds them.
    void search(const std::string& query, std::function<void()> shown = {});
    // The suggestions by keyboard from `field` (whose trimmed text is what `search` is given):
    // Enter there chooses the highlighted suggestion, else the first (typed before the answer
    // to the text came, the first of that answer); Down goes into the list, where Enter chooses
    // and Up from the first row goes back to the field. A choice is the list's itemActivated.
    void keys_from(QLineEdit* field);

protected:
    void read_and_paint() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void choose(QListWidgetItem* item);
    QListWidget* list_;
    QPointer<QLineEdit> field_;
    const std::int64_t org_;
    const bool include_walk_in_;
    std::string query_;
    std::optional<std::string> shown_query_;  // the text the rows listed answer
    bool choose_when_shown_ = false;          // Enter came before the answer to the text
    std::function<void()> shown_;
    std::uint64_t generation_ = 0;
};
// The suggestion `item` chosen (also by Enter) or the one at `index`.
void on_suggestion_chosen(QListWidget* list, std::function<void(QListWidgetItem*)> chosen);

// Today's date on the till's clock as YYYY-MM-DD, plus `days`.
QString local_date_text(int days = 0);

}  // namespace tavrin::ui::views::documents
