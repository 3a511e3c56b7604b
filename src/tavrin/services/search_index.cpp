#include "tavrin/services/search_index.hpp"

#include "tavrin/db/schema.hpp"
#include "tavrin/db/setup_lock.hpp"
#include "tavrin/error.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace tavrin::services::search_index {

namespace {

// Between the fields of one entry. fold() turns every control character into a blank, so no
// folded text (and no folded query) contains it.
constexpr char FIELD_SEPARATOR = '\x01';

std::string text_of(std::string_view name, std::string_view sku, std::string_view barcode, std::string_view plu) {
    std::string out;
    out.reserve(name.size() + sku.size() + barcode.size() + plu.size() + 3);
    utils::text::append_folded(out, name);
    out += FIELD_SEPARATOR;
    utils::text::append_folded(out, sku);
    out += FIELD_SEPARATOR;
    utils::text::append_folded(out, barcode);
    out += FIELD_SEPARATOR;
    utils::text::append_folded(out, plu);
    return out;
}

bool on_sqlite(db::Session& s) { return s.backend() == db::Backend::sqlite; }

// One product as the index keeps it.
struct Entry {
    std::int64_t id = 0;
    std::int64_t organization_id = 0;
    std::string name;
    std::string folded;
    db::Value category_id;
    bool is_active = true;
    db::Value updated_at;
};

Entry entry_of(const db::Record& p) {
    return Entry{p.id(),
                 p.get_int("organization_id"),
                 p.get_text("name"),
                 product_text(p),
                 p.value("category_id"),
                 p.get_bool("is_active"),
                 p.value("updated_at")};
}

// The columns a SELECT must return, in this order, for entry_of_row.
constexpr std::string_view SOURCE_COLUMNS =
    "p.id, p.organization_id, p.name, p.sku, p.barcode, p.plu, p.category_id, p.is_active, p.updated_at";

Entry entry_of_row(const db::Row& r) {
    return Entry{r.get_int(0),
                 r.get_int(1),
                 r.get_text(2),
                 text_of(r.get_text(2), r.get_text(3), r.get_opt_text(4).value_or(""), r.get_opt_text(5).value_or("")),
                 r.is_null(6) ? db::Value{} : db::Value{r.get_int(6)},
                 r.get_bool(7),
                 r.is_null(8) ? db::Value{} : db::Value{r.get_datetime(8)}};
}

std::vector<Entry> entries_of_rows(const std::vector<db::Row>& rows) {
    std::vector<Entry> out;
    out.reserve(rows.size());
    for (const db::Row& r : rows) out.push_back(entry_of_row(r));
    return out;
}

// The word table keeps no copy of its words (they would double its size), so it cannot forget a
// document: a product's words are added again under a new document number at every change, and
// product_search.doc_id names the current one; documents no entry names are dead.
//
// A rebuild numbers the documents in list order (organisation, name, id), DOC_GAP apart, so the
// documents of a word come out of the word table in list order and the first page of a search is
// read from the start of them. A document written later takes a free number between its
// neighbours when there is one; otherwise it is numbered from RECENT_DOCS up, in no particular
// order, and a search reads all of those it matches. maintain_search_index renumbers when the
// later or the dead documents grow many.
constexpr std::int64_t RECENT_DOCS = std::int64_t{1} << 40;
constexpr std::int64_t MAX_RECENT_DOCS = 5000;
// A fill leaves this much room between two documents, so an entry written later (a product
// renamed or added) takes a number between its neighbours and stays in list order: renames
// then never join the documents a search reads whole.
constexpr std::int64_t DOC_GAP = 1024;

// The form of the tables and their words; a stored index of another form is built again. The
// server's tables gained the ordered windows in form 3 and lost the full-text words in form 4
// (every position of a field now starts a window, so short texts read the windows too); SQLite's
// are as they were in form 2, so a local file is not rebuilt.
constexpr std::int64_t SQLITE_FORMAT = 2;
constexpr std::int64_t SERVER_FORMAT = 4;

// Products read per statement while the index is filled, so a rebuild holds one batch at a time.
constexpr std::int64_t FILL_BATCH = 2000;

// The side tables, defined as every other table is, so their DDL on both backends comes from
// the one place that writes DDL. What a definition cannot say stays written by hand below: the
// SQLite full-text table (a virtual table).
db::Column column(std::string name, db::ColumnType type, bool nullable = false) {
    db::Column c;
    c.name = std::move(name);
    c.type = type;
    c.nullable = nullable;
    return c;
}

// One row per live product, clustered in list order (on the server the name sorts as the
// products table sorts it; the folded text compares byte for byte, so the server's own folding
// adds no match SQLite would not find).
const db::TableDef& entry_table() {
    static const db::TableDef t = [] {
        using CT = db::ColumnType;
        db::TableDef d;
        d.name = "product_search";
        d.model = "ProductSearchEntry";
        db::Column name = column("name", CT::text);
        name.length = 200;
        name.collation = "utf8mb4_unicode_ci";
        db::Column doc = column("doc_id", CT::integer);
        doc.wide = true;
        d.columns = {column("organization_id", CT::integer),
                     name,
                     column("product_id", CT::integer),
                     column("folded", CT::long_text),
                     column("category_id", CT::integer, true),
                     column("is_active", CT::boolean),
                     column("updated_at", CT::datetime, true),
                     doc};
        d.primary_key = {"organization_id", "name", "product_id"};
        d.collation = "utf8mb4_bin";
        // The look-up by document holds everything a match needs (the key columns come with
        // every entry), so matches are filtered and sorted without reading the table itself.
        d.indexes = {db::Index{"ix_product_search_product", {"product_id"}, true},
                     db::Index{"ix_product_search_doc", {"doc_id", "organization_id", "is_active", "category_id"}, false}};
        return d;
    }();
    return t;
}

// The server's three-byte windows (see server_window_search).
const db::TableDef& window_table() {
    static const db::TableDef t = [] {
        using CT = db::ColumnType;
        db::TableDef d;
        d.name = "product_search_windows";
        d.model = "ProductSearchWindow";
        db::Column doc = column("doc_id", CT::integer);
        doc.wide = true;
        d.columns = {column("organization_id", CT::integer), column("gram", CT::integer), doc,
                     column("product_id", CT::integer)};
        d.primary_key = {"organization_id", "gram", "doc_id", "product_id"};
        return d;
    }();
    return t;
}

// The form of the stored tables, one row.
const db::TableDef& state_table() {
    static const db::TableDef t = [] {
        db::TableDef d;
        d.name = "product_search_state";
        d.model = "ProductSearchState";
        d.columns = {column("format", db::ColumnType::integer)};
        d.primary_key = {"format"};
        return d;
    }();
    return t;
}

constexpr std::string_view CREATE_GRAMS = "CREATE VIRTUAL TABLE \"product_search_grams\" USING fts4(content=\"\", grams)";

void create_tables(db::Session& s) {
    std::vector<const db::TableDef*> tables = {&entry_table(), &state_table()};
    if (!on_sqlite(s)) tables.push_back(&window_table());
    for (const db::TableDef* t : tables) {
        for (const std::string& sql : db::create_table_sql(*t, s.backend())) s.connection().execute_script(sql);
    }
    if (on_sqlite(s)) s.connection().execute_script(CREATE_GRAMS);
}

void drop_tables(db::Session& s) {
    if (on_sqlite(s)) {
        s.connection().execute_script(
            "DROP TABLE IF EXISTS \"product_search_grams\"; DROP TABLE IF EXISTS \"product_search\"; "
            "DROP TABLE IF EXISTS \"product_search_state\";");
    } else {
        s.connection().execute_script("DROP TABLE IF EXISTS `product_search_windows`");
        s.connection().execute_script("DROP TABLE IF EXISTS `product_search`");
        s.connection().execute_script("DROP TABLE IF EXISTS `product_search_state`");
    }
}

// Every table there in its current form, as the stored state says: a few look-ups by key,
// whatever the size of the catalogue, so the start checks it for nothing.
bool tables_current(db::Session& s) {
    const std::string sql =
        on_sqlite(s) ? "SELECT (SELECT MAX(format) FROM product_search_state), "
                       "(SELECT COUNT(*) FROM product_search WHERE product_id = 0 AND doc_id = 0), "
                       "(SELECT COUNT(*) FROM product_search_grams_docsize WHERE docid = 0)"
                     : "SELECT (SELECT MAX(format) FROM product_search_state), "
                       "(SELECT COUNT(*) FROM product_search WHERE product_id = 0 AND doc_id = 0), "
                       "(SELECT COUNT(*) FROM product_search_windows WHERE organization_id = 0 AND gram = 0)";
    try {
        const auto row = s.query_one(sql);
        return row && row->get_opt_int(0) == (on_sqlite(s) ? SQLITE_FORMAT : SERVER_FORMAT);
    } catch (const db::DbError&) {
        return false;  // a table or column is missing
    }
}

// --- The server's window table ------------------------------------------------------------------
// Every position of every field of an entry starts a window of three bytes, those past the
// field's end being 0 (no folded text holds one), kept once as one row keyed by (organisation,
// window, document, product). A text of three bytes or more is found through its own windows; one
// of one or two bytes through the windows it begins, a range of keys. Documents numbered by a fill
// follow list order, so the first page of a window is the start of its key range; entries written
// later carry RECENT_DOCS (or keep the number of an entry whose place in the list did not change)
// and are read whole and sorted with that page.

std::int64_t packed(std::string_view w) {
    std::int64_t out = 0;
    for (std::size_t i = 0; i < 3; ++i) out = (out << 8) | (i < w.size() ? static_cast<unsigned char>(w[i]) : 0);
    return out;
}

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Calls fn with the window at every position of each field of a stored entry (a window that
// occurs twice, twice).
template <class F>
void for_each_window(std::string_view folded, F&& fn) {
    std::size_t field = 0;  // where the current field begins
    for (std::size_t i = 0; i <= folded.size(); ++i) {
        if (i < folded.size() && folded[i] != FIELD_SEPARATOR) continue;
        for (std::size_t j = field; j < i; ++j) fn(packed(folded.substr(j, std::min<std::size_t>(3, i - j))));
        field = i + 1;
    }
}

// The windows of a stored entry, once each.
std::vector<std::int64_t> entry_windows(std::string_view folded) {
    std::vector<std::int64_t> out;
    out.reserve(folded.size());
    for_each_window(folded, [&out](std::int64_t w) { out.push_back(w); });
    return sorted_unique(std::move(out));
}

// The three-byte windows of a searched text (none across a field separator).
std::vector<std::int64_t> packed_windows(std::string_view folded) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        const std::string_view w = folded.substr(i, 3);
        if (w.find(FIELD_SEPARATOR) == std::string_view::npos) out.push_back(packed(w));
    }
    return sorted_unique(std::move(out));
}

