// The shipped "pt" and "en" packs: both complete, alike in keys and placeholders, and holding
// every key the core looks up.
#include "i18n_fixture.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;
namespace i18n = tavrin::i18n;

namespace {

using Pack = std::map<std::string, std::map<std::string, std::string>>;  // area -> key -> text

// Reads the files directly instead of through the catalogue, where overlays and the English
// fallback could hide a missing text. The file name without its extension becomes the area, so
// "loading" in common.json is found under "common" and then "loading".
Pack read_pack(const std::string& lang) {
    Pack pack;
    for (const auto& e : fs::directory_iterator(tavrin::config::locales_dir() / lang)) {
        if (e.path().extension() != ".json") continue;
        const auto data = nlohmann::json::parse(tavrin::testing::read_text(e.path()));
        EXPECT_TRUE(data.is_object()) << e.path();
        auto& area = pack[e.path().stem().string()];
        for (const auto& [key, value] : data.items()) {
            EXPECT_TRUE(value.is_string()) << e.path() << " " << key;
            // A value that is not a string is reported and left out, so the comparison may then
            // report it as missing too.
            if (value.is_string()) area[key] = value.get<std::string>();
        }
    }
    return pack;
}

std::set<std::string> placeholders(const std::string& text) {
    // Names are lower-case letters and underscores only. The pattern also finds the name inside a
    // doubled "{{name}}".
    static const std::regex re(R"(\{([a-z_]+)\})");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

TEST(ShippedPacks, PtAndEnMatch) {
    const Pack pt = read_pack("pt");
    const Pack en = read_pack("en");
    // With an empty pack the loop below would check nothing and pass.
    ASSERT_FALSE(en.empty());
    for (const auto& [area, texts] : en) {
        // These checks are fatal because the .at calls after them would throw on a missing area or
        // key.
        ASSERT_TRUE(pt.count(area)) << area;
        for (const auto& [key, text] : texts) {
            ASSERT_TRUE(pt.at(area).count(key)) << area << "." << key << " missing in pt";
            const std::string& pt_text = pt.at(area).at(key);
            EXPECT_FALSE(pt_text.empty()) << area << "." << key;
            // Sets are compared, so a translation may reorder or repeat placeholders, but may not
            // drop or add one.
            EXPECT_EQ(placeholders(pt_text), placeholders(text)) << area << "." << key;
            // Every shipped text with named values must fill; none may be malformed.
            const std::set<std::string> names = placeholders(text);  // the Args refer to these
            std::vector<i18n::Arg> args;
            // The value 1 is arbitrary: only whether the text can be filled is checked, not the
            // result.
            for (const std::string& name : names) args.push_back({name, 1});
            // Texts without names are skipped, because a lookup without arguments never formats
            // them.
            if (!args.empty()) {
                EXPECT_TRUE(i18n::format_named(text, args.data(), args.size())) << area << "." << key;
                EXPECT_TRUE(i18n::format_named(pt_text, args.data(), args.size())) << area << "." << key;
            }
        }
    }
    // The first pass starts from the English keys, so a key that exists only in "pt" shows up just
    // here.
    for (const auto& [area, texts] : pt) {
        ASSERT_TRUE(en.count(area)) << area;
        for (const auto& [key, text] : texts) EXPECT_TRUE(en.at(area).count(key)) << area << "." << key << " missing in en";
    }
}

TEST(ShippedPacks, HoldTheKeysTheCoreUses) {
    const std::vector<std::string> keys = {
        "common.loading", "common.error", "common.permission_denied", "common.lang_pt", "common.lang_en",
        "common.role_admin", "common.role_manager", "common.role_cashier",
        "common.payment_cash", "common.payment_card", "common.payment_mpesa", "common.payment_emola",
        "common.payment_mcash", "common.payment_mkesh", "common.payment_transfer",
        "errors.locale_pack_not_found", "errors.locale_pack_empty", "errors.locale_pack_unsafe",
        "errors.locale_pack_no_lang_folder", "errors.locale_pack_bad_json", "errors.locale_pack_no_json",
        "errors.invalid_amount", "errors.decimal_overflow", "errors.username_taken", "errors.default_user",
        "errors.self", "errors.org",
        "permissions.sell", "permissions.view_own_sales", "permissions.basic_return",
        "permissions.discount_beyond_limit", "permissions.void_refund", "permissions.stock_adjust",
        "permissions.view_reports", "permissions.manage_users", "permissions.manage_settings",
        "permissions.manage_catalog", "permissions.manage_currencies",
    };
    const Pack pt = read_pack("pt");
    const Pack en = read_pack("en");
    for (const std::string& key : keys) {
        // Splits at the first dot: "errors.locale_pack_empty" gives the area "errors" and the name
        // "locale_pack_empty".
        const auto dot = key.find('.');
        const std::string area = key.substr(0, dot);
        const std::string name = key.substr(dot + 1);
        // The area is tested first, so .at is not reached for a missing one and the loop goes on
        // to report every missing key.
        EXPECT_TRUE(pt.count(area) && pt.at(area).count(name)) << key << " missing in pt";
        EXPECT_TRUE(en.count(area) && en.at(area).count(name)) << key << " missing in en";
    }
}

}  // namespace
