// Settlement of commercial documents: payments, the paid, credited, debited and due figures,
// customer open balances and the document lists.
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/db/changes.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/commercial_documents_detail.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <variant>

namespace tavrin::services::commercial_documents {

namespace ds = document_settings;
namespace models = db::models;
using db::Record;
using db::Session;
using namespace detail;

namespace {

// Due and state from the summed figures (the rules of amount_due and settlement_status).
void settle(const Document& doc, Figures& f) {
    const bool settled_kind = doc.doc_type == ds::DOC_TYPE_INVOICE || doc.doc_type == ds::DOC_TYPE_CASH_SALE;
    if (doc.status != STATUS_POSTED || !settled_kind) {
        f.due = 0;
        f.status = std::string(SETTLEMENT_NA);
        return;
    }
    const std::int64_t owed = doc.doc_type == ds::DOC_TYPE_INVOICE ? doc.total_minor + f.debited : doc.total_minor;
    f.due = std::max<std::int64_t>(0, owed - f.paid - f.credited);
    if (f.due == 0) {
        f.status = std::string(SETTLEMENT_PAID);
    } else if (f.paid + f.credited > 0) {
        f.status = std::string(SETTLEMENT_PARTIAL);
    } else {
        f.status = std::string(SETTLEMENT_UNPAID);
    }
}

// The children that settle a parent: posted, live, summed by kind (credit and return notes
// credit it, debit notes debit it).
constexpr std::string_view CHILD_SUMS =
    "COALESCE(SUM(CASE WHEN doc_type IN (?, ?) THEN total_minor ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN doc_type = ? THEN total_minor ELSE 0 END), 0)";

db::Params child_sum_params() {
    return {std::string(ds::DOC_TYPE_CREDIT_NOTE), std::string(ds::DOC_TYPE_RETURN_NOTE),
            std::string(ds::DOC_TYPE_DEBIT_NOTE)};
}

// SQLite 3.15 takes at most 999 values per statement.
constexpr std::size_t ID_SLICE = 500;

template <class Fn>
void for_slices(const std::vector<std::int64_t>& ids, Fn&& fn) {
    for (std::size_t start = 0; start < ids.size(); start += ID_SLICE) {
        const std::size_t n = std::min(ID_SLICE, ids.size() - start);
        fn(db::Params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                      ids.begin() + static_cast<std::ptrdiff_t>(start + n)),
           db::placeholders(n));
    }
}

}  // namespace

namespace detail {

Figures figures(Session& session, const Document& doc, bool current) {
    const std::string lock(current ? session.for_update() : std::string_view{});
    Figures f;
    f.paid = session
                 .query_one("SELECT COALESCE(SUM(amount_minor), 0) FROM payments WHERE commercial_document_id = ?" + lock,
                            {doc.id})
                 ->get_int(0);
    if (AR_DOC_TYPES.contains(doc.doc_type)) {
        f.paid += session
                      .query_one("SELECT COALESCE(SUM(p.amount_minor), 0) FROM payments p"
                                 " JOIN commercial_documents r ON r.id = p.commercial_document_id"
                                 " WHERE r.parent_document_id = ? AND r.doc_type = ? AND r.status = ?"
                                 " AND r.deleted_at IS NULL" +
                                     lock,
                                 {doc.id, std::string(ds::DOC_TYPE_RECEIPT), std::string(STATUS_POSTED)})
                      ->get_int(0);
    }
    db::Params params = child_sum_params();
    params.emplace_back(doc.id);
    params.emplace_back(std::string(STATUS_POSTED));
    const auto sums = session.query_one("SELECT " + std::string(CHILD_SUMS) +
                                            " FROM commercial_documents"
                                            " WHERE parent_document_id = ? AND status = ? AND deleted_at IS NULL" +
                                            lock,
                                        params);
    f.credited = sums->get_int(0);
    f.debited = sums->get_int(1);
    settle(doc, f);
    return f;
}

}  // namespace detail

