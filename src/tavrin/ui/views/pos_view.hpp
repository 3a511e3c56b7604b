// The till screen: the catalogue panel (search, scanning, chips, pages) and the cart panel (rows,
// line editing, discounts, totals, the display snapshot) side by side, or one above the other in
// the compact layout below 900 pixels, with the customer block, the shift banner and the till's
// actions around them. The panels tell the till what the cashier did through their signals; the
// till adds to the cart, runs the actions and repaints.
//
// Its state lives in one PosView per visit of the route; the cart itself is the AppState's and
// outlives the screen. Re-entry caused by the screen's own changes is held off with plain flags
// (ui_lock, selecting_customer), not locks.
#pragma once

#include "tavrin/services/customers.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_cart_panel.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"
#include "tavrin/ui/views/pos_catalog_panel.hpp"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCompleter;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QStandardItemModel;
class QVBoxLayout;
class QTimer;

namespace tavrin::db {
class Session;
}

namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

class ScanFocusKeeper;

class PosView : public QWidget, public components::Screen {
public:
    // A pay action of this window is on its way (its checks, its commit or its print step):
    // the cart and the pay actions wait.
    bool sale_printing() const;
    PosView(components::Page* page, AppState& state, components::SubpageHost* host, QWidget* parent = nullptr);
    ~PosView() override;

    // What a change of the catalogue's tables shows: chips, the catalogue page and the suggestions
    // of the text in the search field, read again (the text is never taken for a scan here).
    void read_and_paint() override;
    // The search field: a scan needs no click.
    QWidget* default_focus() const override;

    // The full refresh: shift banner, chips, expiry policy, the catalogue page (a scan resolved
    // first when the text is a code), the cart rows, totals and the display snapshot.
    // Read off the loop; `thank_you`: the display snapshot painted is the thank-you.
    void refresh_all(std::optional<QString> query = std::nullopt, bool append = false, bool thank_you = false);
    // Adds a product held in the cache (a click on a tile, a picked suggestion).
    // `expiry_policy`: the policy read with a scan (none: read it now).
    void add_from_catalog(std::int64_t product_id, std::optional<std::int64_t> qty = std::nullopt,
                          std::optional<std::string> expiry_policy = std::nullopt);
    // Applies the compact or desktop layout for the page's width (the resize handler).
    void apply_pos_layout();
    bool compact() const { return layout_state_.value_or(false); }

    // Till actions.
    void clear_cart();
    void show_checkout();
    void on_quick_cash();
    void hold_current_sale();
    void show_held_sales();
    bool recall_held(std::int64_t sale_id);  // false: refused, the cart as it was
    void show_cash_out();
    void show_returns();
    void show_reprint();
    void open_drawer();
    void open_display();
    // On one screen, the strip below the catalogue the till leaves free for the display window
    // ("pos.display_strip"), its place published for the display process; given up when the
    // display ends or the layout has no room for it.
    void leave_display_strip(bool leave);
    QWidget* display_strip() const { return display_strip_; }
    void show_actions_help();
    // After a completed sale: the cart is reset, the thank-you snapshot published and, when the
    // receipt was not printed, the sale-done page opens.
    void show_sale_done(std::int64_t sale_id, const std::string& receipt_text, bool printed);
    bool handle_key(class QKeyEvent* event);
    // The search field takes the keyboard back on the next pass (also from a text field of the
    // till), unless a sub-page, dialog or menu is open.
    void return_keyboard();

    // The till's opening read (customers, the cart's customer, display settings, the first
    // suggestions, the taxes) is on its way off the loop; when it is painted the search field has
    // the keyboard. The first catalogue page comes by its own read (catalog_read_in_flight).
    bool opening_in_flight() const { return opening_in_flight_; }

    // What tests and benchmarks look at.
    const pos::CatalogCache& catalog() const { return catalog_; }
    int product_change_gen() const;
    bool catalog_has_more() const;
    // A catalogue read off the event loop has not painted yet.
    bool catalog_read_in_flight() const;
    const std::string& expiry_sale_policy() const { return expiry_sale_policy_; }
    const std::vector<TaxChoice>& tax_choices() const { return cart_panel_->tax_choices(); }
    QLineEdit* search_field() const;
    QLineEdit* customer_field() const { return customer_ac_; }
    QCompleter* product_completer() const;
    QStandardItemModel* product_suggestions() const;
    QStandardItemModel* customer_suggestions() const { return customer_model_; }
    // Picks the suggestion at `row` of the current list, as a click in the list does.
    void pick_product_suggestion(int row);
    void pick_customer_suggestion(int row);
    // The shown catalogue surface's product ids, in order.
    std::vector<std::int64_t> shown_product_ids() const;

private:
    using Item = pos::CatalogItem;