const db::TableDef& window_table();

const std::vector<std::string>& window_columns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> out;
        for (const db::Column& c : window_table().columns) out.push_back(c.name);
        return out;
    }();
    return columns;
}

// One stored entry as far as dropping it needs.
struct Stored {
    std::int64_t organization_id = 0;
    std::string name;
    std::string folded;
    std::int64_t doc_id = 0;
};

// The stored entries of these products (server).
std::map<std::int64_t, Stored> stored_entries(db::Session& s, const std::vector<std::int64_t>& ids) {
    constexpr std::size_t CHUNK = 500;
    std::map<std::int64_t, Stored> out;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        std::string sql = "SELECT product_id, organization_id, name, folded, doc_id FROM product_search WHERE product_id IN (";
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        sql += ')';
        for (const db::Row& r : s.query(sql, params)) {
            out[r.get_int(0)] = Stored{r.get_int(1), r.get_text(2), r.get_text(3), r.get_int(4)};
        }
    }
    return out;
}

// Drops the window rows of stored entries, each by its full key.
void drop_windows(db::Session& s, const std::map<std::int64_t, Stored>& entries) {
    for (const auto& [id, e] : entries) {
        const std::vector<std::int64_t> windows = entry_windows(e.folded);
        constexpr std::size_t CHUNK = 400;
        for (std::size_t start = 0; start < windows.size(); start += CHUNK) {
            const std::size_t n = std::min(CHUNK, windows.size() - start);
            std::string sql =
                "DELETE FROM product_search_windows WHERE organization_id = ? AND doc_id = ? AND product_id = ? AND gram IN (";
            db::Params params{e.organization_id, e.doc_id, id};
            for (std::size_t i = 0; i < n; ++i) {
                sql += i == 0 ? "?" : ", ?";
                params.emplace_back(windows[start + i]);
            }
            sql += ')';
            s.execute(sql, params);
        }
    }
}

void unindex_ids(db::Session& s, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    if (!on_sqlite(s)) drop_windows(s, stored_entries(s, ids));
    db::Statement& drop = s.connection().prepare("DELETE FROM product_search WHERE product_id = ?");
    for (std::int64_t id : ids) drop.execute({id});
}

// The next free document number: above every document the word table has ever held, live or
// dead, and at least `floor`. On the server documents need not differ (the product is part of
// every key), so later entries all take `floor`.
std::int64_t next_doc(db::Session& s, std::int64_t floor) {
    if (!on_sqlite(s)) return floor;
    const auto row = s.query_one("SELECT COALESCE(MAX(docid), 0) FROM product_search_grams_docsize");
    return std::max(floor, row->get_int(0) + 1);
}

// A number between the entry's neighbours in list order, among the documents numbered in list
// order, that no document of the word table holds, live or dead (a word table cannot forget
// one); none when there is no room, and the entry is numbered as a recent one. Each neighbour is
// read along the key (same name by id, then the names before or after), so this costs a few
// look-ups whatever the size of the catalogue.
std::optional<std::int64_t> slot_in_order(db::Session& s, const Entry& e) {
    // The nearest entry along the key that is numbered in list order, among the next few (recent
    // ones are skipped in code: a condition on the number could lead the planner off the key).
    // NONE: there is no entry that side; BLOCKED: only recent ones near it.
    constexpr std::int64_t LOOK = 8;
    constexpr std::int64_t NONE = -1;
    constexpr std::int64_t BLOCKED = -2;
    auto nearest = [&](const std::vector<db::Row>& rows) {
        for (const db::Row& r : rows) {
            if (r.get_int(0) < RECENT_DOCS) return r.get_int(0);
        }
        return static_cast<std::int64_t>(rows.size()) == LOOK ? BLOCKED : NONE;
    };
    auto neighbour = [&](bool before) {
        const char* cmp = before ? "<" : ">";
        const char* dir = before ? " DESC" : "";
        const std::string head = "SELECT doc_id FROM product_search WHERE organization_id = ? AND ";
        const std::int64_t same = nearest(s.query(
            head + "name = ? AND product_id " + cmp + " ? ORDER BY product_id" + dir + " LIMIT ?",
            {e.organization_id, e.name, e.id, LOOK}));
        if (same != NONE) return same;
        return nearest(s.query(head + "name " + cmp + " ? ORDER BY name" + dir + ", product_id" + dir + " LIMIT ?",
                               {e.organization_id, e.name, LOOK}));
    };
    // Past the organisation's own entries the bound is another organisation's, not looked for.
    auto others = [&](const char* cmp) {
        return s.query_one(std::string("SELECT 1 FROM product_search WHERE organization_id ") + cmp + " ? LIMIT 1",
                           {e.organization_id})
            .has_value();
    };
    std::int64_t low = neighbour(true);
    if (low == BLOCKED || (low == NONE && others("<"))) return std::nullopt;
    if (low == NONE) low = 0;
    std::int64_t high = neighbour(false);
    if (high == BLOCKED || (high == NONE && others(">"))) return std::nullopt;
    if (high == NONE) high = RECENT_DOCS;
    if (high - low < 2) return std::nullopt;
    std::int64_t doc = low + std::min((high - low) / 2, DOC_GAP);  // about ten saves fit between two
    if (!on_sqlite(s)) return doc;
    for (int tries = 0; tries < 4 && doc < high; ++tries, ++doc) {
        if (!s.query_one("SELECT 1 FROM product_search_grams_docsize WHERE docid = ?", {doc})) return doc;
    }
    return std::nullopt;
}

// Every word of a folded text, as the word table (SQLite) or the full-text column (server)
// takes them: its three-byte windows and the short words of its one- and two-byte windows.
std::string join_grams(std::string_view folded) {
    std::string out;
    for (const std::string& g : grams_of(folded)) {
        if (!out.empty()) out += ' ';
        out += g;
    }
    for (const std::string& g : short_grams_of(folded)) {
        if (!out.empty()) out += ' ';
        out += g;
    }
    return out;
}

// The columns of entry_table(), in the order write_entries gives them.
const std::vector<std::string>& entry_columns() {
    static const std::vector<std::string> columns = {"organization_id", "name",       "product_id", "folded",
                                                     "category_id",     "is_active",  "updated_at", "doc_id"};
    return columns;
}

