/*
 * Spells a money amount in English or Portuguese words, such as "One hundred and five dollars and
 * fifty cents". The lenient entry point turns minor units into a Decimal, normalises language and
 * currency code, and hands over to a strict one that throws on an unsupported language. That one
 * rounds, splits the value into major and minor integers, spells each with the language's number
 * routine and adds the unit names. Failures in the lenient path become an empty string plus a
 * message to an optional debug sink, the only shared mutable state, guarded by a mutex.
 */
#include "tavrin/utils/amount_words.hpp"

#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace tavrin::utils::amount_words {

namespace {

using u64 = std::uint64_t;

// ---- English (British: "one hundred and five", "one thousand and one") ----

constexpr std::array<std::string_view, 20> EN_ONES{
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
};
// Indexed by the tens digit. The first two entries stay blank because numbers under 20 come whole
// from EN_ONES.
constexpr std::array<std::string_view, 10> EN_TENS{
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};
// Seven groups of three digits cover 21 digits, enough for the 20 digits of the largest u64, so
// en_number never drops a high group.
constexpr std::array<std::string_view, 7> EN_SCALES{
    "", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion",
};

// Needs n < 100, or the table lookups run out of bounds. 42 gives "forty-two", 40 just "forty".
void en_below_100(u64 n, std::string& out) {
    if (n < 20) {
        out += EN_ONES[n];
        return;
    }
    out += EN_TENS[n / 10];
    if (n % 10 != 0) {
        out += '-';
        out += EN_ONES[n % 10];
    }
}

// Needs n < 1000 and appends nothing for 0, so callers handle zero themselves.
void en_below_1000(u64 n, std::string& out) {
    const u64 hundreds = n / 100;
    const u64 rest = n % 100;
    if (hundreds != 0) {
        out += EN_ONES[hundreds];
        out += " hundred";
        if (rest != 0) out += " and ";
    }
    if (rest != 0) en_below_100(rest, out);
}

std::string en_number(u64 n) {
    if (n == 0) return std::string(EN_ONES[0]);
    std::array<u64, EN_SCALES.size()> groups{};
    for (auto& g : groups) {
        g = n % 1000;
        n /= 1000;
    }
    std::string out;
    // Groups were filled from the lowest up, so they are read backwards. The "and" before the last
    // group appears only when that group has no hundreds: 1001 gives "one thousand and one", while
    // 1105 gives "one thousand one hundred and five", whose "and" comes from en_below_1000.
    for (std::size_t i = groups.size(); i-- > 0;) {
        if (groups[i] == 0) continue;
        if (!out.empty()) out += (i == 0 && groups[0] < 100) ? " and " : " ";
        en_below_1000(groups[i], out);
        if (i > 0) {
            out += ' ';
            out += EN_SCALES[i];
        }
    }
    return out;
}

// ---- Portuguese (European norm; long scale) ----

constexpr std::array<std::string_view, 20> PT_ONES{
    "zero",  "um",     "dois",   "tr\xc3\xaas", "quatro",    "cinco",     "seis",
    "sete",  "oito",   "nove",   "dez",         "onze",      "doze",      "treze",
    "catorze", "quinze", "dezasseis", "dezassete", "dezoito", "dezanove",
};
constexpr std::array<std::string_view, 10> PT_TENS{
    "", "", "vinte", "trinta", "quarenta", "cinquenta", "sessenta", "setenta", "oitenta", "noventa",
};
constexpr std::array<std::string_view, 10> PT_HUNDREDS{
    "", "cento", "duzentos", "trezentos", "quatrocentos", "quinhentos", "seiscentos", "setecentos",
    "oitocentos", "novecentos",
};
struct PtScale {
    std::string_view one;
    std::string_view many;
};
// Powers of 10^6.
constexpr std::array<PtScale, 4> PT_SCALES{{
    {"", ""},
    {"milh\xc3\xa3o", "milh\xc3\xb5" "es"},    // milhão, milhões
    {"bili\xc3\xa3o", "bili\xc3\xb5" "es"},    // bilião, biliões
    {"trili\xc3\xa3o", "trili\xc3\xb5" "es"},  // trilião, triliões
}};

// A group is joined with "e" when it reads as one word or one pair: under a hundred or whole
// hundreds ("mil e cem", "mil e vinte", but "mil cento e vinte").
bool pt_round_group(u64 g) { return g != 0 && (g < 100 || g % 100 == 0); }

// Exactly 100 is "cem"; 101 to 199 start with "cento" from the table, so the whole-hundred case
// must be tested first. Zero appends nothing.
void pt_below_1000(u64 n, std::string& out) {
    if (n == 100) {
        out += "cem";
        return;
    }
    const u64 hundreds = n / 100;
    const u64 rest = n % 100;
    if (hundreds != 0) {
        out += PT_HUNDREDS[hundreds];
        if (rest != 0) out += " e ";
    }
    if (rest == 0) return;
    if (rest < 20) {
        out += PT_ONES[rest];
        return;
    }
    out += PT_TENS[rest / 10];
    if (rest % 10 != 0) {
        out += " e ";
        out += PT_ONES[rest % 10];
    }
}

// 1 .. 999999: "mil", "dois mil trezentos e quarenta e cinco", "mil e cem".
void pt_below_million(u64 n, std::string& out) {
    const u64 thousands = n / 1000;
    const u64 rest = n % 1000;
    if (thousands != 0) {
        // One thousand is plain "mil", never "um mil", so the multiplier is written only from two
        // upwards.
        if (thousands != 1) {
            pt_below_1000(thousands, out);
            out += ' ';
        }
        out += "mil";
        if (rest != 0) out += pt_round_group(rest) ? " e " : " ";
    }
    if (rest != 0) pt_below_1000(rest, out);
}

// Works in chunks of a million because the long scale names only powers of 10^6; thousands inside
// a chunk are left to pt_below_million.
std::string pt_number(u64 n) {
    if (n == 0) return std::string(PT_ONES[0]);
    std::array<u64, PT_SCALES.size()> chunks{};
    for (auto& c : chunks) {
        c = n % 1'000'000;
        n /= 1'000'000;
    }
    // This search ends only because zero has already returned above.
    std::size_t last = 0;
    while (chunks[last] == 0) ++last;  // the lowest non-zero chunk
    std::string out;
    for (std::size_t i = chunks.size(); i-- > 0;) {
        const u64 c = chunks[i];
        if (c == 0) continue;
        if (!out.empty()) {
            // "um milhão e trezentos mil", "um bilião e dois milhões", but "um milhão cento e vinte mil".
            const u64 hi = c / 1000;
            const u64 lo = c % 1000;
            const bool single_round = (hi == 0 && pt_round_group(lo)) || (lo == 0 && pt_round_group(hi));
            // Only the lowest non-zero chunk can take "e". 1,000,002,000,003 reads "um bilião dois
            // milhões e três": the middle chunk is round but not last, so it gets a space.
            out += (i == last && single_round) ? " e " : " ";
        }
        pt_below_million(c, out);
        if (i > 0) {
            out += ' ';
            out += c == 1 ? PT_SCALES[i].one : PT_SCALES[i].many;
        }
    }
    return out;
}

// ---- Currencies ----

struct UnitNames {
    // Owned strings, because an unknown currency uses the caller's code as its name; the minor
    // names can be views since they point at literals.
    std::string major_one;
    std::string major_many;
    std::string_view minor_one;
    std::string_view minor_many;
    bool hundredths;  // minor unit is 1/100 of the major one
};

// Codes match exactly, in upper case. An unlisted code serves as its own singular and plural and
// leaves hundredths false, so the amount keeps its own scale.
UnitNames unit_names(std::string_view code, bool pt) {
    if (code == "MZN") return {"metical", "meticais", "centavo", "centavos", true};
    const std::string_view cent_one = pt ? "c\xc3\xaantimo" : "cent";
    const std::string_view cent_many = pt ? "c\xc3\xaantimos" : "cents";
    if (code == "USD") {
        return pt ? UnitNames{"d\xc3\xb3lar", "d\xc3\xb3lares", cent_one, cent_many, true}
                  : UnitNames{"dollar", "dollars", cent_one, cent_many, true};
    }
    if (code == "EUR") return {"euro", "euros", cent_one, cent_many, true};
    if (code == "ZAR") return {"rand", "rand", cent_one, cent_many, true};
    return {std::string(code), std::string(code), cent_one, cent_many, false};
}

// Unsigned, so the magnitude of the most negative int64 fits too.
u64 to_u64(const Decimal& whole_non_negative) {
    const Decimal::Int m = whole_non_negative.quantize(0, Rounding::truncate).mantissa();
    // The range is checked on the wide integer before converting, so an oversized value throws
    // instead of being cut down.
    if (m < 0 || m > std::numeric_limits<u64>::max()) throw DecimalError("decimal_overflow");
    return m.convert_to<u64>();
}

// ---- The debug sink ----

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& sink_slot() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

// The sink is copied under the lock and called after its release, so a sink that itself calls
// set_debug_sink does not deadlock.
void report_failure() noexcept {
    try {
        std::function<void(std::string_view)> sink;
        {
            std::lock_guard lock(sink_mutex());
            sink = sink_slot();
        }
        if (sink) sink("amount_in_words failed");
    } catch (...) {
        // A failing sink must not turn a missing words line into a failed document.
    }
}

// Keeps the part before the first "_" or "-": "pt_PT" and "PT" give "pt"; anything else, empty
// included, gives "en".
std::string reduce_language(std::string_view language) {
    if (language.empty()) return "en";
    const std::size_t cut = language.find_first_of("_-");
    return text::to_lower_ascii(language.substr(0, cut)) == "pt" ? "pt" : "en";
}

void capitalise_first(std::string& s) {
    if (s.empty()) return;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 >= 'a' && c0 <= 'z') {
        s[0] = static_cast<char>(c0 - 'a' + 'A');
    } else if (c0 == 0xC3 && s.size() > 1) {
        // Latin-1 lower-case letters U+00E0..U+00FE (but not the division sign U+00F7).
        const auto c1 = static_cast<unsigned char>(s[1]);
        // In UTF-8 these capitals sit 0x20 below their small letters in the second byte: C3 A9 (é)
        // becomes C3 89 (É).
        if (c1 >= 0xA0 && c1 <= 0xBE && c1 != 0xB7) s[1] = static_cast<char>(c1 - 0x20);
    }
}

}  // namespace

