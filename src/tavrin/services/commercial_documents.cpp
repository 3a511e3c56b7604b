/*
 * Creates, edits and reads commercial documents, each a header row with its line rows, and decides
 * which kind may follow which. A draft goes through checks of permission, kind, customer, parent,
 * discounts and products before it takes a number; then the header is stored, totals are worked
 * out from the cart and the lines are replaced. Reads turn the rows into Document values, and a
 * Document can be turned back into a Cart for the editor. Tax summaries of stored documents and of
 * unsaved carts share one grouping step.
 */
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/commercial_documents_detail.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tavrin::services::commercial_documents {

namespace ds = document_settings;
namespace models = db::models;
using db::Record;
using db::Session;
using utils::Decimal;

const KindSet NOTE_DOC_TYPES = {"credit_note", "debit_note", "return_note"};
// Kinds that settle or correct a parent instead of converting it. assert_valid_parent tests this
// set before CONVERSION_MAP, and no conversion target is in it, so the two rules never compete for
// a kind.
const KindSet SETTLEMENT_CHILD_TYPES = {"credit_note", "debit_note", "return_note", "receipt"};
const KindSet AR_DOC_TYPES = {"invoice"};
// Credit and return notes may hang under a cash sale as well as an invoice; debit notes and
// receipts are held to AR_DOC_TYPES.
const KindSet CREDIT_RETURN_PARENT_TYPES = {"invoice", "cash_sale"};
// Source kind to the kinds it may become. A kind that is no key here, such as delivery_note,
// converts to nothing. The order within a list has no effect, because conversion_targets sorts by
// CONVERSION_ACTION_ORDER.
const std::map<std::string, std::vector<std::string>, std::less<>> CONVERSION_MAP = {
    {"quote", {"invoice", "proforma", "delivery_note"}},
    {"proforma", {"invoice", "delivery_note"}},
    {"invoice", {"delivery_note"}},
};
// Targets a parent may have only once among its children that are not void. A delivery note is not
// listed, so one invoice can have several.
const KindSet SINGLETON_CONVERSION_TARGETS = {"invoice", "proforma"};

// ---- Records ----------------------------------------------------------------------------------

DocumentLine DocumentLine::from_record(const Record& r) {
    // Null text and rates become empty strings and zeros here, so later code can add and compare
    // them directly. The product, price list and promotion ids stay optional, since having none is
    // meaningful for them.
    DocumentLine l;
    l.id = r.id();
    l.public_id = r.get_text("public_id");
    l.document_id = r.get_int("commercial_document_id");
    l.product_id = r.get_opt_int("product_id");
    l.description = r.get_opt_text("description").value_or("");
    l.qty = r.get_int("qty");
    l.unit_price_minor = r.get_int("unit_price_minor");
    l.discount_minor = r.get_int("discount_minor");
    // Any stored mode other than percent, null included, reads as a fixed amount, so later code
    // has just two modes to handle.
    l.discount_mode = r.get_opt_text("discount_mode").value_or("") == sales::DISCOUNT_MODE_PERCENT
                          ? std::string(sales::DISCOUNT_MODE_PERCENT)
                          : std::string(sales::DISCOUNT_MODE_AMOUNT);
    l.discount_percent = r.get_opt_decimal("discount_percent").value_or(Decimal(0));
    l.tax_rate = r.get_opt_decimal("tax_rate").value_or(Decimal(0));
    l.tax_minor = r.get_int("tax_minor");
    l.line_total_minor = r.get_int("line_total_minor");
    l.sold_by = r.get_opt_text("sold_by").value_or(std::string(config::DEFAULT_SOLD_BY));
    l.track_stock = r.get_bool("track_stock");
    l.price_list_id = r.get_opt_int("price_list_id");
    l.promotion_id = r.get_opt_int("promotion_id");
    return l;
}

// Fills the header only; lines stay empty until with_lines adds them. A null exchange rate reads
// as 1 and a null page format as a4.
Document Document::from_record(const Record& r) {
    Document d;
    d.id = r.id();
    d.public_id = r.get_text("public_id");
    d.organization_id = r.get_int("organization_id");
    d.doc_type = r.get_text("doc_type");
    d.number = r.get_opt_text("number").value_or("");
    d.status = r.get_text("status");
    d.customer_id = r.get_opt_int("customer_id");
    d.created_by_id = r.get_int("created_by_id");
    d.posted_by_id = r.get_opt_int("posted_by_id");
    d.posted_at = r.get_opt_datetime("posted_at");
    d.location_id = r.get_opt_int("location_id");
    d.parent_document_id = r.get_opt_int("parent_document_id");
    d.source_sale_id = r.get_opt_int("source_sale_id");
    d.page_format = r.get_opt_text("page_format").value_or("a4");
    d.due_date = r.get_opt_date("due_date");
    d.transport_load_at = r.get_opt_datetime("transport_load_at");
    d.transport_load_location = r.get_opt_text("transport_load_location").value_or("");
    d.transport_carrier = r.get_opt_text("transport_carrier").value_or("");
    d.transport_unload_at = r.get_opt_datetime("transport_unload_at");
    d.transport_unload_location = r.get_opt_text("transport_unload_location").value_or("");
    d.currency_code = r.get_text("currency_code");
    d.exchange_rate_to_base = r.get_opt_decimal("exchange_rate_to_base").value_or(Decimal(1));
    d.subtotal_minor = r.get_int("subtotal_minor");
    d.discount_minor = r.get_int("discount_minor");
    d.tax_minor = r.get_int("tax_minor");
    d.total_minor = r.get_int("total_minor");
    d.total_base_minor = r.get_int("total_base_minor");
    d.void_reason = r.get_opt_text("void_reason").value_or("");
    d.note = r.get_opt_text("note").value_or("");
    d.created_at = r.get_datetime("created_at");
    d.updated_at = r.get_datetime("updated_at");
    d.deleted_at = r.get_opt_datetime("deleted_at");
    return d;
}

// The link to a document can be null, which reads as document_id 0. Tendered and change amounts
// stay optional, so an amount that was not recorded differs from a recorded zero.
DocumentPayment DocumentPayment::from_record(const Record& r) {
    DocumentPayment p;
    p.id = r.id();
    p.public_id = r.get_text("public_id");
    p.document_id = r.get_opt_int("commercial_document_id").value_or(0);
    p.method_code = r.get_text("method_code");
    p.amount_minor = r.get_int("amount_minor");
    p.currency_code = r.get_text("currency_code");
    p.tendered_minor = r.get_opt_int("tendered_minor");
    p.change_minor = r.get_opt_int("change_minor");
    p.created_at = r.get_datetime("created_at");
    return p;
}

// ---- Shared steps -----------------------------------------------------------------------------

namespace detail {

// The organisation is part of the filter, so the id of another organisation's document gives the
// same empty result as an unknown or deleted one. Callers need no separate ownership check.
std::optional<Record> find_row(Session& session, std::int64_t organization_id, std::int64_t doc_id, bool lock) {
    auto rows = db::select(session, models::commercial_document(),
                           "id = ? AND organization_id = ? AND deleted_at IS NULL", {doc_id, organization_id}, "id",
                           lock);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Runs one line query for its document. For a list of rows use the overload below, which reads the
// lines in batches.
Document with_lines(Session& session, const Record& row) {
    Document d = Document::from_record(row);
    for (const Record& l : models::document_lines_of(session, d.id)) d.lines.push_back(DocumentLine::from_record(l));
    return d;
}

// Collects the ids, reads the lines slice by slice into a map, then rebuilds the documents in the
// order of the input rows. For 1,200 rows that is three line reads, of 500, 500 and 200 ids,
// instead of 1,200.
std::vector<Document> with_lines(Session& session, const std::vector<Record>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Record& r : rows) ids.push_back(r.id());
    std::map<std::int64_t, std::vector<Record>> lines;
    // children_of binds every id at once; SQLite 3.15 takes at most 999 values per statement.
    constexpr std::size_t SLICE = 500;
    for (std::size_t start = 0; start < ids.size(); start += SLICE) {
        // The min stops the last slice at the end of ids: with 1,200 ids and start at 1,000 it
        // ends at 1,200, not 1,500, which would be past the vector.
        std::vector<std::int64_t> slice(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + SLICE)));
        auto part = db::children_of(session, models::commercial_document_line(), "commercial_document_id", slice);
        for (auto& [id, list] : part) lines[id] = std::move(list);
    }
    std::vector<Document> out;
    out.reserve(rows.size());
    for (const Record& r : rows) {
        Document d = Document::from_record(r);
        auto it = lines.find(d.id);
        // A document with no entry in the map is still returned, with an empty line list.
        if (it != lines.end()) {
            for (const Record& l : it->second) d.lines.push_back(DocumentLine::from_record(l));
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::int64_t default_location_id(Session& session, std::int64_t organization_id) {
    auto loc = locations::get_default_location(session, organization_id);
    if (!loc) throw DocumentError(ERR_NO_LOCATION);
    return loc->id();
}

// Kinds that have no series of their own all draw from FALLBACK_SERIES, so their numbers share one
// sequence.
std::string take_number(Session& session, std::int64_t organization_id, std::string_view doc_type) {
    const auto series = ds::series_code(doc_type);
    return documents::next_number(session, organization_id, series ? *series : std::string(FALLBACK_SERIES));
}

// The entry names the document by its public_id, not its row id, and is filed under the acting
// user's organisation.
void write_audit(Session& session, const domain::SessionUser& user, std::string_view action, const Document& document,
                 std::string detail_text) {
    audit::AuditEntry entry;
    entry.organization_id = user.organization_id;
    entry.user_id = user.id;
    entry.action = std::string(action);
    entry.entity_type = std::string(AUDIT_ENTITY_DOCUMENT);
    entry.entity_id = document.public_id;
    entry.detail = std::move(detail_text);
    audit::log_action(session, entry);
}

// Adds the tenders with an overflow check and demands a sum above zero, so an empty list throws as
// well. Without each_positive, single amounts may be zero or negative: 500 and -200 give 300. With
// it, the same pair throws at -200.
std::int64_t tender_sum(std::span<const Tender> tenders, bool each_positive) {
    std::int64_t sum = 0;
    for (const Tender& t : tenders) {
        if (each_positive && t.amount_minor <= 0) throw DocumentError(ERR_INVALID_AMOUNT);
        const auto next = utils::money::checked_sum(sum, t.amount_minor);
        if (!next) throw DocumentError(ERR_INVALID_AMOUNT);
        sum = *next;
    }
    if (sum <= 0) throw DocumentError(ERR_INVALID_AMOUNT);
    return sum;
}

// Stores the amounts as given; checking them is the work of tender_sum. Each row takes the
// document's currency, and the stored records come back in the order of the tenders.
std::vector<Record> add_payments(Session& session, const Document& document, std::span<const Tender> tenders) {
    std::vector<Record> out;
    for (const Tender& t : tenders) {
        Record row;
        row.set("commercial_document_id", document.id)
            .set("method_code", t.method_code)
            .set("amount_minor", t.amount_minor)
            .set("currency_code", document.currency_code)
            .set("tendered_minor", db::nullable(t.tendered_minor))
            .set("change_minor", db::nullable(t.change_minor));
        out.push_back(db::insert(session, models::payment(), std::move(row)));
    }
    return out;
}

int currency_decimals(Session& session, std::string_view code) {
    auto row = currency::get_currency(session, code);
    // Two decimal places are assumed when the currency has no row, so a total can still be scaled.
    return row ? static_cast<int>(row->get_int("decimal_places")) : 2;
}

int base_decimals(Session& session) {
    // The order by code makes the choice repeatable if several rows are flagged as base: the first
    // code wins. With no base row the answer is 2 places.
    auto rows = db::select(session, models::currency(), "is_base = ?", {true}, "code");
    return rows.empty() ? 2 : static_cast<int>(rows.front().get_int("decimal_places"));
}

std::string fold(std::string_view text) { return search_index::fold(utils::text::trim(text)); }

// Compares exactly, so both sides must have gone through fold first. An empty needle is found in
// every haystack.
bool folded_contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace detail

namespace {

using namespace detail;

// Trims and lower-cases a kind so that it can match the lower-case names in the sets and maps
// above.
std::string lower_kind(std::string_view kind) { return utils::text::trimmed_lower(kind); }

// Zero means none just as a missing id does, so a caller may pass either form.
bool is_blank_id(const std::optional<std::int64_t>& id) { return !id || *id == 0; }

// The organisation's row, none when it is missing or deleted.
std::optional<Record> organization_of(Session& session, std::int64_t organization_id) {
    auto rows = db::select(session, models::organization(), "id = ? AND deleted_at IS NULL", {organization_id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// A receipt may have no customer; every other kind needs one. A customer id must name a live
// customer of the organisation.
void require_customer(Session& session, std::int64_t organization_id, std::string_view kind,
                      const std::optional<std::int64_t>& customer_id) {
    if (is_blank_id(customer_id)) {
        if (kind == ds::DOC_TYPE_RECEIPT) return;
        throw DocumentError(ERR_CUSTOMER_REQUIRED);
    }
    auto rows = db::select(session, models::customer(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {*customer_id, organization_id});
    if (rows.empty()) throw DocumentError(ERR_CUSTOMER_REQUIRED);
}

// The parent check of a new document: none, or the parent it may hang under.
std::optional<Document> assert_valid_parent(Session& session, const domain::SessionUser& user, std::string_view kind,
                                            const std::optional<std::int64_t>& parent_id) {
    // No parent is accepted for every kind, credit notes and receipts included; the rules below
    // apply only once a parent is named.
    if (is_blank_id(parent_id)) return std::nullopt;
    auto parent = get_document(session, user.organization_id, *parent_id);
    if (!parent) throw DocumentError(ERR_INVALID_PARENT);
    // Tested before the kinds are compared, so a draft parent of an unsuitable kind is reported as
    // not posted, not as invalid.
    if (parent->status != STATUS_POSTED) throw DocumentError(ERR_PARENT_NOT_POSTED);
    // Settlement kinds are decided wholly in this branch. A credit note under a posted cash sale
    // passes, while a receipt under the same cash sale throws ERR_INVALID_PARENT.
    if (SETTLEMENT_CHILD_TYPES.contains(kind)) {
        const bool credit_or_return = kind == ds::DOC_TYPE_CREDIT_NOTE || kind == ds::DOC_TYPE_RETURN_NOTE;
        const KindSet& allowed = credit_or_return ? CREDIT_RETURN_PARENT_TYPES : AR_DOC_TYPES;
        if (!allowed.contains(parent->doc_type)) throw DocumentError(ERR_INVALID_PARENT);
        return parent;
    }
    if (is_conversion_pair(parent->doc_type, kind)) {
        // Void children are left out of the search, so a quote whose invoice was voided can be
        // invoiced again, while one with a draft or posted invoice cannot. Deleted children do not
        // count either.
        if (SINGLETON_CONVERSION_TARGETS.contains(kind) && find_child_of_type(session, parent->id, kind, true)) {
            throw DocumentError(ERR_ALREADY_CONVERTED_DOC);
        }
        return parent;
    }
    throw DocumentError(ERR_INVALID_PARENT);
}

// The user's discount limits, as at the till; a missing organisation allows no discount to
// anyone but an admin.
void check_discounts(Session& session, const domain::SessionUser& user, const std::optional<Record>& org,
                     const Cart& cart) {
    // Both limits start empty and stay so when there is no organisation row, leaving the decision
    // to check_cart_discount.
    sales::DiscountLimits limits{std::nullopt, std::nullopt};
    if (org) {
        limits.cashier_discount_limit = org->get_opt_decimal("cashier_discount_limit");
        limits.manager_discount_limit = org->get_opt_decimal("manager_discount_limit");
    }
    sales::check_cart_discount(session, user, cart, limits);
}

// Every product a line names must be the organisation's (deleted ones included: a document
// may still carry a product taken out of the catalogue since).
void check_products(Session& session, std::int64_t organization_id, const Cart& cart) {
    // A set, because the count below relies on distinct ids: a product on two lines is still one
    // row in products, so counting it twice here would make a valid cart fail. Product id 0 marks
    // a line without a product and is skipped.
    std::set<std::int64_t> ids;
    for (const CartLine& l : cart.lines) {
        if (l.product_id != 0) ids.insert(l.product_id);
    }
    // One read for every product of the cart, a slice at a time (SQLite 3.15 binds at most 999).
    const std::vector<std::int64_t> wanted(ids.begin(), ids.end());
    // A full slice binds 500 ids plus the organisation id, 501 values, well under the limit.
    constexpr std::size_t SLICE = 500;
    for (std::size_t start = 0; start < wanted.size(); start += SLICE) {
        const std::size_t n = std::min(SLICE, wanted.size() - start);
        db::Params params(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                          wanted.begin() + static_cast<std::ptrdiff_t>(start + n));
        // Goes last because its placeholder follows the IN list in the statement.
        params.emplace_back(organization_id);
        const auto found = session.query_one(
            "SELECT COUNT(*) FROM products WHERE id IN (" + db::placeholders(n) + ") AND organization_id = ?", params);
        // Every id in the slice must be found. With three ids of which one belongs to another
        // organisation the count is 2, and 2 is not 3, so the whole cart is refused without saying
        // which product was at fault.
        if (found->get_int(0) != static_cast<std::int64_t>(n)) throw DocumentError(ERR_PRODUCT_NOT_FOUND);
    }
}

std::string trimmed_or_empty(const std::optional<std::string>& text) {
    return text ? utils::text::trimmed(*text) : std::string();
}

void apply_transport_fields(Record& row, std::string_view kind, const DocumentDetails& details) {
    // For kinds without transport data the five columns are written as empty, not skipped, so
    // transport details sent along with such a kind are dropped. Transport kinds take all five
    // from the details, and a missing one clears its column.
    if (!ds::TRANSPORT_DOC_TYPES.contains(kind)) {
        row.set("transport_load_at", std::monostate{})
            .set("transport_load_location", std::string())
            .set("transport_carrier", std::string())
            .set("transport_unload_at", std::monostate{})
            .set("transport_unload_location", std::string());
        return;
    }
    row.set("transport_load_at", db::nullable(details.transport_load_at))
        .set("transport_load_location", trimmed_or_empty(details.transport_load_location))
        .set("transport_carrier", trimmed_or_empty(details.transport_carrier))
        .set("transport_unload_at", db::nullable(details.transport_unload_at))
        .set("transport_unload_location", trimmed_or_empty(details.transport_unload_location));
}

// The document's totals from the cart (written into `row`), then its lines, replacing any.
void apply_totals_and_lines(Session& session, std::int64_t doc_id, const std::optional<Record>& org,
                            const Cart& cart) {
    // Without an organisation row, prices are taken as not including tax.
    const bool tax_inclusive = org ? org->get_bool("tax_inclusive") : false;
    // The cleaned code is used for the rate, the decimals and the stored column alike, so all
    // three speak of the same currency.
    const std::string code = utils::text::to_upper_ascii(utils::text::trim(cart.currency_code));
    const Decimal rate = currency::get_rate_to_base(session, code);
    const sales::CartTotals totals = sales::compute_totals(cart.lines, tax_inclusive, cart.cart_discount_minor);
    // Both decimal counts are passed because minor units can differ in size: a currency with 0
    // places and a base currency with 2 are not on the same scale even at a rate of 1.
    const std::int64_t total_base =
        utils::convert_to_base(totals.total_minor, rate, currency_decimals(session, code), base_decimals(session));

    // The rate is stored with the totals, so the document keeps the rate that its base total was
    // worked out with.
    Record changes;
    changes.set("currency_code", code)
        .set("exchange_rate_to_base", rate)
        .set("subtotal_minor", totals.subtotal_minor)
        .set("discount_minor", totals.discount_minor)
        .set("tax_minor", totals.tax_minor)
        .set("total_minor", totals.total_minor)
        .set("total_base_minor", total_base)
        .set("note", cart.note);
    db::update(session, models::commercial_document(), doc_id, changes);

    // Old lines go before new ones are inserted; otherwise an edited draft would hold both sets.
    // Every save therefore creates new line rows, and a line id held from before the save no
    // longer names a current line.
    models::clear_document_lines(session, doc_id);
    // The cart discount is passed here as it is to compute_totals, so line figures and header
    // totals rest on the same inputs. The result is read by index: entry i belongs to
    // cart.lines[i].
    const auto figures_of_lines = sales::compute_line_totals(cart.lines, tax_inclusive, cart.cart_discount_minor);
    for (std::size_t i = 0; i < cart.lines.size(); ++i) {
        const CartLine& l = cart.lines[i];
        Record line;
        // Product id 0 is stored as null, the reverse of what cart_lines_from_document does. A
        // percentage is rounded half-even to 4 places, so 12.34565 becomes 12.3456 and 12.34575
        // becomes 12.3458. In amount mode it is stored as 0, so no leftover percentage stays
        // beside a fixed amount.
        line.set("commercial_document_id", doc_id)
            .set("product_id", l.product_id == 0 ? db::Value{} : db::Value{l.product_id})
            .set("description", l.description)
            .set("qty", l.qty)
            .set("unit_price_minor", l.unit_price_minor)
            .set("discount_minor", l.discount_minor)
            .set("discount_mode", std::string(sales::line_discount_mode(l)))
            .set("discount_percent", sales::line_discount_mode(l) == sales::DISCOUNT_MODE_PERCENT
                                         ? l.discount_percent.quantize(4, utils::Rounding::half_even)
                                         : Decimal(0))
            .set("tax_rate", l.tax_rate)
            .set("tax_minor", figures_of_lines[i].tax_minor)
            .set("line_total_minor", figures_of_lines[i].total_minor)
            .set("sold_by", qty::normalize_sold_by(l.sold_by))
            .set("track_stock", l.track_stock)
            .set("price_list_id", db::nullable(l.price_list_id))
            .set("promotion_id", db::nullable(l.promotion_id));
        // The lines travel with their document, so a document made on a terminal reaches the host whole.
        db::insert(session, models::commercial_document_line(), std::move(line));
    }
}

// Rate -> the name of the first live tax (active or not) of that rate with a name.
std::map<Decimal, std::string> tax_rate_labels(Session& session, std::int64_t organization_id) {
    std::map<Decimal, std::string> out;
    for (const Record& t : taxes::list_taxes(session, organization_id, false)) {
        std::string name = utils::text::trimmed(t.get_opt_text("name").value_or(""));
        // A tax without a name is shown by its code; one with neither is passed over, and a later
        // tax of the same rate can then supply the label.
        if (name.empty()) name = utils::text::trimmed(t.get_opt_text("code").value_or(""));
        if (name.empty()) continue;
        // emplace leaves an existing key alone, which is what makes the first tax of a rate win.
        // Rates are normalized here and again at lookup, so 7.50 and 7.5 meet on one key.
        out.emplace(t.get_opt_decimal("rate").value_or(Decimal(0)).normalized(), std::move(name));
    }
    return out;
}

std::string format_tax_label(const Decimal& rate, const std::map<Decimal, std::string>& names,
                             const std::string& exempt_text) {
    // Rate 7.5 gives "VAT 7.5%" when that rate is named VAT and "7.5%" when it has no name. A zero
    // rate named Export gives "Export (0%)", and an unnamed zero rate gives the exempt text.
    const Decimal r = rate.normalized();
    auto it = names.find(r);
    const std::string* name = it == names.end() ? nullptr : &it->second;
    if (r.is_zero()) return name ? *name + " (0%)" : exempt_text;
    const std::string pct = r.to_string() + "%";
    return name ? *name + " " + pct : pct;
}

// One line's figures for the tax summary, the common form for stored lines and cart lines. The
// total includes the tax, since the taxable base is taken as total minus tax.
struct TaxItem {
    Decimal rate;
    std::int64_t tax = 0;
    std::int64_t total = 0;
};

// Groups the items by rate, highest rate first because the map sorts with std::greater. Two lines
// at 7.5 with total 1075, tax 75 and total 2150, tax 150 give one row: base 3000, tax 225, total
// 3225.
std::vector<TaxBreakdownRow> aggregate_tax_rows(const std::vector<TaxItem>& items,
                                                const std::map<Decimal, std::string>& names,
                                                const std::string& exempt_text) {
    std::map<Decimal, std::pair<std::int64_t, std::int64_t>, std::greater<>> groups;  // rate -> (base, tax)
    for (const TaxItem& i : items) {
        auto& g = groups[i.rate.normalized()];
        // A line never lowers the base of its group: with total 3 and tax 5 it adds 0 to the base,
        // not -2. The row's total is then base plus tax, here 5, and not the sum of the line
        // totals.
        g.first += std::max<std::int64_t>(0, i.total - i.tax);
        g.second += i.tax;
    }
    std::vector<TaxBreakdownRow> out;
    for (const auto& [rate, g] : groups) {
        out.push_back(TaxBreakdownRow{rate, format_tax_label(rate, names, exempt_text), g.first, g.second, g.first + g.second});
    }
    return out;
}

}  // namespace

// ---- Drafts -----------------------------------------------------------------------------------

Document detail::create_draft(Session& session, const domain::SessionUser& user, const NewDraft& draft,
                              bool check_discount_limits) {
    // The permission is tested before anything is read. The flag check_discount_limits turns off
    // the user's discount limits alone; all other checks run either way.
    domain::require(user, domain::MANAGE_CATALOG);
    std::string kind = lower_kind(draft.doc_type);
    // A blank kind means an invoice, while an unknown one is refused on the next line.
    if (kind.empty()) kind = std::string(ds::DOC_TYPE_INVOICE);
    if (!ds::is_doc_type(kind)) throw DocumentError(ERR_INVALID_DOC_TYPE);
    if (draft.cart.lines.empty()) throw DocumentError(ERR_EMPTY);
    require_customer(session, user.organization_id, kind, draft.customer_id);
    const auto parent = assert_valid_parent(session, user, kind, draft.parent_document_id);
    // A source sale is optional, but one that is named must be a live sale of the same
    // organisation.
    if (!is_blank_id(draft.source_sale_id) &&
        db::select(session, models::sale(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                   {*draft.source_sale_id, user.organization_id})
            .empty()) {
        throw DocumentError(ERR_SALE_NOT_FOUND);
    }
    // The customer given wins, then the parent's, then null. require_customer has already refused
    // a blank customer for every kind but a receipt, so only receipts reach the parent's customer.
    db::Value customer_id;  // null: none
    if (!is_blank_id(draft.customer_id)) {
        customer_id = *draft.customer_id;
    } else if (parent && parent->customer_id) {
        customer_id = *parent->customer_id;  // a receipt takes its invoice's customer
    }
    // Read once and used twice, for the discount limits here and for the tax mode in
    // apply_totals_and_lines.
    const auto org = organization_of(session, user.organization_id);
    if (check_discount_limits) check_discounts(session, user, org, draft.cart);
    check_products(session, user.organization_id, draft.cart);
    // Throws when the organisation has no default location, so it too comes before a number is
    // taken.
    const std::int64_t location_id = default_location_id(session, user.organization_id);

    // Taken after the checks above, so that a draft they refuse does not use up a number in its
    // series.
    const std::string number = take_number(session, user.organization_id, kind);
    // A missing or blank page format falls back to the default from the settings; a given one is
    // trimmed and lower-cased.
    const std::string page_format = draft.details.page_format && !utils::text::is_blank(*draft.details.page_format)
                                        ? utils::text::trimmed_lower(*draft.details.page_format)
                                        : ds::default_page_format(session);
    // Holds no totals yet. Lines refer to the header by its id, so the header has to be inserted
    // first, and apply_totals_and_lines then fills in the figures.
    Record row;
    row.set("organization_id", user.organization_id)
        .set("doc_type", kind)
        .set("number", number)
        .set("status", std::string(STATUS_DRAFT))
        .set("customer_id", customer_id)
        .set("created_by_id", user.id)
        .set("location_id", location_id)
        .set("parent_document_id", parent ? db::Value{parent->id} : db::Value{})
        .set("source_sale_id", is_blank_id(draft.source_sale_id) ? db::Value{} : db::Value{*draft.source_sale_id})
        .set("page_format", page_format)
        .set("due_date", db::nullable(draft.details.due_date))
        .set("currency_code", utils::text::to_upper_ascii(utils::text::trim(draft.cart.currency_code)));
    apply_transport_fields(row, kind, draft.details);
    const Record stored = db::insert(session, models::commercial_document(), std::move(row));
    apply_totals_and_lines(session, stored.id(), org, draft.cart);

    // Read again because stored was returned before the totals were written and would give the
    // caller a document without them.
    Document out = with_lines(session, *db::get(session, models::commercial_document(), stored.id()));
    return out;
}

Document create_draft(Session& session, const domain::SessionUser& user, const NewDraft& draft) {
    return detail::create_draft(session, user, draft, true);
}

// Rewrites the customer, due date, transport fields, totals and lines of a draft. Kind, number,
// location, parent and source sale keep the values they got at creation, and the kind used in the
// checks comes from the stored row, not from the caller.
Document update_draft(Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                      const DraftChanges& changes) {
    domain::require(user, domain::MANAGE_CATALOG);
    auto found = find_row(session, user.organization_id, doc_id);
    if (!found) throw DocumentError(ERR_NOT_FOUND);
    const Document doc = Document::from_record(*found);
    // Any status other than draft is refused, so the figures of a posted or void document cannot
    // change by this path.
    if (doc.status != STATUS_DRAFT) throw DocumentError(ERR_NOT_DRAFT);
    if (changes.cart.lines.empty()) throw DocumentError(ERR_EMPTY);
    require_customer(session, user.organization_id, doc.doc_type, changes.customer_id);
    const auto org = organization_of(session, user.organization_id);
    check_discounts(session, user, org, changes.cart);
    check_products(session, user.organization_id, changes.cart);

    Record row;
    // Only a receipt can get here without a customer, and its column is then set to null.
    row.set("customer_id", is_blank_id(changes.customer_id) ? db::Value{} : db::Value{*changes.customer_id});
    // A blank page format keeps the stored one. The due date below works the other way: leaving it
    // out clears it, so a caller must send the current date to keep it.
    if (changes.details.page_format && !utils::text::is_blank(*changes.details.page_format)) {
        row.set("page_format", utils::text::trimmed_lower(*changes.details.page_format));
    }
    row.set("due_date", db::nullable(changes.details.due_date));
    apply_transport_fields(row, doc.doc_type, changes.details);
    db::update(session, models::commercial_document(), doc.id, row);
    apply_totals_and_lines(session, doc.id, org, changes.cart);

    Document out = with_lines(session, *db::get(session, models::commercial_document(), doc.id));
    return out;
}

std::optional<Document> get_document(Session& session, std::int64_t organization_id, std::int64_t doc_id) {
    auto row = find_row(session, organization_id, doc_id);
    if (!row) return std::nullopt;
    return with_lines(session, *row);
}

// ---- Tax summary ------------------------------------------------------------------------------

std::vector<TaxBreakdownRow> tax_breakdown(Session& session, const Document& document) {
    return tax_breakdown(session, document, i18n::Translator(i18n::get_language()));
}

// Uses the tax and totals stored on the lines, so the amounts agree with the document as saved.
// The labels come from the current tax list, so renaming a tax changes the label on older
// documents too.
std::vector<TaxBreakdownRow> tax_breakdown(Session& session, const Document& document, const i18n::Translator& tr) {
    // Kinds outside TAX_SUMMARY_DOC_TYPES give no rows, which keeps the tax list from being read
    // for them.
    if (!ds::TAX_SUMMARY_DOC_TYPES.contains(document.doc_type) || document.lines.empty()) return {};
    std::vector<TaxItem> items;
    for (const DocumentLine& l : document.lines) items.push_back({l.tax_rate, l.tax_minor, l.line_total_minor});
    return aggregate_tax_rows(items, tax_rate_labels(session, document.organization_id), tr.t("documents.tax_exempt"));
}

std::vector<TaxBreakdownRow> tax_breakdown_for_cart(Session& session, std::int64_t organization_id,
                                                    std::span<const CartLine> lines, bool tax_inclusive,
                                                    std::int64_t cart_discount_minor) {
    // Returns before the tax names are read, so an empty cart costs no query.
    if (lines.empty()) return {};
    return tax_breakdown_for_cart(tax_rate_labels(session, organization_id), lines, tax_inclusive, cart_discount_minor);
}

// Gives callers the name map for the overload below, so several summaries can be worked out from
// one read of the taxes.
std::map<Decimal, std::string> tax_rate_names(Session& session, std::int64_t organization_id) {
    return tax_rate_labels(session, organization_id);
}

std::vector<TaxBreakdownRow> tax_breakdown_for_cart(const std::map<Decimal, std::string>& rate_names,
                                                    std::span<const CartLine> lines, bool tax_inclusive,
                                                    std::int64_t cart_discount_minor) {
    if (lines.empty()) return {};
    // The same calculation that apply_totals_and_lines stores, so with equal lines, tax mode and
    // cart discount the summary of an unsaved cart matches that of the saved document.
    const auto figures_of_lines = sales::compute_line_totals(lines, tax_inclusive, cart_discount_minor);
    std::vector<TaxItem> items;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        items.push_back({lines[i].tax_rate, figures_of_lines[i].tax_minor, figures_of_lines[i].total_minor});
    }
    return aggregate_tax_rows(items, rate_names, i18n::t("documents.tax_exempt"));
}

// ---- Conversions and children -----------------------------------------------------------------

std::vector<std::string> conversion_targets(std::string_view source_doc_type) {
    auto it = CONVERSION_MAP.find(lower_kind(source_doc_type));
    if (it == CONVERSION_MAP.end()) return {};
    std::vector<std::string> out;
    // Walks the fixed action order and keeps what the map allows, so the targets come out in the
    // same sequence for every source. A target has to be in both lists to be offered.
    for (std::string_view target : CONVERSION_ACTION_ORDER) {
        if (std::find(it->second.begin(), it->second.end(), target) != it->second.end()) out.emplace_back(target);
    }
    return out;
}

bool is_conversion_pair(std::string_view source_doc_type, std::string_view target_doc_type) {
    auto it = CONVERSION_MAP.find(lower_kind(source_doc_type));
    if (it == CONVERSION_MAP.end()) return false;
    const std::string target = lower_kind(target_doc_type);
    return std::find(it->second.begin(), it->second.end(), target) != it->second.end();
}

// Returns the newest match, with the higher id deciding between equal creation times. The filter
// has no organisation, so parent_id should come from a document already looked up for the user's
// organisation. The kind is used as given, without the trimming and lower-casing that
// is_conversion_pair does.
std::optional<Document> find_child_of_type(Session& session, std::int64_t parent_id, std::string_view doc_type,
                                           bool exclude_void) {
    std::string where = "parent_document_id = ? AND " + db::exact_equals_sql(session.backend(), "doc_type") +
                        " AND deleted_at IS NULL";
    // Values must follow the order of the placeholders: parent, kind, then the status added below.
    db::Params params{parent_id, std::string(doc_type)};
    if (exclude_void) {
        where += " AND status <> ?";
        params.emplace_back(std::string(STATUS_VOID));
    }
    auto rows = db::select(session, models::commercial_document(), where, params, "created_at DESC, id DESC", db::Page{1});
    if (rows.empty()) return std::nullopt;
    return with_lines(session, rows.front());
}

std::vector<Document> list_child_documents(Session& session, std::int64_t parent_id,
                                           const std::optional<KindSet>& doc_types, bool posted_only) {
    std::string where = "parent_document_id = ? AND deleted_at IS NULL";
    db::Params params{parent_id};
    if (posted_only) {
        where += " AND status = ?";
        params.emplace_back(std::string(STATUS_POSTED));
    }
    if (doc_types) {
        // An absent set means every kind, an empty one means none. Returning here also avoids
        // building an IN list with nothing in it.
        if (doc_types->empty()) return {};
        where += " AND " + db::exact_in_sql(session.backend(), "doc_type", doc_types->size());
        // Added after the status, matching the order in which the clauses were joined to the
        // statement.
        for (const std::string& k : *doc_types) params.emplace_back(k);
    }
    // Never-posted children (no posting time) first on both backends.
    auto rows = db::select(session, models::commercial_document(), where, params,
                           "CASE WHEN posted_at IS NULL THEN 0 ELSE 1 END, posted_at, id");
    return with_lines(session, rows);
}

// ---- Editor carts -----------------------------------------------------------------------------

std::vector<CartLine> cart_lines_from_document(const Document& document) {
    std::vector<CartLine> out;
    out.reserve(document.lines.size());
    // Copies what the user can edit and leaves out the line's tax and total, which are computed
    // again from the cart when it is summarised or saved.
    for (const DocumentLine& l : document.lines) {
        CartLine c;
        // A line without a product gets id 0, which check_products skips and saving turns back
        // into null.
        c.product_id = l.product_id.value_or(0);
        c.description = l.description;
        c.qty = l.qty;
        c.unit_price_minor = l.unit_price_minor;
        c.discount_minor = l.discount_minor;
        c.discount_mode = l.discount_mode;
        // Copied in percent mode only; a fixed-amount line keeps the default of CartLine.
        if (l.discount_mode == sales::DISCOUNT_MODE_PERCENT) c.discount_percent = l.discount_percent;
        c.tax_rate = l.tax_rate;
        c.track_stock = l.track_stock;
        c.sold_by = qty::normalize_sold_by(l.sold_by);
        c.price_list_id = l.price_list_id;
        c.promotion_id = l.promotion_id;
        out.push_back(std::move(c));
    }
    return out;
}

Cart cart_from_document(const Document& document) {
    Cart cart;
    cart.currency_code = document.currency_code;
    cart.customer_id = document.customer_id;
    cart.note = document.note;
    cart.lines = cart_lines_from_document(document);
    // The document's discount covers line discounts and cart discount together, so the cart's part
    // is what remains after the lines. With 1500 on the document and lines of 300 and 200 it is
    // 1000; if the lines add up to more than the document's figure it is 0, never negative.
    std::int64_t line_discounts = 0;
    for (const DocumentLine& l : document.lines) line_discounts += l.discount_minor;
    // A fixed amount, so the editor's recompute keeps it rather than re-deriving a percentage.
    cart.cart_discount_minor = std::max<std::int64_t>(0, document.discount_minor - line_discounts);
    cart.cart_discount_mode = std::string(sales::DISCOUNT_MODE_AMOUNT);
    cart.cart_discount_percent = Decimal(0);
    return cart;
}

}  // namespace tavrin::services::commercial_documents
