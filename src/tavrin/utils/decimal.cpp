/*
 * Implements decimal arithmetic on an integer mantissa divided by 10^scale, so 16.50 is mantissa
 * 1650 at scale 2. Computed results mostly pass through from_parts, which brings the scale into
 * 0..MAX_SCALE. Products, quotients, and sums and comparisons at different scales are worked out
 * in 256 or 512 bits, where intermediate values fit, and results are narrowed at the end. The
 * checked 128-bit type signals overflow with std::overflow_error, which is caught here and becomes
 * DecimalError unless a wider path can still give the result.
 */
#include "tavrin/utils/decimal.hpp"

#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <system_error>

namespace tavrin::utils {

namespace {

namespace mp = boost::multiprecision;

using Int = Decimal::Int;
// Wide enough for any sum or product of two aligned 128-bit mantissas (2^128 * 10^36 < 2^248).
using Wide = mp::int256_t;
// Wide enough for a division numerator: 2^128 * 10^72 < 2^368.
using Huge = mp::int512_t;

constexpr int MAX_POW10 = 38;  // 10^38 < 2^128 - 1 <= 10^39

[[noreturn]] void overflow() { throw DecimalError("decimal_overflow"); }

// Powers of ten up to 10^72 (two full scales), built once; n is always in range at the call sites.
template <typename T>
const T& pow10_of(int n) {
    // Built on first use, with initialization made thread-safe by the language. After the last
    // entry `v` is multiplied once more, to 10^73, which still fits 256 bits.
    static const auto table = [] {
        std::array<T, 2 * Decimal::MAX_SCALE + 1> t{};
        T v = 1;
        for (auto& e : t) {
            e = v;
            v *= 10;
        }
        return t;
    }();
    return table[static_cast<std::size_t>(n)];
}

const Int& int_pow10(int n) {
    static const auto table = [] {
        std::array<Int, MAX_POW10 + 1> t{};
        Int v = 1;
        for (int i = 0; i <= MAX_POW10; ++i) {
            t[static_cast<std::size_t>(i)] = v;
            // Stops before 10^39, which the checked type cannot hold and would throw on.
            if (i < MAX_POW10) v *= 10;
        }
        return t;
    }();
    return table[static_cast<std::size_t>(n)];
}

template <typename W>
bool fits_int(const W& v) {
    // The 128-bit type stores sign and magnitude, so its range is symmetric; for the same reason
    // negating a mantissa cannot overflow.
    const W m = W(std::numeric_limits<Int>::max());
    return v <= m && v >= -m;
}

template <typename W>
Int narrow(const W& v) {
    if (!fits_int(v)) overflow();
    return Int(v);
}

// n / d rounded as asked (d > 0).
template <typename T>
T round_div(const T& n, const T& d, Rounding mode) {
    // The quotient is truncated, then moved one step away from zero if the remainder calls for it.
    // 2665 / 10 gives q = 266 and r = 5, an exact half: half_even keeps the even 266,
    // half_away_from_zero gives 267.
    T q = n / d;  // truncates toward zero
    T r = n % d;  // same sign as n
    if (r == 0 || mode == Rounding::truncate) return q;
    if (r < 0) r = -r;
    // Comparing 2r with d finds the half without needing a fraction, for odd d as well.
    const T twice = r * 2;
    bool up = false;
    if (twice > d) {
        up = true;
    } else if (twice == d) {
        up = mode == Rounding::half_away_from_zero || (q % 2 != 0);
    }
    // The sign must come from n, not q: for -5 / 10, q is 0 and has lost it, yet
    // half_away_from_zero has to give -1.
    if (up) q += (n < 0 ? -1 : 1);
    return q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both mantissas brought to the larger scale.
struct Aligned {
    Wide a;
    Wide b;
    int scale;
};

Aligned align(const Decimal& a, const Decimal& b) {
    Wide ma(a.mantissa());
    Wide mb(b.mantissa());
    // 1.5 and 0.25 become 150 and 25 at scale 2.
    const int s = std::max(a.scale(), b.scale());
    if (a.scale() < s) ma *= pow10_of<Wide>(s - a.scale());
    if (b.scale() < s) mb *= pow10_of<Wide>(s - b.scale());
    return {ma, mb, s};
}

// A wide result at `scale` made to fit: trailing zeros dropped while the mantissa is too wide
// (exact), and only then overflow.
Decimal fit(Wide m, int scale) {
    // Zeros are dropped only as far as needed, so a result that already fits keeps its scale.
    while (!fits_int(m) && scale > 0 && m % 10 == 0) {
        m /= 10;
        --scale;
    }
    return Decimal::from_parts(narrow(m), scale);
}

// With places in 0..MAX_SCALE, the exponents that quantize and divide look up stay inside their
// tables (at most 36 and 72).
void check_places(int places) {
    if (places < 0 || places > Decimal::MAX_SCALE) throw DecimalError("decimal_invalid_places");
}

}  // namespace

Decimal Decimal::from_parts(Int mantissa, int scale) {
    Decimal d;
    try {
        // A negative scale stands for trailing integer zeros: mantissa 5 at scale -2 becomes 500
        // at scale 0. The bound on -scale keeps the table lookup in range; a zero mantissa needs
        // no multiplication.
        if (scale < 0) {
            if (mantissa != 0) {
                if (-scale > MAX_POW10) overflow();
                mantissa *= int_pow10(-scale);
            }
            scale = 0;
        }
        if (scale > MAX_SCALE) {
            if (mantissa == 0) {
                scale = MAX_SCALE;
            } else {
                // Too fine a scale is reduced only by dropping zeros, never by rounding: mantissa
                // 1200 at scale 38 becomes 12 at scale 36, while 1201 at scale 38 overflows.
                while (scale > MAX_SCALE && mantissa % 10 == 0) {
                    mantissa /= 10;
                    --scale;
                }
                if (scale > MAX_SCALE) overflow();
            }
        }
    } catch (const std::overflow_error&) {
        overflow();
    }
    d.mantissa_ = mantissa;
    d.scale_ = scale;
    return d;
}

// Parses the numeral grammar: nullopt for text outside it, decimal_overflow for a numeral that
// does not fit.
std::optional<Decimal> Decimal::parse_numeral(std::string_view text) {
    std::size_t i = 0;
    std::size_t n = text.size();
    while (i < n && text::is_space(text[i])) ++i;
    while (n > i && text::is_space(text[n - 1])) --n;

    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t int_begin = i;
    while (i < n && is_digit(text[i])) ++i;
    const std::size_t int_end = i;
    std::size_t frac_begin = i;
    std::size_t frac_end = i;
    if (i < n && text[i] == '.') {
        ++i;
        frac_begin = i;
        while (i < n && is_digit(text[i])) ++i;
        frac_end = i;
    }
    if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;  // no digit at all

    std::int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exp_begin = i;
        while (i < n && is_digit(text[i])) {
            // Saturate: anything this large overflows (or is zero) anyway.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    // The grammar is settled here, before any size check, so malformed text gives nullopt and
    // never decimal_overflow.
    if (i != n) return std::nullopt;

    // The significant digits, without leading zeros, and the scale they stand at.
    std::string_view int_digits = text.substr(int_begin, int_end - int_begin);
    std::string_view frac_digits = text.substr(frac_begin, frac_end - frac_begin);
    // The exponent shifts the scale, which may turn negative: "1.50e1" is 150 at scale 1 (15.0),
    // "12e3" is 12 at scale -3, made 12000 at scale 0 below.
    std::int64_t scale = static_cast<std::int64_t>(frac_digits.size()) - exponent;

    // Concatenate lazily: walk int digits then frac digits.
    const std::size_t total = int_digits.size() + frac_digits.size();
    auto digit_at = [&](std::size_t k) {
        return k < int_digits.size() ? int_digits[k] : frac_digits[k - int_digits.size()];
    };
    std::size_t first = 0;
    while (first < total && digit_at(first) == '0') ++first;
    std::size_t last = total;  // one past the last digit used
    if (first == total) {
        // Zero: keep its scale within range.
        Decimal z;
        // The sign is dropped with the digits, so "-0.00" is plain zero at scale 2.
        z.scale_ = static_cast<int>(std::clamp<std::int64_t>(scale, 0, MAX_SCALE));
        return z;
    }
    // Trailing zeros beyond the largest scale are dropped exactly.
    while (scale > MAX_SCALE && digit_at(last - 1) == '0') {
        // The digit at `first` is not zero, so the loop stops there at the latest and at least one
        // digit remains.
        --last;
        --scale;
    }
    if (scale > MAX_SCALE) overflow();
    const std::size_t count = last - first;
    // 39 digits pass this test, because 2^128 - 1 itself has 39; the checked arithmetic below
    // decides those. As count is at least 1, -scale is at most 38 after it, within the int_pow10
    // table.
    if (count + static_cast<std::size_t>(scale < 0 ? -scale : 0) > static_cast<std::size_t>(MAX_POW10 + 1)) {
        overflow();
    }

    Decimal d;
    try {
        // Up to 18 digits fit a 64-bit integer, so short numerals need no 128-bit steps.
        if (count <= 18) {
            std::int64_t v = 0;
            for (std::size_t k = first; k < last; ++k) v = v * 10 + (digit_at(k) - '0');
            d.mantissa_ = v;
        } else {
            Int v = 0;
            std::size_t k = first;
            while (k < last) {
                const std::size_t chunk = std::min<std::size_t>(18, last - k);
                std::int64_t part = 0;
                for (std::size_t j = 0; j < chunk; ++j) part = part * 10 + (digit_at(k + j) - '0');
                // A 20-digit numeral takes 18 digits first, then is multiplied by 10^2 and gets
                // the last two added.
                v = v * int_pow10(static_cast<int>(chunk)) + part;
                k += chunk;
            }
            d.mantissa_ = v;
        }
        if (negative) d.mantissa_ = -d.mantissa_;
        if (scale < 0) {
            d.mantissa_ *= int_pow10(static_cast<int>(-scale));
            scale = 0;
        }
    } catch (const std::overflow_error&) {
        overflow();
    }
    d.scale_ = static_cast<int>(scale);
    return d;
}

std::optional<Decimal> Decimal::try_parse(std::string_view text) {
    try {
        return parse_numeral(text);
    } catch (const DecimalError&) {
        // A numeral that does not fit arrives as an exception and gets the same answer as text
        // outside the grammar.
        return std::nullopt;
    }
}

Decimal Decimal::parse(std::string_view text) {
    auto d = parse_numeral(text);
    if (!d) throw DecimalError("invalid_amount");
    return *d;
}

Decimal Decimal::from_double(double value) {
    if (!std::isfinite(value)) throw DecimalError("invalid_amount");
    char buf[64];
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double, in fixed or exponent form ("1e+22"); the grammar accepts both.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    if (res.ec != std::errc{}) throw DecimalError("invalid_amount");
    return parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

Decimal Decimal::quantize(int places, Rounding mode) const {
    check_places(places);
    if (places == scale_) return *this;
    try {
        if (places > scale_) {
            // Adding places is exact but can overflow: 1.5 at 3 places is 15 * 10^2 = 1500.
            return from_parts(mantissa_ * int_pow10(places - scale_), places);
        }
        return from_parts(round_div<Int>(mantissa_, int_pow10(scale_ - places), mode), places);
    } catch (const std::overflow_error&) {
        overflow();
    }
}

std::int64_t Decimal::to_int64(Rounding mode) const {
    const Decimal whole = quantize(0, mode);
    // The range is tested on the rounded value, since rounding can carry a value just under the
    // limit past it.
    if (whole.mantissa_ > std::numeric_limits<std::int64_t>::max() ||
        whole.mantissa_ < std::numeric_limits<std::int64_t>::min()) {
        overflow();
    }
    return whole.mantissa_.convert_to<std::int64_t>();
}

bool Decimal::is_integer() const {
    if (scale_ == 0 || mantissa_ == 0) return true;
    // 16.00 is whole because 1600 % 100 is 0; 16.50 leaves 50.
    return mantissa_ % int_pow10(scale_) == 0;
}

Decimal Decimal::normalized() const {
    Decimal d = *this;
    if (d.mantissa_ == 0) {
        d.scale_ = 0;
        return d;
    }
    while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
        d.mantissa_ /= 10;
        --d.scale_;
    }
    return d;
}

Decimal Decimal::abs() const {
    Decimal d = *this;
    if (d.mantissa_ < 0) d.mantissa_ = -d.mantissa_;
    return d;
}

Decimal Decimal::operator-() const {
    Decimal d = *this;
    d.mantissa_ = -d.mantissa_;
    return d;
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    if (a.scale_ == b.scale_) {
        try {
            // Equal scales need no alignment, so the sum is tried in 128 bits first.
            return Decimal::from_parts(a.mantissa_ + b.mantissa_, a.scale_);
        } catch (const std::overflow_error&) {
            // fall through to the wide path, which may still fit by dropping zeros
        }
    }
    const Aligned al = align(a, b);
    return fit(al.a + al.b, al.scale);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    // Two 128-bit magnitudes multiply to at most 256 bits, so this cannot overflow. 1.5 * 0.25 is
    // 15 * 25 = 375 at scale 3.
    Wide m = Wide(a.mantissa_) * Wide(b.mantissa_);
    int scale = a.scale_ + b.scale_;
    if (scale > Decimal::MAX_SCALE) {
        // Beyond the finest scale the product keeps 36 places, ties to even; exact whenever the
        // dropped digits are zeros.
        m = round_div<Wide>(m, pow10_of<Wide>(scale - Decimal::MAX_SCALE), Rounding::half_even);
        scale = Decimal::MAX_SCALE;
    }
    return fit(m, scale);
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int places, Rounding mode) {
    check_places(places);
    if (b.is_zero()) throw DecimalError("decimal_division_by_zero");
    // a/b at `places` = ma * 10^(places + sb - sa) / mb
    Huge num(a.mantissa_);
    Huge den(b.mantissa_);
    // Lies between -36 and 72. For 1 / 0.5 at 2 places it is 2 + 1 - 0 = 3, so 1000 / 5 = 200,
    // which is 2.00.
    const int e = places + b.scale_ - a.scale_;
    if (e >= 0) {
        num *= pow10_of<Huge>(e);
    } else {
        den *= pow10_of<Huge>(-e);
    }
    // round_div needs a positive divisor, so the sign moves to the numerator.
    if (den < 0) {
        den = -den;
        num = -num;
    }
    const Huge q = round_div<Huge>(num, den, mode);
    // The scale stays exactly `places`: a quotient too wide at that scale overflows, and no zeros
    // are dropped to make it fit.
    return from_parts(narrow(q), places);
}

Decimal Decimal::pow10(int exponent) {
    // A negative exponent becomes a scale: -2 gives mantissa 1 at scale 2, which is 0.01. Below
    // -36 from_parts overflows.
    if (exponent < 0) return from_parts(1, -exponent);
    if (exponent > MAX_POW10) overflow();
    return from_parts(int_pow10(exponent), 0);
}

bool operator==(const Decimal& a, const Decimal& b) {
    if (a.scale_ == b.scale_) return a.mantissa_ == b.mantissa_;
    // Aligning in 256 bits cannot overflow, so values of very different scales still compare: 1.0
    // and 1.00 both align to 100.
    const Aligned al = align(a, b);
    return al.a == al.b;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.scale_ == b.scale_) {
        if (a.mantissa_ < b.mantissa_) return std::strong_ordering::less;
        if (a.mantissa_ > b.mantissa_) return std::strong_ordering::greater;
        return std::strong_ordering::equal;
    }
    // Aligned as in operator==, so the two agree on which values are equal.
    const Aligned al = align(a, b);
    if (al.a < al.b) return std::strong_ordering::less;
    if (al.a > al.b) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

std::string Decimal::to_string() const {
    const bool negative = mantissa_ < 0;
    Int m = negative ? Int(-mantissa_) : mantissa_;
    // The digits of |mantissa| written backwards from the end of `digits`, 18 at a time.
    char digits[48];
    // The longest mantissa has 39 digits, so 48 characters are enough.
    char* const digits_end = digits + sizeof digits;
    char* first = digits_end;
    const Int& chunk = int_pow10(18);
    do {
        // While higher digits remain, a part must be written as a full 18 digits: for 10^18 the
        // first part is 0 and gives eighteen zeros, then the next gives the 1. The do loops make a
        // zero mantissa print one "0".
        const bool more = m >= chunk;
        std::uint64_t part = (more ? Int(m % chunk) : m).convert_to<std::uint64_t>();
        m = more ? Int(m / chunk) : Int(0);
        int written = 0;
        do {
            *--first = static_cast<char>('0' + part % 10);
            part /= 10;
            ++written;
        } while (part != 0 || (more && written < 18));
    } while (m != 0);
    const auto raw_len = static_cast<std::size_t>(digits_end - first);

    // Sign, integer digits, point, fraction, into one string.
    const auto scale = static_cast<std::size_t>(scale_);
    // At least one digit must stand before the point. For -0.01 the raw digits are "1"; padded is
    // 3 and int_len 1, so "001" is written as "-0.01".
    const std::size_t padded = std::max(raw_len, scale + 1);
    const std::size_t int_len = padded - scale;
    std::string out(padded + (scale > 0 ? 1 : 0) + (negative ? 1 : 0), '0');
    std::size_t pos = negative ? 1 : 0;
    if (negative) out[0] = '-';
    const std::size_t zeros = padded - raw_len;  // leading zeros of the padded digits
    for (std::size_t k = 0; k < padded; ++k) {
        // At scale 0 int_len equals padded, k never reaches it and no point is written.
        if (k == int_len) out[pos++] = '.';
        out[pos++] = k < zeros ? '0' : first[k - zeros];
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_string(); }

}  // namespace tavrin::utils