std::map<std::int64_t, Settlement> settlements(Session& session, std::span<const Document> documents) {
    std::map<std::int64_t, Settlement> out;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> receivable;
    for (const Document& d : documents) {
        if (!out.emplace(d.id, Settlement{}).second) continue;
        ids.push_back(d.id);
        if (AR_DOC_TYPES.contains(d.doc_type)) receivable.push_back(d.id);
    }
    for_slices(ids, [&](db::Params slice, const std::string& marks) {
        for (const db::Row& r : session.query("SELECT commercial_document_id, SUM(amount_minor) FROM payments"
                                              " WHERE commercial_document_id IN (" + marks +
                                                  ") GROUP BY commercial_document_id",
                                              slice))
            out[r.get_int(0)].paid += r.get_opt_int(1).value_or(0);
        db::Params params = child_sum_params();
        params.insert(params.end(), slice.begin(), slice.end());
        params.emplace_back(std::string(STATUS_POSTED));
        for (const db::Row& r : session.query("SELECT parent_document_id, " + std::string(CHILD_SUMS) +
                                                  " FROM commercial_documents WHERE parent_document_id IN (" + marks +
                                                  ") AND status = ? AND deleted_at IS NULL GROUP BY parent_document_id",
                                              params)) {
            Settlement& f = out[r.get_int(0)];
            f.credited = r.get_opt_int(1).value_or(0);
            f.debited = r.get_opt_int(2).value_or(0);
        }
    });
    for_slices(receivable, [&](db::Params slice, const std::string& marks) {
        slice.emplace_back(std::string(ds::DOC_TYPE_RECEIPT));
        slice.emplace_back(std::string(STATUS_POSTED));
        for (const db::Row& r : session.query("SELECT r.parent_document_id, SUM(p.amount_minor) FROM payments p"
                                              " JOIN commercial_documents r ON r.id = p.commercial_document_id"
                                              " WHERE r.parent_document_id IN (" + marks +
                                                  ") AND r.doc_type = ? AND r.status = ? AND r.deleted_at IS NULL"
                                                  " GROUP BY r.parent_document_id",
                                              slice))
            out[r.get_int(0)].paid += r.get_opt_int(1).value_or(0);
    });
    for (const Document& d : documents) settle(d, out[d.id]);
    return out;
}

namespace {

int clamp_limit(int limit) { return std::clamp(limit, 1, MAX_LIST_LIMIT); }

db::DateTime day_start(const db::Date& d) { return db::DateTime(std::chrono::sys_days(d)); }
db::DateTime day_end(const db::Date& d) {
    return db::DateTime(std::chrono::sys_days(d) + std::chrono::days(1)) - std::chrono::microseconds(1);
}

// A filtered, ordered set of documents (columns prefixed "d."; customers joined as "c."), read
// in key order: by `key` (then id), newest first when `descending`.
struct Scan {
    std::string where;
    db::Params params;
    std::string key;
    bool descending = true;
    bool key_nullable = false;
    std::string folded_query;  // empty: no text filter

    void add(std::string clause, db::Value value) {
        where += " AND ";
        where += clause;
        params.push_back(std::move(value));
    }
};

Scan base_scan(std::int64_t organization_id, std::string key, bool descending, bool key_nullable) {
    Scan s;
    s.where = "d.organization_id = ? AND d.deleted_at IS NULL";
    s.params = {organization_id};
    s.key = std::move(key);
    s.descending = descending;
    s.key_nullable = key_nullable;
    return s;
}

void add_common_filters(Scan& s, const std::optional<std::int64_t>& customer_id, const std::optional<db::Date>& from,
                        const std::optional<db::Date>& to, std::string_view query) {
    if (customer_id) s.add("d.customer_id = ?", *customer_id);
    if (from) s.add("COALESCE(d.posted_at, d.created_at) >= ?", day_start(*from));
    if (to) s.add("COALESCE(d.posted_at, d.created_at) <= ?", day_end(*to));
    s.folded_query = fold(query);
}

// Rows by id, in the order of `ids`.
std::vector<Record> rows_by_ids(Session& session, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, Record> by_id;
    for_slices(ids, [&](const db::Params& slice, const std::string& marks) {
        for (Record& r : db::select(session, models::commercial_document(), "id IN (" + marks + ")", slice, "")) {
            const std::int64_t id = r.id();
            by_id.emplace(id, std::move(r));
        }
    });
    std::vector<Record> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto it = by_id.find(id);
        if (it != by_id.end()) out.push_back(std::move(it->second));
    }
    return out;
}

