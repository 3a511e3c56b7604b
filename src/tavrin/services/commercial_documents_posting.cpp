// Posting and voiding of commercial documents.
#include "tavrin/services/commercial_documents.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/commercial_documents_detail.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::services::commercial_documents {

namespace ds = document_settings;
namespace models = db::models;
using db::Record;
using db::Session;
using namespace detail;

namespace {

// The document's stock movements: per tracked product line its absolute quantity, out (in for
// a return note), reversed when `reverse`. Balances are locked in product-id order.
void apply_stock_for_document(Session& session, const Document& doc, const domain::SessionUser& acting,
                              bool reverse) {
    // Stays false when the organisation row is not found, so the stricter rule applies.
    bool allow_negative = false;
    auto orgs = db::select(session, models::organization(), "id = ?", {doc.organization_id});
    if (!orgs.empty()) allow_negative = orgs.front().get_bool("allow_negative_stock");
    const std::int64_t location_id =
        doc.location_id ? *doc.location_id : default_location_id(session, doc.organization_id);
    // A return note of 3 gives +3 when posted and -3 when voided; an invoice of 3 gives -3 and
    // then +3.
    int direction = stock_delta_for_type(doc.doc_type);
    if (reverse) direction = -direction;

    std::vector<stock::StockLine> lines;
    for (const DocumentLine& l : doc.lines) {
        if (!l.product_id || !l.track_stock) continue;
        // The sign comes from the document type alone: a line stored as -2 and one stored as 2
        // both move 2. Without this a negative line would turn the movement round.
        const std::int64_t quantity = l.qty < 0 ? -l.qty : l.qty;
        if (quantity == 0) continue;
        lines.push_back({*l.product_id, direction * quantity});
    }
    if (lines.empty()) return;
    stock::DeltaOptions options;
    // In an approved void this is the approver, not the user who asked.
    options.user_id = acting.id;
    options.reference_type = std::string(stock::REFERENCE_COMMERCIAL_DOCUMENT);
    options.reference_id = doc.public_id;
    // Goods coming back may always take a balance up; goods going out only as the shop allows.
    options.allow_negative = direction > 0 || allow_negative;
    stock::apply_deltas(session, location_id, lines, doc.doc_type, options);
}

// Reads the document back after an update, so that callers work with the stored number, status and
// location. The id must be that of an existing row, since the result is used without a check.
Document reload(Session& session, std::int64_t doc_id) {
    return with_lines(session, *db::get(session, models::commercial_document(), doc_id));
}

// Works out the open balance again for the document's customer and for the parent's, who may be
// someone else. Call it after the status and payment rows are written, since the balance depends
// on them. A parent that is not found is passed over.
void refresh_balances(Session& session, const std::optional<std::int64_t>& customer_id,
                      const std::optional<std::int64_t>& parent_id) {
    sync_customer_open_balance(session, customer_id);
    if (parent_id) {
        if (auto parent = db::get(session, models::commercial_document(), *parent_id)) {
            sync_customer_open_balance(session, parent->get_opt_int("customer_id"));
        }
    }
}

// An approver stands in only while it is a live, active user of the same organisation whose
// stored rights hold the void right.
bool approver_may_act(Session& session, const domain::SessionUser& user, const domain::SessionUser& approver) {
    return auth::approver_holds(session, approver, user.organization_id, domain::VOID_REFUND);
}

}  // namespace

// Gives a sign for every type, even one that moves no goods; whether stock moves at all is decided
// by the type policy's deduct_stock.
int stock_delta_for_type(std::string_view doc_type) { return doc_type == ds::DOC_TYPE_RETURN_NOTE ? 1 : -1; }