// Writes the entries; `known_new` when none of them is in the table yet (a fill).
void write_entries(db::Session& s, const std::vector<Entry>& entries, std::int64_t first_doc, bool known_new = false) {
    if (entries.empty()) return;
    if (!on_sqlite(s) && !known_new && first_doc == RECENT_DOCS && entries.size() > 1 && entries.size() <= 16) {
        // A few entries one by one, so each finds the ones before it as neighbours.
        for (const Entry& e : entries) write_entries(s, std::vector<Entry>{e}, first_doc, false);
        return;
    }
    if (!on_sqlite(s)) {
        // An entry whose organisation and name stay keeps its document, so its place in the
        // ordered windows stays right and it does not join the entries read whole.
        std::map<std::int64_t, Stored> old;
        std::vector<std::int64_t> ids;
        ids.reserve(entries.size());
        for (const Entry& e : entries) ids.push_back(e.id);
        if (!known_new) {
            old = stored_entries(s, ids);
            drop_windows(s, old);
            db::Statement& drop = s.connection().prepare("DELETE FROM product_search WHERE product_id = ?");
            for (const auto& [id, e] : old) drop.execute({id});
        }
        std::vector<db::Params> rows;
        std::vector<std::array<std::int64_t, 4>> windows;
        rows.reserve(entries.size());
        std::int64_t doc = first_doc;
        // A single entry placed anew (a product saved) takes a number in list order; entries of a
        // large write (an import) are not yet in the table to be each other's neighbours.
        const bool slot_one = !known_new && entries.size() == 1 && first_doc == RECENT_DOCS;
        for (const Entry& e : entries) {
            std::int64_t d = doc;
            if (const auto it = old.find(e.id); it != old.end() && it->second.organization_id == e.organization_id &&
                                                it->second.name == e.name) {
                d = it->second.doc_id;
            } else if (slot_one) {
                d = slot_in_order(s, e).value_or(doc);
            }
            if (known_new) doc += DOC_GAP;
            rows.push_back({e.organization_id, e.name, e.id, e.folded, e.category_id, e.is_active, e.updated_at, d});
            for (std::int64_t w : entry_windows(e.folded)) windows.push_back({e.organization_id, w, d, e.id});
        }
        db::insert_rows(s, "product_search", entry_columns(), rows);
        // In key order, so each statement's rows land together.
        std::sort(windows.begin(), windows.end());
        std::vector<db::Params> window_rows;
        window_rows.reserve(windows.size());
        for (const auto& w : windows) window_rows.push_back({w[0], w[1], w[2], w[3]});
        db::insert_rows(s, "product_search_windows", window_columns(), window_rows);
        return;
    }
    if (!known_new) {
        std::vector<std::int64_t> ids;
        ids.reserve(entries.size());
        for (const Entry& e : entries) ids.push_back(e.id);
        unindex_ids(s, ids);
    }
    std::int64_t doc = next_doc(s, first_doc);
    for (const Entry& e : entries) {
        std::optional<std::int64_t> slot;
        if (!known_new && first_doc == RECENT_DOCS) slot = slot_in_order(s, e);
        const std::int64_t d = slot.value_or(doc);
        s.execute("INSERT INTO product_search (organization_id, name, product_id, folded, category_id, is_active, "
                  "updated_at, doc_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {e.organization_id, e.name, e.id, e.folded, e.category_id, e.is_active, e.updated_at, d});
        s.execute("INSERT INTO product_search_grams (docid, grams) VALUES (?, ?)", {d, join_grams(e.folded)});
        if (slot) continue;
        doc += known_new ? DOC_GAP : 1;
    }
}

void write_entries(db::Session& s, const std::vector<Entry>& entries) { write_entries(s, entries, RECENT_DOCS); }

// Calls fn with the organisation's live products as entries, in list order, a batch at a time:
// the rest of the current name by id, then the names after it.
template <class F>
void for_each_batch_in_order(db::Session& s, std::int64_t org, F&& fn) {
    // On the server the name index by hint: left to itself the server reads the organisation's
    // names from the first one at every batch, so a fill took time in the square of the catalogue.
    const std::string head = "SELECT " + std::string(SOURCE_COLUMNS) + " FROM products p" +
                             (on_sqlite(s) ? "" : " FORCE INDEX (ix_products_organization_id_name)") +
                             " WHERE p.organization_id = ? AND ";
    const std::string same_name = head + "p.name = ? AND p.id > ? AND p.deleted_at IS NULL ORDER BY p.id LIMIT ?";
    const std::string later_names = head + "p.name > ? AND p.deleted_at IS NULL ORDER BY p.name, p.id LIMIT ?";
    const std::string first_names = head + "p.deleted_at IS NULL ORDER BY p.name, p.id LIMIT ?";
    std::optional<std::pair<std::string, std::int64_t>> last;  // name and id of the last one passed on
    for (;;) {
        std::vector<db::Row> rows;
        if (last) {
            rows = s.query(same_name, {org, last->first, last->second, FILL_BATCH});
            if (static_cast<std::int64_t>(rows.size()) < FILL_BATCH) {
                auto more = s.query(later_names, {org, last->first, FILL_BATCH - static_cast<std::int64_t>(rows.size())});
                for (db::Row& r : more) rows.push_back(std::move(r));
            }
        } else {
            rows = s.query(first_names, {org, FILL_BATCH});
        }
        if (rows.empty()) return;
        const std::vector<Entry> entries = entries_of_rows(rows);
        last.emplace(entries.back().name, entries.back().id);
        fn(entries);
    }
}

// Fills the emptied tables (SQLite) from every live product in list order, a batch at a time.
void fill(db::Session& s) {
    s.execute("DELETE FROM product_search");
    // A table without a copy of its words cannot be emptied row by row.
    s.connection().execute_script("DROP TABLE IF EXISTS \"product_search_grams\"; " + std::string(CREATE_GRAMS));
    std::vector<std::int64_t> orgs;
    for (const db::Row& r : s.query("SELECT id FROM organizations ORDER BY id")) orgs.push_back(r.get_int(0));
    std::int64_t doc = 1;
    for (std::int64_t org : orgs) {
        for_each_batch_in_order(s, org, [&](const std::vector<Entry>& entries) {
            write_entries(s, entries, doc, true);
            doc += static_cast<std::int64_t>(entries.size()) * DOC_GAP;
        });
    }
    // One segment for the whole load, which the look-ups then read at once.
    s.execute("INSERT INTO product_search_grams (product_search_grams) VALUES ('optimize')");
}

// A copy of a side table's definition under another name.
db::TableDef renamed(const db::TableDef& t, std::string name) {
    db::TableDef d = t;
    d.name = std::move(name);
    return d;
}

void reindex_ids(db::Session& s, const std::vector<std::int64_t>& ids);

// The tables a server build fills before they take the live ones' place.
struct Target {
    std::string entries;
    std::string windows;
};

// The server's fill of its build's new, empty tables. The entries go in list order, a batch per
// transaction, and stay in memory as their folded texts; then the windows of each organisation go
// in key order, a range of windows at a time: every window row lands after the one before, at the
// end of the table's key, so none waits for a page of a table far larger than the server's
// memory, as rows placed in key order of their entries would (tens of millions at a large
// catalogue). Each range is sorted here; a few passes over the texts cost less than the server
// sorting them. The rows are those write_entries would write. `stop` is looked at between batches.
constexpr std::int64_t WINDOW_RANGE_ROWS = std::int64_t{4} << 20;  // rows sorted at once (8 bytes each)
constexpr std::size_t WINDOW_ROWS_PER_STATEMENT = 5000;
constexpr std::size_t WINDOW_STATEMENTS_PER_TRANSACTION = 40;

void fill_server(db::Session& s, const Target& target, const std::atomic<bool>* stop) {
    auto next_transaction = [&s, stop] {
        s.connection().commit();
        if (stop && stop->load()) throw tavrin::Error("cancelled");
        s.connection().begin(true);
    };
    // The entries of one organisation, in list order.
    struct Kept {
        std::int64_t product_id = 0;
        std::int64_t doc_id = 0;
        std::size_t text_end = 0;  // in `texts`, where this entry's folded text ends
    };
    std::vector<Kept> kept;
    std::string texts;
    auto text_of_kept = [&](std::size_t i) {
        const std::size_t from = i == 0 ? 0 : kept[i - 1].text_end;
        return std::string_view(texts).substr(from, kept[i].text_end - from);
    };
    constexpr std::size_t WIDTH = 4;  // the columns of window_table()
    auto insert_of = [&target](std::size_t rows) {
        std::string sql = "INSERT INTO " + target.windows + " (organization_id, gram, doc_id, product_id) VALUES ";
        for (std::size_t r = 0; r < rows; ++r) sql += r == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
        return sql;
    };
    const std::string insert_sql = insert_of(WINDOW_ROWS_PER_STATEMENT);

    auto write_windows = [&](std::int64_t org) {
        // Rows per window bucket (the window's first two bytes), to cut ranges of a bounded size.
        std::vector<std::int64_t> per_bucket(std::size_t{1} << 16, 0);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            for_each_window(text_of_kept(i), [&](std::int64_t w) { ++per_bucket[static_cast<std::size_t>(w >> 8)]; });
        }
        std::size_t statements = 0;
        std::vector<std::uint64_t> keys;  // window << 32 | the entry's place in `kept`
        db::Params params;
        params.reserve(WINDOW_ROWS_PER_STATEMENT * WIDTH);
        auto flush = [&](bool whole) {
            if (params.empty() || (!whole && params.size() < WINDOW_ROWS_PER_STATEMENT * WIDTH)) return;
            s.execute(params.size() == WINDOW_ROWS_PER_STATEMENT * WIDTH ? insert_sql : insert_of(params.size() / WIDTH),
                      params);
            params.clear();
            if (++statements % WINDOW_STATEMENTS_PER_TRANSACTION == 0) next_transaction();
        };
        for (std::size_t first = 0; first < per_bucket.size();) {
            std::size_t last = first;  // buckets [first, last) make this range
            std::int64_t rows = 0;
            while (last < per_bucket.size() && (last == first || rows + per_bucket[last] <= WINDOW_RANGE_ROWS)) {
                rows += per_bucket[last++];
            }
            if (rows > 0) {
                const auto low = static_cast<std::int64_t>(first) << 8;
                const auto high = static_cast<std::int64_t>(last) << 8;
                keys.clear();
                keys.reserve(static_cast<std::size_t>(rows));
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    for_each_window(text_of_kept(i), [&](std::int64_t w) {
                        if (w >= low && w < high) keys.push_back((static_cast<std::uint64_t>(w) << 32) | i);
                    });
                }
                std::sort(keys.begin(), keys.end());
                keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
                for (const std::uint64_t k : keys) {
                    const Kept& e = kept[static_cast<std::size_t>(k & 0xFFFFFFFFu)];
                    params.insert(params.end(), {org, static_cast<std::int64_t>(k >> 32), e.doc_id, e.product_id});
                    flush(false);
                }
            }
            first = last;
        }
        flush(true);
        next_transaction();
    };

    std::vector<std::int64_t> orgs;
    for (const db::Row& r : s.query("SELECT id FROM organizations ORDER BY id")) orgs.push_back(r.get_int(0));
    std::int64_t doc = 1;
    for (std::int64_t org : orgs) {
        kept.clear();
        texts.clear();
        for_each_batch_in_order(s, org, [&](const std::vector<Entry>& entries) {
            std::vector<db::Params> rows;
            rows.reserve(entries.size());
            for (const Entry& e : entries) {
                rows.push_back({e.organization_id, e.name, e.id, e.folded, e.category_id, e.is_active, e.updated_at, doc});
                texts += e.folded;
                kept.push_back(Kept{e.id, doc, texts.size()});
                doc += DOC_GAP;
            }
            db::insert_rows(s, target.entries, entry_columns(), rows);
            next_transaction();
        });
        write_windows(org);
    }
}