// Characters the server's collation does not take for their folded form (letters of their own
// there, or folded to two letters, which its LIKE compares one character against one) and the
// control characters, which fold to a blank. A row holding one is read whatever its LIKE says
// and matched here, so the server lists exactly what the folding lists.
constexpr std::string_view SERVER_UNFOLDED_CHARACTERS =
    "[[:cntrl:]\u00c6\u00d0\u00d8\u00de\u00df\u00e6\u00f0\u00f8\u00fe\u0110\u0111\u0126\u0127\u0131\u0132\u0133"
    "\u0138\u013f\u0140\u0141\u0142\u0149\u014a\u014b\u0152\u0153\u0166\u0167]";

// The text filter over these columns in SQL: on SQLite over the folded columns (exact); on the
// server under the collation, widened by the rows the collation may miss.
std::string text_condition(db::Backend backend, std::string_view folded, db::Params& params,
                           std::initializer_list<const char*> columns) {
    const std::string pattern = utils::text::like_contains(folded);
    std::string sql = "(";
    for (const char* column : columns) {
        if (sql.size() > 1) sql += " OR ";
        sql += db::folded_contains_sql(backend, column);
        params.emplace_back(pattern);
    }
    if (backend == db::Backend::mysql) {
        for (const char* column : columns) {
            sql += " OR " + std::string(column) + " COLLATE utf8mb4_bin REGEXP ?";
            params.emplace_back(std::string(SERVER_UNFOLDED_CHARACTERS));
        }
    }
    return sql + ")";
}

db::Value value_of(const db::Row::Cell& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return *i;
    if (const auto* t = std::get_if<std::string>(&cell)) return *t;
    return std::monostate{};
}

// The rows after (key, id) in the scan's order. The stored key is bound back as it was read, so
// the comparison is the column's own. Nulls sort first on both backends.
std::string after_condition(const Scan& s, const db::Value& key, std::int64_t id, db::Params& params) {
    const char* cmp = s.descending ? "<" : ">";
    if (std::holds_alternative<std::monostate>(key)) {
        params.emplace_back(id);
        if (s.descending) return "(" + s.key + " IS NULL AND d.id < ?)";
        return "((" + s.key + " IS NULL AND d.id > ?) OR " + s.key + " IS NOT NULL)";
    }
    params.insert(params.end(), {key, key, id});
    // The outer comparison lets both backends seek the key's index instead of walking to it.
    std::string sql = "(" + s.key + (s.descending ? " <= ?" : " >= ?") + " AND (" + s.key + " " + cmp + " ? OR d.id " +
                      cmp + " ?))";
    if (s.descending && s.key_nullable) sql = "(" + sql + " OR " + s.key + " IS NULL)";
    return sql;
}

// The ids of the first `max` documents of the scan, text filter applied: the match runs in the
// database, page after page in key order, and each row it gives is checked once more against
// the folded texts (what decides on the server).
std::vector<std::int64_t> read_scan(Session& session, const Scan& s, std::size_t max) {
    const std::string dir = s.descending ? " DESC" : "";
    std::vector<std::int64_t> ids;
    std::optional<std::pair<db::Value, std::int64_t>> last;
    while (ids.size() < max) {
        db::Params params = s.params;
        std::string where = s.where;
        if (!s.folded_query.empty()) where += " AND " + text_condition(session.backend(), s.folded_query, params, {"c.name", "d.number", "d.note"});
        if (last) where += " AND " + after_condition(s, last->first, last->second, params);
        const std::size_t page = std::max<std::size_t>(max - ids.size(), 50);
        params.emplace_back(static_cast<std::int64_t>(page));
        const auto rows = session.query("SELECT d.id, " + s.key +
                                            ", d.number, d.note, c.name FROM commercial_documents d"
                                            " LEFT JOIN customers c ON c.id = d.customer_id WHERE " +
                                            where + " ORDER BY " + s.key + dir + ", d.id" + dir + " LIMIT ?",
                                        params);
        for (const db::Row& row : rows) {
            last.emplace(value_of(row.cell(1)), row.get_int(0));
            if (!s.folded_query.empty()) {
                const bool hit = folded_contains(fold(row.get_opt_text(4).value_or("")), s.folded_query) ||
                                 folded_contains(fold(row.get_opt_text(2).value_or("")), s.folded_query) ||
                                 folded_contains(fold(row.get_opt_text(3).value_or("")), s.folded_query);
                if (!hit) continue;
            }
            ids.push_back(row.get_int(0));
            if (ids.size() >= max) break;
        }
        if (rows.size() < page) break;
    }
    return ids;
}

