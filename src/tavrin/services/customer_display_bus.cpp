/*
 * Turns the cart state into JSON text and back, and drives the pole display from the same state. A
 * publish builds the text, writes it under a temporary name, renames it over the snapshot and only
 * then calls push_pole, which takes its settings from the device cache file on each publish.
 * Reading goes the other way through from_dict, whose helpers throw on a value they cannot take.
 * The two readers turn those exceptions into a default state or an empty object, while snapshot
 * write errors reach the caller and pole errors do not.
 */
#include "tavrin/services/customer_display_bus.hpp"

#include "tavrin/config.hpp"
#include "tavrin/services/pole_display.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tavrin::services::customer_display_bus {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

#ifdef _WIN32
// The files are opened in binary mode, so the stream does not translate line breaks; snapshot_text
// puts this ending in itself.
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

// Works for both json and ordered_json. Invalid UTF-8, for example in a product name, is written
// as the replacement character; the library's default handler would throw and stop the publish.
template <class J>
std::string dump_utf8(const J& value, int indent = -1) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Reads the file byte for byte. A file that cannot be opened throws, and both readers below catch
// that as they do a parse error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Marked noreturn so that value-returning helpers may end with a call to it.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("display snapshot: " + what); }

// The lenient conversion, for the totals and the baud rate: 12.9 becomes 12, true becomes 1 and "
// +12 " becomes 12. Text must be a whole number to its last character, so "12.5" is refused, as
// are null, arrays and objects.
std::int64_t to_whole(const json& v, const char* field) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) bad(field);
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limits lie just inside the 64-bit range (about 9.22e18), since casting a double
        // beyond it is undefined. The test is written as a negated "inside", so that NaN, for
        // which every comparison is false, is refused too.
        if (!(d > -9.2e18 && d < 9.2e18)) bad(field);
        return static_cast<std::int64_t>(d);  // towards zero, as a whole-number conversion does
    }
    if (v.is_string()) {
        std::string_view s = utils::text::trim(v.get_ref<const std::string&>());
        // from_chars accepts a leading minus but no plus, so the plus is taken off first.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) bad(field);
        return out;
    }
    bad(field);
}

// Reads a flag from whatever JSON holds: null, false, zero and empty arrays or objects count as
// false.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The strict counterpart of to_whole, for ids and line fields: "3", 3.0 and true are all refused,
// not converted.
std::int64_t exact_int(const json& v, const char* field) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    bad(field);
}

std::string exact_text(const json& v, const char* field) {
    if (!v.is_string()) bad(field);
    return v.get<std::string>();
}

// Builds one cart line and is stricter than from_dict is with the state around it: an unknown
// member or a missing required one throws. Only image_path and qty_label may be left out. A null
// image_path means no image, but a null qty_label is refused because it is not text.
DisplayLine line_from(const json& v) {
    if (!v.is_object()) bad("line");
    static constexpr std::string_view FIELDS[] = {"product_id",       "name",       "qty",      "unit_price_minor",
                                                  "line_total_minor", "image_path", "qty_label"};
    for (const auto& [key, _] : v.items()) {
        if (std::find(std::begin(FIELDS), std::end(FIELDS), key) == std::end(FIELDS)) bad("line member " + key);
    }
    for (std::string_view required : {"product_id", "name", "qty", "unit_price_minor", "line_total_minor"}) {
        if (!v.contains(std::string(required))) bad("line without " + std::string(required));
    }
    DisplayLine line;
    line.product_id = exact_int(v.at("product_id"), "product_id");
    line.name = exact_text(v.at("name"), "name");
    line.qty = exact_int(v.at("qty"), "qty");
    line.unit_price_minor = exact_int(v.at("unit_price_minor"), "unit_price_minor");
    line.line_total_minor = exact_int(v.at("line_total_minor"), "line_total_minor");
    if (v.contains("image_path") && !v.at("image_path").is_null()) line.image_path = exact_text(v.at("image_path"), "image_path");
    if (v.contains("qty_label")) line.qty_label = exact_text(v.at("qty_label"), "qty_label");
    return line;
}

