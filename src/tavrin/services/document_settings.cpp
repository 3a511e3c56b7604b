/*
 * Keeps the page format and the per-kind switches as settings, and each organisation's number
 * series as document_sequence rows holding a prefix and the next counter. A document kind such as
 * "invoice" maps to a series code such as "INV", and that code is what the rows hold in their
 * doc_type column. Reading falls back to defaults and may insert missing series; the setters and
 * save_number_series check the manage_settings right before they change anything. Edits to a
 * series first obtain its row from lock_series, then update it. read_numbering and save_numbering
 * run the separate parts within one session scope.
 */
#include "tavrin/services/document_settings.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/get_or_create.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

namespace tavrin::services::document_settings {

const KindSet DUE_DATE_DOC_TYPES = {"invoice", "quote", "proforma"};
const KindSet TRANSPORT_DOC_TYPES = {"invoice", "cash_sale", "delivery_note", "return_note"};
const KindSet TAX_SUMMARY_DOC_TYPES = {"invoice",       "cash_sale",   "quote",       "proforma",
                                       "delivery_note", "return_note", "credit_note", "debit_note"};

// Also serves as the list of known kinds, since is_doc_type tests membership here.
// ensure_document_sequences looks up each entry of ALL_DOC_TYPES with at(), so a kind added there
// without a code here throws std::out_of_range.
const std::map<std::string, std::string, std::less<>> DOC_TYPE_SEQ = {
    {"invoice", "INV"},       {"cash_sale", "CS"},   {"quote", "QT"},       {"proforma", "PF"}, {"receipt", "RC"},
    {"delivery_note", "DN"},  {"return_note", "RN"}, {"credit_note", "CN"}, {"debit_note", "DB"},
};

// Keyed by series code, not by document kind; "SALE" and "HOLD" are series that no kind in
// DOC_TYPE_SEQ maps to. A code left out still gets a prefix from default_prefix.
const std::map<std::string, std::string, std::less<>> DEFAULT_PREFIXES = {
    {"SALE", "SALE-"}, {"HOLD", "HOLD-"}, {"INV", "INV-"}, {"CS", "CS-"}, {"QT", "QT-"}, {"PF", "PF-"},
    {"RC", "RC-"},     {"DN", "DN-"},     {"RN", "RN-"},   {"CN", "CN-"}, {"DB", "DB-"},
};

// Applies wherever the saved policy lacks a kind or one of its switches, so changing an entry also
// changes the behaviour of installations that never saved that switch.
const TypePolicyMap DEFAULT_TYPE_POLICY = {
    {"invoice", {false, false}},      {"cash_sale", {true, true}},    {"quote", {false, false}},
    {"proforma", {false, false}},     {"receipt", {false, false}},    {"delivery_note", {true, false}},
    {"return_note", {true, false}},   {"credit_note", {false, false}}, {"debit_note", {false, false}},
};

namespace {

namespace models = db::models;

TypePolicy default_policy(std::string_view doc_type) {
    auto it = DEFAULT_TYPE_POLICY.find(doc_type);
    return it == DEFAULT_TYPE_POLICY.end() ? TypePolicy{} : it->second;
}

TypePolicyMap defaults_for_all_kinds() {
    TypePolicyMap out;
    for (auto kind : ALL_DOC_TYPES) out.emplace(std::string(kind), default_policy(kind));
    return out;
}

// Stored switches may have been written by hand or by older versions: false, 0, null and empty
// text are off, anything else on.
bool truth_of(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return true;
}

// One-line JSON with ", " and ": " between members; scalars as nlohmann writes them with every
// character outside ASCII escaped.
void write_json(const nlohmann::ordered_json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key as a JSON value gives it the same quoting and escaping as any other
            // string. An object with "a" holding 1 and true in an array comes out as {"a": [1,
            // true]}, members in insertion order.
            out += nlohmann::ordered_json(key).dump(-1, ' ', true);
            out += ": ";
            write_json(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_json(element, out);
        }
        out += ']';
    } else {
        // The third argument asks for ASCII-only output. dump throws on text that is not valid
        // UTF-8, which in set_type_policy happens before the setting is touched.
        out += value.dump(-1, ' ', true);
    }
}

// The full row for a new series, shared by create_series_if_missing and lock_series so that both
// create it with the same columns.
db::Record series_values(std::int64_t organization_id, std::string_view code, std::string_view prefix,
                         std::int64_t counter) {
    return db::Record{{"organization_id", organization_id},
                      {"doc_type", std::string(code)},
                      {"next_number", counter},
                      {"prefix", std::string(prefix)}};
}

std::vector<db::Record> series_rows(db::Session& session, std::int64_t organization_id) {
    return db::select(session, models::document_sequence(), "organization_id = ?", {organization_id});
}

// Whole number of a settings field; none when it does not convert.
std::optional<std::int64_t> whole_number(const db::Value& value) {
    return std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? 1 : 0;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return v;
            } else if constexpr (std::is_same_v<T, utils::Decimal>) {
                // Truncated toward zero, as a field showing "12.9" means counter 12.
                try {
                    // A value beyond the 64-bit range throws DecimalError, which is turned into
                    // "does not convert" instead of reaching the caller.
                    return v.to_int64(utils::Rounding::truncate);
                } catch (const utils::DecimalError&) {
                    return std::nullopt;
                }
            } else if constexpr (std::is_same_v<T, std::string>) {
                const std::string text = utils::text::trimmed(v);
                const char* first = text.data();
                const char* last = text.data() + text.size();
                // std::from_chars accepts a minus sign but no plus sign, so a leading "+" is
                // stepped over by hand: "+12" gives 12.
                if (first != last && *first == '+') ++first;
                std::int64_t n = 0;
                auto [end, ec] = std::from_chars(first, last, n);
                // The whole text must be used up, so "12a" and, unlike the decimal case above, the
                // text "12.9" give none. Blank text and a lone "+" leave an empty range, and a
                // number too large for 64 bits sets ec.
                if (first == last || ec != std::errc{} || end != last) return std::nullopt;
                return n;
            } else {
                return std::nullopt;  // dates, times
            }
        },
        value);
}

