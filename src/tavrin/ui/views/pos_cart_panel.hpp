// The till's cart panel: the cart's rows with their quantity steps, weights, line discounts and
// taxes, the order discount, the totals tile and the customer display snapshot, behind the
// supervisor gate for price changes. The cart itself is the AppState's and outlives the panel.
//
// Around the rows it holds the controls the till puts there (the cart actions, the customer
// block it is given, the pay row); what they ask for goes out through its signals.
#pragma once

#include "tavrin/services/pricing.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"

#include <QFrame>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QScrollArea;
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

// What painting the cart needs from the database, read with each add and full refresh off the
// event loop, so a repaint reads nothing: the cart currency's symbol and places, whether prices
// hold the tax, the shop's name for the display.
struct CartLook {
    std::string currency_code;
    std::optional<std::string> symbol;
    int places = 2;
    bool tax_inclusive = false;
    std::string shop_name = "TAVRIN";
};

// What adding a line reads: its price for the cart's customer and quantity, and the look.
struct LineRead {
    services::pricing::ResolvedPrice price;
    std::optional<std::int64_t> customer_id;  // the customer it was priced for
    CartLook look;
};

using services::taxes::TaxChoice;

class PayRow;

class CartPanel : public QFrame {
    Q_OBJECT
public:
    CartPanel(components::Page* page, AppState& state, components::SubpageHost* host, const pos::CatalogCache& cache,
              QWidget* customer_block, QWidget* parent = nullptr);

    const std::vector<TaxChoice>& tax_choices() const { return tax_choices_; }
    // The active taxes a line may take, read off the loop (the default first).
    void set_tax_choices(std::vector<TaxChoice> choices) { tax_choices_ = std::move(choices); }
    bool has_look() const { return look_.has_value(); }
    bool busy() const { return busy_; }
    // Shows the "adding" veil over the rows while a line is being added.
    void set_busy(bool busy);
    // Holds off the fields' edit handlers while the till repaints.
    void set_locked(bool locked) { locked_ = locked; }
    void set_compact(bool compact);

    // What adding `qty` of `item` reads (no widget is touched: it runs on a worker). A server
    // that does not answer throws; another failure of the price keeps the catalogue's.
    static LineRead read_line(db::Session& s, std::int64_t org, const pos::CatalogItem& item,
                              std::optional<std::int64_t> customer_id, std::int64_t qty,
                              const std::string& currency_code);
    static CartLook read_look(db::Session& s, const std::string& currency_code);
    void set_look(CartLook look) { look_ = std::move(look); }
    // Adds `qty` (pieces or grams) of an item at the price read, joining the line of the same
    // product.
    void append(const pos::CatalogItem& item, std::int64_t qty, const LineRead& read);
    // Prices every line again for the cart's customer (its price list, the promotions), a
    // discount typed by hand kept as typed; then repaints.
    void reprice_all();
    // Asks for the weight of a weighed product (weight_entered follows).
    void prompt_weight(const pos::CatalogItem& item);
    // Rows, totals and the display snapshot, from the look last read.
    void paint(bool thank_you = false);
    // The same, then the focused line scrolled into view.
    void refresh();
    void publish_display(bool thank_you = false);
    void scroll_to_focus();
    std::optional<std::int64_t> focus_product() const { return focus_product_id_; }

    // The cart emptied (cleared, held, sold): no order discount, no open line panel.
    void reset();
    // A recalled cart: its discounts shown, no line panel open.
    void after_recall();

    // The pricing gate: a supervisor's approval for a cashier, once per cart.
    bool can_edit_pricing() const;
    void with_pricing_auth(std::function<void()> action);
    bool typed_cart_discount_nonzero() const;
    // The typed order discount applied to the cart (before paying).
    void apply_cart_discount_unlocked(bool then_refresh = true);

signals:
    void clear_requested();
    void hold_requested();
    void held_requested();
    void help_requested();
    void quick_cash_requested();
    void checkout_requested();
    // The weight of a weighed product typed in the prompt: the till adds it.
    void weight_entered(const pos::CatalogItem& item, qint64 grams);

private:
    QWidget* build_actions();
    QWidget* build_totals_tile();
    QWidget* build_pay_row();
    QWidget* line_row(std::size_t index, const services::sales::CartLine& line);
    std::string line_signature(std::size_t index, const services::sales::CartLine& line) const;
    void refresh_totals();
    // Reads the look on the loop only when none is kept for the cart's currency.
    void ensure_look();
    void reprice(services::sales::CartLine& line);
    void open_weight_editor(std::size_t index);
    void step_qty(std::size_t index, int direction);
    void remove_line(std::size_t index);
    void toggle_discount(std::size_t index);
    void apply_line_percent(std::size_t index, const QString& text);
    void apply_line_amount(std::size_t index, const QString& text);
    void set_line_tax(std::size_t index, const QString& tax_key);
    void set_cart_disc_mode(const std::string& mode);
    void apply_cart_discount();
    void update_discount_labels();
    int currency_places() const;
    QString amount_text(std::int64_t minor) const;

    components::Page* page_;
    AppState& state_;
    components::SubpageHost* host_;
    const pos::CatalogCache& cache_;
    std::vector<TaxChoice> tax_choices_;
    std::optional<CartLook> look_;
    bool busy_ = false;
    bool locked_ = false;
    std::optional<std::int64_t> focus_product_id_;
    std::optional<std::size_t> discount_open_idx_;
    // The rows shown, each with the line state it was built from, so a repaint rebuilds only the
    // rows whose line changed.
    std::vector<std::pair<std::string, QWidget*>> rows_;
    QWidget* empty_hint_ = nullptr;
    std::vector<QLabel*> totals_values_;

    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QWidget* stack_ = nullptr;
    QWidget* veil_ = nullptr;
    QLabel* total_label_ = nullptr;
    QWidget* totals_content_ = nullptr;
    QWidget* totals_rows_ = nullptr;
    QToolButton* disc_mode_ = nullptr;
    QLineEdit* disc_field_ = nullptr;
    QLabel* disc_caption_ = nullptr;
    QLabel* totals_sub_ = nullptr;
    PayRow* pay_row_ = nullptr;
    bool compact_ = false;

    // A short side (the smallest window) with its totals open keeps room for its lines: the pay
    // buttons side by side, no discount caption (the field's hint says it), no totals subtitle.
    void resizeEvent(QResizeEvent* event) override;
    void fit_height();
};

}  // namespace tavrin::ui::views
