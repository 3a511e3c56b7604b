// The payment rows of a payment page as tenders, and the reading and writing of typed amounts.
#include "tavrin/ui/views/pos_checkout_core.hpp"
#include "tavrin/utils/decimal.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace views = tavrin::ui::views;
using tavrin::services::sales::Tender;
using views::TenderRow;

namespace {

TenderRow row(const char* code, std::int64_t amount) { return TenderRow{code, code, amount, false}; }

std::string show(const std::vector<Tender>& tenders) {
    std::string out;
    for (const Tender& t : tenders) {
        if (!out.empty()) out += "; ";
        out += t.method_code + " " + std::to_string(t.amount_minor) + "/" +
               (t.tendered_minor ? std::to_string(*t.tendered_minor) : "-") + "/" +
               (t.change_minor ? std::to_string(*t.change_minor) : "-");
    }
    return out;
}

}  // namespace

TEST(BuildTenders, RowsForATotalOfOneHundred) {
    struct Case {
        std::vector<TenderRow> rows;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{row("cash", 150)}, "cash 100/150/50"},
        {{row("card", 150)}, "card 100/150/50"},
        {{row("card", 60), row("cash", 60)}, "card 60/-/-; cash 40/60/20"},
        // Change once, on the cash row: the drawer keeps 40 of the 60 handed over.
        {{row("cash", 60), row("card", 60)}, "cash 40/60/20; card 60/-/-"},
        // The cash handed over comes straight back: no payment of 0 is stored.
        {{row("card", 100), row("cash", 50)}, "card 100/-/-"},
        {{row("cash", 40), row("card", 60)}, "cash 40/-/-; card 60/-/-"},
        {{row("mpesa", 30), row("card", 30), row("cash", 50)}, "mpesa 30/-/-; card 30/-/-; cash 40/50/10"},
        // Rows of 0 or less never become tenders.
        {{row("card", 0), row("cash", -5), row("cash", 100)}, "cash 100/-/-"},
    };
    for (const Case& c : cases) {
        const auto tenders = views::build_tenders(c.rows, 100);
        EXPECT_EQ(show(tenders), c.expected);
        std::int64_t applied = 0;
        std::int64_t change = 0;
        for (const Tender& t : tenders) {
            EXPECT_GT(t.amount_minor, 0);
            applied += t.amount_minor;
            change += t.change_minor.value_or(0);
        }
        EXPECT_EQ(applied, 100) << c.expected;
        const std::int64_t paid = std::accumulate(c.rows.begin(), c.rows.end(), std::int64_t{0},
                                                  [](std::int64_t s, const TenderRow& r) {
                                                      return s + std::max<std::int64_t>(r.amount_minor, 0);
                                                  });
        // Whatever was dropped handed back all it gave; the rest is the change, counted once.
        std::int64_t dropped = 0;
        for (const TenderRow& r : c.rows) {
            const bool kept = std::any_of(tenders.begin(), tenders.end(),
                                          [&](const Tender& t) { return t.method_code == r.method_code; });
            if (!kept && r.amount_minor > 0) dropped += r.amount_minor;
        }
        EXPECT_EQ(change, paid - 100 - dropped) << c.expected;
    }
}

TEST(BuildTenders, UnderpaidRowsAreNotToppedUpAndNothingCoversNothing) {
    // Short rows keep what they paid, so the sale engine refuses the sale instead of storing it
    // as paid in full.
    EXPECT_EQ(show(views::build_tenders(std::vector{row("card", 30), row("cash", 50)}, 100)),
              "card 30/-/-; cash 50/-/-");
    EXPECT_TRUE(views::build_tenders(std::vector<TenderRow>{}, 100).empty());
    EXPECT_TRUE(views::build_tenders(std::vector{row("cash", 50)}, 0).empty());
}

TEST(ParseMinor, TypedAmounts) {
    const std::vector<std::pair<const char*, std::int64_t>> ok = {
        {"12,5", 1250}, {"12.345", 1235}, {"", 0}, {"  ", 0}, {"-5", -500}, {"0,005", 1}, {" 7 ", 700}};
    for (const auto& [text, minor] : ok) EXPECT_EQ(views::parse_minor(text), minor) << text;
    EXPECT_EQ(views::parse_minor("12,5", 0), 13);
    EXPECT_EQ(views::parse_minor("1,2345", 3), 1235);
    for (const char* bad : {"1.234,50", "abc", "1e3", "12,5x", "--1"}) {
        EXPECT_THROW(views::parse_minor(bad), tavrin::utils::DecimalError) << bad;
    }
}

TEST(FormatEntryAmount, CommaNoGroupingNoTrailingZeros) {
    EXPECT_EQ(views::format_entry_amount(1000), "10");
    EXPECT_EQ(views::format_entry_amount(1050), "10,5");
    EXPECT_EQ(views::format_entry_amount(12345), "123,45");
    EXPECT_EQ(views::format_entry_amount(123456789), "1234567,89");
    EXPECT_EQ(views::format_entry_amount(5), "0,05");
    EXPECT_EQ(views::format_entry_amount(0), "0");
    EXPECT_EQ(views::format_entry_amount(-250), "-2,5");
    EXPECT_EQ(views::format_entry_amount(1234, 0), "1234");
    EXPECT_EQ(views::format_entry_amount(1230, 3), "1,23");
    // What the page writes reads back as the same amount.
    for (std::int64_t v : {1, 99, 100, 101, 123456}) EXPECT_EQ(views::parse_minor(views::format_entry_amount(v)), v);
}