// The pole push of a publish; every failure is swallowed.
void push_pole(const DisplayState& state) {
    try {
        const json cache = read_display_device_cache();
        if (!cache.is_object()) return;
        const auto enabled = cache.find("enabled");
        // An empty cache, which is also what a missing or unreadable file gives, ends here: no
        // pole is driven until one is enabled.
        if (enabled == cache.end() || !truthy(*enabled)) return;
        std::string mode = cache.contains("mode") && cache["mode"].is_string() ? cache["mode"].get<std::string>() : "";
        // A missing or empty mode means "window", which the next test turns away; only "serial"
        // and "both" reach the pole.
        if (mode.empty()) mode = "window";
        if (mode != "serial" && mode != "both") return;
        std::string port;
        if (cache.contains("port") && !cache["port"].is_null()) {
            // A port stored as a number is taken as its JSON text, so 3 becomes "3".
            port = cache["port"].is_string() ? cache["port"].get<std::string>() : cache["port"].dump();
        }
        if (port.empty()) return;  // no port chosen: nothing to write to
        // The rate may be stored as text, such as "9600". A missing or zero rate becomes 9600,
        // while one that cannot be converted throws and so skips the push.
        std::int64_t baud = cache.contains("baudrate") ? to_whole(cache["baudrate"], "baudrate") : 0;
        if (baud == 0) baud = 9600;
        std::string format =
            cache.contains("format") && cache["format"].is_string() ? cache["format"].get<std::string>() : "";
        if (format.empty()) format = "numeric";

        // The thank-you screen shows zero instead of the total of the finished sale.
        const std::int64_t amount = state.thank_you ? 0 : state.total_minor;
        const std::string shown = pole_display::format_price_display(amount, 2, 8);
        if (format == "text") {
            std::string first;
            if (state.thank_you) {
                const std::string lang = state.language.empty() ? "pt" : state.language;
                // Only the start is compared, so "pt-BR" gets the Portuguese text as well; other
                // languages get the English one.
                first = lang.starts_with("pt") ? "Obrigado!" : "Thank you!";
            } else if (!state.lines.empty()) {
                // The row describes the line at the end of the cart. With an empty cart and no
                // thank-you the first row stays empty and only the amount is shown.
                const DisplayLine& last = state.lines.back();
                // A weighed line's label is its kilograms ("0,755 kg"): grams read as pieces.
                const bool pieces = std::all_of(last.qty_label.begin(), last.qty_label.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
                // An empty label passes the all-digits test too and counts as pieces. Quantity 3
                // of "Cola" gives "3x Cola"; the label "0,755 kg" on "Queijo" gives "0,755 kg
                // Queijo".
                const std::string count = pieces ? std::to_string(last.qty) + "x " : last.qty_label + " ";
                first = utils::codepages::utf8_cut(count + last.name, 20);
            }
            pole_display::send_text_display(std::vector<std::string>{first, std::string(utils::text::trim(shown))},
                                            port, static_cast<int>(baud));
        } else {
            pole_display::send_price_display(shown, port, static_cast<int>(baud));
        }
    } catch (...) {
        // The snapshot is written; a pole that cannot be reached is no error of the publish.
    }
}

}  // namespace

fs::path display_state_path() { return config::data_dir() / std::string(DISPLAY_STATE_FILE); }
fs::path display_device_path() { return config::data_dir() / std::string(DISPLAY_DEVICE_FILE); }

// Insertion order is the order in the file, which ordered_json keeps where plain json would sort
// by name. Empty optionals are written as null, and from_dict reads null back as empty.
ordered_json DisplayState::to_dict() const {
    ordered_json out;
    out["shop_name"] = shop_name;
    out["language"] = language;
    out["currency_code"] = currency_code;
    out["subtotal_minor"] = subtotal_minor;
    out["tax_minor"] = tax_minor;
    out["discount_minor"] = discount_minor;
    out["tax_inclusive"] = tax_inclusive;
    out["total_minor"] = total_minor;
    out["focus_product_id"] = focus_product_id ? ordered_json(*focus_product_id) : ordered_json(nullptr);
    out["thank_you"] = thank_you;
    ordered_json list = ordered_json::array();
    for (const DisplayLine& l : lines) {
        ordered_json o;
        o["product_id"] = l.product_id;
        o["name"] = l.name;
        o["qty"] = l.qty;
        o["unit_price_minor"] = l.unit_price_minor;
        o["line_total_minor"] = l.line_total_minor;
        o["image_path"] = l.image_path ? ordered_json(*l.image_path) : ordered_json(nullptr);
        o["qty_label"] = l.qty_label;
        list.push_back(std::move(o));
    }
    out["lines"] = std::move(list);
    return out;
}

