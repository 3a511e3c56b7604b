// A shop for tills on the test cluster: two tills of one location, three products with stock,
// an open shift; and the carts they sell.
#pragma once

#include "support_db/rows.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"

#include <vector>

namespace tavrin::testing {

struct Shop {
    domain::SessionUser till[2];
    std::int64_t shift = 0;
    std::vector<std::int64_t> products;
};

inline Shop open_shop(db::Engine& engine) {
    db::init_db(engine);
    return db::session_scope(engine, [](db::Session& s) {
        Shop shop;
        const auto shops = add_two_shops(s);
        add_currencies(s);
        const std::int64_t role = role_id(s, domain::ROLE_MANAGER);
        shop.till[0] = add_user(s, role, domain::ROLE_MANAGER, "till_a", shops.org, shops.loc_a);
        shop.till[1] = add_user(s, role, domain::ROLE_MANAGER, "till_b", shops.org, shops.loc_a);
        for (const char* name : {"Rice", "Beans", "Tea"}) {
            services::products::Product p;
            p.name = name;
            p.sku = name;
            const std::int64_t id = services::products::save_product(s, shop.till[0], p).id;
            services::stock::DeltaOptions o;
            o.allow_negative = true;
            services::stock::apply_delta(s, shops.loc_a, id, 100000, services::stock::REASON_RECEIVE, o);
            shop.products.push_back(id);
        }
        shop.shift = services::shifts::open_shift(s, shop.till[0], 0).id();
        return shop;
    });
}

// A cart of two of the shop's products (both lines touch the shared balances).
inline services::sales::Cart cart_of(const Shop& shop, int n) {
    services::sales::Cart cart;
    for (int k = 0; k < 2; ++k) {
        services::sales::CartLine l;
        l.product_id = shop.products[static_cast<std::size_t>((n + k) % 3)];
        l.qty = 1 + k;
        l.unit_price_minor = 150;
        l.tax_rate = utils::Decimal(16);
        cart.lines.push_back(l);
    }
    cart.pricing_authorized = true;
    return cart;
}

}  // namespace tavrin::testing
