// The product form's reading rules and the picture store's names, without a window.
#include "tavrin/services/products.hpp"
#include "tavrin/ui/views/products_fields.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace bo = tavrin::ui::views::backoffice;
namespace fs = std::filesystem;

namespace {

// A blank text is accepted and means no date, while an unreadable one is refused and carries no
// date either, so only `ok` tells the two apart.
TEST(BackofficeFields, ExpiryTexts) {
    const struct {
        const char* typed;
        bool ok;
        const char* stored;
    } cases[] = {
        {"", true, nullptr},          {"  ", true, nullptr},         {"31/12/2027", true, "2027-12-31"},
        {"1/2/2027", true, "2027-02-01"}, {"2027-12-31T10:00", true, "2027-12-31"}, {" 2027-12-31 ", true, "2027-12-31"},
        {"31.12.2027", false, nullptr}, {"31/12/27", false, nullptr}, {"2027-02-30", false, nullptr},
        {"30/02/2027", false, nullptr}, {"amanhã", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto got = bo::parse_expiry(c.typed);
        EXPECT_EQ(got.ok, c.ok) << c.typed;
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ(got.date, c.stored ? std::optional<std::string>(c.stored) : std::nullopt) << c.typed;
    }
}

TEST(BackofficeFields, WarningDaysCodesSkuAndAmounts) {
    // Text that is not a whole number, "1.5" included, falls back to 30; a negative number is read
    // but raised to 0.
    const std::pair<const char*, std::int64_t> days[] = {{"", 30}, {"abc", 30}, {"12", 12}, {" 7 ", 7},
                                                         {"-4", 0}, {"0", 0},   {"1.5", 30}};
    for (const auto& [typed, want] : days) EXPECT_EQ(bo::parse_warn_days(typed), want) << typed;
    // Commas and line breaks both separate codes, and the blank pieces between them are dropped.
    EXPECT_EQ(bo::split_codes("111, 222\n\n 333 ,\r\n"), (std::vector<std::string>{"111", "222", "333"}));
    EXPECT_TRUE(bo::split_codes(" , \n").empty());
    // Eight characters take ten bytes in UTF-8 here; a cut at eight bytes would split the "ó".
    EXPECT_EQ(bo::default_sku("Água Tónica Fina"), "Água Tón");  // characters, not bytes
    EXPECT_EQ(bo::default_sku("Pão"), "Pão");
    // The third argument drops trailing zeros: 2550 gives "25.5" with it and "25.50" without.
    EXPECT_EQ(bo::major_text(2500, 2, true), "25");
    EXPECT_EQ(bo::major_text(2550, 2, true), "25.5");
    EXPECT_EQ(bo::major_text(2550, 2), "25.50");
    // The comma is read as the decimal mark: 12.5 times 100 is 1250.
    EXPECT_EQ(bo::minor_from_text("12,5", 2), 1250);
    EXPECT_EQ(bo::minor_from_text(" 7 ", 0), 7);
    EXPECT_THROW(bo::minor_from_text("doze", 2), tavrin::Error);
}

TEST(BackofficeFields, PictureStoreNamesAndRemoval) {
    tavrin::testing::ScopedDataDir data;
    // Known extensions are lowercased; a missing or unlisted one becomes ".jpg".
    const std::pair<const char*, const char*> exts[] = {{"a.TIFF", ".jpg"}, {"a.PNG", ".png"}, {"a.jpeg", ".jpeg"},
                                                        {"a", ".jpg"},      {"a.WebP", ".webp"}, {"a.svg", ".jpg"}};
    for (const auto& [name, want] : exts) EXPECT_EQ(bo::image_extension(name), want) << name;
    const fs::path source = data.path() / "photo.PNG";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the copy.
    std::ofstream(source) << "bytes";
    const fs::path copy = bo::store_product_image(source);
    EXPECT_EQ(copy.parent_path(), tavrin::services::products::product_images_dir());
    // 32 characters of generated name plus the four of ".png".
    EXPECT_EQ(copy.filename().string().size(), 32u + 4u);
    EXPECT_EQ(copy.extension(), ".png");
    EXPECT_NE(bo::store_product_image(source), copy);  // a fresh name every time
    // Only files inside the store are ever removed.
    bo::remove_stored_image(source.string());
    EXPECT_TRUE(fs::exists(source));
    // A bare file name is looked up inside the store, unlike the full path above.
    bo::remove_stored_image(copy.filename().string());
    EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
