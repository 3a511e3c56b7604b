// The catalogue's own search index: for every live product, its name, SKU, primary barcode and
// PLU folded to lower case without accents, kept in side tables beside the tables. SQLite's
// lower() and LIKE fold ASCII only, so "AÇÚCAR" would never find "açúcar" there; searching text
// we folded ourselves behaves the same on both backends.
//
// "product_search" holds one row per live product, clustered by (organisation, name, id), with
// the product's category and active flag so the list filters need no product row. On SQLite its
// words are every three-byte window of the folded text and every one- and two-byte window (as
// short words of their own) in a full-text table, "product_search_grams"; a search first reads
// the head of the list (a common text fills its page there); otherwise it reads the entries of its
// rarest words (a longer text's others, held by nearly every entry, would each be read in full;
// the sizes come from the word table's own nodes) and checks the text on each, instead of walking
// the whole table (decrypting every page of an encrypted file is what makes a plain scan slow),
// also when nothing matches. On the server "product_search_windows" holds, keyed in list order,
// the three bytes from every position of every field of every entry (past a field's end zeros),
// so any text reads its first page from ordered index ranges: a short one from the windows it
// begins, a longer one along its rarest window, or when all its windows are common by stepping
// through them together. The server builds the tables aside, writing the windows in key order,
// and swaps them in when full; until then the catalogue is searched in the products table.
//
// The tables are local to each installation: they never travel between tills and are no column
// of a table that does. A commit step of the data layer keeps them current: every product row a
// unit of work writes through the table layer gets its entry rewritten before the commit (and
// before a search in the same unit of work). Writers of raw SQL call refresh_search_index after
// they change products (on SQLite one that rewrites many entries numbers the word table anew in
// list order). "product_search_state" records the form of the tables, so start-up
// (ensure_search_index) knows from one row that nothing is to be done, and builds them only when
// they are missing or of an older form.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::search_index {

inline constexpr std::string_view TABLE = "product_search";
inline constexpr std::string_view GRAMS_TABLE = "product_search_grams";      // SQLite only
inline constexpr std::string_view WINDOWS_TABLE = "product_search_windows";  // server only

// Lower case with accents stripped for Latin-1 and Latin Extended-A ("Ç" -> "c", "Æ" -> "ae",
// "ß" -> "ss", "Ł" -> "l"); ASCII letters lower-cased; control characters become a blank; every
// other character (and any byte that is not valid UTF-8) kept as it is.
std::string fold(std::string_view text);

// `text` with "\", "%" and "_" each preceded by "\", for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

// " LIKE ? ESCAPE '\'" written for the backend (the server reads a backslash in a literal as
// an escape, so it needs two there).
std::string_view like_escaped(db::Backend backend);

// The folded text of one product as the index stores it: its searchable fields, each folded,
// joined by a separator that no folded text contains (so a match never spans two fields).
std::string product_text(const db::Record& product);

// The words of the full-text table for a folded text: every three-byte window that holds no
// field separator, once each, written as itself when it is made of [a-z0-9] and as "x" followed
// by its hex digits otherwise, so that the tokenizer keeps it whole. Empty below three bytes.
std::vector<std::string> grams_of(std::string_view folded);

// The short words of a folded text: every one-byte window as "uu" and every two-byte window as
// "b", each followed by the hex digits of its bytes (so no short word is ever a three-byte one),
// once each, the one-byte ones first. They find texts of one or two bytes.
std::vector<std::string> short_grams_of(std::string_view folded);

// The bytes of each word's document lists in the full-text table (SQLite), read from the table's
// own b-tree nodes without reading any list: what a match reads for the word, so a search looks a
// longer text up by its rarest words. Empty on the server, or when a node is not of the form the
// reader knows (a search then looks up every word).
std::vector<std::int64_t> word_list_bytes(db::Session& session, const std::vector<std::string>& words);

// True when the side tables exist in their current form (on SQLite both of them).
bool exists(db::Session& session);

inline constexpr std::int64_t PROBE_ROWS = 4000;
inline constexpr std::int64_t COMMON_WINDOW = 3000;
inline constexpr std::int64_t LATER_ENTRIES = 1000;

struct Search {
    std::int64_t organization_id = 0;
    std::string text;  // as typed; trimmed here, folded, wildcards taken literally
    std::optional<std::int64_t> category_id;  // wins over uncategorized_only
    bool uncategorized_only = false;
    bool active_only = true;
    std::optional<std::int64_t> limit;  // at least 1 when given
    std::int64_t offset = 0;            // negative counts as 0
    // Entries read in list order before the words are looked up (a page of a common text is
    // found there sooner); lower only to test the word look-up on a small catalogue.
    std::int64_t probe_rows = PROBE_ROWS;
    // Server: entries a three-byte window must hold to count as common. A longer text is read
    // along its rarest window, or when every window is common through all of them together.
    // Lower only to test that on a small catalogue.
    std::int64_t common_window = COMMON_WINDOW;
    // SQLite: entries written since the last fill (numbered out of list order) read one by one
    // when there are at most this many; more are looked up by the text's words. Lower only to
    // test the look-up on a small catalogue.
    std::int64_t later_entries = LATER_ENTRIES;
};

