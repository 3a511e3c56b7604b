// Documents made from other records: notes under a posted parent, receipts that pay an invoice,
// and documents made from till sales.
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents_detail.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales.hpp"

#include <algorithm>

namespace tavrin::services::commercial_documents {

namespace ds = document_settings;
namespace models = db::models;
using db::Record;
using db::Session;
using namespace detail;

// Note text for a receipt whose caller gave none. The label is the invoice's number or, when it
// has none, its id as "#42".
std::string t_payment_note(std::string_view label) {
    return i18n::t("documents.payment_for_invoice", {{"number", std::string(label)}});
}

// Text of a receipt's single line, put together from the translated names of the two document
// types, so it follows the current language when the receipt is made.
std::string t_payment_line(std::string_view label) {
    return i18n::t("documents.type_receipt") + " \u2014 " + i18n::t("documents.type_invoice") + " " +
           std::string(label);
}

// Drafts a note under a posted parent. Only the lines and the note text come from the caller;
// customer, currency and page format are the parent's. The result stays a draft and needs a
// separate post_document call.
Document create_note_from_parent(Session& session, const domain::SessionUser& user, std::int64_t parent_id,
                                 std::string_view doc_type, const std::vector<CartLine>& lines,
                                 std::string_view note) {
    domain::require(user, domain::MANAGE_CATALOG);
    if (!NOTE_DOC_TYPES.contains(doc_type)) throw DocumentError(ERR_INVALID_DOC_TYPE);
    auto parent = get_document(session, user.organization_id, parent_id);
    if (!parent) throw DocumentError(ERR_INVALID_PARENT);
    if (parent->status != STATUS_POSTED) throw DocumentError(ERR_PARENT_NOT_POSTED);
    // A debit note may hang only under the AR types; every other type that passed the check above
    // uses the credit and return set. The order matters, because an unknown type would otherwise
    // be measured against the second set.
    const KindSet& allowed = doc_type == ds::DOC_TYPE_DEBIT_NOTE ? AR_DOC_TYPES : CREDIT_RETURN_PARENT_TYPES;
    if (!allowed.contains(parent->doc_type)) throw DocumentError(ERR_INVALID_PARENT);

    NewDraft draft;
    draft.doc_type = std::string(doc_type);
    draft.customer_id = parent->customer_id;
    // The caller's line prices are therefore taken as minor units of the parent's currency.
    draft.cart.currency_code = parent->currency_code;
    draft.cart.customer_id = parent->customer_id;
    draft.cart.lines = lines;
    draft.cart.note = std::string(note);
    draft.details.page_format = parent->page_format;
    draft.parent_document_id = parent->id;
    return create_draft(session, user, draft);
}

// Records a payment as a document of its own: a one-line receipt under the invoice, drafted and
// posted at once with the tenders. The payment rows belong to the receipt, while the invoice row
// itself is only locked and read. Part payments are accepted.
Document receive_invoice_payment(Session& session, const domain::SessionUser& user, std::int64_t invoice_id,
                                 std::span<const Tender> tenders, const std::optional<std::string>& page_format,
                                 std::string_view note) {
    domain::require(user, domain::MANAGE_CATALOG);
    // Locked before the due is read: a second payment of this invoice waits, then sees this one.
    auto row = find_row(session, user.organization_id, invoice_id, true);
    if (!row) throw DocumentError(ERR_NOT_FOUND);
    const Document invoice = with_lines(session, *row);
    if (!AR_DOC_TYPES.contains(invoice.doc_type)) throw DocumentError(ERR_INVALID_DOCUMENT);
    if (invoice.status != STATUS_POSTED) throw DocumentError(ERR_NOT_POSTED);
    // An id of 0 counts as no customer. The receipt takes this customer over, and posting it
    // brings that customer's open balance up to date.
    if (!invoice.customer_id || *invoice.customer_id == 0) throw DocumentError(ERR_CUSTOMER_REQUIRED);
    // Each tender must be above 0 here, which is stricter than post_document, where a tender of 0
    // passes.
    const std::int64_t amount = tender_sum(tenders, true);
    // A current read is needed because the lock may have waited for another payment, which an
    // older view of the data would miss. Paying exactly the due is allowed: with 5000 due, tenders
    // of 3000 and 2000 pass, while 5001 is refused.
    if (amount > figures(session, invoice, true).due) throw DocumentError(ERR_OVERPAYMENT);

    std::string label = invoice.number;
    if (label.empty()) label.append("#").append(std::to_string(invoice.id));
    NewDraft draft;
    draft.doc_type = std::string(ds::DOC_TYPE_RECEIPT);
    draft.customer_id = invoice.customer_id;
    draft.cart.currency_code = invoice.currency_code;
    draft.cart.customer_id = invoice.customer_id;
    draft.cart.note = note.empty() ? t_payment_note(label) : std::string(note);
    // One untaxed unit priced at the whole payment, so the line comes to what was tendered: 3000
    // and 2000 give one line of 5000. With no product and no stock tracking, posting the receipt
    // moves no goods.
    CartLine line;
    line.product_id = 0;
    line.description = t_payment_line(label);
    line.qty = 1;
    line.unit_price_minor = amount;
    line.tax_rate = utils::Decimal(0);
    line.track_stock = false;
    line.sold_by = config::DEFAULT_SOLD_BY;
    draft.cart.lines.push_back(std::move(line));
    // A missing and an empty page format both fall back to the invoice's own.
    draft.details.page_format = page_format && !page_format->empty() ? *page_format : invoice.page_format;
    draft.parent_document_id = invoice.id;
    const Document receipt = create_draft(session, user, draft);

    // The invoice stays locked through drafting and posting, so the due checked above still holds
    // when the payment rows are stored. If posting throws, the receipt draft has already been
    // written, so the caller must not commit the unit of work after catching the error.
    PostOptions post;
    post.tenders = std::vector<Tender>(tenders.begin(), tenders.end());
    return post_document(session, user, receipt.id, post);
}

// Shorthand for one tender without tendered or change amounts. The span points at the local
// tender, which lives until the call returns.
Document record_invoice_payment(Session& session, const domain::SessionUser& user, std::int64_t invoice_id,
                                std::int64_t amount_minor, std::string_view method_code) {
    const Tender tender{std::string(method_code), amount_minor, std::nullopt, std::nullopt};
    return receive_invoice_payment(session, user, invoice_id, std::span<const Tender>(&tender, 1));
}

// Turns a till sale into a document with the lines, prices and discounts as sold, linked by
// source_sale_id. It stays a draft unless the options ask for posting, which then leaves the stock
// balances as they are.
Document create_from_sale(Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                          const FromSaleOptions& options) {
    domain::require(user, domain::MANAGE_CATALOG);
    auto found = sales::get_sale(session, user.organization_id, sale_id);
    if (!found) throw DocumentError(ERR_SALE_NOT_FOUND);
    const Record& sale = found->sale;
    const std::string status = sale.get_text("status");
    if (status != sales::STATUS_COMPLETED && status != sales::STATUS_PARTIALLY_REFUNDED) {
        throw DocumentError(ERR_INVALID_SALE_STATUS);
    }
    // A sale has at most one document that is neither void nor deleted, so voiding or deleting
    // that document lets the sale be converted again. One row is enough to know.
    const auto existing = db::select(session, models::commercial_document(),
                                     "source_sale_id = ? AND organization_id = ? AND deleted_at IS NULL AND status <> ?",
                                     {sale.id(), user.organization_id, std::string(STATUS_VOID)}, "id", db::Page{1});
    if (!existing.empty()) throw DocumentError(ERR_ALREADY_CONVERTED);

    // The sale's own customer stands unless the options name another; 0 in the options counts as
    // none named.
    std::optional<std::int64_t> customer_id = sale.get_opt_int("customer_id");
    if (options.customer_id && *options.customer_id != 0) customer_id = options.customer_id;

    Cart cart;
    cart.currency_code = sale.get_text("currency_code");
    cart.customer_id = customer_id;
    cart.note = sale.get_opt_text("note").value_or("");
    std::int64_t line_discounts = 0;
    for (const Record& r : found->lines) {
        // Lines without quantity are left out. If nothing else remains, the cart is refused as
        // empty further down.
        if (r.get_int("qty") == 0) continue;
        CartLine l;
        l.product_id = r.get_int("product_id");
        l.description = r.get_text("description");
        l.qty = r.get_int("qty");  // as sold: refunds are settled by notes, not here
        l.unit_price_minor = r.get_int("unit_price_minor");
        l.discount_minor = r.get_int("discount_minor");
        l.tax_rate = r.get_decimal("tax_rate");
        l.price_list_id = r.get_opt_int("price_list_id");
        l.promotion_id = r.get_opt_int("promotion_id");
        // Price, discount and tax rate stay as sold, but stock tracking and the selling unit are
        // read from the product as it is now. A deleted product falls back to tracked and the
        // default unit.
        auto product = db::select(session, models::product(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                                  {l.product_id, user.organization_id});
        if (!product.empty()) {
            l.track_stock = product.front().get_bool("track_stock");
            l.sold_by = qty::normalize_sold_by(product.front().get_opt_text("sold_by"));
        } else {
            l.track_stock = true;
            l.sold_by = config::DEFAULT_SOLD_BY;
        }
        line_discounts += l.discount_minor;
        cart.lines.push_back(std::move(l));
    }
    if (cart.lines.empty()) throw DocumentError(ERR_EMPTY);
    // The sale's discount figure includes the line discounts, so only the rest belongs to the
    // cart. A sale discount of 700 with line discounts of 200 and 100 leaves 400; counting 700
    // again would take the 300 off twice. A negative rest becomes 0.
    cart.cart_discount_minor = std::max<std::int64_t>(0, sale.get_int("discount_minor") - line_discounts);
    cart.cart_discount_mode = std::string(sales::DISCOUNT_MODE_PERCENT);

    // Reached only when the options name a customer other than the sale's, and the sale is then
    // changed too, so that sale and document agree. The sale's own customer is not looked up
    // again.
    if (customer_id && customer_id != sale.get_opt_int("customer_id")) {
        // Only a live customer of the organisation may be given to the sale.
        if (db::select(session, models::customer(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                       {*customer_id, user.organization_id})
                .empty()) {
            throw DocumentError(ERR_CUSTOMER_REQUIRED);
        }
        db::update(session, models::sale(), sale.id(), Record{{"customer_id", *customer_id}});
    }

    NewDraft draft;
    draft.doc_type = options.doc_type;
    draft.customer_id = customer_id;
    draft.cart = cart;
    draft.source_sale_id = sale.id();
    // The till held the sale's discounts to the limits when it was completed.
    Document doc = create_draft(session, user, draft, false);
    if (!options.post) return doc;

    std::vector<Tender> tenders;
    for (const Record& p : found->payments) {
        tenders.push_back(Tender{p.get_text("method_code"), p.get_int("amount_minor"), p.get_opt_int("tendered_minor"),
                                 p.get_opt_int("change_minor")});
    }
    // post_document refuses a cash sale without tenders, so a sale with no payment rows is taken
    // as paid in full in cash.
    if (tenders.empty() && doc.total_minor > 0) tenders.push_back(Tender{"cash", doc.total_minor, std::nullopt, std::nullopt});
    PostOptions post;
    post.skip_stock = true;
    // Only a cash sale takes the till's payments along; a document of another type is posted
    // without tenders.
    if (doc.doc_type == ds::DOC_TYPE_CASH_SALE) post.tenders = std::move(tenders);
    return post_document(session, user, doc.id, post);
}

}  // namespace tavrin::services::commercial_documents