// Posts a draft in a fixed order: lock, checks, number and status, stock, payments, audit,
// balances. The checks on state, shift and tenders stand before the first write, so a refusal by
// them changes nothing. Stock is applied after the update, so an error there must undo the unit of
// work.
Document post_document(Session& session, const domain::SessionUser& user, std::int64_t doc_id,
                       const PostOptions& options) {
    domain::require(user, domain::MANAGE_CATALOG);
    // Locked before the status is read: of two posts at the same time, the second waits, finds the
    // document posted and is refused. Unlocked, both could see a draft and move stock twice.
    auto found = find_row(session, user.organization_id, doc_id, true);
    if (!found) throw DocumentError(ERR_NOT_FOUND);
    const Document doc = with_lines(session, *found);
    if (doc.status != STATUS_DRAFT) throw DocumentError(ERR_NOT_DRAFT);
    if (doc.lines.empty()) throw DocumentError(ERR_EMPTY);

    const ds::TypePolicy policy = ds::policy_for(session, doc.doc_type);
    if (policy.require_shift && !shifts::get_open_shift(session, user)) throw DocumentError(ERR_NO_OPEN_SHIFT);
    // No tender list and an empty one mean the same.
    const bool has_tenders = options.tenders && !options.tenders->empty();
    if (doc.doc_type == ds::DOC_TYPE_CASH_SALE) {
        if (!has_tenders) throw DocumentError(ERR_PAYMENT_REQUIRED);
        std::int64_t sum = 0;
        for (const Tender& t : *options.tenders) {
            // A sum too large for 64 bits is refused; wrapped round, it could pass or fail the
            // comparison below wrongly.
            const auto next = utils::money::checked_sum(sum, t.amount_minor);
            if (!next) throw DocumentError(ERR_INVALID_AMOUNT);
            sum = *next;
        }
        // A cash sale must be covered in full when posted, and more is accepted: for a total of
        // 5000, tenders of 3000 and 2000 pass and 4999 does not.
        if (sum < doc.total_minor) throw DocumentError(ERR_INSUFFICIENT_TENDER);
    }
    // A negative payment would settle less than nothing.
    if (has_tenders) {
        for (const Tender& t : *options.tenders) {
            if (t.amount_minor < 0) throw DocumentError(ERR_INVALID_AMOUNT);
        }
    }

    Record changes;
    // Taken only after the checks, so a draft they refuse uses up no number. A draft that already
    // has a number keeps it.
    if (utils::text::is_blank(doc.number)) changes.set("number", take_number(session, user.organization_id, doc.doc_type));
    changes.set("status", std::string(STATUS_POSTED)).set("posted_by_id", user.id).set("posted_at", db::utcnow());
    // Fixes the location on the document, so that a later void moves the goods at the same place
    // even if the default location has changed since.
    if (!doc.location_id) changes.set("location_id", default_location_id(session, user.organization_id));
    db::update(session, models::commercial_document(), doc.id, changes);
    Document posted = reload(session, doc.id);

    if (policy.deduct_stock && !options.skip_stock) apply_stock_for_document(session, posted, user, false);
    if (has_tenders) add_payments(session, posted, *options.tenders);
    write_audit(session, user, ACTION_POST, posted, posted.doc_type + ":" + posted.number);
    // Last, because the balances must count the new status and the payments just stored.
    refresh_balances(session, posted.customer_id, posted.parent_document_id);
    return posted;
}

// Voids a draft or a posted document, keeping the row and its number. A posted cash sale is
// refused and has to be undone with a credit note, while one still in draft can be voided.
Document void_document(Session& session, const domain::SessionUser& user, std::int64_t doc_id, std::string_view reason,
                       const std::optional<domain::SessionUser>& authorized_by) {
    // The person named on the stock movements and in the audit entry: the user, or the approver
    // once an approval is used.
    const domain::SessionUser* acting = &user;
    bool approved = false;
    // The user's own right as stored now, not as signed in; else a standing approver's.
    if (!user.can(domain::VOID_REFUND) || !auth::approver_holds(session, user, user.organization_id, domain::VOID_REFUND)) {
        if (authorized_by && approver_may_act(session, user, *authorized_by)) {
            acting = &*authorized_by;
            approved = true;
        } else {
            domain::require(user, domain::VOID_REFUND);
        }
    }
    // The lock makes a second void of the same document wait and then fail as already void, so
    // stock is not reversed twice.
    auto found = find_row(session, user.organization_id, doc_id, true);
    if (!found) throw DocumentError(ERR_NOT_FOUND);
    const Document doc = with_lines(session, *found);
    if (doc.status == STATUS_VOID) throw DocumentError(ERR_ALREADY_VOID);
    if (doc.status == STATUS_POSTED && doc.doc_type == ds::DOC_TYPE_CASH_SALE) throw DocumentError(ERR_USE_CREDIT_NOTE);

    if (doc.status == STATUS_POSTED && ds::policy_for(session, doc.doc_type).deduct_stock) {
        apply_stock_for_document(session, doc, *acting, true);
    }
    db::update(session, models::commercial_document(), doc.id,
               Record{{"status", std::string(STATUS_VOID)}, {"void_reason", utils::text::trimmed(reason)}});
    Document voided = reload(session, doc.id);

    std::string detail_text = voided.number;
    // An approved void names both people, as in "17;approved_by=lead;requested_by=clerk";
    // otherwise the detail is the number alone.
    if (approved) detail_text += ";approved_by=" + acting->username + ";requested_by=" + user.username;
    // The acting user, recorded in the user's organisation.
    domain::SessionUser in_org = *acting;
    in_org.organization_id = user.organization_id;
    write_audit(session, in_org, ACTION_VOID, voided, std::move(detail_text));
    // The figures from before the update serve here, since voiding changes only the status and the
    // reason, not the customer or the parent.
    refresh_balances(session, doc.customer_id, doc.parent_document_id);
    return voided;
}

}  // namespace tavrin::services::commercial_documents
