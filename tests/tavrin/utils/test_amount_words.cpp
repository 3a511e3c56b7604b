/*
 * Pins down how money amounts are spelled out in English and Portuguese, from integer minor units
 * to the finished sentence. Most cases are rows of a table run through one checking helper, so a
 * new wording rule is best added as a row. The remaining tests cover how language and currency
 * arguments are reduced, what a failed conversion returns and reports, and the stricter converter
 * underneath that works on decimals. The debug sink is global state shared between tests, so a
 * test that sets it must also clear it.
 */
#include "tavrin/utils/amount_words.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using tavrin::utils::amount_in_words;
namespace aw = tavrin::utils::amount_words;

namespace {

struct Worked {
    std::int64_t minor;
    std::string_view code;
    std::string_view words;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names the
// amount and code of the row that failed.
void check_table(std::string_view language, const std::vector<Worked>& table, int places = 2) {
    for (const auto& w : table) {
        SCOPED_TRACE(std::to_string(w.minor) + " " + std::string(w.code));
        EXPECT_EQ(amount_in_words(w.minor, w.code, language, places), w.words);
    }
}

// Collects what amount_in_words reports, and removes itself afterwards.
class SinkCapture {
public:
    // The sink keeps a pointer to this object, so it has to be cleared before the object dies.
    SinkCapture() {
        aw::set_debug_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~SinkCapture() { aw::set_debug_sink({}); }
    // A copy would have its own lines while the sink still wrote to the first object, and
    // destroying either one would clear the sink for both.
    SinkCapture(const SinkCapture&) = delete;
    SinkCapture& operator=(const SinkCapture&) = delete;
    std::vector<std::string> lines;
};

}  // namespace

// "And" comes before the tens and units of a group, and before a last group below one hundred:
// 100100 is 1001.00, "one thousand and one", while 110000 is 1100.00, "one thousand one hundred".
// A zero part is left out unless the whole amount is zero.
TEST(AmountInWords, EnglishWorkedAmounts) {
    check_table("en", {
        {0, "USD", "Zero dollars"},
        {100, "USD", "One dollar"},
        {1, "USD", "One cent"},
        {10000, "USD", "One hundred dollars"},
        {100000000, "USD", "One million dollars"},
        {100000100, "USD", "One million and one dollars"},
        {2121, "USD", "Twenty-one dollars and twenty-one cents"},
        {123450, "USD", "One thousand two hundred and thirty-four dollars and fifty cents"},
        {-550, "USD", "Minus five dollars and fifty cents"},
        {-1, "USD", "Minus one cent"},
        {100100, "USD", "One thousand and one dollars"},
        {110000, "USD", "One thousand one hundred dollars"},
        {10110000, "USD", "One hundred and one thousand one hundred dollars"},
        {1900, "USD", "Nineteen dollars"},
        {99999999999999, "USD",
         "Nine hundred and ninety-nine billion nine hundred and ninety-nine million nine hundred and "
         "ninety-nine thousand nine hundred and ninety-nine dollars and ninety-nine cents"},
        {101, "EUR", "One euro and one cent"},
        {500, "ZAR", "Five rand"},
        {100, "ZAR", "One rand"},
        {1, "ZAR", "One cent"},
        {200, "MZN", "Two meticais"},
        {101, "MZN", "One metical and one centavo"},
        {12345, "XYZ", "One hundred and twenty-three XYZ and forty-five cents"},
    });
}

// "E" precedes the last non-zero group when it is below one hundred or an exact hundred: 1200
// gives "mil e duzentos", 1230 gives "mil duzentos e trinta". "De" appears only when the number
// ends on a million or higher scale word. Large numbers use the long scale, so 10^9 is "mil
// milhões" and 10^12 "um bilião". Literals are split after \xb5 because the following "e" would be
// read as another hex digit.
TEST(AmountInWords, PortugueseWorkedAmounts) {
    check_table("pt", {
        {0, "MZN", "Zero meticais"},
        {100, "MZN", "Um metical"},
        {1, "MZN", "Um centavo"},
        {10000, "MZN", "Cem meticais"},
        {12300, "MZN", "Cento e vinte e tr\xc3\xaas meticais"},
        {51500, "MZN", "Quinhentos e quinze meticais"},
        {1600, "MZN", "Dezasseis meticais"},
        {100000000, "MZN", "Um milh\xc3\xa3o de meticais"},
        {200000000, "MZN", "Dois milh\xc3\xb5" "es de meticais"},
        {100000100, "MZN", "Um milh\xc3\xa3o e um meticais"},
        {130000000, "MZN", "Um milh\xc3\xa3o e trezentos mil meticais"},
        {112000000, "MZN", "Um milh\xc3\xa3o cento e vinte mil meticais"},
        {110010000, "MZN", "Um milh\xc3\xa3o cem mil e cem meticais"},
        {2121, "MZN", "Vinte e um meticais e vinte e um centavos"},
        {100000, "MZN", "Mil meticais"},
        {100100, "MZN", "Mil e um meticais"},
        {110000, "MZN", "Mil e cem meticais"},
        {120000, "MZN", "Mil e duzentos meticais"},
        {123000, "MZN", "Mil duzentos e trinta meticais"},
        {234500, "MZN", "Dois mil trezentos e quarenta e cinco meticais"},
        {-4550, "MZN", "Menos quarenta e cinco meticais e cinquenta centavos"},
        {100000000000, "MZN", "Mil milh\xc3\xb5" "es de meticais"},
        {100200000000, "MZN", "Mil e dois milh\xc3\xb5" "es de meticais"},
        {100000000000000, "MZN", "Um bili\xc3\xa3o de meticais"},
        {100000200000000, "MZN", "Um bili\xc3\xa3o e dois milh\xc3\xb5" "es de meticais"},
        {99999999999999, "MZN",
         "Novecentos e noventa e nove mil novecentos e noventa e nove milh\xc3\xb5" "es novecentos e "
         "noventa e nove mil novecentos e noventa e nove meticais e noventa e nove centavos"},
        {150, "USD", "Um d\xc3\xb3lar e cinquenta c\xc3\xaantimos"},
        {200, "USD", "Dois d\xc3\xb3lares"},
        {1, "EUR", "Um c\xc3\xaantimo"},
        {250, "EUR", "Dois euros e cinquenta c\xc3\xaantimos"},
        {1000, "ZAR", "Dez rand"},
        {100000000, "XYZ", "Um milh\xc3\xa3o de XYZ"},
    });
}

TEST(AmountInWords, OtherDecimalPlacesAndTheWholeInt64Range) {
    check_table("en", {
        {1500, "JPY", "One thousand five hundred JPY"},
        {std::numeric_limits<std::int64_t>::max(), "ABC",
         "Nine quintillion two hundred and twenty-three quadrillion three hundred and seventy-two "
         "trillion thirty-six billion eight hundred and fifty-four million seven hundred and "
         "seventy-five thousand eight hundred and seven ABC"},
    }, 0);
    // The minimum has no positive counterpart in int64, so its magnitude, ending in 808 rather
    // than 807, cannot be had by plain negation.
    check_table("pt", {
        {std::numeric_limits<std::int64_t>::min(), "ABC",
         "Menos nove trili\xc3\xb5" "es duzentos e vinte e tr\xc3\xaas mil trezentos e setenta e dois "
         "bili\xc3\xb5" "es trinta e seis mil oitocentos e cinquenta e quatro milh\xc3\xb5" "es setecentos "
         "e setenta e cinco mil oitocentos e oito ABC"},
        {1200, "MZN", "Mil e duzentos meticais"},  // whole meticais
    }, 0);
    // Known currencies count hundredths; finer digits round half away from zero.
    EXPECT_EQ(amount_in_words(1005, "USD", "en", 3), "One dollar and one cent");
    // -0.999 rounds to -1.00, so the carry reaches the whole unit and no centavos remain.
    EXPECT_EQ(amount_in_words(-999, "MZN", "pt", 3), "Menos um metical");
    // Other currencies count minor units at the places they are given in.
    EXPECT_EQ(amount_in_words(1005, "KWD", "en", 3), "One KWD and five cents");
}

TEST(AmountInWords, ReducesLanguageAndCurrencyBeforeSpelling) {
    EXPECT_EQ(amount_in_words(std::nullopt, "MZN"), "Zero meticais");
    // An empty currency code falls back to the metical.
    EXPECT_EQ(amount_in_words(100, "", "pt"), "Um metical");
    EXPECT_EQ(amount_in_words(200, "usd"), "Two dollars");
    struct Case {
        std::string_view language;
        std::string_view words;
    };
    // Only the part before "-" or "_" counts, in either case. It must equal "pt" exactly, with no
    // trimming or prefix match; other values give English.
    const Case cases[] = {
        {"", "Two dollars"},      {"en", "Two dollars"},     {"EN", "Two dollars"},
        {"de", "Two dollars"},    {"fr_FR", "Two dollars"},  {"pt", "Dois d\xc3\xb3lares"},
        {"pt-BR", "Dois d\xc3\xb3lares"}, {"PT_pt", "Dois d\xc3\xb3lares"},
        {" pt", "Two dollars"},  {"ptx", "Two dollars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language));
        EXPECT_EQ(amount_in_words(200, "USD", c.language), c.words);
    }
}

TEST(AmountInWords, FailureGivesEmptyTextAndOneDebugLine) {
    SinkCapture capture;
    EXPECT_EQ(amount_in_words(100, "MZN", "pt", -1), "");
    EXPECT_EQ(amount_in_words(100, "MZN", "pt", 40), "");
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"amount_in_words failed", "amount_in_words failed"}));
    EXPECT_EQ(amount_in_words(100, "MZN", "pt"), "Um metical");
    EXPECT_EQ(capture.lines.size(), 2U);

    // This replaces the capturing sink. An exception from the sink must not reach the caller, and
    // the capture's destructor still clears it for later tests.
    aw::set_debug_sink([](std::string_view) { throw std::runtime_error("sink broke"); });
    EXPECT_EQ(amount_in_words(100, "MZN", "pt", -1), "");
}

TEST(CurrencyWords, IsTheLowerCaseConverterForEnAndPtOnly) {
    using tavrin::utils::Decimal;
    EXPECT_EQ(aw::currency_words(Decimal::parse("21.21"), "pt", "MZN"), "vinte e um meticais e vinte e um centavos");
    EXPECT_EQ(aw::currency_words(Decimal::parse("-0.5"), "en", "EUR"), "minus fifty cents");
    // The amount rounds to zero before the sign is spelled, so there is no "minus zero".
    EXPECT_EQ(aw::currency_words(Decimal::parse("-0.001"), "en", "USD"), "zero dollars");
    // Unlike amount_in_words, which falls back to English, an unsupported language throws here.
    EXPECT_THROW(aw::currency_words(Decimal(1), "fr", "EUR"), std::invalid_argument);
}