std::string currency_words(const Decimal& amount, std::string_view language, std::string_view currency_code) {
    if (language != "en" && language != "pt") throw std::invalid_argument("unsupported language");
    const bool pt = language == "pt";
    const UnitNames names = unit_names(currency_code, pt);

    Decimal value = amount.abs();
    // Rounding comes before the split so that it can carry into the major part: 1.999 becomes
    // 2.00, "two dollars", not one dollar and a hundred cents.
    if (names.hundredths) value = value.quantize(2, Rounding::half_away_from_zero);
    const Decimal major_part = value.quantize(0, Rounding::truncate);
    const u64 major = to_u64(major_part);
    // Scales the fraction up to an integer: 12.50 leaves 0.50, times 10^2 is 50.
    const u64 minor = to_u64((value - major_part) * Decimal::pow10(value.scale()));

    std::string out;
    // The sign is judged on the rounded parts, so -0.001 dollars reads "zero dollars" without
    // "minus".
    if (amount.is_negative() && (major != 0 || minor != 0)) out += pt ? "menos " : "minus ";
    // A zero major part is spoken only when the minor part is zero too: 0.50 is "fifty cents", 0
    // is "zero dollars".
    const bool show_major = major != 0 || minor == 0;
    if (show_major) {
        out += pt ? pt_number(major) : en_number(major);
        // "um milhão de meticais": exact millions take "de" before the unit.
        out += (pt && major != 0 && major % 1'000'000 == 0) ? " de " : " ";
        out += major == 1 ? names.major_one : names.major_many;
    }
    if (minor != 0) {
        if (show_major) out += pt ? " e " : " and ";
        out += pt ? pt_number(minor) : en_number(minor);
        out += (pt && minor % 1'000'000 == 0) ? " de " : " ";
        out += minor == 1 ? names.minor_one : names.minor_many;
    }
    return out;
}

// Never throws. A missing amount is spelled as zero and an empty code means MZN; an empty result
// signals failure.
std::string amount_in_words(std::optional<std::int64_t> amount_minor, std::string_view currency_code,
                            std::string_view language, int decimal_places) noexcept {
    try {
        const Decimal amount = money::from_minor(amount_minor.value_or(0), decimal_places);
        const std::string lang = reduce_language(language);
        std::string code = text::to_upper_ascii(currency_code);
        if (code.empty()) code = "MZN";

        std::string words = text::trimmed(currency_words(amount, lang, code));
        capitalise_first(words);
        return words;
    } catch (...) {
        report_failure();
        return "";
    }
}

// Replaces the previous sink; an empty function turns reporting off. A report already under way on
// another thread may still call the old sink after this returns, since it holds its own copy.
void set_debug_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = std::move(sink);
}

}  // namespace tavrin::utils::amount_words
