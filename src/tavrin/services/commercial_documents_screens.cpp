/*
 * Gathers what the document screens show and passes on what they save, so that a screen gets plain
 * values instead of database rows. The functions that take a session work inside the caller's unit
 * of work and build on one another; the overloads at the end open a unit of work of their own and
 * call the same-named function in it. Read helpers report a missing document, or one in the wrong
 * state, by an empty optional or a refusal code. Saving, posting and voiding go to the service
 * functions, which throw instead.
 */
#include "tavrin/services/commercial_documents_screens.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>

namespace tavrin::services::commercial_documents {

namespace {

// Filled by position, so the order here must follow the members of Party.
Party party_of(const db::Record& c) { return {c.id(), c.get_text("name"), c.get_text("phone"), c.get_text("email")}; }

}  // namespace

std::vector<Party> find_customers(db::Session& session, std::int64_t organization_id, std::string_view query,
                                  bool include_walk_in, int limit) {
    std::vector<Party> out;
    for (const db::Record& c : customers::list_customers(session, organization_id, query, include_walk_in, limit))
        out.push_back(party_of(c));
    return out;
}

// Nothing means that the customer was not found; an empty string is a customer stored without a
// name.
std::optional<std::string> customer_name(db::Session& session, std::int64_t organization_id, std::int64_t customer_id) {
    const auto c = customers::get_customer(session, organization_id, customer_id);
    if (!c) return std::nullopt;
    return c->get_text("name");
}

Party walk_in_party(db::Session& session, std::int64_t organization_id) {
    return party_of(customers::ensure_walk_in(session, organization_id));
}

// Names by customer id for a whole list, fetched with few queries instead of one per document.
// With `live_only` set to an organisation, only its undeleted customers are named; without it,
// deleted customers are named too, so that old documents still show theirs. An id that is not
// found has no entry, which callers must expect.
std::map<std::int64_t, std::string> customer_names(db::Session& session, const std::vector<Document>& documents,
                                                   std::optional<std::int64_t> live_only) {
    std::map<std::int64_t, std::string> names;
    std::vector<std::int64_t> ids;
    for (const auto& d : documents)
        if (d.customer_id) ids.push_back(*d.customer_id);
    // std::unique drops only equal neighbours, so the ids must be sorted first: 7, 3, 7 becomes 3,
    // 7, 7 and then 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // SQLite 3.15 takes at most 999 values per statement.
    constexpr std::size_t SLICE = 500;
    // 1200 ids run as slices of 500, 500 and 200. An empty list skips the loop, so no statement
    // with an empty IN list is built.
    for (std::size_t start = 0; start < ids.size(); start += SLICE) {
        const std::size_t n = std::min(SLICE, ids.size() - start);
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::string where = "id IN (" + db::placeholders(n) + ")";
        if (live_only) {
            where += " AND organization_id = ? AND deleted_at IS NULL";
            // Goes after the ids because its placeholder comes last in the condition. A slice thus
            // binds 501 values at most.
            params.emplace_back(*live_only);
        }
        for (const db::Record& c : db::select(session, db::models::customer(), where, params))
            names[c.id()] = c.get_text("name");
    }
    return names;
}

std::vector<Debtor> list_debtors(db::Session& session, std::int64_t organization_id,
                                 std::optional<std::int64_t> customer_id, std::string_view query, int limit) {
    std::vector<Debtor> out;
    for (const CustomerDebt& d : list_customers_in_debt(session, organization_id, customer_id, query, limit))
        out.push_back({party_of(d.customer), d.balance_minor});
    return out;
}

// Offers active products only. A product without a barcode gives an empty string, so the screen
// need not tell the two apart.
std::vector<ProductChoice> find_products(db::Session& session, std::int64_t organization_id, std::string_view query,
                                         int limit) {
    products::ProductQuery q;
    q.query = std::string(query);
    q.active_only = true;
    q.limit = limit;
    std::vector<ProductChoice> out;
    for (const auto& p : products::list_products(session, organization_id, q)) {
        const db::Record& r = p.product;
        out.push_back({r.id(), r.get_text("name"), r.get_text("sku"), r.get_opt_text("barcode").value_or("")});
    }
    return out;
}

// A ready cart line for a picked product, or nothing when the product is not found. The price is
// resolved for the given customer, and the price list and promotion ids come from the same result,
// so they match the price on the line.
std::optional<sales::CartLine> line_for_product(db::Session& session, std::int64_t organization_id,
                                                std::int64_t product_id, std::optional<std::int64_t> customer_id) {
    const auto p = products::get_product(session, organization_id, product_id);
    if (!p) return std::nullopt;
    const db::Record& r = p->product;
    pricing::ResolveOptions o;
    o.customer_id = customer_id;
    // The price is resolved for a quantity of 1, also for a product sold by weight, whose line
    // starts at 1000 below.
    o.qty = 1;
    const auto price = pricing::resolve_line_price(session, organization_id, r, o);
    sales::CartLine l;
    l.product_id = r.id();
    l.description = r.get_text("name");
    l.sold_by = qty::normalize_sold_by(r.get_opt_text("sold_by"));
    // Compares with the normalised word, so sold_by must be set before this line; a raw value
    // spelled otherwise would start at 1.
    l.qty = l.sold_by == "weight" ? 1000 : 1;
    l.unit_price_minor = price.unit_price_minor;
    // A product without a tax rate of its own is taxed at 0, not at the organisation's default.
    l.tax_rate = r.get_opt_decimal("tax_rate").value_or(utils::Decimal(0));
    l.track_stock = r.get_bool("track_stock");
    l.price_list_id = price.price_list_id;
    l.promotion_id = price.promotion_id;
    return l;
}

bool prices_include_tax(db::Session& session) {
    const auto profile = settings::get_organization(session);
    // Without an organisation profile, prices count as not including tax.
    return profile ? profile->get_bool("tax_inclusive") : false;
}

bool has_organization_profile(db::Session& session) { return settings::get_organization(session).has_value(); }

// Nothing is returned both when there is no profile and when the profile has no logo;
// has_organization_profile tells the two apart.
std::optional<std::string> organization_logo_path(db::Session& session) {
    const auto profile = settings::get_organization(session);
    if (!profile) return std::nullopt;
    return profile->get_opt_text("logo_path");
}

// Falls back to 2 both for an unknown code and for a currency stored without a number of places.
// With 2 places, 12345 minor units stand for 123.45.
int currency_places(db::Session& session, std::string_view code) {
    const auto c = currency::get_currency(session, code);
    return c ? static_cast<int>(c->get_opt_int("decimal_places").value_or(2)) : 2;
}

// Unlike currency_places, it has no fallback: an unknown code gives nothing, and the caller
// decides what to show.
std::optional<CurrencyFormat> currency_format(db::Session& session, std::string_view code) {
    const auto c = currency::get_currency(session, code);
    if (!c) return std::nullopt;
    return CurrencyFormat{c->get_text("symbol"), static_cast<int>(c->get_int("decimal_places"))};
}

std::string base_currency_code(db::Session& session) { return currency::get_base_currency(session).get_text("code"); }

// For an unknown code the symbol and places keep the defaults of CurrencyLook, while the code and
// the label are set in either case.
CurrencyLook currency_look(db::Session& session, std::string_view code) {
    CurrencyLook out;
    out.code = std::string(code);
    if (const auto found = currency_format(session, code)) {
        out.symbol = found->symbol;
        out.places = found->decimal_places;
    }
    out.label = currency::currency_label(session, code);
    return out;
}

// The organisation's taxes for a picker. When there are none, a default tax is made and the list
// read again, so the session must be allowed to write in that case.
std::vector<TaxChoice> tax_choices(db::Session& session, std::int64_t organization_id) {
    auto rows = taxes::list_taxes(session, organization_id);
    if (rows.empty()) {
        taxes::ensure_default_tax(session, organization_id);
        rows = taxes::list_taxes(session, organization_id);
    }
    std::vector<TaxChoice> out;
    for (const db::Record& t : rows) {
        // Trimmed before the test, so a name of spaces alone also gives way to the code.
        std::string name = utils::text::trimmed(t.get_text("name"));
        if (name.empty()) name = utils::text::trimmed(t.get_text("code"));
        out.push_back({t.id(), name, t.get_decimal("rate")});
    }
    return out;
}

std::vector<MethodChoice> payment_method_choices(db::Session& session, std::int64_t organization_id) {
    std::vector<MethodChoice> out;
    for (const db::Record& m : payments::list_methods(session, organization_id))
        out.push_back({m.get_text("code"), payments::method_label(m), m.get_bool("opens_drawer")});
    return out;
}

// Everything the detail view of one document needs, read in one go: settlement figures, names,
// taxes, child documents and the looks of the currencies in use. Nothing is returned when the
// document is not found.
std::optional<DocumentOverview> document_overview(db::Session& session, std::int64_t organization_id,
                                                  std::int64_t doc_id) {
    auto doc = get_document(session, organization_id, doc_id);
    if (!doc) return std::nullopt;
    DocumentOverview out;
    out.paid = amount_paid(session, *doc);
    // Credits are read for invoices and cash sales, debits for invoices alone; for other types the
    // two figures keep their defaults.
    if (doc->doc_type == "invoice" || doc->doc_type == "cash_sale") out.credited = amount_credited(session, *doc);
    if (doc->doc_type == "invoice") out.debited = amount_debited(session, *doc);
    out.due = amount_due(session, *doc);
    out.settlement = settlement_status(session, *doc);
    if (doc->customer_id)
        if (auto name = customer_name(session, organization_id, *doc->customer_id)) out.customer_name = std::move(*name);
    if (doc->parent_document_id) {
        const auto parent = get_document(session, organization_id, *doc->parent_document_id);
        // The label falls back to the id, such as "#42", both when the parent has no number and
        // when it cannot be read, so a document with a parent always has a label for it.
        if (parent && !parent->number.empty()) {
            out.parent_label = parent->number;
        } else {
            // Built by appending: GCC 12 warns falsely on a literal copied in by replace.
            out.parent_label.push_back('#');
            out.parent_label += std::to_string(*doc->parent_document_id);
        }
    }
    out.taxes = tax_breakdown(session, *doc);
    // The two flags say whether an invoice or a proforma already hangs under this document. A
    // voided child does not count, but it still appears in the list of children.
    for (Document& c : list_child_documents(session, doc->id, std::nullopt, false)) {
        if (c.status != "void" && c.doc_type == "invoice") out.live_invoice_child = true;
        if (c.status != "void" && c.doc_type == "proforma") out.live_proforma_child = true;
        // Worked out before the child is moved into the list on the next line, since a moved-from
        // document could no longer be asked. Children other than receipts show 0.
        const std::int64_t paid = c.doc_type == "receipt" ? amount_paid(session, c) : 0;
        out.children.push_back({std::move(c), paid});
    }
    // Children may be in another currency than the document, so each code that occurs gets a look,
    // read once however many children share it.
    out.currencies.emplace(doc->currency_code, currency_look(session, doc->currency_code));
    for (const auto& child : out.children)
        if (!out.currencies.contains(child.document.currency_code))
            out.currencies.emplace(child.document.currency_code, currency_look(session, child.document.currency_code));
    // Moved last, because everything above still reads the document; moved earlier, its currency
    // code or parent id could be gone when needed.
    out.document = std::move(*doc);
    return out;
}

// Opens the payment of a cash sale that is still a draft. A missing document and one no longer in
// draft get the same refusal, and the other fields then keep their defaults. The whole total is
// asked for, because post_document accepts no less for a cash sale.
PaymentStart start_cash_sale_payment(db::Session& session, std::int64_t organization_id, std::int64_t doc_id) {
    PaymentStart out;
    const auto d = get_document(session, organization_id, doc_id);
    if (!d || d->status != "draft") {
        out.refusal = ERR_NOT_DRAFT;
        return out;
    }
    out.to_settle = d->total_minor;
    out.currency_code = d->currency_code;
    // Read apart from the symbol so that an unknown currency still gets 2 places; only the symbol
    // then keeps its default.
    out.places = currency_places(session, out.currency_code);
    if (const auto found = currency_format(session, out.currency_code)) out.symbol = found->symbol;
    out.methods = payment_method_choices(session, organization_id);
    return out;
}

// Opens a payment on a posted invoice. The checks stop at the first refusal and leave the rest
// unset, so the caller must look at `refusal` before using the figures. Nothing is locked here:
// receive_invoice_payment reads the due again under its lock, and an amount that fits now may be
// refused there.
PaymentStart start_invoice_payment(db::Session& session, std::int64_t organization_id, std::int64_t invoice_id) {
    PaymentStart out;
    const auto d = get_document(session, organization_id, invoice_id);
    if (!d || d->status != "posted") {
        out.refusal = ERR_NOT_POSTED;
        return out;
    }
    if (d->doc_type != "invoice") {
        out.refusal = ERR_INVALID_DOCUMENT;
        return out;
    }
    out.to_settle = amount_due(session, *d);
    // Credits can bring the due to 0 or below; at 0 or -200 there is nothing left to take.
    if (out.to_settle <= 0) {
        out.refusal = "already_settled";
        return out;
    }
    out.currency_code = d->currency_code;
    out.places = currency_places(session, out.currency_code);
    if (const auto found = currency_format(session, out.currency_code)) out.symbol = found->symbol;
    out.page_format = d->page_format.empty() ? std::string("a4") : d->page_format;
    // The same label that receive_invoice_payment puts on the receipt.
    out.label = d->number.empty() ? "#" + std::to_string(d->id) : d->number;
    out.methods = payment_method_choices(session, organization_id);
    return out;
}

// The starting state of the composer, reached in one of two ways: a new document, perhaps built on
// a posted parent, or an existing draft opened again. A parent or draft that is missing or in the
// wrong state is left unset without an error, so the screen must check for it. Figures that depend
// on the currency are read at the end.
ComposerStart start_composer(db::Session& session, std::int64_t organization_id, const ComposerRequest& request) {
    ComposerStart out;
    if (!request.doc_id) {
        // The base currency is only the starting point, and a parent's currency replaces it below.
        // Without a base currency the cart keeps its own default.
        const std::string base = base_currency_code(session);
        if (!base.empty()) out.cart.currency_code = base;
        if (request.parent_id) {
            out.parent = get_document(session, organization_id, *request.parent_id);
            // An unposted parent is treated as if none had been given, in line with
            // create_note_from_parent, which refuses one.
            if (out.parent && out.parent->status != "posted") out.parent.reset();
        }
        if (const auto& parent = out.parent) {
            out.cart.currency_code = parent->currency_code;
            out.cart.customer_id = parent->customer_id;
            // A conversion carries on the parent's content, so the discount on the whole cart
            // comes along. Any other child starts from the parent's lines alone, without a cart
            // discount.
            if (is_conversion_pair(parent->doc_type, request.doc_type)) {
                const Cart loaded = cart_from_document(*parent);
                out.cart.lines = loaded.lines;
                // The discount arrives in minor units, so the mode has to be "amount": 500 must be
                // taken as 500 minor units and not as a percentage.
                if (loaded.cart_discount_minor > 0) {
                    out.cart.cart_discount_mode = "amount";
                    out.cart.cart_discount_minor = loaded.cart_discount_minor;
                }
            } else {
                out.cart.lines = cart_lines_from_document(*parent);
            }
            out.cart.note = i18n::t("documents.note_from_parent",
                                    {{"number", parent->number.empty() ? "#" + std::to_string(parent->id) : parent->number}});
        }
        // Stands after the parent step, since the customer may come from the parent.
        if (out.cart.customer_id) out.customer_name = customer_name(session, organization_id, *out.cart.customer_id);
    } else {
        out.draft = get_document(session, organization_id, *request.doc_id);
        // A document posted or voided in the meantime can no longer be edited, so it is not
        // loaded.
        if (out.draft && out.draft->status != "draft") out.draft.reset();
        if (const auto& draft = out.draft) {
            const Cart loaded = cart_from_document(*draft);
            out.cart = loaded;
            // Any percentage in the loaded cart is dropped in favour of the amount. A draft with a
            // discount of 300 reopens as an amount of 300; one without reopens in percent mode at
            // 0.
            out.cart.cart_discount_percent = utils::Decimal(0);
            if (loaded.cart_discount_minor > 0) {
                out.cart.cart_discount_mode = "amount";
            } else {
                out.cart.cart_discount_mode = "percent";
                out.cart.cart_discount_minor = 0;
            }
            out.cart.customer_id = draft->customer_id;
            if (draft->customer_id) out.customer_name = customer_name(session, organization_id, *draft->customer_id);
        }
    }
    // From here on the cart's currency is settled, whichever branch set it. Reading these earlier
    // would show the base currency's places for a document in another one.
    out.places = currency_places(session, out.cart.currency_code);
    out.default_page_format = document_settings::default_page_format(session);
    // May store a default tax, so the session must be able to write. It comes before
    // tax_rate_names, so that a tax made here is already stored when the names are asked for.
    out.taxes = tax_choices(session, organization_id);
    out.currency = currency_look(session, out.cart.currency_code);
    out.prices_include_tax = prices_include_tax(session);
    out.tax_names = tax_rate_names(session, organization_id);
    return out;
}

// With an id the draft is updated, else a new one is made. An update passes on only the customer,
// cart and details; the type, parent and source sale in `draft` are ignored, so they cannot be
// changed this way.
Document save_draft(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> editing_id,
                    const NewDraft& draft) {
    if (editing_id) return update_draft(session, user, *editing_id, {draft.customer_id, draft.cart, draft.details});
    return create_draft(session, user, draft);
}

// No tenders are passed on, so a cash sale is refused here as unpaid and has to be posted with its
// payment. The save comes first: when posting throws, the draft is already written in this
// session, and the caller's unit of work decides whether it stays.
Document save_and_post(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> editing_id,
                       const NewDraft& draft) {
    const Document saved = save_draft(session, user, editing_id, draft);
    return post_document(session, user, saved.id);
}

namespace {

// The test comes first because emplace would have its argument worked out even for a known code,
// which costs a currency lookup for each document.
void add_look(db::Session& session, std::map<std::string, CurrencyLook, std::less<>>& looks, const std::string& code) {
    if (!looks.contains(code)) looks.emplace(code, currency_look(session, code));
}

}  // namespace

// Fills one tab of the list; the fields of the other tabs keep their defaults. The three document
// tabs share the settlement figures and currency looks after the switch, while the debtors tab
// returns on its own.
ListRead read_list(db::Session& session, std::int64_t organization_id, const ListRequest& request) {
    ListRead out;
    switch (request.tab) {
    case ListTab::documents:
        out.documents = list_documents(session, organization_id, request.documents);
        out.names = customer_names(session, out.documents, std::nullopt);
        break;
    case ListTab::debtors:
        out.debtors = list_debtors(session, organization_id, request.customer_id, request.query, request.limit);
        out.base_currency = base_currency_code(session);
        add_look(session, out.currencies, out.base_currency);
        // Debtors are customers with a balance in the base currency, not documents, so there are
        // no settlements to read.
        return out;
    case ListTab::outstanding:
    case ListTab::expired:
        out.documents = request.tab == ListTab::outstanding
                            ? list_outstanding_invoices(session, organization_id, request.invoices)
                            : list_expired_invoices(session, organization_id, request.invoices);
        // Names only live customers of the organisation, so an invoice of a deleted customer has
        // no entry here, though it has one on the documents tab.
        out.names = customer_names(session, out.documents, organization_id);
        break;
    }
    out.figures = settlements(session, out.documents);
    // Three documents in two currencies lead to two lookups.
    for (const Document& d : out.documents) add_look(session, out.currencies, d.currency_code);
    return out;
}

// ---- In units of work of their own ----

std::vector<Party> find_customers(std::int64_t organization_id, std::string_view query, bool include_walk_in,
                                  int limit) {
    // The session as first argument picks the overload that does the work; without it the call
    // would come back to this function without end.
    return db::session_scope(
        [&](db::Session& s) { return find_customers(s, organization_id, query, include_walk_in, limit); },
        db::Access::read);
}

Party walk_in_party(std::int64_t organization_id) {
    return db::session_scope([&](db::Session& s) { return walk_in_party(s, organization_id); });
}

std::vector<ProductChoice> find_products(std::int64_t organization_id, std::string_view query, int limit) {
    return db::session_scope([&](db::Session& s) { return find_products(s, organization_id, query, limit); },
                             db::Access::read);
}

std::optional<sales::CartLine> line_for_product(std::int64_t organization_id, std::int64_t product_id,
                                                std::optional<std::int64_t> customer_id) {
    return db::session_scope(
        [&](db::Session& s) { return line_for_product(s, organization_id, product_id, customer_id); },
        db::Access::read);
}

ComposerStart start_composer(std::int64_t organization_id, const ComposerRequest& request) {
    // Writes: the organisation's default tax may be made.
    return db::session_scope([&](db::Session& s) { return start_composer(s, organization_id, request); });
}

Document save_draft(const domain::SessionUser& user, std::optional<std::int64_t> editing_id, const NewDraft& draft) {
    return db::session_scope([&](db::Session& s) { return save_draft(s, user, editing_id, draft); });
}

Document save_and_post(const domain::SessionUser& user, std::optional<std::int64_t> editing_id, const NewDraft& draft) {
    // One unit of work spans both steps, so the draft and its posting are committed together.
    return db::session_scope([&](db::Session& s) { return save_and_post(s, user, editing_id, draft); });
}

std::optional<DocumentOverview> document_overview(std::int64_t organization_id, std::int64_t doc_id) {
    return db::session_scope([&](db::Session& s) { return document_overview(s, organization_id, doc_id); },
                             db::Access::read);
}

PaymentStart start_cash_sale_payment(std::int64_t organization_id, std::int64_t doc_id) {
    return db::session_scope([&](db::Session& s) { return start_cash_sale_payment(s, organization_id, doc_id); },
                             db::Access::read);
}

PaymentStart start_invoice_payment(std::int64_t organization_id, std::int64_t invoice_id) {
    return db::session_scope([&](db::Session& s) { return start_invoice_payment(s, organization_id, invoice_id); },
                             db::Access::read);
}

Document void_document(const domain::SessionUser& user, std::int64_t doc_id,
                       const std::optional<domain::SessionUser>& authorized_by) {
    // No reason can be given this way, so the void is stored with an empty one.
    return db::session_scope([&](db::Session& s) { return void_document(s, user, doc_id, {}, authorized_by); });
}

ListRead read_list(std::int64_t organization_id, const ListRequest& request) {
    const db::Access access = request.tab == ListTab::debtors ? db::Access::write : db::Access::read;
    return db::session_scope([&](db::Session& s) { return read_list(s, organization_id, request); }, access);
}

std::vector<std::filesystem::path> export_list(const domain::SessionUser& user, imex::DocumentsBundleOptions options) {
    return db::session_scope([&](db::Session& s) {
        // Replaces whatever logo path the caller set, also with none when the profile has no logo.
        // The options are taken by value, so the caller's own copy stays unchanged.
        options.logo_path = organization_logo_path(s);
        return imex::export_documents_bundle(s, user, options);
    });
}

}  // namespace tavrin::services::commercial_documents