// A member that is absent keeps its default from the struct, and unknown members at this level are
// ignored. Totals go through the lenient to_whole and flags through truthy, while texts, the focus
// id and the lines must have the exact type. One bad line throws away the whole state.
DisplayState DisplayState::from_dict(const json& v) {
    if (!v.is_object()) bad("not an object");
    DisplayState s;
    if (v.contains("lines")) {
        const json& lines = v.at("lines");
        if (!lines.is_array()) bad("lines");
        for (const json& l : lines) s.lines.push_back(line_from(l));
    }
    if (v.contains("shop_name")) s.shop_name = exact_text(v.at("shop_name"), "shop_name");
    if (v.contains("language")) s.language = exact_text(v.at("language"), "language");
    if (v.contains("currency_code")) s.currency_code = exact_text(v.at("currency_code"), "currency_code");
    if (v.contains("subtotal_minor")) s.subtotal_minor = to_whole(v.at("subtotal_minor"), "subtotal_minor");
    if (v.contains("tax_minor")) s.tax_minor = to_whole(v.at("tax_minor"), "tax_minor");
    if (v.contains("discount_minor")) s.discount_minor = to_whole(v.at("discount_minor"), "discount_minor");
    if (v.contains("tax_inclusive")) s.tax_inclusive = truthy(v.at("tax_inclusive"));
    if (v.contains("total_minor")) s.total_minor = to_whole(v.at("total_minor"), "total_minor");
    if (v.contains("focus_product_id") && !v.at("focus_product_id").is_null()) {
        s.focus_product_id = exact_int(v.at("focus_product_id"), "focus_product_id");
    }
    if (v.contains("thank_you")) s.thank_you = truthy(v.at("thank_you"));
    return s;
}

std::string snapshot_text(const DisplayState& state) {
    // Indent 0: a line break after every opening bracket and comma and before every closing one.
    std::string text = dump_utf8(state.to_dict(), 0);
    if (LINE_END != "\n") {
        std::string converted;
        // A line break inside a name is escaped by the JSON writer, so each raw break found here
        // belongs to the layout and can be replaced.
        for (char c : text) {
            if (c == '\n') {
                converted += LINE_END;
            } else {
                converted.push_back(c);
            }
        }
        text = std::move(converted);
    }
    return text;
}

void publish_display_state(const DisplayState& state) {
    config::ensure_data_dirs();
    const std::string text = snapshot_text(state);
    const fs::path target = display_state_path();
    // The temporary file sits in the same directory as the target, so the rename stays within one
    // file system and can be a plain replace.
    const fs::path temp = config::data_dir() / std::string(DISPLAY_STATE_TEMP_FILE);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream has to be
        // tested after this call, not before.
        out.close();
        if (!out) {
            // Removal uses the variant that does not throw, so a failed clean-up cannot hide the
            // write error reported next.
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "writing " + temp.string());
        }
    }
    fs::rename(temp, target);  // one replace: readers see the old or the new snapshot
    push_pole(state);
}

DisplayState read_display_state() {
    try {
        config::ensure_data_dirs();
        const fs::path path = display_state_path();
        std::error_code ec;
        if (!fs::exists(path, ec)) return DisplayState{};
        // Parse errors, refused values and read errors all derive from std::exception, so the
        // caller gets either the complete snapshot or the defaults, not a partly filled cart.
        return DisplayState::from_dict(json::parse(read_text(path)));
    } catch (const std::exception&) {
        return DisplayState{};
    }
}

// Goes through the normal publish, so a configured pole is set to zero as well and write errors
// reach the caller.
void clear_display_state(std::string_view shop_name, std::string_view language, std::string_view currency_code) {
    DisplayState s;
    s.shop_name = shop_name;
    s.language = language;
    s.currency_code = currency_code;
    publish_display_state(s);
}

// Put together by hand to fix the member order and the spacing. The texts pass through the JSON
// writer, which adds the quotes and escapes, such as the doubled backslash in a port name. An
// empty format is stored as "numeric", the same default push_pole uses.
std::string display_device_cache_text(bool enabled, std::string_view mode, std::string_view port, int baudrate,
                                      std::string_view format) {
    const std::string fmt = format.empty() ? "numeric" : std::string(format);
    return "{\"enabled\": " + std::string(enabled ? "true" : "false") + ", \"mode\": " + dump_utf8(json(mode)) +
           ", \"format\": " + dump_utf8(json(fmt)) + ", \"port\": " + dump_utf8(json(port)) +
           ", \"baudrate\": " + std::to_string(baudrate) + "}";
}

void write_display_device_cache(bool enabled, std::string_view mode, std::string_view port, int baudrate,
                                std::string_view format) {
    config::ensure_data_dirs();
    const std::string text = display_device_cache_text(enabled, mode, port, baudrate, format);
    std::ofstream out(display_device_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The result is an object in every case: valid JSON of another kind, such as an array, is also
// replaced by an empty one. Callers can look up members without testing the type first.
json read_display_device_cache() {
    try {
        const fs::path path = display_device_path();
        std::error_code ec;
        if (!fs::exists(path, ec)) return json::object();
        json value = json::parse(read_text(path));
        return value.is_object() ? value : json::object();
    } catch (const std::exception&) {
        return json::object();
    }
}

}  // namespace tavrin::services::customer_display_bus