std::string settlement_code(const std::optional<std::string>& settlement) {
    const std::string code = settlement ? utils::text::trimmed(*settlement) : std::string();
    return code == SETTLEMENT_NA ? std::string() : code;
}

std::size_t wide_read(int limit) { return static_cast<std::size_t>(std::max(limit * 5, 500)); }

std::vector<Document> plain_documents(const std::vector<Record>& rows) {
    std::vector<Document> out;
    out.reserve(rows.size());
    for (const Record& r : rows) out.push_back(Document::from_record(r));
    return out;
}

// Of the rows, those whose settlement figures pass `keep`, at most `limit`.
template <class Keep>
std::vector<Record> kept_by_figures(Session& session, std::vector<Record> rows, std::size_t limit, Keep&& keep) {
    const std::vector<Document> plain = plain_documents(rows);
    const auto figures_of = settlements(session, plain);
    std::vector<Record> kept;
    for (std::size_t i = 0; i < rows.size() && kept.size() < limit; ++i) {
        if (keep(plain[i], figures_of.at(plain[i].id))) kept.push_back(std::move(rows[i]));
    }
    return kept;
}

// The outstanding invoices of list_outstanding_invoices, without their lines.
std::vector<Record> outstanding_rows(Session& session, std::int64_t organization_id, const InvoiceQuery& query) {
    const int limit = clamp_limit(query.limit);
    Scan s = base_scan(organization_id, "d.posted_at", false, true);
    s.add("d.doc_type = ?", std::string(ds::DOC_TYPE_INVOICE));
    s.add("d.status = ?", std::string(STATUS_POSTED));
    add_common_filters(s, query.customer_id, query.date_from, query.date_to, query.query);
    const std::string code = settlement_code(query.settlement);
    return kept_by_figures(session, rows_by_ids(session, read_scan(session, s, wide_read(limit))),
                           static_cast<std::size_t>(limit), [&](const Document&, const Settlement& f) {
                               return f.due > 0 && (code.empty() || f.status == code);
                           });
}

}  // namespace

// ---- Figures ----------------------------------------------------------------------------------

std::int64_t amount_paid(Session& session, const Document& document) { return figures(session, document).paid; }
std::int64_t amount_credited(Session& session, const Document& document) {
    return figures(session, document).credited;
}
std::int64_t amount_debited(Session& session, const Document& document) { return figures(session, document).debited; }
std::int64_t amount_due(Session& session, const Document& document) { return figures(session, document).due; }
std::string settlement_status(Session& session, const Document& document) {
    return figures(session, document).status;
}

// ---- Payments ---------------------------------------------------------------------------------

Document record_payment(Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                        std::span<const Tender> tenders) {
    domain::require(user, domain::SELL);
    // Locked first, so a second payment of the same document waits here and then sees this one.
    auto row = find_row(session, user.organization_id, doc_id, true);
    if (!row) throw DocumentError(ERR_INVALID_DOCUMENT);
    const Document doc = with_lines(session, *row);
    if (doc.status == STATUS_VOID) throw DocumentError(ERR_INVALID_DOCUMENT);
    if (doc.status != STATUS_POSTED) throw DocumentError(ERR_NOT_POSTED);
    const std::int64_t sum = tender_sum(tenders, true);
    if (doc.doc_type == ds::DOC_TYPE_INVOICE && sum > figures(session, doc, true).due) {
        throw DocumentError(ERR_OVERPAYMENT);
    }
    add_payments(session, doc, tenders);
    write_audit(session, user, ACTION_PAYMENT, doc, doc.number);
    sync_customer_open_balance(session, doc.customer_id);
    return with_lines(session, *db::get(session, models::commercial_document(), doc.id));
}

std::vector<DocumentPayment> list_document_payments(Session& session, std::int64_t organization_id,
                                                    std::int64_t doc_id) {
    std::vector<DocumentPayment> out;
    if (!find_row(session, organization_id, doc_id)) return out;
    for (const Record& r : models::document_payments_of(session, doc_id)) out.push_back(DocumentPayment::from_record(r));
    return out;
}