// The server's build: the tables are filled under other names (see fill_server) and take the
// live ones' place when full. Until then
// a search answers from the live tables, or when there are none (a first start, or an index of
// an older form, dropped first) from the products table. Products written meanwhile are indexed
// again at the end.
void build_on_server(db::Session& s, const std::atomic<bool>* stop) {
    // Two installations starting on one new database, through one server or through two nodes
    // of a cluster, would fill the same tables: the second waits for the first. The lock's
    // statements commit on their own; the build's tables commit anyway.
    const bool was_current = tables_current(s);  // a rebuild on purpose
    const db::ClusterLock lock(s.connection(), "search_index", std::chrono::minutes(10), std::chrono::hours(1), stop);
    if (!was_current && tables_current(s)) return;  // built meanwhile by the one that held the lock
    const db::DateTime started = db::utcnow() - std::chrono::minutes(1);  // clocks of other tills drift
    if (!tables_current(s)) drop_tables(s);
    // Fill tables a build stopped half-way left behind (none is filling now: the lock is ours).
    for (const db::Row& r : s.query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                                    "AND (table_name LIKE 'product\\_search\\_fill%' OR "
                                    "table_name LIKE 'product\\_search\\_windows\\_fill%')")) {
        s.connection().execute_script("DROP TABLE IF EXISTS " + db::quote_identifier(s.backend(), r.get_text(0)));
    }
    // Names of this build's own, so no other build's tables are ever taken for them.
    const std::string tag = lock.holder().substr(0, 12);
    const Target target{"product_search_fill_" + tag, "product_search_windows_fill_" + tag};
    for (const db::TableDef& t : {renamed(entry_table(), target.entries), renamed(window_table(), target.windows)}) {
        for (const std::string& sql : db::create_table_sql(t, s.backend())) s.connection().execute_script(sql);
    }
    fill_server(s, target, stop);
    s.connection().execute_script("DROP TABLE IF EXISTS `product_search_windows`");
    s.connection().execute_script("DROP TABLE IF EXISTS `product_search`");
    s.connection().execute_script("RENAME TABLE `" + target.entries + "` TO `product_search`, `" + target.windows +
                                  "` TO `product_search_windows`");
    for (const std::string& sql : db::create_table_sql(state_table(), s.backend())) {
        s.connection().execute_script(sql);
    }
    s.execute("DELETE FROM product_search_state");
    s.execute("INSERT INTO product_search_state (format) VALUES (?)", {SERVER_FORMAT});
    // Of the products written since the start, those whose entry differs from them.
    std::vector<std::int64_t> changed;
    for (const db::Row& r :
         s.query("SELECT p.id FROM products p LEFT JOIN product_search x ON x.product_id = p.id WHERE p.updated_at >= ? "
                 "AND ((p.deleted_at IS NULL AND (x.product_id IS NULL OR x.updated_at IS NULL OR "
                 "x.updated_at <> p.updated_at)) OR (p.deleted_at IS NOT NULL AND x.product_id IS NOT NULL))",
                 {started})) {
        changed.push_back(r.get_int(0));
    }
    reindex_ids(s, changed);
}

void build(db::Session& s, const std::atomic<bool>* stop = nullptr) {
    if (!on_sqlite(s)) {
        build_on_server(s, stop);
        return;
    }
    if (tables_current(s)) {
        fill(s);
        return;
    }
    drop_tables(s);
    create_tables(s);
    fill(s);
    s.execute("INSERT INTO product_search_state (format) VALUES (?)", {SQLITE_FORMAT});
}

// Runs one upkeep write; missing tables are built on SQLite and left for start-up on the server.
template <class F>
void upkeep(db::Session& s, F&& write) {
    try {
        write();
    } catch (const db::DbError&) {
        if (exists(s)) throw;
        if (on_sqlite(s)) build(s);  // the products are written already, so this covers the change too
    }
}

bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Writes the entries of these products as stored now; those deleted or gone lose theirs.
void reindex_ids(db::Session& s, const std::vector<std::int64_t>& ids) {
    constexpr std::size_t CHUNK = 500;  // SQLite 3.15 allows 999 placeholders
    std::vector<Entry> live;
    std::vector<std::int64_t> dropped;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        std::string sql = "SELECT " + std::string(SOURCE_COLUMNS) + ", p.deleted_at FROM products p WHERE p.id IN (";
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        sql += ')';
        std::set<std::int64_t> seen;
        for (const db::Row& r : s.query(sql, params)) {
            seen.insert(r.get_int(0));
            if (r.is_null(9)) live.push_back(entry_of_row(r));
            else dropped.push_back(r.get_int(0));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (seen.count(ids[start + i]) == 0) dropped.push_back(ids[start + i]);
        }
    }
    write_entries(s, live);
    unindex_ids(s, dropped);
}

// The commit step: every product row the unit of work wrote gets its entry rewritten.
// The innermost DeferredUpkeep alive on this thread.
thread_local DeferredUpkeep* t_deferred = nullptr;

void keep_index_current(db::Session& s, const db::ChangeSet& changes) {
    const std::vector<std::int64_t> ids = changes.ids_of("products");
    if (ids.empty()) return;
    if (t_deferred != nullptr && t_deferred->hold(s, ids)) return;
    upkeep(s, [&] { reindex_ids(s, ids); });
}