bool is_null_value(const db::Value& value) { return std::holds_alternative<std::monostate>(value); }

}  // namespace

bool is_doc_type(std::string_view doc_type) { return DOC_TYPE_SEQ.find(doc_type) != DOC_TYPE_SEQ.end(); }

std::optional<std::string> series_code(std::string_view doc_type) {
    auto it = DOC_TYPE_SEQ.find(doc_type);
    if (it == DOC_TYPE_SEQ.end()) return std::nullopt;
    return it->second;
}

// Codes outside DEFAULT_PREFIXES get the code plus a dash, so "ZZ" gives "ZZ-".
std::string default_prefix(std::string_view code) {
    auto it = DEFAULT_PREFIXES.find(code);
    if (it != DEFAULT_PREFIXES.end()) return it->second;
    return std::string(code) + "-";
}

// Only trims and upper-cases: " inv " gives "INV", but "invoice" gives "INVOICE" and is not mapped
// to "INV". Callers holding a document kind get its code from series_code.
std::string normalize_series_code(std::string_view doc_type) {
    return utils::text::trimmed_upper(doc_type);
}

// Anything other than A5, including a setting that was never saved, reads as A4, so callers get
// one of the two constants.
std::string default_page_format(db::Session& session) {
    const std::string stored = utils::text::trimmed_lower(settings::get_setting(session, SETTING_PAGE_FORMAT, ""));
    return std::string(stored == PAGE_FORMAT_A5 ? PAGE_FORMAT_A5 : PAGE_FORMAT_A4);
}

// Unknown formats are not refused but stored as A4, matching how default_page_format reads them.
void set_default_page_format(db::Session& session, const domain::SessionUser& user, std::string_view fmt) {
    domain::require(user, domain::MANAGE_SETTINGS);
    const bool a5 = utils::text::trimmed_lower(fmt) == PAGE_FORMAT_A5;
    settings::set_setting(session, SETTING_PAGE_FORMAT, a5 ? PAGE_FORMAT_A5 : PAGE_FORMAT_A4);
}