// ---- Balances ---------------------------------------------------------------------------------

namespace {

// The open balances of these customers as stored rows would hold them: the dues of their live
// posted invoices, each converted at its own rate, never below zero. A few queries whatever the
// number of customers: a list of 200 read them one customer at a time.
std::map<std::int64_t, std::int64_t> computed_open_balances(Session& session, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, std::int64_t> balances;
    if (ids.empty()) return balances;
    for (std::int64_t id : ids) balances[id] = 0;
    const int base = base_decimals(session);
    std::map<std::string, int> decimals;
    db::Params p(ids.begin(), ids.end());
    p.emplace_back(std::string(ds::DOC_TYPE_INVOICE));
    p.emplace_back(std::string(STATUS_POSTED));
    const std::vector<Document> invoices = plain_documents(
        db::select(session, models::commercial_document(),
                   "customer_id IN (" + db::placeholders(ids.size()) + ") AND doc_type = ? AND status = ? AND deleted_at IS NULL",
                   p));
    const auto figures_of = settlements(session, invoices);
    for (const Document& doc : invoices) {
        if (!doc.customer_id) continue;
        const std::int64_t due = figures_of.at(doc.id).due;
        if (due <= 0) continue;
        auto it = decimals.find(doc.currency_code);
        if (it == decimals.end()) it = decimals.emplace(doc.currency_code, currency_decimals(session, doc.currency_code)).first;
        balances[*doc.customer_id] += utils::convert_to_base(due, doc.exchange_rate_to_base, it->second, base);
    }
    for (auto& [id, balance] : balances) balance = std::max<std::int64_t>(0, balance);
    return balances;
}

// Stores the balance when it changed: an unchanged one is not written, so a list that shows
// balances does not queue every customer for sync (nor tell itself that the customers changed)
// each time it is read.
void store_open_balance(Session& session, const Record& customer, std::int64_t balance) {
    if (customer.get_opt_int("open_balance_minor") == balance) return;
    db::update(session, models::customer(), customer.id(), Record{{"open_balance_minor", balance}});
}

// The form of the stored balances; any other value (none: a database from before the commit
// step) has them recomputed.
constexpr std::string_view BALANCES_FORMAT_KEY = "customers.open_balances_format";
constexpr std::string_view BALANCES_FORMAT = "1";

// Stores the balances of these customers where they changed. The rows are locked first, in id
// order, and the documents read after: on the server two units of work changing one customer's
// documents at once then compute one after the other, the second seeing what the first committed.
// Written past the table layer: see the header.
void store_computed_balances(Session& session, std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for_slices(ids, [&](const db::Params& slice, const std::string& marks) {
        std::map<std::int64_t, std::optional<std::int64_t>> stored;
        std::vector<std::int64_t> found;
        for (const db::Row& r : session.query("SELECT id, open_balance_minor FROM customers WHERE id IN (" + marks +
                                                  ") ORDER BY id" + std::string(session.for_update()),
                                              slice)) {
            found.push_back(r.get_int(0));
            stored[r.get_int(0)] = r.get_opt_int(1);
        }
        for (const auto& [id, balance] : computed_open_balances(session, found)) {
            if (stored[id] == balance) continue;
            session.execute("UPDATE customers SET open_balance_minor = ? WHERE id = ?", {balance, id});
        }
    });
}

// Adds every id the query (head, a slice's marks, tail) gives over each slice of `ids`, in any
// of its columns, nulls skipped.
void collect_ids(Session& session, const std::vector<std::int64_t>& ids, const std::string& sql_head,
                 const std::string& sql_tail, std::vector<std::int64_t>& out) {
    for_slices(ids, [&](const db::Params& slice, const std::string& marks) {
        for (const db::Row& r : session.query(sql_head + marks + sql_tail, slice)) {
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (auto id = r.get_opt_int(i)) out.push_back(*id);
            }
        }
    });
}

