#include "tavrin/db/driver.hpp"

#include <charconv>
#include <cstdio>

namespace tavrin::db {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

[[noreturn]] void conversion_error(std::size_t i, const char* what) {
    throw DbError(ErrorKind::other, 0, "column " + std::to_string(i) + ": " + what);
}

// A text cell read by `parse`: none when null; `what` when the cell holds no text or the text
// does not parse.
template <class Parse>
auto parsed_text(const Row::Cell& c, std::size_t i, Parse parse, const char* what) {
    decltype(parse(std::string_view())) v;
    if (std::holds_alternative<std::monostate>(c)) return v;
    const auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) conversion_error(i, what);
    v = parse(*s);
    if (!v) conversion_error(i, what);
    return v;
}

// Reads exactly `n` digits at `pos`, advancing it; -1 when they are not all digits.
int read_digits(std::string_view s, std::size_t& pos, std::size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[pos + k];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
}

std::optional<Date> read_date(std::string_view s, std::size_t& pos) {
    int y = read_digits(s, pos, 4);
    if (y < 0 || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    int m = read_digits(s, pos, 2);
    if (m < 0 || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    int d = read_digits(s, pos, 2);
    if (d < 0) return std::nullopt;
    Date date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
              std::chrono::day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace

std::string_view error_kind_code(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::unique_violation: return "unique_violation";
    case ErrorKind::foreign_key: return "foreign_key";
    case ErrorKind::busy: return "busy";
    case ErrorKind::not_a_database: return "not_a_database";
    case ErrorKind::connection_lost: return "connection_lost";
    case ErrorKind::connection_failed: return "connection_failed";
    case ErrorKind::out_of_range: return "out_of_range";
    case ErrorKind::other: break;
    }
    return "db_error";
}

void Connection::lose_transaction(const DbError& cause) {
    // The cause's kind stays, so a caller that runs a deadlocked unit of work again still does.
    lost_.emplace(cause.with_message(std::string("the database rolled the transaction back, nothing of it is kept: ") +
                                     cause.what()));
}

const std::vector<std::string>& Row::names() const {
    static const std::vector<std::string> none;
    return names_ ? *names_ : none;
}

std::size_t Row::index_of(std::string_view name) const {
    const auto& n = names();
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == name) return i;
    }
    throw std::out_of_range("no column named " + std::string(name));
}

bool Row::is_null(std::size_t i) const { return std::holds_alternative<std::monostate>(cells_.at(i)); }

std::int64_t Row::get_int(std::size_t i) const {
    auto v = get_opt_int(i);
    if (!v) conversion_error(i, "is null");
    return *v;
}

std::optional<std::int64_t> Row::get_opt_int(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&c)) return *n;
    const std::string& s = std::get<std::string>(c);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
    // A whole number that came back as a decimal text ("5.000", "1e3") still reads exactly.
    auto d = utils::Decimal::try_parse(s);
    if (d && d->is_integer()) return d->to_int64(utils::Rounding::truncate);
    conversion_error(i, "is not a whole number");
}

std::string Row::get_text(std::size_t i) const {
    auto v = get_opt_text(i);
    if (!v) conversion_error(i, "is null");
    return *v;
}

std::optional<std::string> Row::get_opt_text(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&c)) return std::to_string(*n);
    return std::get<std::string>(c);
}

bool Row::get_bool(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (std::holds_alternative<std::monostate>(c)) conversion_error(i, "is null");
    if (const auto* n = std::get_if<std::int64_t>(&c)) return *n != 0;
    const std::string& s = std::get<std::string>(c);
    if (s == "true" || s == "TRUE") return true;
    if (s == "false" || s == "FALSE") return false;
    auto d = utils::Decimal::try_parse(s);
    if (!d) conversion_error(i, "is not a truth value");
    return !d->is_zero();
}

utils::Decimal Row::get_decimal(std::size_t i) const {
    auto v = get_opt_decimal(i);
    if (!v) conversion_error(i, "is null");
    return *v;
}

