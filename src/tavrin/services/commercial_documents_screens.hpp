// What the documents screens read and do, as typed values and one call per user action: the
// customers and products they offer, the names on their lists, the state an editor opens with,
// posting from the editor, the taxes, payment methods and currency places they show. Built on
// the document operations (commercial_documents.hpp) with the same rules and failures.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::commercial_documents {

// A customer as the documents screens name it.
struct Party {
    std::int64_t id = 0;
    std::string name;
    std::string phone;
    std::string email;
};

// customers::list_customers as parties (the same matching, order and limit).
std::vector<Party> find_customers(db::Session& session, std::int64_t organization_id, std::string_view query,
                                  bool include_walk_in, int limit);
// The name of the organisation's live customer; none for any other id.
std::optional<std::string> customer_name(db::Session& session, std::int64_t organization_id, std::int64_t customer_id);
// The organisation's walk-in customer, made when missing (customers::ensure_walk_in; writes then).
Party walk_in_party(db::Session& session, std::int64_t organization_id);
// The names of these documents' customers by id, in one read per 500 ids; only the organisation's
// live customers when `live_only` names it.
std::map<std::int64_t, std::string> customer_names(db::Session& session, const std::vector<Document>& documents,
                                                   std::optional<std::int64_t> live_only);

// list_customers_in_debt with the customer as a party.
struct Debtor {
    Party customer;
    std::int64_t balance_minor = 0;
};
std::vector<Debtor> list_debtors(db::Session& session, std::int64_t organization_id,
                                 std::optional<std::int64_t> customer_id, std::string_view query, int limit);

// A product an editor offers for a line.
struct ProductChoice {
    std::int64_t id = 0;
    std::string name;
    std::string sku;
    std::string barcode;
};
// Active live products matching the query (products::list_products), at most `limit`.
std::vector<ProductChoice> find_products(db::Session& session, std::int64_t organization_id, std::string_view query,
                                         int limit);
// A line of one piece (1000 g when sold by weight) of the organisation's live product at the
// customer's resolved price; none for any other id.
std::optional<sales::CartLine> line_for_product(db::Session& session, std::int64_t organization_id,
                                                std::int64_t product_id, std::optional<std::int64_t> customer_id);

// Whether the organisation's prices include tax (false without a profile).
bool prices_include_tax(db::Session& session);
// Whether an organisation profile exists (without one no PDF is written).
bool has_organization_profile(db::Session& session);
// The organisation's logo file, when it has one.
std::optional<std::string> organization_logo_path(db::Session& session);

// The stored decimal places of a currency; 2 for an unknown code.
int currency_places(db::Session& session, std::string_view code);
// The stored symbol and places of a currency; none for an unknown code.
struct CurrencyFormat {
    std::string symbol;
    int decimal_places = 2;
};
std::optional<CurrencyFormat> currency_format(db::Session& session, std::string_view code);
// The base currency's code.
std::string base_currency_code(db::Session& session);
// A currency as the screens write its amounts, handed over with what they read so that no
// screen reads the currency again to write a figure.
struct CurrencyLook {
    std::string code;
    std::optional<std::string> symbol;  // the stored symbol; none for an unknown code
    int places = 2;                     // the stored places; 2 for an unknown code
    std::string label;                  // currency::currency_label ("MZN (MT)")
};
CurrencyLook currency_look(db::Session& session, std::string_view code);

using taxes::TaxChoice;
// The organisation's active taxes, each named by its name (else its code), its default tax made
// first when it has none (writes then).
std::vector<TaxChoice> tax_choices(db::Session& session, std::int64_t organization_id);

// A payment method as a payment page offers it.
struct MethodChoice {
    std::string code;
    std::string label;
    bool opens_drawer = false;
};
std::vector<MethodChoice> payment_method_choices(db::Session& session, std::int64_t organization_id);

// What a payment page opens with, in one read: the amount to settle in the document's currency
// and places, the methods to offer, or the refusal code of a document that cannot be paid
// there ("not_draft" for a cash sale; "not_posted", "invalid_document", "already_settled" for
// an invoice).
struct PaymentStart {
    std::string refusal;  // empty: the page may open
    std::int64_t to_settle = 0;
    std::string currency_code;
    int places = 2;
    std::string page_format;  // the invoice's, "a4" when it has none
    std::string label;        // the invoice's number, else "#" and its id
    std::vector<MethodChoice> methods;
    std::optional<std::string> symbol;  // the currency's stored symbol; none for an unknown code
};
// A draft cash sale of the organisation: its total.
PaymentStart start_cash_sale_payment(db::Session& session, std::int64_t organization_id, std::int64_t doc_id);
// A posted invoice of the organisation: its amount due.
PaymentStart start_invoice_payment(db::Session& session, std::int64_t organization_id, std::int64_t invoice_id);

