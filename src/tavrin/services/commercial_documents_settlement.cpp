// Settlement of commercial documents: payments, the paid, credited, debited and due figures,
// customer open balances and the document lists.
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/commercial_documents_detail.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace tavrin::services::commercial_documents {

namespace ds = document_settings;
namespace models = db::models;
using db::Record;
using db::Session;
using namespace detail;

namespace detail {

Figures figures(Session& session, const Document& doc, bool current) {
    const std::string lock(current ? session.for_update() : std::string_view{});
    auto sum = [&](const std::string& sql, const db::Params& params) {
        return session.query_one(sql + lock, params)->get_int(0);
    };
    Figures f;
    f.paid = sum("SELECT COALESCE(SUM(amount_minor), 0) FROM payments WHERE commercial_document_id = ?", {doc.id});
    if (AR_DOC_TYPES.contains(doc.doc_type)) {
        f.paid += sum(
            "SELECT COALESCE(SUM(p.amount_minor), 0) FROM payments p"
            " JOIN commercial_documents r ON r.id = p.commercial_document_id"
            " WHERE r.parent_document_id = ? AND r.doc_type = ? AND r.status = ? AND r.deleted_at IS NULL",
            {doc.id, std::string(ds::DOC_TYPE_RECEIPT), std::string(STATUS_POSTED)});
    }
    const bool settled_kind = doc.doc_type == ds::DOC_TYPE_INVOICE || doc.doc_type == ds::DOC_TYPE_CASH_SALE;
    const std::string children =
        "SELECT COALESCE(SUM(total_minor), 0) FROM commercial_documents"
        " WHERE parent_document_id = ? AND status = ? AND deleted_at IS NULL";
    f.credited = sum(children + " AND doc_type IN (?, ?)", {doc.id, std::string(STATUS_POSTED),
                                                           std::string(ds::DOC_TYPE_CREDIT_NOTE),
                                                           std::string(ds::DOC_TYPE_RETURN_NOTE)});
    f.debited = sum(children + " AND doc_type = ?",
                    {doc.id, std::string(STATUS_POSTED), std::string(ds::DOC_TYPE_DEBIT_NOTE)});
    if (doc.status != STATUS_POSTED || !settled_kind) {
        f.status = std::string(SETTLEMENT_NA);
        return f;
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
    return f;
}

}  // namespace detail

namespace {

int clamp_limit(int limit) { return std::clamp(limit, 1, MAX_LIST_LIMIT); }

db::DateTime day_start(const db::Date& d) { return db::DateTime(std::chrono::sys_days(d)); }
db::DateTime day_end(const db::Date& d) {
    return db::DateTime(std::chrono::sys_days(d) + std::chrono::days(1)) - std::chrono::microseconds(1);
}

// A filtered, ordered set of documents (columns prefixed "d."; customers joined as "c.").
struct Scan {
    std::string where;
    db::Params params;
    std::string order;
    std::string folded_query;  // empty: no text filter

    void add(std::string clause, db::Value value) {
        where += " AND ";
        where += clause;
        params.push_back(std::move(value));
    }
};

Scan base_scan(std::int64_t organization_id, std::string order) {
    Scan s;
    s.where = "d.organization_id = ? AND d.deleted_at IS NULL";
    s.params = {organization_id};
    s.order = std::move(order);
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
    constexpr std::size_t SLICE = 500;
    for (std::size_t start = 0; start < ids.size(); start += SLICE) {
        const std::size_t n = std::min(SLICE, ids.size() - start);
        std::string marks;
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            marks += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        for (Record& r : db::select(session, models::commercial_document(), "id IN (" + marks + ")", params, "")) {
            const std::int64_t id = r.id();
            by_id.emplace(id, std::move(r));
        }
    }
    std::vector<Record> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto it = by_id.find(id);
        if (it != by_id.end()) out.push_back(std::move(it->second));
    }
    return out;
}

// The first `max` documents of the scan, text filter applied. The text is matched here, folded
// the way the catalogue search folds, since the databases' own LIKE folds ASCII only.
std::vector<Record> read_scan(Session& session, const Scan& s, std::size_t max) {
    const std::string sql =
        "SELECT d.id, d.number, d.note, c.name FROM commercial_documents d"
        " LEFT JOIN customers c ON c.id = d.customer_id WHERE " +
        s.where + " ORDER BY " + s.order + " LIMIT ? OFFSET ?";
    const std::int64_t page = s.folded_query.empty() ? static_cast<std::int64_t>(max) : 500;
    std::vector<std::int64_t> ids;
    for (std::int64_t offset = 0; ids.size() < max; offset += page) {
        db::Params params = s.params;
        params.emplace_back(page);
        params.emplace_back(offset);
        const auto rows = session.query(sql, params);
        for (const db::Row& row : rows) {
            if (!s.folded_query.empty()) {
                const bool hit = folded_contains(fold(row.get_opt_text(1).value_or("")), s.folded_query) ||
                                 folded_contains(fold(row.get_opt_text(2).value_or("")), s.folded_query) ||
                                 folded_contains(fold(row.get_opt_text(3).value_or("")), s.folded_query);
                if (!hit) continue;
            }
            ids.push_back(row.get_int(0));
            if (ids.size() >= max) break;
        }
        if (static_cast<std::int64_t>(rows.size()) < page) break;
    }
    return rows_by_ids(session, ids);
}

std::string settlement_code(const std::optional<std::string>& settlement) {
    const std::string code = settlement ? utils::text::trimmed(*settlement) : std::string();
    return code == SETTLEMENT_NA ? std::string() : code;
}

std::size_t wide_read(int limit) { return static_cast<std::size_t>(std::max(limit * 5, 500)); }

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

void sync_customer_open_balance(Session& session, std::optional<std::int64_t> customer_id) {
    if (!customer_id || *customer_id == 0) return;
    auto customer = db::get(session, models::customer(), *customer_id);
    if (!customer) return;
    const int base = base_decimals(session);
    std::map<std::string, int> decimals;
    std::int64_t balance = 0;
    for (const Record& r : db::select(session, models::commercial_document(),
                                      "customer_id = ? AND doc_type = ? AND status = ? AND deleted_at IS NULL",
                                      {*customer_id, std::string(ds::DOC_TYPE_INVOICE), std::string(STATUS_POSTED)})) {
        const Document doc = Document::from_record(r);
        const std::int64_t due = figures(session, doc).due;
        if (due <= 0) continue;
        auto it = decimals.find(doc.currency_code);
        if (it == decimals.end()) it = decimals.emplace(doc.currency_code, currency_decimals(session, doc.currency_code)).first;
        balance += utils::convert_to_base(due, doc.exchange_rate_to_base, it->second, base);
    }
    balance = std::max<std::int64_t>(0, balance);
    // Unchanged: nothing is written, so a list that shows balances does not queue every customer
    // for sync (nor tell itself that the customers changed) each time it is read.
    if (customer->get_opt_int("open_balance_minor") == balance) return;
    db::update(session, models::customer(), *customer_id, Record{{"open_balance_minor", balance}});
}

std::int64_t customer_open_balance(Session& session, std::int64_t customer_id) {
    sync_customer_open_balance(session, customer_id);
    auto customer = db::get(session, models::customer(), customer_id);
    return customer ? customer->get_int("open_balance_minor") : 0;
}

// ---- Lists ------------------------------------------------------------------------------------

std::vector<Document> list_documents(Session& session, std::int64_t organization_id, const DocumentQuery& query) {
    const int limit = clamp_limit(query.limit);
    Scan s = base_scan(organization_id, "d.created_at DESC, d.id DESC");
    // Kinds and statuses compare exactly, as given ("Invoice" is no kind).
    if (query.doc_type) s.add(db::exact_equals_sql(session.backend(), "d.doc_type"), *query.doc_type);
    if (query.status) s.add(db::exact_equals_sql(session.backend(), "d.status"), *query.status);
    add_common_filters(s, query.customer_id, query.date_from, query.date_to, query.query);

    const std::string code = settlement_code(query.settlement);
    if (code.empty()) return with_lines(session, read_scan(session, s, static_cast<std::size_t>(limit)));

    if (!query.doc_type) {
        s.where += " AND d.doc_type IN (?, ?)";
        s.params.emplace_back(std::string(ds::DOC_TYPE_INVOICE));
        s.params.emplace_back(std::string(ds::DOC_TYPE_CASH_SALE));
    }
    if (!query.status) s.add("d.status = ?", std::string(STATUS_POSTED));
    std::vector<Record> kept;
    for (Record& r : read_scan(session, s, wide_read(limit))) {
        if (figures(session, Document::from_record(r)).status != code) continue;
        kept.push_back(std::move(r));
        if (kept.size() >= static_cast<std::size_t>(limit)) break;
    }
    return with_lines(session, kept);
}

std::vector<Document> list_outstanding_invoices(Session& session, std::int64_t organization_id,
                                                const InvoiceQuery& query) {
    const int limit = clamp_limit(query.limit);
    Scan s = base_scan(organization_id, "d.posted_at, d.id");
    s.add("d.doc_type = ?", std::string(ds::DOC_TYPE_INVOICE));
    s.add("d.status = ?", std::string(STATUS_POSTED));
    add_common_filters(s, query.customer_id, query.date_from, query.date_to, query.query);
    const std::string code = settlement_code(query.settlement);
    std::vector<Record> kept;
    for (Record& r : read_scan(session, s, wide_read(limit))) {
        const Figures f = figures(session, Document::from_record(r));
        if (f.due <= 0 || (!code.empty() && f.status != code)) continue;
        kept.push_back(std::move(r));
        if (kept.size() >= static_cast<std::size_t>(limit)) break;
    }
    return with_lines(session, kept);
}

std::vector<Document> list_expired_invoices(Session& session, std::int64_t organization_id,
                                            const InvoiceQuery& query) {
    const int limit = clamp_limit(query.limit);
    const db::Date today =
        query.as_of ? *query.as_of
                    : db::Date(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    InvoiceQuery wide = query;
    wide.limit = std::max(limit * 3, 600);
    std::vector<Document> out;
    for (Document& d : list_outstanding_invoices(session, organization_id, wide)) {
        if (!d.due_date || !(*d.due_date < today)) continue;
        out.push_back(std::move(d));
        if (out.size() >= static_cast<std::size_t>(limit)) break;
    }
    return out;
}

std::vector<CustomerDebt> list_customers_in_debt(Session& session, std::int64_t organization_id,
                                                 std::optional<std::int64_t> customer_id, std::string_view query,
                                                 int limit) {
    std::string where = "organization_id = ? AND deleted_at IS NULL AND is_walk_in = ?";
    db::Params params{organization_id, false};
    if (customer_id) {
        where += " AND id = ?";
        params.emplace_back(*customer_id);
    }
    const std::string needle = fold(query);
    std::vector<CustomerDebt> out;
    for (Record& c : db::select(session, models::customer(), where, params, "name, id")) {
        if (!needle.empty()) {
            const bool hit = folded_contains(fold(c.get_opt_text("name").value_or("")), needle) ||
                             folded_contains(fold(c.get_opt_text("phone").value_or("")), needle) ||
                             folded_contains(fold(c.get_opt_text("email").value_or("")), needle);
            if (!hit) continue;
        }
        const std::int64_t balance = customer_open_balance(session, c.id());
        if (balance <= 0) continue;
        c.set("open_balance_minor", balance);
        out.push_back(CustomerDebt{std::move(c), balance});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CustomerDebt& a, const CustomerDebt& b) { return a.balance_minor > b.balance_minor; });
    if (out.size() > static_cast<std::size_t>(clamp_limit(limit))) out.resize(static_cast<std::size_t>(clamp_limit(limit)));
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