std::optional<utils::Decimal> Row::get_opt_decimal(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&c)) return utils::Decimal(*n);
    auto d = utils::Decimal::try_parse(std::get<std::string>(c));
    if (!d) conversion_error(i, "is not a decimal number");
    return d;
}

DateTime Row::get_datetime(std::size_t i) const {
    auto v = get_opt_datetime(i);
    if (!v) conversion_error(i, "is null");
    return *v;
}

std::optional<DateTime> Row::get_opt_datetime(std::size_t i) const {
    return parsed_text(cells_.at(i), i, [](std::string_view s) { return parse_datetime(s); }, "is not a date and time");
}

Date Row::get_date(std::size_t i) const {
    auto v = get_opt_date(i);
    if (!v) conversion_error(i, "is null");
    return *v;
}

std::optional<Date> Row::get_opt_date(std::size_t i) const {
    return parsed_text(cells_.at(i), i, [](std::string_view s) { return parse_date(s); }, "is not a date");
}

std::string quote_identifier(Backend backend, std::string_view name) {
    const char q = backend == Backend::mysql ? '`' : '"';
    std::string out;
    out.reserve(name.size() + 2);
    out += q;
    for (char c : name) {
        if (c == q) out += q;  // a quote inside the name is doubled
        out += c;
    }
    out += q;
    return out;
}

std::string placeholders(std::size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::string format_date(const Date& date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

std::string format_datetime(const DateTime& time) {
    auto day = std::chrono::floor<days>(time);
    const auto us = static_cast<unsigned long long>((time - day).count());  // since midnight, < 86400e6
    const auto secs = static_cast<unsigned>(us / 1'000'000ULL);
    const auto frac = static_cast<unsigned>(us % 1'000'000ULL);
    std::string out = format_date(Date{day});
    char buf[24];
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u.%06u", (secs / 3600U) % 100U, (secs / 60U) % 60U, secs % 60U,
                  frac % 1'000'000U);
    out += buf;
    return out;
}

std::optional<Date> parse_date(std::string_view text) {
    std::size_t pos = 0;
    auto d = read_date(text, pos);
    if (!d) return std::nullopt;
    if (pos != text.size() && text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
    if (pos != text.size() && !parse_datetime(text)) return std::nullopt;
    return d;
}

std::optional<DateTime> parse_datetime(std::string_view text, const DateTimeForms& forms) {
    std::size_t pos = 0;
    auto date = read_date(text, pos);
    if (!date) return std::nullopt;
    DateTime t = std::chrono::sys_days{*date};
    if (pos == text.size()) return forms.date_alone ? std::optional<DateTime>(t) : std::nullopt;
    if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
    ++pos;
    const int h = read_digits(text, pos, 2);
    if (h < 0 || h > 23) return std::nullopt;
    int mi = 0;
    int s = 0;
    long long frac = 0;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        mi = read_digits(text, pos, 2);
        if (mi < 0 || mi > 59) return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            s = read_digits(text, pos, 2);
            if (s < 0 || s > 59) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t n = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (n < 6) frac = frac * 10 + (text[pos] - '0');
                    ++n;
                    ++pos;
                }
                if (n == 0 || n > 6) return std::nullopt;
                for (std::size_t k = n; k < 6; ++k) frac *= 10;
            }
        }
    } else if (!forms.hour_alone) {
        return std::nullopt;
    }
    t += hours{h} + minutes{mi} + seconds{s} + microseconds{frac};
    if (pos == text.size()) return t;
    if (!forms.zone) return std::nullopt;
    if (text[pos] == 'Z' && pos + 1 == text.size()) return t;
    if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
    const bool minus = text[pos] == '-';
    ++pos;
    const int oh = read_digits(text, pos, 2);
    if (oh < 0 || oh > 23) return std::nullopt;
    int om = 0;
    const bool colon = pos < text.size() && text[pos] == ':';
    if (colon) ++pos;
    if (colon || (forms.compact_offset && pos < text.size())) {
        om = read_digits(text, pos, 2);
        if (om < 0 || om > 59) return std::nullopt;
    } else if (!forms.compact_offset) {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const auto offset = hours{oh} + minutes{om};
    return minus ? t + offset : t - offset;
}

}  // namespace tavrin::db