// The commit step: the customers whose balance the unit of work may have moved get it
// recomputed and stored. Those of the documents written (and of their parents, which receipts
// and notes settle), of the documents whose payments were written, the customers written (a row
// arriving through sync carries the sender's figure) and, for a currency written, the customers
// with posted invoices in it (all of them for the base currency: its places convert every one).
// A document or payment moved to another parent, or removed, counts for the parent it named
// before as well: the customer an invoice was taken from, the invoice a payment, receipt or note
// left.
void keep_open_balances_current(Session& session, const db::ChangeSet& changes) {
    std::vector<std::int64_t> documents, payments, customers, currencies;
    for (const db::RowChange& r : changes.rows()) {
        const std::string& table = r.table->name;
        const bool gone = r.kind == db::ChangeKind::remove;
        if (table == "commercial_documents" || table == "payments") {
            if (table == "payments" && r.inserted) {
                // A new payment names its document itself (none: a till's payment of a sale).
                if (const auto document = r.inserted->get_opt_int("commercial_document_id")) documents.push_back(*document);
            } else if (!gone) {
                (table == "payments" ? payments : documents).push_back(r.id);
            }
            for (const db::PreviousParent& p : r.previous) {
                if (p.column == "customer_id") customers.push_back(p.id);
                else if (p.column == "parent_document_id" || p.column == "commercial_document_id") documents.push_back(p.id);
            }
        } else if (table == "customers") {
            if (!gone) customers.push_back(r.id);
        } else if (table == "currencies") {
            currencies.push_back(r.id);
        }
    }
    if (documents.empty() && payments.empty() && customers.empty() && currencies.empty()) return;
    collect_ids(session, payments, "SELECT DISTINCT commercial_document_id FROM payments WHERE id IN (", ")", documents);
    collect_ids(session, documents,
                "SELECT d.customer_id, p.customer_id FROM commercial_documents d"
                " LEFT JOIN commercial_documents p ON p.id = d.parent_document_id WHERE d.id IN (",
                ")", customers);
    if (!currencies.empty()) {
        bool base = false;
        db::Params codes;
        for_slices(currencies, [&](const db::Params& slice, const std::string& marks) {
            for (const db::Row& r : session.query("SELECT code, is_base FROM currencies WHERE id IN (" + marks + ")", slice)) {
                codes.emplace_back(r.get_text(0));
                base = base || r.get_bool(1);
            }
        });
        std::string sql = "SELECT DISTINCT customer_id FROM commercial_documents WHERE doc_type = ? AND status = ?"
                          " AND deleted_at IS NULL AND customer_id IS NOT NULL";
        db::Params params{std::string(ds::DOC_TYPE_INVOICE), std::string(STATUS_POSTED)};
        if (!base && !codes.empty()) {
            sql += " AND " + db::exact_in_sql(session.backend(), "currency_code", codes.size());
            params.insert(params.end(), codes.begin(), codes.end());
        }
        if (base || !codes.empty()) {
            for (const db::Row& r : session.query(sql, params)) customers.push_back(r.get_int(0));
        }
    }
    store_computed_balances(session, std::move(customers));
}

const bool g_balances_kept = (db::register_commit_step("customer_open_balances", &keep_open_balances_current), true);

bool customer_matches(const Record& c, std::string_view needle) {
    return needle.empty() || folded_contains(fold(c.get_opt_text("name").value_or("")), needle) ||
           folded_contains(fold(c.get_opt_text("phone").value_or("")), needle) ||
           folded_contains(fold(c.get_opt_text("email").value_or("")), needle);
}