const bool g_upkeep_installed = (db::register_commit_step("product_search", &keep_index_current), true);

}  // namespace

std::string fold(std::string_view text) { return utils::text::fold(text); }

std::string escape_like(std::string_view text) { return utils::text::like_escape(text); }

std::string_view like_escaped(db::Backend backend) { return db::like_sql(backend); }

std::string product_text(const db::Record& product) {
    return text_of(product.get_text("name"), product.get_text("sku"), product.get_opt_text("barcode").value_or(""),
                   product.get_opt_text("plu").value_or(""));
}

std::vector<std::string> grams_of(std::string_view folded) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        const std::string_view w = folded.substr(i, 3);
        if (w.find(FIELD_SEPARATOR) != std::string_view::npos) continue;
        std::string token;
        if (is_word_byte(static_cast<unsigned char>(w[0])) && is_word_byte(static_cast<unsigned char>(w[1])) &&
            is_word_byte(static_cast<unsigned char>(w[2]))) {
            token = w;
        } else {
            token = "x" + utils::to_hex(w);
        }
        if (seen.insert(token).second) out.push_back(std::move(token));
    }
    return out;
}

std::vector<std::string> short_grams_of(std::string_view folded) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (std::size_t width = 1; width <= 2; ++width) {
        for (std::size_t i = 0; i + width <= folded.size(); ++i) {
            const std::string_view w = folded.substr(i, width);
            if (w.find(FIELD_SEPARATOR) != std::string_view::npos) continue;
            std::string token = (width == 1 ? "uu" : "b") + utils::to_hex(w);
            if (seen.insert(token).second) out.push_back(std::move(token));
        }
    }
    return out;
}

bool exists(db::Session& session) { return tables_current(session); }

namespace {

// The words a folded text is looked up by: its three-byte windows, or for one or two bytes the
// one short word of the whole text.
std::vector<std::string> query_words(std::string_view folded) {
    if (folded.size() >= 3) return grams_of(folded);
    if (folded.empty()) return {};
    const std::vector<std::string> all = short_grams_of(folded);
    return {all.back()};  // the window as wide as the text comes last
}

// --- How large each word's document list is (SQLite) --------------------------------------------
// A match of several words steps through every word's list from its first document, and the
// list of a window such as "sku" or "000" holds nearly every entry: reading it costs more than
// the page it helps to find. The word table's own b-trees tell how large each list is, without
// reading any. Each segment is a b-tree of nodes (its root in "_segdir", the others by number in
// "_segments"), every node beginning with its height as a varint (seven bits a byte, low ones
// first). A leaf (height 0) holds its words in order, each prefix-compressed (the first as its
// length and bytes, each later one as the length it shares with the one before and the length
// and bytes of the rest), each followed by the length of its list and the list. An interior node
// holds after its height the number of its first child and its words in that form without
// lists; the children are numbered on from the first, and the one after word i holds the words
// from word i up. A word whose list outgrows a node gets a leaf of its own, whose length is read
// without its bytes.

bool read_varint(std::string_view b, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at < b.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(b[at++]);
        out |= static_cast<std::uint64_t>(c & 0x7F) << shift;
        if ((c & 0x80) == 0) return true;
    }
    return false;
}

// Reads the next word of a node into `word` (prefix-compressed after the first); false when the
// node is cut short.
bool next_node_word(std::string_view node, std::size_t& at, bool first, std::string& word) {
    std::uint64_t shared = 0;
    std::uint64_t rest = 0;
    if (!first && !read_varint(node, at, shared)) return false;
    if (!read_varint(node, at, rest) || shared > word.size() || rest > node.size() - at) return false;
    word.resize(static_cast<std::size_t>(shared));
    word.append(node.substr(at, static_cast<std::size_t>(rest)));
    at += static_cast<std::size_t>(rest);
    return true;
}

// The length of the word's list in a leaf, 0 when the leaf lacks it; none when the node is not
// one that can be read.
std::optional<std::int64_t> list_in_leaf(std::string_view node, std::string_view word) {
    std::size_t at = 0;
    std::uint64_t height = 0;
    if (!read_varint(node, at, height) || height != 0) return std::nullopt;
    std::string held;
    for (bool first = true; at < node.size(); first = false) {
        std::uint64_t list = 0;
        if (!next_node_word(node, at, first, held) || !read_varint(node, at, list) || list > node.size() - at) {
            return std::nullopt;
        }
        at += static_cast<std::size_t>(list);
        const int order = held.compare(word);
        if (order == 0) return static_cast<std::int64_t>(list);
        if (order > 0) return 0;
    }
    return 0;
}

// The child of an interior node under which the word would be; none when the node cannot be read.
std::optional<std::int64_t> child_holding(std::string_view node, std::string_view word) {
    std::size_t at = 0;
    std::uint64_t height = 0;
    std::uint64_t child = 0;
    if (!read_varint(node, at, height) || height == 0 || !read_varint(node, at, child)) return std::nullopt;
    std::string held;
    for (bool first = true; at < node.size(); first = false, ++child) {
        if (!next_node_word(node, at, first, held)) return std::nullopt;
        if (held.compare(word) > 0) break;
    }
    return static_cast<std::int64_t>(child);
}

std::optional<std::uint64_t> height_of(std::string_view node) {
    std::size_t at = 0;
    std::uint64_t height = 0;
    if (!read_varint(node, at, height)) return std::nullopt;
    return height;
}

// A leaf longer than this is taken as the list of the one word it holds and is never read.
constexpr std::int64_t READ_LEAF_BYTES = 16 * 1024;

// The bytes of each word's document lists over every segment of the word table (a leaf of its
// own counted whole); empty when a node is not in the form described above.
std::vector<std::int64_t> list_bytes(db::Session& s, const std::vector<std::string>& words) {
    if (!on_sqlite(s)) return {};
    std::vector<std::int64_t> out(words.size(), 0);
    const std::string block =
        "SELECT length(block), CASE WHEN length(block) <= ? THEN block END FROM product_search_grams_segments "
        "WHERE blockid = ?";
    for (const db::Row& segment : s.query("SELECT root FROM product_search_grams_segdir")) {
        const std::string root = segment.get_text(0);
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string node = root;
            for (int depth = 0;; ++depth) {
                const auto height = height_of(node);
                if (!height || depth > 16) return {};
                if (*height == 0) {
                    const auto list = list_in_leaf(node, words[i]);
                    if (!list) return {};
                    out[i] += *list;
                    break;
                }
                const auto child = child_holding(node, words[i]);
                if (!child) return {};
                const auto rows = s.query(block, {READ_LEAF_BYTES, *child});
                if (rows.empty()) return {};
                if (rows.front().is_null(1)) {  // a long leaf: one word's list
                    if (*height != 1) return {};
                    out[i] += rows.front().get_int(0);
                    break;
                }
                node = rows.front().get_text(1);
            }
        }
    }
    return out;
}

// The words of a longer text that its matches are looked up by: the one with the shortest lists
// and those whose lists are at most a few times as long, up to a few (the folded text is checked
// on every match anyway, so the words only narrow what is read). All of them when the lists
// cannot be read.
constexpr std::size_t MATCH_WORDS = 3;
constexpr std::int64_t MATCH_WORD_RATIO = 8;

std::vector<std::string> rarest_words(db::Session& s, const std::vector<std::string>& words) {
    if (words.size() <= 1) return words;
    const std::vector<std::int64_t> bytes = list_bytes(s, words);
    if (bytes.size() != words.size()) return words;
    std::vector<std::size_t> order(words.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] < bytes[b]; });
    std::vector<std::string> out;
    const std::int64_t rarest = bytes[order.front()];
    for (std::size_t i : order) {
        if (out.size() == MATCH_WORDS || (!out.empty() && bytes[i] > rarest * MATCH_WORD_RATIO)) break;
        out.push_back(words[i]);
    }
    return out;
}

// The first column of the rows of `sql` after LIMIT ? OFFSET ? when a page is asked for.
std::vector<std::int64_t> paged_ids(db::Session& s, std::string sql, db::Params params, bool limited,
                                    std::int64_t limit, std::int64_t offset) {
    if (limited || offset > 0) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(limit);
        params.emplace_back(offset);
    }
    std::vector<std::int64_t> ids;
    for (const db::Row& r : s.query(sql, params)) ids.push_back(r.get_int(0));
    return ids;
}

