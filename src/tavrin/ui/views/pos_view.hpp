// The till screen: the catalogue (category chips, pages of products, the bounded product cache),
// the search field with suggestions and scanner input, the customer picker, the shift banner, the
// cart with its line editing, repricing, weights, discounts under the supervisor gate, the totals
// and the customer display snapshot, in a desktop layout and a compact one below 900 pixels.
//
// Its state lives in one PosView per visit of the route; the cart itself is the AppState's and
// outlives the screen. Re-entry caused by the screen's own changes is held off with plain flags
// (ui_lock, selecting_product, selecting_customer, cart_busy), not locks.
#pragma once

#include "tavrin/services/sales_cart.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCompleter;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStandardItemModel;
class QToolButton;
class QVBoxLayout;

namespace tavrin::db {
class Session;
}

namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

struct TaxChoice {
    std::int64_t id = 0;
    std::string name;
    std::string rate;  // exact decimal text
};

class PosView : public QWidget, public components::Screen {
public:
    PosView(components::Page* page, AppState& state, components::SubpageHost* host, QWidget* parent = nullptr);

    // What a change of the catalogue's tables shows: chips, the catalogue page and the suggestions
    // of the text in the search field, read again (the text is never taken for a scan here).
    void read_and_paint() override;
    // The search field: a scan needs no click.
    QWidget* default_focus() const override;

    // The full refresh: shift banner, chips, expiry policy, the catalogue page (a scan resolved
    // first when the text is a code), the cart rows, totals and the display snapshot.
    void refresh_all(std::optional<QString> query = std::nullopt, bool append = false);
    // Adds a product held in the cache (a click on a tile, a picked suggestion).
    void add_from_catalog(std::int64_t product_id, std::optional<std::int64_t> qty = std::nullopt);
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
    void show_actions_help();
    // After a completed sale: the cart is reset, the thank-you snapshot published and, when the
    // receipt was not printed, the sale-done page opens.
    void show_sale_done(std::int64_t sale_id, const std::string& receipt_text, bool printed);
    bool handle_key(class QKeyEvent* event);

    // What tests and benchmarks look at.
    const pos::CatalogCache& catalog() const { return catalog_; }
    int product_change_gen() const { return product_change_gen_; }
    bool catalog_has_more() const { return catalog_has_more_; }
    const std::string& expiry_sale_policy() const { return expiry_sale_policy_; }
    const std::vector<TaxChoice>& tax_choices() const { return tax_choices_; }
    QLineEdit* search_field() const { return product_ac_; }
    QLineEdit* customer_field() const { return customer_ac_; }
    QCompleter* product_completer() const { return product_completer_; }
    QStandardItemModel* product_suggestions() const { return product_model_; }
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
    QWidget* build_catalog_panel();
    QWidget* build_cart_panel();
    QWidget* build_customer_block();
    QWidget* build_totals_tile();
    QWidget* build_title_block();
    QWidget* build_header_buttons();
    QWidget* build_compact_toolbar();
    void set_pos_layout(bool repaint);

    // ---- catalogue, search and scanning ----
    std::vector<Item> load_catalog(db::Session& s, const std::string& q, bool append);
    void assign_catalog_controls(db::Session& s, const std::vector<Item>& items, const std::string& q, bool append);
    QWidget* product_tile(db::Session& s, const Item& item, bool row);
    void catalog_put(const Item& item);
    std::set<std::int64_t> cart_product_ids() const;
    void refresh_product_suggestions(db::Session& s, const std::string& q);
    void on_product_change(const QString& text);
    void on_product_select(const QString& key);
    std::optional<std::pair<Item, std::optional<std::int64_t>>> resolve_scan(db::Session& s, const std::string& code);
    void sync_expiry_policy(db::Session& s);
    bool expiry_allows_add(const Item& item, bool messages = true);
    bool cart_blocked_by_expiry();
    void refresh_shift_banner(db::Session& s);
    void refresh_chips(db::Session& s);
    void set_search_text_silently(const QString& text);

    // ---- customer ----
    void refresh_customer_suggestions(db::Session& s, const std::string& q);
    void on_customer_change(const QString& text);
    void on_customer_select(const QString& shown, const QString& key);
    void reset_customer_to_walk_in();
    void restore_cart_customer(db::Session& s);
    void show_customer_line(const std::string& name);

