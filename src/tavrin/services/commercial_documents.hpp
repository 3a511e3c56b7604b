// Commercial documents: invoices, cash sales, quotes, pro-formas, receipts, delivery, return,
// credit and debit notes, each a document row with its lines. Drafts are made from carts (their
// lines and totals stored so that the lines add up exactly to the document), posted (stock and
// shift by the kind's policy, payments from tenders, audit entry), voided (stock put back),
// turned into notes, conversions and receipts, made from till sales, and settled: every posted
// invoice and cash sale has paid, credited, debited and due figures, and each customer keeps the
// open balance of its invoices in the base currency.
//
// Every operation takes the caller's open unit of work, writes and flushes but never commits: a
// refusal (a DocumentError, a domain::PermissionError naming the missing right, or the stock
// writer's "negative_stock_blocked") leaves the rollback of everything written so far, the number
// taken from the local series included, to the caller.
//
// Documents belong to an organisation: every look-up by id sees only the acting user's (or the
// given) organisation and only records without a soft-delete mark; anything else answers as
// missing, with the code of the operation.
//
// The records below (Document, DocumentLine, DocumentPayment) are plain copies of the stored rows
// for screens, exports and the PDF renderer; changing them changes nothing stored.
#pragma once

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/error.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/utils/decimal.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::commercial_documents {

using document_settings::KindSet;
using sales::Cart;
using sales::CartLine;
using sales::Tender;

// ---- Refusal codes (screens show "documents.err_" + code) ----

inline constexpr std::string_view ERR_CUSTOMER_REQUIRED = "customer_required";
inline constexpr std::string_view ERR_INVALID_PARENT = "invalid_parent";
inline constexpr std::string_view ERR_PARENT_NOT_POSTED = "parent_not_posted";
inline constexpr std::string_view ERR_ALREADY_CONVERTED_DOC = "already_converted_doc";
inline constexpr std::string_view ERR_NO_LOCATION = "no_location";
inline constexpr std::string_view ERR_INVALID_DOC_TYPE = "invalid_doc_type";
inline constexpr std::string_view ERR_EMPTY = "empty";
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
inline constexpr std::string_view ERR_NOT_DRAFT = "not_draft";
inline constexpr std::string_view ERR_NO_OPEN_SHIFT = "no_open_shift";
inline constexpr std::string_view ERR_PAYMENT_REQUIRED = "payment_required";
inline constexpr std::string_view ERR_INSUFFICIENT_TENDER = "insufficient_tender";
inline constexpr std::string_view ERR_ALREADY_VOID = "already_void";
inline constexpr std::string_view ERR_USE_CREDIT_NOTE = "use_credit_note";
inline constexpr std::string_view ERR_INVALID_DOCUMENT = "invalid_document";
inline constexpr std::string_view ERR_NOT_POSTED = "not_posted";
inline constexpr std::string_view ERR_INVALID_AMOUNT = "invalid_amount";
inline constexpr std::string_view ERR_OVERPAYMENT = "overpayment";
inline constexpr std::string_view ERR_SALE_NOT_FOUND = "sale_not_found";
inline constexpr std::string_view ERR_INVALID_SALE_STATUS = "invalid_sale_status";
inline constexpr std::string_view ERR_ALREADY_CONVERTED = "already_converted";
// A line names a product that is not one of the organisation's.
inline constexpr std::string_view ERR_PRODUCT_NOT_FOUND = "product_not_found";

// The service's refusal; code() is one of the codes above.
class DocumentError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

// ---- Statuses, settlement states, audit and sync names ----

inline constexpr std::string_view STATUS_DRAFT = "draft";
inline constexpr std::string_view STATUS_POSTED = "posted";
inline constexpr std::string_view STATUS_VOID = "void";

inline constexpr std::string_view SETTLEMENT_UNPAID = "unpaid";
inline constexpr std::string_view SETTLEMENT_PARTIAL = "partial";
inline constexpr std::string_view SETTLEMENT_PAID = "paid";
inline constexpr std::string_view SETTLEMENT_NA = "n_a";

inline constexpr std::string_view AUDIT_ENTITY_DOCUMENT = "commercial_document";
inline constexpr std::string_view ACTION_POST = "document.post";
inline constexpr std::string_view ACTION_VOID = "document.void";
inline constexpr std::string_view ACTION_PAYMENT = "document.payment";

inline constexpr std::string_view ENTITY_DOCUMENTS = "commercial_documents";
inline constexpr std::string_view ENTITY_DOCUMENT_LINES = "commercial_document_lines";
inline constexpr std::string_view ENTITY_PAYMENTS = "payments";

// Series of a kind without one of its own.
inline constexpr std::string_view FALLBACK_SERIES = "DOC";

inline constexpr int DEFAULT_LIST_LIMIT = 200;
inline constexpr int MAX_LIST_LIMIT = 1000;
inline constexpr int DEFAULT_INVOICE_LIMIT = 100;

// ---- Kind sets ----

// Kinds that create_note_from_parent makes.
extern const KindSet NOTE_DOC_TYPES;
// Children that settle their parent (the notes and "receipt"); their parent is checked by kind.
extern const KindSet SETTLEMENT_CHILD_TYPES;
// Receivable kinds: paid through receipts, counted in customer balances ("invoice").
extern const KindSet AR_DOC_TYPES;
// Kinds under which credit and return notes may hang.
extern const KindSet CREDIT_RETURN_PARENT_TYPES;
// Which kinds may be made from a posted document of which kind, in offering order.
extern const std::map<std::string, std::vector<std::string>, std::less<>> CONVERSION_MAP;
// Conversion targets one parent may have only once (while a live, non-void one exists).
extern const KindSet SINGLETON_CONVERSION_TARGETS;
// The order in which conversion targets are offered.
inline constexpr std::array<std::string_view, 3> CONVERSION_ACTION_ORDER = {"invoice", "proforma", "delivery_note"};

// ---- Records ----

// One stored line. Quantities are whole base units (pieces, or grams sold by weight); the unit
// price is per piece or per kilogram. tax_minor and line_total_minor include the line's share
// of the document's order discount, so the lines add up exactly to the document's tax and total.
struct DocumentLine {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t document_id = 0;
    std::optional<std::int64_t> product_id;  // none for a free-text line
    std::string description;
    std::int64_t qty = 0;
    std::int64_t unit_price_minor = 0;
    std::int64_t discount_minor = 0;  // the line's own discount
    std::string discount_mode = "amount";  // "percent" (of discount_percent) or "amount"
    utils::Decimal discount_percent;
    utils::Decimal tax_rate;          // percent
    std::int64_t tax_minor = 0;
    std::int64_t line_total_minor = 0;
    std::string sold_by = std::string(config::DEFAULT_SOLD_BY);  // "unit" or "weight"
    bool track_stock = true;
    std::optional<std::int64_t> price_list_id;
    std::optional<std::int64_t> promotion_id;

    static DocumentLine from_record(const db::Record& row);
};

// One stored document with its lines in line order. Amounts are minor units of currency_code,
// except total_base_minor (minor units of the base currency at exchange_rate_to_base).
struct Document {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t organization_id = 0;
    std::string doc_type;
    std::string number;  // taken when the draft is made
    std::string status;  // "draft", "posted" or "void"
    std::optional<std::int64_t> customer_id;
    std::int64_t created_by_id = 0;
    std::optional<std::int64_t> posted_by_id;
    std::optional<db::DateTime> posted_at;  // UTC
    std::optional<std::int64_t> location_id;
    std::optional<std::int64_t> parent_document_id;
    std::optional<std::int64_t> source_sale_id;
    std::string page_format;  // "a4" or "a5"
    std::optional<db::Date> due_date;
    std::optional<db::DateTime> transport_load_at;
    std::string transport_load_location;
    std::string transport_carrier;
    std::optional<db::DateTime> transport_unload_at;
    std::string transport_unload_location;
    std::string currency_code;
    utils::Decimal exchange_rate_to_base;
    std::int64_t subtotal_minor = 0;  // after line discounts, before the order discount
    std::int64_t discount_minor = 0;  // line discounts plus the order discount
    std::int64_t tax_minor = 0;
    std::int64_t total_minor = 0;
    std::int64_t total_base_minor = 0;
    std::string void_reason;
    std::string note;
    db::DateTime created_at{};
    db::DateTime updated_at{};
    std::optional<db::DateTime> deleted_at;
    std::vector<DocumentLine> lines;

    // The posting time, or the creation time while there is none (what the lists filter on).
    db::DateTime document_time() const { return posted_at.value_or(created_at); }

    // The row without its lines.
    static Document from_record(const db::Record& row);
};

// One payment row of a document, in the document's currency.
struct DocumentPayment {
    std::int64_t id = 0;
    std::string public_id;
    std::int64_t document_id = 0;
    std::string method_code;
    std::int64_t amount_minor = 0;
    std::string currency_code;
    std::optional<std::int64_t> tendered_minor;
    std::optional<std::int64_t> change_minor;
    db::DateTime created_at{};

    static DocumentPayment from_record(const db::Record& row);
};

// One row of a per-rate tax summary, in the document's currency.
struct TaxBreakdownRow {
    utils::Decimal rate;  // percent
    std::string label;    // "IVA 16%", "17.5%", "Isento (0%)", or the exempt text
    std::int64_t base_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_minor = 0;  // base + tax

    friend bool operator==(const TaxBreakdownRow&, const TaxBreakdownRow&) = default;
};

// ---- Drafts ----

// What the editor fills besides kind, customer and lines.
struct DocumentDetails {
    std::optional<std::string> page_format;  // lower-cased; none: the installation default
    std::optional<db::Date> due_date;        // for any kind
    // Kept only for kinds that carry transport; the texts are trimmed.
    std::optional<db::DateTime> transport_load_at;
    std::optional<std::string> transport_load_location;
    std::optional<std::string> transport_carrier;
    std::optional<db::DateTime> transport_unload_at;
    std::optional<std::string> transport_unload_location;
};

struct NewDraft {
    std::string doc_type;  // trimmed, lower-cased; empty means "invoice"
    std::optional<std::int64_t> customer_id;  // may be none (or 0) only for a receipt
    Cart cart;  // its currency, lines, order discount and note become the document's
    DocumentDetails details;
    std::optional<std::int64_t> parent_document_id;
    std::optional<std::int64_t> source_sale_id;
};

// Creates a draft of the user's organisation at its default location, numbered at once from the
// kind's series. Checks, in order: "manage_catalog"; "invalid_doc_type"; "empty" (no lines);
// "customer_required" (no customer for a kind other than receipt, or one that is not a live
// customer of the organisation); the parent ("invalid_parent", "parent_not_posted",
// "already_converted_doc"); "sale_not_found" (a source sale that is not a live sale of the
// organisation); the user's discount limits (sales::SaleError "discount_limit" or
// "discount_requires_supervisor", as at the till); "product_not_found"; "no_location". A receipt
// without a customer takes its parent's. Totals come from the cart at today's rate and the
// organisation's tax-inclusive setting. The document and its lines are queued for sync.
Document create_draft(db::Session& session, const domain::SessionUser& user, const NewDraft& draft);

struct DraftChanges {
    std::optional<std::int64_t> customer_id;  // stored as given (after the customer check)
    Cart cart;                                // replaces every line and the totals
    DocumentDetails details;  // a blank page format keeps the old one; the due date is replaced
};

// Rewrites a draft of the user's organisation: "manage_catalog", "not_found", "not_draft",
// "empty", "customer_required", the discount limits, "product_not_found". Kind, number, parent,
// source sale and creator stay.
Document update_draft(db::Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                      const DraftChanges& changes);

// The live document of the organisation with its lines, or none.
std::optional<Document> get_document(db::Session& session, std::int64_t organization_id, std::int64_t doc_id);

// The per-rate tax summary of a stored document, highest rate first; empty for a receipt or a
// document without lines. Rates are named from the organisation's taxes.
std::vector<TaxBreakdownRow> tax_breakdown(db::Session& session, const Document& document);
// The same with the exempt text in the translator's language (a PDF in its own language).
std::vector<TaxBreakdownRow> tax_breakdown(db::Session& session, const Document& document, const i18n::Translator& tr);
// The same for lines being edited, over the figures compute_line_totals gives them with this
// order discount; no kind test.
std::vector<TaxBreakdownRow> tax_breakdown_for_cart(db::Session& session, std::int64_t organization_id,
                                                    std::span<const CartLine> lines, bool tax_inclusive,
                                                    std::int64_t cart_discount_minor = 0);
// The names tax_breakdown gives the rates (the first live tax of each rate with a name), read
// once by a screen that sums lines being edited many times.
std::map<utils::Decimal, std::string> tax_rate_names(db::Session& session, std::int64_t organization_id);
// tax_breakdown_for_cart over names read before: no unit of work.
std::vector<TaxBreakdownRow> tax_breakdown_for_cart(const std::map<utils::Decimal, std::string>& rate_names,
                                                    std::span<const CartLine> lines, bool tax_inclusive,
                                                    std::int64_t cart_discount_minor = 0);

// The kinds that may be made from a posted document of this kind (trimmed, lower-cased), in
// offering order; empty for any other kind.
std::vector<std::string> conversion_targets(std::string_view source_doc_type);
bool is_conversion_pair(std::string_view source_doc_type, std::string_view target_doc_type);

// The most recently created child of this kind under the parent without a soft-delete mark (and
// not void when exclude_void), with its lines; none when there is none.
std::optional<Document> find_child_of_type(db::Session& session, std::int64_t parent_id, std::string_view doc_type,
                                           bool exclude_void = true);
// The parent's children without a soft-delete mark (of these kinds when given; only posted ones
// when posted_only), by posting time then id, those never posted first; with their lines.
std::vector<Document> list_child_documents(db::Session& session, std::int64_t parent_id,
                                           const std::optional<KindSet>& doc_types = std::nullopt,
                                           bool posted_only = true);

// A cart holding the document for the editor: currency, customer, note, one line per stored line
// and the order discount as a fixed amount (document discount less the line discounts).
Cart cart_from_document(const Document& document);
// Only the lines, without order discount (what a note starts from).
std::vector<CartLine> cart_lines_from_document(const Document& document);

// ---- Posting and voiding ----

struct PostOptions {
    bool skip_stock = false;  // the stock already moved (a till sale made into a document)
    std::optional<std::vector<Tender>> tenders;  // one payment row each, for any kind
};

// Posts a draft of the user's organisation. Checks, in order: "manage_catalog", "not_found",
// "not_draft", "empty", "no_open_shift" (the kind needs a shift and none is open at the user's
// location), for a cash sale "payment_required" and "insufficient_tender", then
// "invalid_amount" (a tender below 0); while writing "no_location" and the stock writer's
// "negative_stock_blocked". Takes a number when the document has none, moves stock as the kind's
// policy says (out, or in for a return note), stores the payments, writes "document.post" and
// refreshes the open balances of the document's customer and its parent's.
Document post_document(db::Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                       const PostOptions& options = {});

// Voids a draft or a posted document. The acting user is the user when it holds "void_refund",
// otherwise the approver when given, a live active user of the same organisation holding
// "void_refund"; otherwise the permission error "void_refund" (before anything is read). Then
// "not_found", "already_void", "use_credit_note" (a posted cash sale). A posted document whose
// kind moves stock (by the policy read now) has its stock put back; "document.void" is written by
// the acting user, naming approver and requester when an approver acted.
Document void_document(db::Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                       std::string_view reason = {},
                       const std::optional<domain::SessionUser>& authorized_by = std::nullopt);

// +1 for "return_note" (goods come back), -1 for every other kind.
int stock_delta_for_type(std::string_view doc_type);

// ---- Notes, receipts and documents from till sales ----

// A draft credit, debit or return note (kind exactly as one of NOTE_DOC_TYPES) under a posted
// parent of the user's organisation, for the parent's customer, in its currency and page format,
// with these lines as given and no order discount: "manage_catalog", "invalid_doc_type",
// "invalid_parent", "parent_not_posted", then the checks of create_draft.
Document create_note_from_parent(db::Session& session, const domain::SessionUser& user, std::int64_t parent_id,
                                 std::string_view doc_type, const std::vector<CartLine>& lines,
                                 std::string_view note = {});

// Records a payment of a posted invoice as a posted receipt under it (one line, one payment row
// per tender). The invoice row is locked before the due is computed, so two payments at once
// cannot overpay it. "manage_catalog", "not_found", "invalid_document" (not an invoice),
// "not_posted", "customer_required", "invalid_amount" (a tender of 0 or less), "overpayment",
// then the refusals of drafting and posting. An empty note becomes the translated payment note.
Document receive_invoice_payment(db::Session& session, const domain::SessionUser& user, std::int64_t invoice_id,
                                 std::span<const Tender> tenders,
                                 const std::optional<std::string>& page_format = std::nullopt,
                                 std::string_view note = {});
// receive_invoice_payment with one tender of this method and amount.
Document record_invoice_payment(db::Session& session, const domain::SessionUser& user, std::int64_t invoice_id,
                                std::int64_t amount_minor, std::string_view method_code = "cash");

// "documents.payment_for_invoice" with {number} = label.
std::string t_payment_note(std::string_view label);
// The receipt kind's name, " — ", the invoice kind's name, a blank and the label.
std::string t_payment_line(std::string_view label);

struct FromSaleOptions {
    std::string doc_type{document_settings::DOC_TYPE_CASH_SALE};
    bool post = true;
    std::optional<std::int64_t> customer_id;  // none: the sale's customer
};

// Makes a document of a completed or partially refunded till sale of the user's organisation:
// "manage_catalog", "sale_not_found", "invalid_sale_status", "already_converted" (a live,
// non-void document of this sale exists), "customer_required", "empty" (no line with a
// quantity). Lines carry the quantities as sold; a chosen customer other than the sale's becomes
// the sale's customer too. When posting, the stock is not moved again and a cash sale is paid
// with the sale's payments (one cash tender of the total when it has none).
Document create_from_sale(db::Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                          const FromSaleOptions& options = {});

// ---- Settlement and balances ----

// Paid: the document's own payments, for an invoice plus those of its posted receipts.
std::int64_t amount_paid(db::Session& session, const Document& document);
// Credited: the totals of its posted credit and return notes.
std::int64_t amount_credited(db::Session& session, const Document& document);
// Debited: the totals of its posted debit notes.
std::int64_t amount_debited(db::Session& session, const Document& document);
// Due: posted invoice max(0, total + debited - paid - credited); posted cash sale
// max(0, total - paid - credited); 0 for everything else.
std::int64_t amount_due(db::Session& session, const Document& document);
// "paid", "partial", "unpaid" for posted invoices and cash sales, "n_a" otherwise.
std::string settlement_status(db::Session& session, const Document& document);

// The five figures above of one document.
struct Settlement {
    std::int64_t paid = 0;
    std::int64_t credited = 0;
    std::int64_t debited = 0;
    std::int64_t due = 0;
    std::string status;
};
// The figures of many documents at once (a list's page), read in a few set-based queries
// instead of several per document; keyed by document id, one entry per document given.
std::map<std::int64_t, Settlement> settlements(db::Session& session, std::span<const Document> documents);

// Adds one payment row per tender to a posted document of the user's organisation, locking the
// document row first: "sell", "invalid_document" (missing, another organisation's or void),
// "not_posted", "invalid_amount" (a tender of 0 or less), "overpayment" (an invoice paid beyond
// its due). Writes "document.payment" and refreshes the customer's open balance.
Document record_payment(db::Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                        std::span<const Tender> tenders);

// Recomputes, stores and returns the customer's open balance in base-currency minor units (0 for
// no such customer): the dues of its live posted invoices, each converted at its own rate.
std::int64_t customer_open_balance(db::Session& session, std::int64_t customer_id);
// The same without result; nothing for none or an unknown customer.
void sync_customer_open_balance(db::Session& session, std::optional<std::int64_t> customer_id);
// The same for many customers at once (a list's page), in a few queries: each balance is
// stored as customer_open_balance stores it (only when it changed) and returned by customer id.
std::map<std::int64_t, std::int64_t> customer_open_balances(db::Session& session, std::span<const db::Record> customers);

// The stored balances are kept current by a commit step: every unit of work that writes a
// document, a payment of a document, a customer or a currency through the table layer stores the
// recomputed balances of the customers concerned (a document's and its parent's) before it
// commits, and only those that changed. These writes bypass the table layer: the figure is
// derived data each database keeps from its own documents, so it neither queues the customer for
// sync nor moves its updated_at (a figure arriving with a customer is recomputed here at once).
// A document or payment moved to another customer or invoice, or removed outright, has the
// customer it named before recomputed as well. A database whose stored figures predate the step
// is marked until every balance is recomputed; meanwhile list_customers_in_debt computes the
// balances itself.
bool stored_open_balances_current(db::Session& session);
void mark_stored_open_balances_stale(db::Session& session);
// A database that holds no commercial document yet (a new one) has nothing to recompute: its
// stored figures are marked current at once, so its first start runs no recompute behind the
// screens. Call at the start, before anything is seeded.
void mark_new_database_open_balances_current(db::Session& session);
// Recomputes every customer's stored balance, a batch of customers per unit of work (stopping
// between batches once `stop` is set: false then), and marks the figures current. Runs off the
// event loop (the background upkeep does it after the start).
bool recompute_stored_open_balances(db::Engine& engine, const std::atomic<bool>& stop);

// Filters of the document list; dates are UTC days compared with Document::document_time().
struct DocumentQuery {
    std::optional<std::string> doc_type{};  // compared as given
    std::optional<std::string> status{};
    std::optional<std::int64_t> customer_id{};
    std::optional<db::Date> date_from{};
    std::optional<db::Date> date_to{};
    // Trimmed; keeps documents whose number, note or customer name contains it, ignoring case
    // and accents; wildcards match only themselves.
    std::string query{};
    // Trimmed; empty or "n_a" filters nothing. Otherwise only invoices and cash sales (unless a
    // kind is given), only posted ones (unless a status is given), and of the first
    // max(limit x 5, 500) documents read those in this state.
    std::optional<std::string> settlement{};
    int limit = DEFAULT_LIST_LIMIT;  // held to 1..1000
};

// Live documents of the organisation, newest created first, with their lines.
std::vector<Document> list_documents(db::Session& session, std::int64_t organization_id,
                                     const DocumentQuery& query = {});

struct InvoiceQuery {
    std::optional<std::int64_t> customer_id{};
    std::optional<db::Date> date_from{};
    std::optional<db::Date> date_to{};
    std::string query{};
    std::optional<std::string> settlement{};
    int limit = DEFAULT_LIST_LIMIT;
    std::optional<db::Date> as_of{};  // list_expired_invoices: the day of reference (none: today, UTC)
};

// Posted live invoices with something due, oldest posted first (of the first max(limit x 5, 500)).
std::vector<Document> list_outstanding_invoices(db::Session& session, std::int64_t organization_id,
                                                const InvoiceQuery& query = {});
// Outstanding invoices whose due date is before the day of reference.
std::vector<Document> list_expired_invoices(db::Session& session, std::int64_t organization_id,
                                            const InvoiceQuery& query = {});

struct CustomerDebt {
    db::Record customer;
    std::int64_t balance_minor = 0;
};
// Live customers of the organisation other than the walk-in one (only this one when given; whose
// name, phone or e-mail contains the query, ignoring case and accents) with a balance above 0,
// largest first (then by name and id), at most `limit`: a page read from the stored balances
// while they are current.
std::vector<CustomerDebt> list_customers_in_debt(db::Session& session, std::int64_t organization_id,
                                                 std::optional<std::int64_t> customer_id = std::nullopt,
                                                 std::string_view query = {}, int limit = DEFAULT_LIST_LIMIT);

// The own payment rows of a live document of the organisation, by id; empty for any other id.
std::vector<DocumentPayment> list_document_payments(db::Session& session, std::int64_t organization_id,
                                                    std::int64_t doc_id);

// list_documents of kind "invoice".
std::vector<Document> list_invoices(db::Session& session, std::int64_t organization_id,
                                    int limit = DEFAULT_INVOICE_LIMIT);
// get_document.
std::optional<Document> get_invoice(db::Session& session, std::int64_t organization_id, std::int64_t doc_id);

}  // namespace tavrin::services::commercial_documents