// What a document's detail page shows, in one read: the document, its settlement figures (credited
// for invoices and cash sales, debited for invoices, 0 otherwise), its customer's name, its
// parent's number ("#" and the id when it has none), its tax summary and its children (a
// receipt with what it paid).
struct DocumentOverview {
    Document document;
    std::int64_t paid = 0, credited = 0, debited = 0, due = 0;
    std::string settlement;
    std::string customer_name;  // empty without a live customer
    std::string parent_label;   // empty without a parent
    std::vector<TaxBreakdownRow> taxes;
    struct Child {
        Document document;
        std::int64_t paid = 0;  // receipts only
    };
    std::vector<Child> children;  // list_child_documents order
    bool live_invoice_child = false, live_proforma_child = false;
    // The document's currency and its children's, by code.
    std::map<std::string, CurrencyLook, std::less<>> currencies;
};
// None for any document that is not the organisation's live one.
std::optional<DocumentOverview> document_overview(db::Session& session, std::int64_t organization_id,
                                                  std::int64_t doc_id);

// What an editor opens with.
struct ComposerRequest {
    std::optional<std::int64_t> doc_id;  // a draft to edit
    std::string doc_type = "quote";
    std::optional<std::int64_t> parent_id;  // a posted document to start from
};
struct ComposerStart {
    // The cart: empty in the base currency for a new document, the parent's lines (a conversion
    // keeps its order discount as an amount) with a note naming it, or the draft's own.
    Cart cart;
    std::optional<Document> parent;  // the posted parent, when the request names one
    std::optional<Document> draft;   // the draft being edited, when the request names one
    std::string default_page_format;
    int places = 2;  // of the cart's currency
    std::optional<std::string> customer_name;
    std::vector<TaxChoice> taxes;
    CurrencyLook currency;            // the cart's
    bool prices_include_tax = false;  // the organisation's
    std::map<utils::Decimal, std::string> tax_names;  // tax_rate_names, for the tax summary
};
// One writing unit of work (the default tax may be made).
ComposerStart start_composer(db::Session& session, std::int64_t organization_id, const ComposerRequest& request);

// The editor's draft: updates `editing_id` when given, else creates it from `draft`.
Document save_draft(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> editing_id,
                    const NewDraft& draft);
// save_draft and post_document in the caller's unit of work: a refused post stores nothing.
Document save_and_post(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> editing_id,
                       const NewDraft& draft);

// ---- One tab of the documents screen ----

enum class ListTab { documents, debtors, outstanding, expired };
struct ListRequest {
    ListTab tab = ListTab::documents;
    DocumentQuery documents;  // the documents tab
    InvoiceQuery invoices;    // the outstanding and expired tabs
    // The debtors tab.
    std::optional<std::int64_t> customer_id;
    std::string query;
    int limit = 200;
};
// What a tab shows, in one unit of work: its documents with their customers' names (only live
// ones outside the documents tab) and settlement figures, or its debtors with the base currency,
// and the look of every currency among them.
struct ListRead {
    std::vector<Document> documents;
    std::map<std::int64_t, std::string> names;
    std::map<std::int64_t, Settlement> figures;
    std::vector<Debtor> debtors;
    std::string base_currency;  // the debtors tab
    std::map<std::string, CurrencyLook, std::less<>> currencies;
};
ListRead read_list(db::Session& session, std::int64_t organization_id, const ListRequest& request);

// ---- The same reads and actions, each in a unit of work of its own on the application's
// database (what the documents screens call, off their event loop) ----

std::vector<Party> find_customers(std::int64_t organization_id, std::string_view query, bool include_walk_in,
                                  int limit);
Party walk_in_party(std::int64_t organization_id);
std::vector<ProductChoice> find_products(std::int64_t organization_id, std::string_view query, int limit);
std::optional<sales::CartLine> line_for_product(std::int64_t organization_id, std::int64_t product_id,
                                                std::optional<std::int64_t> customer_id);
ComposerStart start_composer(std::int64_t organization_id, const ComposerRequest& request);
Document save_draft(const domain::SessionUser& user, std::optional<std::int64_t> editing_id, const NewDraft& draft);
Document save_and_post(const domain::SessionUser& user, std::optional<std::int64_t> editing_id, const NewDraft& draft);
std::optional<DocumentOverview> document_overview(std::int64_t organization_id, std::int64_t doc_id);
PaymentStart start_cash_sale_payment(std::int64_t organization_id, std::int64_t doc_id);
PaymentStart start_invoice_payment(std::int64_t organization_id, std::int64_t invoice_id);
// void_document with the supervisor who approved it.
Document void_document(const domain::SessionUser& user, std::int64_t doc_id,
                       const std::optional<domain::SessionUser>& authorized_by);
// read_list in a reading unit of work (a writing one for the debtors, whose balances are stored).
ListRead read_list(std::int64_t organization_id, const ListRequest& request);
// The files of imex::export_documents_bundle, with the organisation's logo.
std::vector<std::filesystem::path> export_list(const domain::SessionUser& user, imex::DocumentsBundleOptions options);

}  // namespace tavrin::services::commercial_documents
