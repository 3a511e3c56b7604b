// The demo shop a fresh installation starts with, so it can sign in and sell at once: one
// organisation with its policies, a default tax, two locations, three currencies with rates, the
// three roles and the three built-in accounts, the walk-in customer and a sample customer, three
// categories, six products with opening stock, the numbering series, three settings and the
// built-in payment methods.
//
// Runs in the caller's unit of work, writes as it goes and never commits; any error leaves the
// caller to roll the whole shop back. The opening stock goes through the stock writer as
// "receive" movements, so every balance equals the sum of its movements like any other.
//
// Initial PINs of the built-in accounts come from the installation settings
// (config::install_pins); an account without one gets a random four-digit PIN, and then all three
// are written to the owner-only "install.json" before any account is stored, so the person
// installing can read them there. No PIN is ever logged.
#pragma once

#include "tavrin/db/session.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::services::seed {

// One demo product; prices in major units of "MZN", opening stock in pieces.
struct DemoProduct {
    std::string_view name;
    std::string_view sku;
    std::string_view barcode;
    std::string_view category;
    std::string_view sell_price;
    std::string_view cost_price;
    std::int64_t opening_qty;
};

inline constexpr std::array<std::string_view, 3> DEMO_CATEGORIES = {"Alimentos", "Bebidas", "Casa"};

inline constexpr std::array<DemoProduct, 6> DEMO_PRODUCTS = {{
    {"Arroz 5kg", "ARR-5", "6001001", "Alimentos", "350.00", "280.00", 20},
    {"\xC3\x93leo 1L", "OLE-1", "6001002", "Alimentos", "120.00", "95.00", 30},
    {"\xC3\x81gua 1.5L", "AGU-15", "6002001", "Bebidas", "40.00", "25.00", 50},
    {"Refrigerante 2L", "REF-2", "6002002", "Bebidas", "95.00", "70.00", 40},
    {"Sab\xC3\xA3o em p\xC3\xB3 1kg", "SAB-1", "6003001", "Casa", "180.00", "140.00", 15},
    {"Detergente 500ml", "DET-5", "6003002", "Casa", "85.00", "60.00", 25},
}};

// The numbering series of the demo organisation, in the order they are created; each starts at
// 1 with its code and "-" as mask. "HOLD" is made on its first use.
inline constexpr std::array<std::string_view, 10> DEMO_SERIES = {
    "SALE", "INV", "CS", "QT", "PF", "RC", "DN", "RN", "CN", "DB",
};

// True when "organizations" holds any row, soft-deleted ones included.
bool is_seeded(db::Session& session);

// Writes the demo shop into a database without any organisation and returns true; returns
// false and writes nothing when is_seeded. Throws tavrin::Error "random_source_failed" when no random PIN can be
// drawn, the file system's error when "install.json" cannot be written, and any database error.
bool seed_demo(db::Session& session);

// A PIN of four ASCII digits, uniform over 0000-9999, from the operating system's secure random
// source. Throws std::runtime_error when that source fails.
std::string random_pin();

}  // namespace tavrin::services::seed
