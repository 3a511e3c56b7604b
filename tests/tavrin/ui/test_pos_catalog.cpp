// The till's plain rules: the bounded product cache that never drops a cart product, suggestion
// keys and the id read back from them, the layout limit and the expiry decision.
#include "tavrin/ui/views/pos_catalog.hpp"

#include <gtest/gtest.h>

namespace pos = tavrin::ui::views::pos;

namespace {

pos::CatalogItem item(std::int64_t id) {
    pos::CatalogItem i;
    i.id = id;
    i.name = "P" + std::to_string(id);
    return i;
}

}  // namespace

TEST(PosCatalogCache, EvictsTheLeastRecentProductThatIsOnNoCartLine) {
    pos::CatalogCache cache;
    for (std::int64_t id = 1; id <= 200; ++id) cache.put(item(id), {});
    ASSERT_EQ(cache.size(), 200u);
    cache.touch(1);                // 1 is now the most recent; 2 the least
    cache.put(item(201), {2});     // 2 is on a cart line: 3 goes instead
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_NE(cache.find(1), nullptr);
    EXPECT_NE(cache.find(2), nullptr);
    EXPECT_EQ(cache.find(3), nullptr);

    // When every other entry is a cart product, the entry just put is the one dropped; a
    // product of a further cart line stays and the cache then holds 201.
    std::set<std::int64_t> all;
    for (std::int64_t id : cache.ids()) all.insert(id);
    cache.put(item(500), all);
    EXPECT_EQ(cache.find(500), nullptr);
    EXPECT_EQ(cache.size(), 200u);
    all.insert(501);
    cache.put(item(501), all);
    EXPECT_NE(cache.find(501), nullptr);
    EXPECT_EQ(cache.size(), 201u);
    // Putting a cached id again only refreshes it.
    cache.put(item(501), all);
    EXPECT_EQ(cache.size(), 201u);
    EXPECT_EQ(cache.ids().back(), 501);
}

TEST(PosCatalogRules, SuggestionKeysAndTheIdsReadBack) {
    pos::CatalogItem p = item(42);
    p.name = "Arroz";
    p.barcode = "600";
    EXPECT_EQ(pos::product_suggestion(p).shown, "Arroz \u00B7 600");  // no SKU: the barcode
    EXPECT_EQ(pos::product_suggestion(p).key, "Arroz 600 #42");
    p.sku = "ARR";
    EXPECT_EQ(pos::product_suggestion(p).shown, "Arroz \u00B7 ARR");
    EXPECT_EQ(pos::product_suggestion(p).key, "Arroz ARR 600 #42");

    const struct {
        const char* key;
        std::optional<std::int64_t> id;
        bool walk_in;
    } cases[] = {
        {"Ana 8400 #7", 7, false},   {"a#b#12", 12, false},  {"Ana", std::nullopt, true},
        {"Ana #", std::nullopt, true}, {"Ana #x1", std::nullopt, true}, {"POS CUSTOMER walk-in pos customer", std::nullopt, true},
        {"Walk-In #3", 3, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pos::parse_key_id(c.key), c.id) << c.key;
        EXPECT_EQ(pos::is_walk_in_key(c.key), c.walk_in) << c.key;
    }
}

TEST(PosCatalogRules, LayoutLimitExpiryAndFieldTexts) {
    EXPECT_TRUE(pos::use_compact_pos(899, false));
    EXPECT_FALSE(pos::use_compact_pos(900, false));
    EXPECT_FALSE(pos::use_compact_pos(0, false));  // width not known yet
    EXPECT_TRUE(pos::use_compact_pos(1400, true));

    EXPECT_EQ(pos::normalize_expiry_policy(" BLOCK "), "block");
    EXPECT_EQ(pos::normalize_expiry_policy("stop"), "warn");
    EXPECT_EQ(pos::normalize_expiry_policy(std::nullopt), "warn");
    EXPECT_FALSE(pos::expiry_decision("expired", "block").allowed);
    EXPECT_EQ(pos::expiry_decision("expired", "warn").message, pos::ExpiryMessage::expired_warning);
    EXPECT_TRUE(pos::expiry_decision("soon", "block").allowed);
    EXPECT_EQ(pos::expiry_decision("ok", "block").message, pos::ExpiryMessage::none);

    EXPECT_EQ(pos::trim_rate("16.00"), "16");
    EXPECT_EQ(pos::trim_rate("12.50"), "12.5");
    EXPECT_EQ(pos::major_field_text(1050, 2), "10,5");
    EXPECT_EQ(pos::major_field_text(1000, 2), "10");
    EXPECT_EQ(pos::major_field_text(1234, 3), "1,234");
}
