// What the checkout and display tests share: a signed-in till window with an open shift and a
// two-product cart of 100,00, a network printer on 127.0.0.1 that keeps the bytes of each
// connection, and the message bar's text.
#pragma once

#include "tavrin/services/printing.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/state.hpp"

#include "tavrin/ui/app_fixture.hpp"
#include "support/capturing_printer.hpp"

#include <QLabel>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

// The text of the message bar on the page, or empty.
inline QString snack_text(ui::components::Page* page) {
    // The newest bar: one replaced a moment ago may not be deleted yet.
    const auto bars = page->findChildren<QLabel*>("snack", Qt::FindDirectChildrenOnly);
    return bars.isEmpty() ? QString() : bars.last()->text();
}
inline void clear_snack(ui::components::Page* page) {
    for (auto* bar : page->findChildren<QLabel*>("snack", Qt::FindDirectChildrenOnly)) {
        bar->setObjectName("snack.old");
        bar->deleteLater();
    }
}

struct ProductPick {
    std::int64_t id = 0;
    std::string name;
    std::int64_t qty_before = 0;
};

// A cashier signed in, the first two stock-tracked demo products, and (when asked) an open
// shift with a float of 50,00.
class TillSetup {
public:
    explicit TillSetup(DbBackend backend = DbBackend::sqlite_encrypted) : app(backend) {}

    void start(bool open_shift = true) {
        app.start();
        app.sign_in("caixa", CASHIER_PIN);
        ASSERT_TRUE(wait_until([&] { return app.state().user.has_value(); }));
        user = *app.state().user;
        app.in_session([&](db::Session& s) {
            for (const db::Row& r : s.query(
                     "SELECT id, name FROM products WHERE is_active = 1 AND track_stock = 1 AND deleted_at IS NULL "
                     "ORDER BY id LIMIT 2")) {
                ProductPick p{r.get_int(std::size_t{0}), r.get_text(std::size_t{1}), 0};
                p.qty_before = services::stock::get_qty(s, user.location_id, p.id);
                products.push_back(p);
            }
            if (open_shift) shift_id = services::shifts::open_shift(s, user, 5000).id();
        });
        ASSERT_EQ(products.size(), 2u);
        // The catalogue prices fill_cart's lines carry, as the till would have read them.
        app.in_session([&](db::Session& s) {
            s.execute("UPDATE products SET sell_price_minor = ? WHERE id = ?", {std::int64_t{3000}, products[0].id});
            s.execute("UPDATE products SET sell_price_minor = ? WHERE id = ?", {std::int64_t{4000}, products[1].id});
        });
        host = std::make_unique<ui::components::SubpageHost>(new QWidget);
        host->resize(900, 760);
        host->show();
    }

    // 2 x 30,00 and 1 x 40,00 without tax: 100,00.
    void fill_cart() {
        auto& cart = app.state().cart;
        cart = {};
        cart.lines.push_back(line(products[0], 2, 3000));
        cart.lines.push_back(line(products[1], 1, 4000));
    }

    static services::sales::CartLine line(const ProductPick& p, std::int64_t qty, std::int64_t price) {
        services::sales::CartLine l;
        l.product_id = p.id;
        l.description = p.name;
        l.qty = qty;
        l.unit_price_minor = price;
        return l;
    }

    void set(std::string_view key, std::string_view value) {
        app.in_session([&](db::Session& s) { services::settings::set_setting(s, key, value); });
    }

    std::int64_t count(const std::string& sql, const db::Params& params = {}) {
        return app.in_session([&](db::Session& s) { return s.query_one(sql, params)->get_int(std::size_t{0}); });
    }

    AppWindow app;
    domain::SessionUser user;
    std::vector<ProductPick> products;
    std::optional<std::int64_t> shift_id;
    std::unique_ptr<ui::components::SubpageHost> host;
};

}  // namespace tavrin::testing