    // ---- building ----
    void build();
    void connect_panels();
    // Runs a catalogue read off the event loop and paints it on return.
    void read_catalog(CatalogPanel::Job job);
    QWidget* build_customer_block();
    QWidget* build_title_block();
    QWidget* build_header_buttons();
    QWidget* build_compact_toolbar();
    void set_pos_layout(bool repaint);
    void share_desktop_width();
    void read_opening();
    void update_display_strip();
    void publish_display_strip();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // ---- scanning and adding ----
    // A line to add, waiting its turn: the adds run one after the other, in the order asked.
    struct PendingAdd {
        Item item;
        std::optional<std::int64_t> qty;   // none: one piece, or the weight is asked for
        std::optional<std::string> policy;  // the expiry policy read with a scan (none: read it)
        bool checked = false;               // the expiry check was passed already
        bool clear_field = false;           // the search field empties once it is added
    };
    struct AddRead {
        std::optional<std::string> policy;
        LineRead line;
    };
    void queue_add(PendingAdd add);
    void pump_adds();
    void start_add();
    void finish_add(const AddRead& r);

    // What the full refresh reads off the loop, painted by paint_full.
    struct FullRead {
        CatalogPanel::Read catalog;
        bool shift_open = false;
        CartLook look;
    };
    static FullRead read_full(const CatalogPanel::Job& job, const domain::SessionUser& user,
                              const std::string& currency);
    void paint_full(int gen, const FullRead& r, bool thank_you = false);
    // Runs a full refresh's read off the loop and paints it; the `first` page's failure leaves
    // the catalogue saying so.
    void read_full_then_paint(CatalogPanel::Job job, bool thank_you, bool first);
    void sync_expiry_policy(db::Session& s);
    bool expiry_allows_add(const Item& item, bool messages = true);
    // Runs `go` on the loop unless the policy blocks an expired product of the cart (then says
    // so); what it needs from the database is read off the loop.
    void unless_blocked_by_expiry(std::function<void()> go);
    void refresh_shift_banner(bool open);

    // ---- customer ----
    // The customer rows of a read as suggestions, the walk-in first.
    void show_customer_rows(const std::vector<services::customers::Customer>& customers);
    void on_customer_change(const QString& text);
    // The customer suggestions for `q`, read off the loop; the newest text's list wins.
    void request_customer_suggestions(const std::string& q);
    void paint_customer_suggestions(const std::vector<pos::Suggestion>& rows);
    void on_customer_select(const QString& name, const QString& key);  // the name alone, as stored
    void reset_customer_to_walk_in();
    // The cart's customer as read (none: the walk-in) shown in the customer field.
    void restore_cart_customer(const std::optional<services::customers::Customer>& customer);
    void show_customer_line(const std::string& name);

    // ---- actions ----
    void reset_cart_after_sale();
    void reprint(std::int64_t sale_id);
    void issue_cash_sale(std::int64_t sale_id, std::optional<std::int64_t> preferred_customer);
    void run_past_pricing_gate(const std::function<void()>& go);
    bool shop_hardware() const;
    void snack_message(const QString& text, bool error = false);

    components::Page* page_;
    AppState& state_;
    components::SubpageHost* pos_host_;

    // cells of one build
    bool ui_lock_ = false;
    bool selecting_customer_ = false;
    bool drawer_busy_ = false;  // a drawer pulse is on its way
    std::optional<std::string> last_customer_q_;
    std::optional<std::string> wanted_customer_q_;
    bool customer_read_in_flight_ = false;
    std::string walk_in_name_;
    std::string expiry_sale_policy_ = "warn";
    bool expiry_check_running_ = false;  // a pay action's expiry read is on its way
    std::optional<bool> layout_state_;
    // The products the till knows (pages, suggestions, scans and every cart line's), shared by
    // the two panels.
    pos::CatalogCache catalog_;
    std::string banner_state_;
    std::deque<PendingAdd> pending_adds_;  // front: the add being read
    bool add_in_flight_ = false;

    ScanFocusKeeper* focus_keeper_ = nullptr;

    // controls
    QLineEdit* customer_ac_ = nullptr;
    QCompleter* customer_completer_ = nullptr;
    QStandardItemModel* customer_model_ = nullptr;
    QLabel* customer_selected_ = nullptr;
    QLabel* shift_banner_ = nullptr;
    QWidget* title_block_ = nullptr;
    QWidget* header_buttons_ = nullptr;
    QWidget* compact_toolbar_ = nullptr;
    CatalogPanel* catalog_panel_ = nullptr;
    CartPanel* cart_panel_ = nullptr;
    QWidget* layout_container_ = nullptr;
    QVBoxLayout* root_layout_ = nullptr;
    QHBoxLayout* desktop_body_ = nullptr;
    QWidget* catalog_column_ = nullptr;
    QWidget* display_strip_ = nullptr;
    QTimer* display_watch_ = nullptr;
    bool strip_wanted_ = false;
    bool opening_in_flight_ = false;
    std::optional<QRect> strip_published_;
    QPointer<QWidget> watched_window_;
};

// The screen of the route "sell" (and of any route the shell does not know): a sub-page host
// ("pos.host") holding the till ("pos").
QWidget* build_pos_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