// The debtors computed from the documents, every matching customer's balance (and stored where
// it changed): what is read while the stored balances are not yet current.
std::vector<CustomerDebt> computed_debtors(Session& session, std::int64_t organization_id,
                                           std::optional<std::int64_t> customer_id, std::string_view needle,
                                           std::size_t limit) {
    std::string where = "organization_id = ? AND deleted_at IS NULL AND is_walk_in = ?";
    db::Params params{organization_id, false};
    if (customer_id) {
        where += " AND id = ?";
        params.emplace_back(*customer_id);
    }
    std::vector<Record> matched;
    for (Record& c : db::select(session, models::customer(), where, params, "name, id")) {
        if (customer_matches(c, needle)) matched.push_back(std::move(c));
    }
    // The balances a bounded batch of customers at a time, in name order as before.
    constexpr std::size_t BATCH = 500;
    std::vector<CustomerDebt> out;
    for (std::size_t from = 0; from < matched.size(); from += BATCH) {
        const std::span<Record> batch(matched.data() + from, std::min(BATCH, matched.size() - from));
        const auto balances = customer_open_balances(session, batch);
        for (Record& c : batch) {
            const std::int64_t balance = balances.at(c.id());
            if (balance <= 0) continue;
            c.set("open_balance_minor", balance);
            out.push_back(CustomerDebt{std::move(c), balance});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CustomerDebt& a, const CustomerDebt& b) { return a.balance_minor > b.balance_minor; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

bool stored_open_balances_current(Session& session) {
    return settings::get_setting(session, BALANCES_FORMAT_KEY) == BALANCES_FORMAT;
}

void mark_stored_open_balances_stale(Session& session) {
    if (stored_open_balances_current(session)) settings::set_setting(session, BALANCES_FORMAT_KEY, "stale");
}

void mark_new_database_open_balances_current(Session& session) {
    if (!settings::get_setting(session, BALANCES_FORMAT_KEY).empty()) return;
    if (session.query_one("SELECT 1 FROM commercial_documents LIMIT 1")) return;
    // A balance stored without documents to back it is stale: the recompute clears it.
    if (session.query_one("SELECT 1 FROM customers WHERE open_balance_minor <> 0 LIMIT 1")) return;
    settings::set_setting(session, BALANCES_FORMAT_KEY, BALANCES_FORMAT);
}

bool recompute_stored_open_balances(db::Engine& engine, const std::atomic<bool>& stop) {
    std::int64_t after = 0;
    for (bool more = true; more;) {
        if (stop.load()) return false;
        // The slice moves on only once its unit has committed: a run after a conflict does the
        // same slice again.
        const auto [last, full] = db::session_scope(engine, [after](Session& s) {
            std::vector<std::int64_t> ids;
            for (const db::Row& r : s.query("SELECT id FROM customers WHERE id > ? ORDER BY id LIMIT ?",
                                            {after, static_cast<std::int64_t>(ID_SLICE)}))
                ids.push_back(r.get_int(0));
            if (ids.empty()) return std::pair{after, false};
            store_computed_balances(s, ids);
            return std::pair{ids.back(), ids.size() == ID_SLICE};
        });
        after = last;
        more = full;
    }
    // A customer of a batch done already whose balance moved since was kept by the commit step.
    db::session_scope(engine, [](Session& s) { settings::set_setting(s, BALANCES_FORMAT_KEY, BALANCES_FORMAT); });
    return true;
}

void sync_customer_open_balance(Session& session, std::optional<std::int64_t> customer_id) {
    if (!customer_id || *customer_id == 0) return;
    auto customer = db::get(session, models::customer(), *customer_id);
    if (!customer) return;
    store_open_balance(session, *customer, computed_open_balances(session, {*customer_id}).at(*customer_id));
}

std::int64_t customer_open_balance(Session& session, std::int64_t customer_id) {
    sync_customer_open_balance(session, customer_id);
    auto customer = db::get(session, models::customer(), customer_id);
    return customer ? customer->get_int("open_balance_minor") : 0;
}

std::map<std::int64_t, std::int64_t> customer_open_balances(Session& session, std::span<const Record> customers) {
    std::vector<std::int64_t> ids;
    for (const Record& c : customers) ids.push_back(c.id());
    std::map<std::int64_t, std::int64_t> balances = computed_open_balances(session, ids);
    for (const Record& c : customers) store_open_balance(session, c, balances.at(c.id()));
    return balances;
}

// ---- Lists ------------------------------------------------------------------------------------

std::vector<Document> list_documents(Session& session, std::int64_t organization_id, const DocumentQuery& query) {
    const int limit = clamp_limit(query.limit);
    Scan s = base_scan(organization_id, "d.created_at", true, false);
    // Kinds and statuses compare exactly, as given ("Invoice" is no kind).
    if (query.doc_type) s.add(db::exact_equals_sql(session.backend(), "d.doc_type"), *query.doc_type);
    if (query.status) s.add(db::exact_equals_sql(session.backend(), "d.status"), *query.status);
    add_common_filters(s, query.customer_id, query.date_from, query.date_to, query.query);

    const std::string code = settlement_code(query.settlement);
    if (code.empty()) {
        return with_lines(session, rows_by_ids(session, read_scan(session, s, static_cast<std::size_t>(limit))));
    }
    if (!query.doc_type) {
        s.where += " AND d.doc_type IN (?, ?)";
        s.params.emplace_back(std::string(ds::DOC_TYPE_INVOICE));
        s.params.emplace_back(std::string(ds::DOC_TYPE_CASH_SALE));
    }
    if (!query.status) s.add("d.status = ?", std::string(STATUS_POSTED));
    return with_lines(session, kept_by_figures(session, rows_by_ids(session, read_scan(session, s, wide_read(limit))),
                                               static_cast<std::size_t>(limit),
                                               [&](const Document&, const Settlement& f) { return f.status == code; }));
}

std::vector<Document> list_outstanding_invoices(Session& session, std::int64_t organization_id,
                                                const InvoiceQuery& query) {
    return with_lines(session, outstanding_rows(session, organization_id, query));
}

std::vector<Document> list_expired_invoices(Session& session, std::int64_t organization_id,
                                            const InvoiceQuery& query) {
    const int limit = clamp_limit(query.limit);
    const db::Date today =
        query.as_of ? *query.as_of
                    : db::Date(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    InvoiceQuery wide = query;
    wide.limit = std::max(limit * 3, 600);
    std::vector<Record> kept;
    for (Record& r : outstanding_rows(session, organization_id, wide)) {
        const auto due = r.get_opt_date("due_date");
        if (!due || !(*due < today)) continue;
        kept.push_back(std::move(r));
        if (kept.size() >= static_cast<std::size_t>(limit)) break;
    }
    return with_lines(session, kept);
}

std::vector<CustomerDebt> list_customers_in_debt(Session& session, std::int64_t organization_id,
                                                 std::optional<std::int64_t> customer_id, std::string_view query,
                                                 int limit) {
    const auto max = static_cast<std::size_t>(clamp_limit(limit));
    const std::string needle = fold(query);
    if (!stored_open_balances_current(session)) return computed_debtors(session, organization_id, customer_id, needle, max);
    // Down the (organisation, balance) index; the walk-in flag is kept off the planner's choice
    // ("+"), or SQLite reads every customer by that index and sorts them.
    std::string where = "organization_id = ? AND open_balance_minor > ? AND deleted_at IS NULL AND +is_walk_in = ?";
    db::Params params{organization_id, std::int64_t{0}, false};
    if (customer_id) {
        where += " AND id = ?";
        params.emplace_back(*customer_id);
    }
    // The text matched in the database, each row it gives checked once more against the folded
    // texts (what decides on the server), page after page until this one is full.
    if (!needle.empty()) where += " AND " + text_condition(session.backend(), needle, params, {"name", "phone", "email"});
    std::vector<CustomerDebt> out;
    std::int64_t offset = 0;
    while (out.size() < max) {
        const auto page = static_cast<std::int64_t>(std::max<std::size_t>(max - out.size(), needle.empty() ? 1 : 50));
        std::vector<Record> rows = db::select(session, models::customer(), where, params,
                                              "open_balance_minor DESC, name, id", db::Page{page, offset});
        offset += static_cast<std::int64_t>(rows.size());
        for (Record& c : rows) {
            if (!customer_matches(c, needle)) continue;
            const std::int64_t balance = c.get_int("open_balance_minor");
            out.push_back(CustomerDebt{std::move(c), balance});
            if (out.size() >= max) break;
        }
        if (static_cast<std::int64_t>(rows.size()) < page) break;
    }
    return out;
}

std::vector<Document> list_invoices(Session& session, std::int64_t organization_id, int limit) {
    DocumentQuery q;
    q.doc_type = std::string(ds::DOC_TYPE_INVOICE);
    q.limit = limit;
    return list_documents(session, organization_id, q);
}

std::optional<Document> get_invoice(Session& session, std::int64_t organization_id, std::int64_t doc_id) {
    return get_document(session, organization_id, doc_id);
}

}  // namespace tavrin::services::commercial_documents

// Every program linking the services is linked with this symbol undefined (see
// src/CMakeLists.txt), so the balances are kept by whatever program writes documents.
extern "C" const bool tavrin_customer_open_balances = tavrin::services::commercial_documents::g_balances_kept;