    // ---- cart ----
    void append_cart_line(const Item& item, std::int64_t qty);
    void reprice_cart_line(services::sales::CartLine& line);
    void prompt_weight_and_add(const Item& item);
    void open_weight_editor(std::size_t index);
    void refresh_cart_only();
    void rebuild_cart(db::Session& s);
    void refresh_totals(db::Session& s);
    void publish_customer_display(db::Session& s, bool thank_you = false);
    std::string line_signature(std::size_t index, const services::sales::CartLine& line) const;
    QWidget* cart_line_row(db::Session& s, std::size_t index, const services::sales::CartLine& line);
    void scroll_cart_to_focus();
    void set_cart_busy(bool busy);
    bool can_edit_pricing() const;
    void with_pricing_auth(std::function<void()> action);
    void run_past_pricing_gate(const std::function<void()>& go);
    void set_cart_disc_mode(const std::string& mode);
    void apply_cart_discount();
    void apply_cart_discount_unlocked(bool refresh = true);
    bool typed_cart_discount_nonzero() const;
    bool org_tax_inclusive(db::Session& s) const;
    void update_discount_labels();
    void step_qty(std::size_t index, int direction);
    void remove_line(std::size_t index);
    void toggle_discount(std::size_t index);
    void apply_line_percent(std::size_t index, const QString& text);
    void apply_line_amount(std::size_t index, const QString& text);
    void set_line_tax(std::size_t index, const QString& tax_key);
    void clear_cart_discount_ui();
    void reset_cart_after_sale();
    void reprint(std::int64_t sale_id);
    void issue_cash_sale(std::int64_t sale_id, std::optional<std::int64_t> preferred_customer);
    void page_scroll(QScrollArea* area, int delta);
    void fill_action_buttons();
    bool shop_hardware() const;
    // A sale of this window is stored and still printing: the cart and the pay actions wait.
    bool sale_printing() const;
    int currency_places(db::Session& s) const;
    QString amount_text(db::Session& s, std::int64_t minor, const std::string& currency) const;
    void snack_message(const QString& text, bool error = false);

    components::Page* page_;
    AppState& state_;
    components::SubpageHost* pos_host_;

    // cells of one build
    bool ui_lock_ = false;
    bool selecting_product_ = false;
    bool selecting_customer_ = false;
    bool cart_busy_ = false;
    bool drawer_busy_ = false;  // a drawer pulse is on its way
    std::optional<std::string> last_product_q_;
    std::optional<std::string> last_customer_q_;
    int product_change_gen_ = 0;
    std::optional<std::int64_t> focus_product_id_;
    std::optional<std::size_t> discount_open_idx_;
    std::string selected_category_ = "all";
    std::int64_t catalog_offset_ = 0;
    bool catalog_has_more_ = false;
    std::string walk_in_name_;
    std::string expiry_sale_policy_ = "warn";
    std::vector<TaxChoice> tax_choices_;
    std::optional<bool> layout_state_;
    pos::CatalogCache catalog_;
    std::vector<std::int64_t> shown_ids_;  // the surface's products, to skip rebuilding the same page
    std::string shown_signature_;
    std::string chips_signature_;
    std::string banner_state_;
    // The cart rows shown, each with the line state it was built from, so a refresh rebuilds
    // only the rows whose line changed.
    std::vector<std::pair<std::string, QWidget*>> cart_rows_;
    QWidget* empty_hint_ = nullptr;
    std::vector<QLabel*> totals_values_;
    std::optional<Item> pending_weight_prompt_;

    // controls
    QLineEdit* product_ac_ = nullptr;
    QCompleter* product_completer_ = nullptr;
    QStandardItemModel* product_model_ = nullptr;
    QLineEdit* customer_ac_ = nullptr;
    QCompleter* customer_completer_ = nullptr;
    QStandardItemModel* customer_model_ = nullptr;
    QLabel* customer_selected_ = nullptr;
    QLabel* shift_banner_ = nullptr;
    QWidget* chip_row_ = nullptr;
    QHBoxLayout* chip_layout_ = nullptr;
    QScrollArea* grid_scroll_ = nullptr;
    QWidget* grid_ = nullptr;
    QGridLayout* grid_layout_ = nullptr;
    QScrollArea* list_scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QScrollArea* cart_scroll_ = nullptr;
    QWidget* cart_list_ = nullptr;
    QVBoxLayout* cart_layout_ = nullptr;
    QWidget* cart_stack_ = nullptr;
    QWidget* busy_overlay_ = nullptr;
    QLabel* total_label_ = nullptr;
    QWidget* totals_content_ = nullptr;
    QWidget* totals_rows_ = nullptr;
    QToolButton* disc_mode_ = nullptr;
    QLineEdit* disc_field_ = nullptr;
    QLabel* disc_caption_ = nullptr;
    QWidget* title_block_ = nullptr;
    QWidget* header_buttons_ = nullptr;
    QWidget* compact_toolbar_ = nullptr;
    QWidget* catalog_panel_ = nullptr;
    QWidget* cart_panel_ = nullptr;
    QWidget* layout_container_ = nullptr;
    QVBoxLayout* root_layout_ = nullptr;
};

// The screen of the route "sell" (and of any route the shell does not know): a sub-page host
// ("pos.host") holding the till ("pos").
QWidget* build_pos_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