// The ids of the live products of the organisation whose name, SKU, primary barcode or PLU
// contains the text, in list order (name, then id), after the offset and within the limit.
// Throws db::DbError when the tables are missing.
std::vector<std::int64_t> search(db::Session& session, const Search& search);

// Creates and fills the tables when they are missing or of an older form; otherwise (the
// catalogue writers keep the entries current) it only looks at the stored state, whatever the
// size of the catalogue. Call once at start-up, outside any other unit of work: on the server a
// CREATE commits on its own.
void ensure_search_index(db::Session& session);
// As above, stopping between batches once `stop` is set (throws tavrin::Error "cancelled"; what
// was built aside is dropped by the next build). On the server only one installation builds at a
// time: one that finds another's build running waits for it (or for `stop`).
void ensure_search_index(db::Session& session, const std::atomic<bool>& stop);

// What a start does: ensure_search_index, except on the server with a large catalogue, where the
// build takes minutes and is left to the background upkeep (a search answers from the products
// table meanwhile). True when the build was left to it. In a unit of work of its own.
// The largest catalogue a server start indexes before it opens.
inline constexpr std::int64_t START_BUILD_MAX_PRODUCTS = 20000;
bool ensure_search_index_at_start(db::Session& session, std::int64_t max_products = START_BUILD_MAX_PRODUCTS);

// True when the tables are there in their current form.
bool is_current(db::Session& session);

// True when, on SQLite, so many entries were written since the last fill (or so many documents
// are dead) that the word table should be numbered again; counts the entries, so not for the start.
bool needs_maintenance(db::Session& session);
// Fills the tables again when needs_maintenance says so (a batch of products at a time, so the
// memory it takes does not grow with the catalogue); returns whether it did. For idle moments,
// never the start.
bool maintain_search_index(db::Session& session);

// Re-indexes every live product (of one organisation, or all) whose entry is missing or older than
// the product, and drops entries of products that are deleted or gone. Returns how many entries
// it wrote or dropped. On SQLite, when that is more than max(5000, a tenth of the entries), it
// fills the tables anew instead (every organisation's), so the entries stay in list order as
// maintain_search_index would leave them. Needs the table (see ensure_search_index).
std::int64_t refresh_search_index(db::Session& session, std::optional<std::int64_t> organization_id = std::nullopt);

// Creates the tables when missing or of an older form, empties them and fills them from every
// live product, a batch at a time.
void rebuild_search_index(db::Session& session);

// --- Explicit upkeep (the commit step covers writes through the table layer) ----------------------
// When the tables are missing these create and fill them on SQLite (where DDL is part of the unit of
// work) and do nothing on the server, where it would commit the caller's work half-way; the
// next ensure_search_index builds it there.

// Writes the entry of a product as stored now (the record must be the full row); a deleted
// product's entry is dropped instead.
void index_product(db::Session& session, const db::Record& product);
void index_products(db::Session& session, const std::vector<db::Record>& products);
// Drops the entries of these products / of every product of the organisation.
void unindex_products(db::Session& session, const std::vector<std::int64_t>& product_ids);
void unindex_organization(db::Session& session, std::int64_t organization_id);
// Clears the category of the organisation's entries that name it (the category was deleted and
// its products were given `updated_at`), so those entries stay current.
void uncategorize(db::Session& session, std::int64_t organization_id, std::int64_t category_id,
                  const db::DateTime& updated_at);

// While alive, the products a unit of work writes get their entries once, from finish(), instead
// of at every flush of its commit steps: a batched import of many rows writes them together. On
// SQLite, when they are more than refresh_search_index's bound, the tables are filled anew in list
// order, as maintenance would leave them. Without finish() (an error on the way out) the held
// products are written as the guard goes, as far as the unit of work still allows.
class DeferredUpkeep {
public:
    explicit DeferredUpkeep(db::Session& session);
    ~DeferredUpkeep();
    DeferredUpkeep(const DeferredUpkeep&) = delete;
    DeferredUpkeep& operator=(const DeferredUpkeep&) = delete;
    void finish();
    // Used by the commit step: true when the products were held here.
    bool hold(db::Session& session, const std::vector<std::int64_t>& ids);

private:
    db::Session& session_;
    DeferredUpkeep* outer_;
    std::vector<std::int64_t> ids_;
    bool finished_ = false;
};

}  // namespace tavrin::services::search_index