// The page on the server from the ordered windows. `parts` are the windows read: each gives the
// entries holding it, those numbered in list order read from the first until the page is full,
// the later ones whole; all of them sorted together as the list sorts (an entry found through two
// windows once). `checks` holds what each read tests beyond the list's filters.
std::vector<std::int64_t> server_windows_page(db::Session& s, std::int64_t organization_id,
                                              const std::vector<std::int64_t>& parts, std::string_view later,
                                              const db::Params& later_params, const std::string& checks,
                                              const db::Params& check_params, std::int64_t offset,
                                              std::int64_t limit) {
    const bool limited = limit != std::numeric_limits<std::int64_t>::max();
    const std::string head =
        "SELECT s.product_id, s.name FROM product_search_windows g STRAIGHT_JOIN product_search s "
        "ON s.product_id = g.product_id WHERE g.organization_id = ? AND ";
    std::string sql = "SELECT DISTINCT u.product_id, u.name FROM (";
    db::Params p;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        sql += i == 0 ? "(" : " UNION ALL (";
        sql += head + "g.gram = ? AND g.doc_id < ? AND " + checks + " ORDER BY g.doc_id";
        p.insert(p.end(), {organization_id, parts[i], RECENT_DOCS});
        p.insert(p.end(), check_params.begin(), check_params.end());
        if (limited) {
            sql += " LIMIT ?";
            p.emplace_back(offset + limit);
        }
        sql += ')';
    }
    sql += " UNION ALL (" + head + std::string(later) + " AND g.doc_id >= ? AND " + checks + ")) u ORDER BY u.name, u.product_id";
    p.emplace_back(organization_id);
    p.insert(p.end(), later_params.begin(), later_params.end());
    p.emplace_back(RECENT_DOCS);
    p.insert(p.end(), check_params.begin(), check_params.end());
    return paged_ids(s, std::move(sql), std::move(p), limited, limit, offset);
}

// The ordered entries holding every one of these windows, found by stepping through the windows'
// entries together: each step seeks a window past the entries another window lacks, so a run of
// entries holding only some of them ("feijao" for "queijo") is passed in one seek. Those passing
// `checks` are kept in list order, up to `wanted`.
std::vector<std::int64_t> ordered_in_all_windows(db::Session& s, std::int64_t organization_id,
                                                 const std::vector<std::int64_t>& windows, const std::string& checks,
                                                 const db::Params& check_params, std::int64_t wanted) {
    constexpr std::int64_t FETCH = 256;
    constexpr std::size_t CHECK_BATCH = 64;
    struct Cursor {
        std::int64_t gram = 0;
        std::vector<std::pair<std::int64_t, std::int64_t>> entries;  // document, product
        std::size_t at = 0;
        bool done = false;
    };
    std::vector<Cursor> cursors;
    for (std::int64_t w : windows) cursors.push_back(Cursor{w, {}, 0, false});
    // Moves to the first entry at or past the document; false when there is none.
    auto seek = [&](Cursor& c, std::int64_t doc) {
        while (c.at < c.entries.size() && c.entries[c.at].first < doc) ++c.at;
        if (c.at < c.entries.size()) return true;
        if (c.done) return false;
        c.entries.clear();
        c.at = 0;
        for (const db::Row& r : s.query("SELECT doc_id, product_id FROM product_search_windows WHERE organization_id = ? "
                                        "AND gram = ? AND doc_id >= ? AND doc_id < ? ORDER BY doc_id LIMIT ?",
                                        {organization_id, c.gram, doc, RECENT_DOCS, FETCH})) {
            c.entries.emplace_back(r.get_int(0), r.get_int(1));
        }
        c.done = static_cast<std::int64_t>(c.entries.size()) < FETCH;
        return !c.entries.empty();
    };
    std::vector<std::int64_t> found;
    std::vector<std::int64_t> candidates;
    auto check = [&] {
        if (candidates.empty()) return;
        db::Params p(candidates.begin(), candidates.end());
        p.insert(p.end(), check_params.begin(), check_params.end());
        std::set<std::int64_t> passed;
        for (const db::Row& r : s.query("SELECT s.product_id FROM product_search s WHERE s.product_id IN (" +
                                            db::placeholders(candidates.size()) + ") AND " + checks,
                                        p)) {
            passed.insert(r.get_int(0));
        }
        for (std::int64_t id : candidates) {
            if (passed.count(id) != 0) found.push_back(id);
        }
        candidates.clear();
    };
    std::int64_t doc = 0;
    while (static_cast<std::int64_t>(found.size()) < wanted) {
        bool aligned = true;
        bool exhausted = false;
        for (Cursor& c : cursors) {
            if (!seek(c, doc)) {
                exhausted = true;
                break;
            }
            if (c.entries[c.at].first > doc) {
                doc = c.entries[c.at].first;
                aligned = false;
            }
        }
        if (exhausted) break;
        if (!aligned) continue;
        candidates.push_back(cursors.front().entries[cursors.front().at].second);
        ++doc;
        if (candidates.size() >= CHECK_BATCH) check();
    }
    check();
    if (static_cast<std::int64_t>(found.size()) > wanted) found.resize(static_cast<std::size_t>(wanted));
    return found;
}

// A text of three bytes or more: read along its rarest window (counted up to a bound, past which
// a window counts as common), the text checked on each entry unless it is that window.
std::vector<std::int64_t> server_window_search(db::Session& s, std::int64_t organization_id, std::string_view folded,
                                               const std::string& filters, const db::Params& filter_params,
                                               const std::string& pattern, std::int64_t offset,
                                               std::int64_t limit, std::int64_t common_window) {
    const std::int64_t WINDOW_COUNT_CAP = std::max<std::int64_t>(1, common_window);
    const std::vector<std::int64_t> windows = packed_windows(folded);
    if (windows.empty()) return {};  // every window spans a field separator
    std::int64_t driver = windows.front();
    const bool one_window = folded.size() == 3;
    std::int64_t driver_count = WINDOW_COUNT_CAP;
    if (!one_window) {
        std::string sql = "SELECT ";
        db::Params p;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (i != 0) sql += ", ";
            sql += "(SELECT COUNT(*) FROM (SELECT 1 FROM product_search_windows WHERE organization_id = ? AND gram = ? "
                   "LIMIT " + std::to_string(WINDOW_COUNT_CAP) + ") w" + std::to_string(i) + ")";
            p.emplace_back(organization_id);
            p.emplace_back(windows[i]);
        }
        const auto row = s.query_one(sql, p);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const std::int64_t n = row->get_int(i);
            if (n < driver_count) {
                driver_count = n;
                driver = windows[i];
            }
        }
        if (driver_count == 0) return {};
    }
    std::string checks = filters;
    db::Params check_params = filter_params;
    if (!one_window) {
        checks += " AND s.folded" + std::string(like_escaped(s.backend()));
        check_params.emplace_back(pattern);
    }
    if (!one_window && driver_count >= WINDOW_COUNT_CAP && limit != std::numeric_limits<std::int64_t>::max()) {
        // Every window common: the page of the ordered entries by stepping through them all, and
        // the later entries of one window whole; the server sorts the few together.
        std::vector<std::int64_t> ids = ordered_in_all_windows(s, organization_id, windows, checks, check_params,
                                                               offset + limit);
        db::Params p{organization_id, driver, RECENT_DOCS};
        p.insert(p.end(), check_params.begin(), check_params.end());
        for (const db::Row& r : s.query("SELECT s.product_id FROM product_search_windows g STRAIGHT_JOIN product_search s "
                                        "ON s.product_id = g.product_id WHERE g.organization_id = ? AND g.gram = ? AND "
                                        "g.doc_id >= ? AND " + checks,
                                        p)) {
            ids.push_back(r.get_int(0));
        }
        if (ids.empty()) return {};
        std::vector<std::int64_t> page;
        db::Params q(ids.begin(), ids.end());
        q.emplace_back(limit);
        q.emplace_back(offset);
        for (const db::Row& r : s.query("SELECT product_id FROM product_search WHERE product_id IN (" +
                                            db::placeholders(ids.size()) + ") ORDER BY name, product_id LIMIT ? OFFSET ?",
                                        q)) {
            page.push_back(r.get_int(0));
        }
        return page;
    }
    return server_windows_page(s, organization_id, {driver}, "g.gram = ?", {driver}, checks, check_params, offset,
                               limit);
}

// A text of one or two bytes: the windows it begins are one range of keys; each window there is
// read as a window of a longer text is. The windows decide alone: every match begins one.

// Entries read first for a short text on the server, and the most windows it may begin to have
// its page read from them before the whole head is read.
constexpr std::int64_t SHORT_PROBE_ROWS = 400;
constexpr std::int64_t FEW_SHORT_WINDOWS = 24;