// The result has exactly one entry for each kind in ALL_DOC_TYPES, whatever was stored; other
// stored names are dropped. Blank text and text that does not parse give the defaults throughout.
TypePolicyMap get_type_policy(db::Session& session) {
    const std::string text = settings::get_setting(session, SETTING_TYPE_POLICY, "");
    if (utils::text::is_blank(text)) return defaults_for_all_kinds();
    const nlohmann::json parsed = utils::json::parse_or_discarded(text);
    if (parsed.is_discarded()) return defaults_for_all_kinds();

    TypePolicyMap out;
    for (auto kind : ALL_DOC_TYPES) {
        // Starts from the default and overrides each switch separately. A stored {"invoice":
        // {"deduct_stock": 1}} turns that switch on for invoices, leaves their require_shift at
        // its default false, and leaves the other kinds at their defaults.
        TypePolicy pair = default_policy(kind);
        if (parsed.is_object()) {
            auto member = parsed.find(kind);
            if (member != parsed.end() && member->is_object()) {
                if (auto v = member->find("deduct_stock"); v != member->end()) pair.deduct_stock = truth_of(*v);
                if (auto v = member->find("require_shift"); v != member->end()) pair.require_shift = truth_of(*v);
            }
        }
        out.emplace(std::string(kind), pair);
    }
    return out;
}

// Stores the document as given, without checking its names or values; get_type_policy copes with
// odd content when reading.
void set_type_policy(db::Session& session, const domain::SessionUser& user, const nlohmann::ordered_json& policy) {
    domain::require(user, domain::MANAGE_SETTINGS);
    std::string text;
    write_json(policy, text);
    settings::set_setting(session, SETTING_TYPE_POLICY, text);
}

void set_type_policy(db::Session& session, const domain::SessionUser& user, const TypePolicyMap& policy) {
    auto member = [](const TypePolicy& p) {
        nlohmann::ordered_json m = nlohmann::ordered_json::object();
        m["deduct_stock"] = p.deduct_stock;
        m["require_shift"] = p.require_shift;
        return m;
    };
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    // Known kinds are written first, in the order of ALL_DOC_TYPES, because the map itself would
    // sort them by name. Kinds missing from the policy are not written and so read back as their
    // defaults.
    for (auto kind : ALL_DOC_TYPES) {
        if (auto it = policy.find(kind); it != policy.end()) doc[std::string(kind)] = member(it->second);
    }
    // Names that are no document kind are kept, after the known ones. A kind present in
    // DOC_TYPE_SEQ but not in ALL_DOC_TYPES would be written by neither loop, so the two lists
    // have to agree.
    for (const auto& [name, pair] : policy) {
        if (!is_doc_type(name)) doc[name] = member(pair);
    }
    // The right is checked in this overload; nothing has been stored up to here.
    set_type_policy(session, user, doc);
}

// Reads and parses the whole setting on each call, so a loop over many documents does better with
// one get_type_policy.
TypePolicy policy_for(db::Session& session, std::string_view doc_type) {
    if (!is_doc_type(doc_type)) return TypePolicy{};
    const auto all = get_type_policy(session);
    auto it = all.find(doc_type);
    return it == all.end() ? TypePolicy{} : it->second;
}

void create_series_if_missing(db::Session& session, std::int64_t organization_id, std::string_view code,
                              std::string_view prefix, std::int64_t counter) {
    db::insert_if_absent(session, models::document_sequence(), series_values(organization_id, code, prefix, counter));
}

// The key is organisation and code alone; prefix and counter serve only to create a missing row.
// The row returned may therefore hold other values, and callers who want theirs applied must
// update it afterwards.
db::Record lock_series(db::Session& session, std::int64_t organization_id, std::string_view code,
                       std::string_view prefix, std::int64_t counter) {
    const db::Record all = series_values(organization_id, code, prefix, counter);
    return db::get_or_create_locked(session, models::document_sequence(),
                                    db::Record{{"organization_id", organization_id}, {"doc_type", std::string(code)}},
                                    all);
}

