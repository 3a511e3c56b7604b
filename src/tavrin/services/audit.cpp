/*
 * Writes audit entries, reads them back by organisation, and turns price and role changes into one
 * line of text and back. Each format function has a parser that relies on its exact separators, so
 * the two must change together. Reading goes through list_entries, which builds the filter, and
 * read_entries, which turns the rows into plain values and adds the reasons of voided documents
 * with a second query. All database work runs in the session the caller passes in.
 */
#include "tavrin/services/audit.hpp"

#include "tavrin/db/models.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace tavrin::services::audit {

namespace {

// Key 0 is what a signed-out caller or a missing organisation carries; stored as no reference.
db::Value reference(const std::optional<std::int64_t>& id) {
    if (!id || *id == 0) return std::monostate{};
    return *id;
}

// The whole text must be one number: "-5" passes, while "", "+5" and "12a" give none.
std::optional<std::int64_t> whole(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

// Old 1250, new 1300, tag "USD" and name "Green tea" give "1250>1300 USD Green tea"; without an
// old price the text starts with ">". The parser ends the tag at a blank, so blanks in it become
// "_" and stay so when read back. The name comes last and may hold any character.
std::string price_change_detail(const PriceChange& change) {
    std::string tag = change.tag;
    std::replace(tag.begin(), tag.end(), ' ', '_');
    return (change.old_minor ? std::to_string(*change.old_minor) : std::string()) + ">" +
           std::to_string(change.new_minor) + " " + tag + " " + change.name;
}

std::optional<PriceChange> parse_price_change(std::string_view detail) {
    const auto arrow = detail.find('>');
    const auto blank = detail.find(' ');
    // Only the first ">" and the first blank count, so a name holding either does no harm. In
    // "1250>1300 USD Green tea" they stand at 4 and 9, and the tag ends at the blank at 13.
    if (arrow == std::string_view::npos || blank == std::string_view::npos || blank < arrow) return std::nullopt;
    const auto tag_end = detail.find(' ', blank + 1);
    if (tag_end == std::string_view::npos) return std::nullopt;
    PriceChange out;
    const std::string_view old_text = detail.substr(0, arrow);
    // An empty old price means there was none; one that is present but not a number refuses the
    // whole text.
    if (!old_text.empty()) {
        out.old_minor = whole(old_text);
        if (!out.old_minor) return std::nullopt;
    }
    const auto new_minor = whole(detail.substr(arrow + 1, blank - arrow - 1));
    if (!new_minor) return std::nullopt;
    out.new_minor = *new_minor;
    out.tag = std::string(detail.substr(blank + 1, tag_end - blank - 1));
    out.name = std::string(detail.substr(tag_end + 1));
    return out;
}

std::string role_change_detail(const RoleChange& change) {
    return change.username + ":" + change.old_role + ">" + change.new_role;
}

std::optional<RoleChange> parse_role_change(std::string_view detail) {
    // The name may hold ":" itself; role codes hold neither ":" nor ">".
    const auto colon = detail.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Searched from the colon on, so a ">" in the name is passed over: "a>b:admin>cashier" gives
    // the name "a>b", then "admin" and "cashier".
    const auto arrow = detail.find('>', colon);
    if (arrow == std::string_view::npos) return std::nullopt;
    return RoleChange{std::string(detail.substr(0, colon)), std::string(detail.substr(colon + 1, arrow - colon - 1)),
                      std::string(detail.substr(arrow + 1))};
}

// Only the row's existence is tested, so a user marked as deleted still counts. Keys of 0 or less
// are answered without a query.
std::optional<std::int64_t> stored_user_id(db::Session& session, std::int64_t user_id) {
    if (user_id <= 0) return std::nullopt;
    if (!session.query_one("SELECT id FROM users WHERE id = ?", {user_id})) return std::nullopt;
    return user_id;
}

db::Record log_action(db::Session& session, const AuditEntry& entry) {
    db::Record row;
    row.set("organization_id", reference(entry.organization_id))
        .set("user_id", reference(entry.user_id))
        .set("action", entry.action)
        .set("entity_type", entry.entity_type)
        .set("entity_id", entry.entity_id)
        .set("detail", entry.detail);
    return db::insert(session, db::models::audit_log(), std::move(row));
}

std::vector<db::Record> list_entries(db::Session& session, const EntryQuery& query) {
    std::string where = "organization_id = ?";
    // Values are bound by position, so each one must be added in the same order as its "?" in the
    // text. The start is included and the end is not, so periods that follow each other share no
    // entry.
    db::Params params{query.organization_id};
    if (query.user_id) {
        where += " AND user_id = ?";
        params.emplace_back(*query.user_id);
    }
    if (query.from) {
        where += " AND created_at >= ?";
        params.emplace_back(*query.from);
    }
    if (query.before) {
        where += " AND created_at < ?";
        params.emplace_back(*query.before);
    }
    // The id settles the order of entries with the same time, and a negative limit is read as 0.
    return db::select(session, db::models::audit_log(), where, params, "created_at DESC, id DESC",
                      db::Page{std::max<std::int64_t>(0, query.limit), 0});
}

std::vector<Entry> read_entries(db::Session& session, const EntryQuery& query) {
    std::vector<Entry> out;
    // Holds positions in `out`, not pointers, because the vector moves its elements as it grows.
    // One document can have several void entries, and each gets the reason.
    std::map<std::string, std::vector<std::size_t>> voided;  // document public id -> its void entries
    for (const auto& r : list_entries(session, query)) {
        out.push_back({r.id(), r.get_opt_int("user_id"), r.get_opt_datetime("created_at"),
                       r.get_opt_text("action").value_or(""), r.get_opt_text("detail").value_or(""),
                       r.get_opt_text("entity_type").value_or(""), r.get_opt_text("entity_id").value_or(""), {}});
        if (out.back().action == "document.void" && !out.back().entity_id.empty())
            voided[out.back().entity_id].push_back(out.size() - 1);
    }
    // The reasons of the voided documents, one read for the page.
    if (!voided.empty()) {
        // Three documents give "?, ?, ?", with their ids bound after the organisation's. The check
        // for an empty map above keeps the list from becoming "IN ()".
        std::string marks;
        db::Params params{query.organization_id};
        for (const auto& [public_id, at] : voided) {
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(public_id);
        }
        for (const auto& row : session.query("SELECT public_id, void_reason FROM commercial_documents"
                                             " WHERE organization_id = ? AND public_id IN (" + marks + ")",
                                             params)) {
            const auto it = voided.find(row.get_opt_text(0).value_or(""));
            if (it == voided.end()) continue;
            // A document with no stored reason, or one the query does not return, leaves the text
            // empty.
            for (std::size_t i : it->second) out[i].void_reason = row.get_opt_text(1).value_or("");
        }
    }
    return out;
}

}  // namespace tavrin::services::audit