// The windows a short text begins, one seek each, added to `parts` (those found before, in
// order) until it holds `most` + 1 of them.
void short_windows(db::Session& s, std::int64_t organization_id, std::string_view folded,
                   std::vector<std::int64_t>& parts, std::int64_t most) {
    const std::int64_t high = packed(folded) | (folded.size() == 1 ? 0xFFFF : 0xFF);
    for (std::int64_t from = parts.empty() ? packed(folded) : parts.back() + 1;
         from <= high && static_cast<std::int64_t>(parts.size()) <= most;) {
        const auto next = s.query_one("SELECT gram FROM product_search_windows WHERE organization_id = ? AND gram "
                                      "BETWEEN ? AND ? ORDER BY gram LIMIT 1",
                                      {organization_id, from, high});
        if (!next) break;
        parts.push_back(next->get_int(0));
        from = parts.back() + 1;
    }
}

std::vector<std::int64_t> server_short_search(db::Session& s, std::int64_t organization_id,
                                              const std::vector<std::int64_t>& parts, const std::string& filters,
                                              const db::Params& filter_params, std::int64_t offset,
                                              std::int64_t limit) {
    if (parts.empty()) return {};
    // The windows named one by one, so the later entries are a range of each (past a range of
    // windows the server would read every entry of them).
    const db::Params named(parts.begin(), parts.end());
    return server_windows_page(s, organization_id, parts, "g.gram IN (" + db::placeholders(parts.size()) + ")", named,
                               filters, filter_params, offset, limit);
}

std::vector<std::int64_t> page_of(const std::vector<std::int64_t>& ids, std::int64_t offset, std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(ids.size())));
         i < ids.size() && static_cast<std::int64_t>(out.size()) < limit; ++i) {
        out.push_back(ids[i]);
    }
    return out;
}

}  // namespace

std::vector<std::int64_t> word_list_bytes(db::Session& session, const std::vector<std::string>& words) {
    return list_bytes(session, words);
}

std::vector<std::int64_t> search(db::Session& s, const Search& q) {
    s.flush_changes();  // products written so far in this unit of work are found
    const std::string folded = fold(utils::text::trim(q.text));
    const std::vector<std::string> words = query_words(folded);
    // Up to three bytes the text is one word of the index: its documents are exactly the matches.
    const bool words_decide = !words.empty() && folded.size() <= 3;

    std::string filters = "s.organization_id = ?";
    db::Params params{q.organization_id};
    if (q.active_only) {
        filters += " AND s.is_active = ?";
        params.emplace_back(true);
    }
    if (q.category_id) {
        filters += " AND s.category_id = ?";
        params.emplace_back(*q.category_id);
    } else if (q.uncategorized_only) {
        filters += " AND s.category_id IS NULL";
    }
    const std::string like = " AND s.folded" + std::string(like_escaped(s.backend()));
    const std::string pattern = utils::text::like_contains(folded);
    const std::int64_t offset = std::max<std::int64_t>(0, q.offset);
    const bool limited = q.limit.has_value();
    const std::int64_t limit = limited ? std::max<std::int64_t>(1, *q.limit) : std::numeric_limits<std::int64_t>::max();

    if (folded.empty()) {
        return paged_ids(s, "SELECT s.product_id FROM product_search s WHERE " + filters + " ORDER BY s.name, s.product_id",
                         params, limited, limit, offset);
    }

    const std::int64_t probe = std::max<std::int64_t>(q.probe_rows, 0);
    const std::int64_t later_entries = std::max<std::int64_t>(q.later_entries, 0);
    // First the head of the list: a text most products hold fills the page from its first
    // entries, sooner than its documents could be read and sorted. The head read whole is the
    // whole answer. `head_matches` counts the matches it held.
    std::int64_t head_matches = 0;
    auto head = [&](std::int64_t rows) -> std::optional<std::vector<std::int64_t>> {
        db::Params p{pattern};
        p.insert(p.end(), params.begin(), params.end());
        p.emplace_back(rows);
        std::int64_t read = 0;
        std::vector<std::int64_t> ids;
        // The pattern is tested in the select list, so the head is read once, in key order, and
        // nothing is sorted or copied aside.
        for (const db::Row& r : s.query("SELECT s.product_id, s.folded" + std::string(like_escaped(s.backend())) +
                                            " FROM product_search s WHERE " + filters +
                                            " ORDER BY s.name, s.product_id LIMIT ?",
                                        p)) {
            ++read;
            if (r.get_bool(1)) ids.push_back(r.get_int(0));
        }
        head_matches = static_cast<std::int64_t>(ids.size());
        if (head_matches >= offset + limit || read < rows) return page_of(ids, offset, limit);
        return std::nullopt;
    };

    if (!on_sqlite(s)) {
        // `limit` is the largest number when no limit is given. A text of three bytes or more
        // reads its page from the ordered windows at once.
        if (folded.size() >= 3) {
            return server_window_search(s, q.organization_id, folded, filters, params, pattern, offset, limit,
                                        q.common_window);
        }
        // A short text: a common one fills its page from the head of the list (its first
        // entries, or the rest of the head when the first show it nearly as common there). A
        // rarer one begins few windows, whose ordered entries give the page sooner than the whole
        // head is read; only when it begins many is the whole head read first. The rest of the
        // head is read until the page is full or `bound` entries are read (the server then stops
        // and may answer with none); short of a page the windows answer.
        auto server_head = [&](std::int64_t bound) -> std::optional<std::vector<std::int64_t>> {
            if (bound <= 0) return std::nullopt;
            db::Params p = params;
            p.emplace_back(pattern);
            p.emplace_back(offset + limit);
            std::vector<std::int64_t> ids;
            for (const db::Row& r : s.query("SELECT s.product_id FROM product_search s WHERE " + filters + like +
                                                " ORDER BY s.name, s.product_id LIMIT ? ROWS EXAMINED " +
                                                std::to_string(bound),
                                            p)) {
                ids.push_back(r.get_int(0));
            }
            if (static_cast<std::int64_t>(ids.size()) >= offset + limit) return page_of(ids, offset, limit);
            return std::nullopt;
        };
        const std::int64_t short_probe = std::min(probe, SHORT_PROBE_ROWS);
        bool head_read = false;
        if (limited) {
            if (auto page = head(short_probe)) return *page;
            if (probe > short_probe && head_matches * probe >= (offset + limit) * short_probe) {
                head_read = true;
                if (auto page = server_head(probe)) return *page;
            }
        }
        std::vector<std::int64_t> windows;
        short_windows(s, q.organization_id, folded, windows, FEW_SHORT_WINDOWS);
        if (static_cast<std::int64_t>(windows.size()) > FEW_SHORT_WINDOWS) {
            if (limited && probe > short_probe && !head_read) {
                if (auto page = server_head(probe)) return *page;
            }
            short_windows(s, q.organization_id, folded, windows, std::numeric_limits<std::int64_t>::max() - 1);
        }
        return server_short_search(s, q.organization_id, windows, filters, params, offset, limit);
    }

    if (limited) {
        if (auto page = head(probe)) return *page;
    }

    // The documents holding the text's rarest words (a text of up to three bytes is one word,
    // whose documents are exactly its matches). Those numbered in list order are read from the
    // first until the page is certainly full. The later ones are read whole: when there are few,
    // straight from their entries, since the word table would step through a common word's whole
    // list to reach them; otherwise through the words. Together they are sorted as the list sorts.
    const std::vector<std::string> looked_up = words_decide ? words : rarest_words(s, words);
    std::string match;
    for (const std::string& g : looked_up) {
        if (!match.empty()) match += ' ';
        match += g;
    }
    std::string text_filter = filters;
    db::Params filter_params = params;
    if (!words_decide) {
        text_filter += like;
        filter_params.emplace_back(pattern);
    }
    const std::string join =
        "SELECT s.product_id, s.name FROM product_search_grams g CROSS JOIN product_search s INDEXED BY "
        "ix_product_search_doc ON s.doc_id = g.docid WHERE g.product_search_grams MATCH ? AND g.docid ";
    db::Params ordered{match, RECENT_DOCS};
    ordered.insert(ordered.end(), filter_params.begin(), filter_params.end());
    std::string ordered_sql = join + "< ? AND " + text_filter + " ORDER BY g.docid";
    if (limited) {
        ordered_sql += " LIMIT ?";
        ordered.emplace_back(offset + limit);
    }

    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const db::Row& r : s.query(ordered_sql, ordered)) rows.emplace_back(r.get_text(1), r.get_int(0));
    const std::int64_t later = s.query_one("SELECT COUNT(*) FROM (SELECT 1 FROM product_search INDEXED BY "
                                           "ix_product_search_doc WHERE doc_id >= ? LIMIT ?) t",
                                           {RECENT_DOCS, later_entries + 1})
                                   ->get_int(0);
    if (later > later_entries) {
        db::Params recent{match, RECENT_DOCS};
        recent.insert(recent.end(), filter_params.begin(), filter_params.end());
        for (const db::Row& r : s.query(join + ">= ? AND " + text_filter, recent)) {
            rows.emplace_back(r.get_text(1), r.get_int(0));
        }
    } else if (later > 0) {
        db::Params recent{RECENT_DOCS};
        recent.insert(recent.end(), params.begin(), params.end());
        recent.emplace_back(pattern);
        for (const db::Row& r : s.query("SELECT s.product_id, s.name FROM product_search s INDEXED BY ix_product_search_doc "
                                        "WHERE s.doc_id >= ? AND " + filters + like,
                                        recent)) {
            rows.emplace_back(r.get_text(1), r.get_int(0));
        }
    }
    std::sort(rows.begin(), rows.end());  // byte order of the name, as SQLite sorts text
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.second);
    return page_of(ids, offset, limit);
}