void ensure_document_sequences(db::Session& session, std::int64_t organization_id) {
    std::set<std::string, std::less<>> have;
    for (const auto& row : series_rows(session, organization_id)) have.insert(row.get_text("doc_type"));
    for (auto kind : ALL_DOC_TYPES) {
        const std::string& code = DOC_TYPE_SEQ.at(std::string(kind));
        if (have.count(code) == 0) create_series_if_missing(session, organization_id, code, default_prefix(code), 1);
    }
}

// Returns one entry per code in MASK_DOC_TYPES, in that order. Although it reads, it may insert
// rows, first for the document kinds and then for the mask codes still missing.
std::vector<NumberMask> list_number_masks(db::Session& session, std::int64_t organization_id) {
    ensure_document_sequences(session, organization_id);

    std::map<std::string, db::Record, std::less<>> by_code;
    for (auto& row : series_rows(session, organization_id)) {
        std::string code = row.get_text("doc_type");
        by_code.emplace(std::move(code), std::move(row));
    }
    bool created = false;
    for (auto code : MASK_DOC_TYPES) {
        if (by_code.find(code) == by_code.end()) {
            create_series_if_missing(session, organization_id, code, default_prefix(code), 1);
            created = true;
        }
    }
    if (created) {
        // A locking read sees rows another unit of work added meanwhile; the server's plain
        // reads keep to the snapshot taken before.
        by_code.clear();
        for (auto& row : db::select(session, models::document_sequence(), "organization_id = ?", {organization_id},
                                    "id", /*for_update=*/true)) {
            std::string code = row.get_text("doc_type");
            by_code.emplace(std::move(code), std::move(row));
        }
    }

    std::vector<NumberMask> out;
    out.reserve(MASK_DOC_TYPES.size());
    for (auto code : MASK_DOC_TYPES) {
        NumberMask entry;
        entry.doc_type = std::string(code);
        if (auto it = by_code.find(code); it != by_code.end()) {
            // A null prefix shows as empty, not as the default one, and a null counter as 1.
            entry.prefix = it->second.get_opt_text("prefix").value_or("");
            entry.next_number = it->second.get_opt_int("next_number").value_or(1);
        } else {
            // Added by a concurrent unit of work we cannot see yet: it starts as we would have.
            entry.prefix = default_prefix(code);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {
// Characters that print nothing of their own but change how the text around them reads: format
// and direction marks (U+202E turns "FT-" around), invisible spaces and joiners, the byte-order
// mark, line and paragraph separators.
bool invisible_or_directional(std::uint32_t cp) {
    return cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
           cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD ||
           (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE007F);
}
}  // namespace

// Printable text without format or direction characters, no path separator and no "..", so
// that a number built from it names no other file when a document is saved under it.
bool is_valid_mask(std::string_view mask) {
    if (mask.find("..") != std::string_view::npos) return false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < mask.size();) {
        const auto c = static_cast<unsigned char>(mask[i]);
        // The lead byte gives the length of the sequence. Zero marks a stray continuation byte or
        // an impossible lead byte, and the next test also refuses a sequence cut off by the end of
        // the text before its bytes are read.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > mask.size()) return false;
        // Keeps the payload bits of the lead byte, and each continuation byte then adds six. For
        // E2 80 AE this runs 0x2, 0x80, 0x202E, a direction mark that is refused below.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(mask[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Over-long forms, surrogates and code points past Unicode are no text.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The bytes C0 AF decode to 0x2F, a slash, but two-byte forms start at 0x80, so they are
        // refused as over-long.
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\' || invisible_or_directional(cp)) {
            return false;
        }
        i += len;
        // Counts code points, not bytes: 64 two-byte letters pass although they fill 128 bytes.
        ++chars;
    }
    return chars <= 64;  // the stored column's length
}

namespace {
void require_valid_mask(const std::string& code, const std::string& mask) {
    if (!is_valid_mask(mask)) throw tavrin::Error(ERR_INVALID_MASK, code);
}
}  // namespace

// Sets the prefix and, when given, the counter of one series, creating the series if needed. A
// blank prefix resets it to the default, since the prefix is written on every call.
void set_number_mask(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                     std::string_view doc_type, std::string_view prefix,
                     const std::optional<CounterInput>& next_number) {
    domain::require(user, domain::MANAGE_SETTINGS);
    // The right covers the user's own organisation only.
    if (organization_id != user.organization_id) throw domain::PermissionError("org");
    const std::string code = normalize_series_code(doc_type);
    if (code.empty()) throw DocumentSettingsError(ERR_INVALID_DOC_TYPE);

    std::string mask = utils::text::trimmed(prefix);
    if (mask.empty()) mask = default_prefix(code);
    // The default prefix is checked too, because it can be built from the caller's code: "a/b"
    // with a blank prefix gives "A/B-", which is refused for its slash.
    require_valid_mask(code, mask);

    // A null value counts as not given and leaves the stored counter alone; without this test it
    // would fail to convert and end up as 1 below.
    const bool counter_given = next_number && !is_null_value(*next_number);
    std::int64_t start = 1;
    // Counters start at 1, so 0, -4 and text that does not convert all become 1.
    if (counter_given) start = std::max<std::int64_t>(1, whole_number(*next_number).value_or(1));

    // Whether we add it or a concurrent unit of work did, it exists then: apply the change.
    const db::Record row = lock_series(session, organization_id, code, mask, start);
    db::Record changes;
    changes.set("prefix", mask);
    if (counter_given) changes.set("next_number", start);
    db::update(session, models::document_sequence(), row.id(), changes);
}

// Applies the edits in order, each with an optional prefix and counter. One that is refused throws
// and ends the loop after the earlier ones have already been updated in this session.
void save_number_series(db::Session& session, const domain::SessionUser& user, std::int64_t organization_id,
                        const std::vector<SeriesEdit>& edits) {
    domain::require(user, domain::MANAGE_SETTINGS);
    if (organization_id != user.organization_id) throw domain::PermissionError("org");
    for (const SeriesEdit& edit : edits) {
        const std::string code = normalize_series_code(edit.doc_type);
        if (code.empty()) throw DocumentSettingsError(ERR_INVALID_DOC_TYPE);
        // An edit that changes nothing is skipped before lock_series, so it does not create a
        // series either.
        if (!edit.prefix && !edit.next_number) continue;
        std::string mask = edit.prefix ? utils::text::trimmed(*edit.prefix) : std::string();
        // With only a counter given, this prefix is used just for creating a missing row; an
        // existing row keeps its own, as the update below sets only the fields supplied.
        if (mask.empty()) mask = default_prefix(code);
        require_valid_mask(code, mask);
        const std::int64_t next = std::max<std::int64_t>(1, edit.next_number.value_or(1));
        const db::Record row = lock_series(session, organization_id, code, mask, next);
        db::Record changes;
        if (edit.prefix) changes.set("prefix", mask);
        if (edit.next_number) {
            // The stored counter is the next number to give out, so the last one issued is one
            // less. With 8 stored, 7 is refused with the detail "INV:7" and 8 is accepted. A row
            // just created by lock_series already holds the requested number and passes.
            const std::int64_t issued = row.get_int("next_number") - 1;
            if (next <= issued) throw tavrin::Error(ERR_NEXT_NUMBER_ISSUED, code + ":" + std::to_string(issued));
            changes.set("next_number", next);
        }
        db::update(session, models::document_sequence(), row.id(), changes);
    }
}

// The braces evaluate left to right within one session; the last part may insert missing series.
Numbering read_numbering(std::int64_t organization_id) {
    return db::session_scope([&](db::Session& s) {
        return Numbering{default_page_format(s), get_type_policy(s), list_number_masks(s, organization_id)};
    });
}

// The series edits come last and are the part most likely to refuse the input. By then the page
// format and the policy have been set in the same session, so all three belong in this one scope.
void save_numbering(const domain::SessionUser& user, std::string_view page_format, const TypePolicyMap& policy,
                    const std::vector<SeriesEdit>& edits) {
    db::session_scope([&](db::Session& s) {
        set_default_page_format(s, user, page_format);
        set_type_policy(s, user, policy);
        save_number_series(s, user, user.organization_id, edits);
    });
}

}  // namespace tavrin::services::document_settings