void ensure_search_index(db::Session& session) {
    // Kept current by every catalogue write, so a stored index of the current form needs nothing.
    // Looked up first: on the server even CREATE TABLE IF NOT EXISTS commits the open work.
    if (!tables_current(session)) build(session);
}

void ensure_search_index(db::Session& session, const std::atomic<bool>& stop) {
    if (!tables_current(session)) build(session, &stop);
}

bool ensure_search_index_at_start(db::Session& session, std::int64_t max_products) {
    if (tables_current(session)) return false;
    if (!on_sqlite(session)) {
        const auto row = session.query_one("SELECT COUNT(*) FROM (SELECT 1 FROM products LIMIT ?) t",
                                           {max_products + 1});
        if (row && row->get_int(0) > max_products) return true;
    }
    build(session);
    return false;
}

bool is_current(db::Session& session) { return tables_current(session); }

bool needs_maintenance(db::Session& session) {
    if (!tables_current(session)) return false;
    if (!on_sqlite(session)) {
        // Entries written since the fill are read whole by every look-up of their windows.
        const std::int64_t live = session.query_one("SELECT COUNT(*) FROM product_search")->get_int(0);
        const std::int64_t recent =
            session.query_one("SELECT COUNT(*) FROM product_search WHERE doc_id >= ?", {RECENT_DOCS})->get_int(0);
        return recent > std::max(MAX_RECENT_DOCS, live / 10);
    }
    const std::int64_t live = session.query_one("SELECT COUNT(*) FROM product_search")->get_int(0);
    const std::int64_t recent =
        session.query_one("SELECT COUNT(*) FROM product_search WHERE doc_id >= ?", {RECENT_DOCS})->get_int(0);
    const std::int64_t docs = session.query_one("SELECT COUNT(*) FROM product_search_grams_docsize")->get_int(0);
    return recent > std::max(MAX_RECENT_DOCS, live / 10) || docs - live > std::max(MAX_RECENT_DOCS, live);
}

bool maintain_search_index(db::Session& session) {
    if (!needs_maintenance(session)) return false;
    if (on_sqlite(session)) fill(session);
    else build(session);  // the server's full-text index is made fastest over filled rows
    return true;
}

std::int64_t refresh_search_index(db::Session& s, std::optional<std::int64_t> organization_id) {
    s.flush_changes();  // what the table layer wrote is indexed by its own step, not counted here
    std::string where = "p.deleted_at IS NULL";
    db::Params params;
    if (organization_id) {
        where += " AND p.organization_id = ?";
        params.emplace_back(*organization_id);
    }
    const auto stale = s.query("SELECT " + std::string(SOURCE_COLUMNS) +
                                   " FROM products p LEFT JOIN product_search x ON x.product_id = p.id WHERE " + where +
                                   " AND (x.product_id IS NULL OR x.updated_at IS NULL OR x.updated_at <> p.updated_at"
                                   " OR x.organization_id <> p.organization_id)",
                               params);
    std::string gone_where = "product_id NOT IN (SELECT p.id FROM products p WHERE p.deleted_at IS NULL)";
    db::Params gone_params;
    if (organization_id) {
        gone_where += " AND organization_id = ?";
        gone_params.emplace_back(*organization_id);
    }
    std::vector<std::int64_t> gone;
    for (const db::Row& r : s.query("SELECT product_id FROM product_search WHERE " + gone_where, gone_params)) {
        gone.push_back(r.get_int(0));
    }
    const auto changed = static_cast<std::int64_t>(stale.size() + gone.size());
    // Entries written one at a time take numbers in list order only while their neighbours leave
    // room, and a catalogue filled by raw statements would have nearly all of them read whole by
    // every search: so many are numbered anew in list order, as maintenance would.
    if (on_sqlite(s) && changed > MAX_RECENT_DOCS &&
        changed > s.query_one("SELECT COUNT(*) FROM product_search")->get_int(0) / 10) {
        fill(s);
        return changed;
    }
    write_entries(s, entries_of_rows(stale));
    unindex_ids(s, gone);
    return changed;
}

void rebuild_search_index(db::Session& session) { build(session); }

void index_product(db::Session& session, const db::Record& product) { index_products(session, {product}); }

void index_products(db::Session& session, const std::vector<db::Record>& products) {
    if (products.empty()) return;
    upkeep(session, [&] {
        std::vector<Entry> live;
        std::vector<std::int64_t> dropped;
        for (const db::Record& p : products) {
            if (p.is_null("deleted_at")) live.push_back(entry_of(p));
            else dropped.push_back(p.id());
        }
        write_entries(session, live);
        unindex_ids(session, dropped);
    });
}

void unindex_products(db::Session& session, const std::vector<std::int64_t>& product_ids) {
    if (product_ids.empty()) return;
    upkeep(session, [&] { unindex_ids(session, product_ids); });
}

void unindex_organization(db::Session& session, std::int64_t organization_id) {
    upkeep(session, [&] {
        if (!on_sqlite(session)) {
            session.execute("DELETE FROM product_search_windows WHERE organization_id = ?", {organization_id});
        }
        session.execute("DELETE FROM product_search WHERE organization_id = ?", {organization_id});
    });
}

void uncategorize(db::Session& session, std::int64_t organization_id, std::int64_t category_id,
                  const db::DateTime& updated_at) {
    upkeep(session, [&] {
        session.execute("UPDATE product_search SET category_id = NULL, updated_at = ? "
                        "WHERE organization_id = ? AND category_id = ?",
                        {updated_at, organization_id, category_id});
    });
}

DeferredUpkeep::DeferredUpkeep(db::Session& session) : session_(session), outer_(t_deferred) { t_deferred = this; }

DeferredUpkeep::~DeferredUpkeep() {
    t_deferred = outer_;
    if (finished_) return;
    try {
        finish();
    } catch (...) {
        // The unit of work failed on the way here and is rolled back with what it wrote.
    }
}

bool DeferredUpkeep::hold(db::Session& session, const std::vector<std::int64_t>& ids) {
    if (&session != &session_ || finished_) return false;
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    return true;
}

void DeferredUpkeep::finish() {
    if (finished_) return;
    finished_ = true;
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    if (ids_.empty()) return;
    db::Session& s = session_;
    upkeep(s, [&] {
        const auto held = static_cast<std::int64_t>(ids_.size());
        // Each entry is written from the product as stored now, so a product written and then
        // taken back by a savepoint is simply not found.
        if (on_sqlite(s) && held > MAX_RECENT_DOCS &&
            held > s.query_one("SELECT COUNT(*) FROM product_search")->get_int(0) / 10) {
            build(s);
            return;
        }
        // A batch at a time, as the commit step writes them, so the memory stays bounded.
        constexpr std::size_t BATCH = 500;
        for (std::size_t start = 0; start < ids_.size(); start += BATCH) {
            const auto first = ids_.begin() + static_cast<std::ptrdiff_t>(start);
            reindex_ids(s, std::vector<std::int64_t>(first, first + static_cast<std::ptrdiff_t>(
                                                                     std::min(BATCH, ids_.size() - start))));
        }
    });
    ids_.clear();
}

}  // namespace tavrin::services::search_index

// Every program linking the services is linked with this symbol undefined (see
// src/CMakeLists.txt), so the upkeep step above is always registered.
extern "C" const bool tavrin_search_index_upkeep = tavrin::services::search_index::g_upkeep_installed;
