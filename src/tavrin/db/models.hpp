// The 34 tables of the system, one definition each, and the relations the services walk as
// explicit operations (a sale with its lines and payments, a document with its lines, a user
// with its role). Child lists always come back in id order, which is the order they were added.
#pragma once

#include "tavrin/db/base.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::db::models {

// Master data.
const TableDef& organization();      // "organizations"
const TableDef& location();          // "locations"
const TableDef& role();              // "roles"
const TableDef& user();              // "users"
const TableDef& user_permission();   // "user_permissions"
const TableDef& pin_failure();       // "pin_failures"
const TableDef& currency();          // "currencies"
const TableDef& exchange_rate();     // "exchange_rates"
const TableDef& category();          // "categories"
const TableDef& tax();               // "taxes"
const TableDef& product();           // "products"
const TableDef& product_barcode();   // "product_barcodes"
const TableDef& customer();          // "customers"
const TableDef& price_list();        // "price_lists"
const TableDef& price_list_line();   // "price_list_lines"
const TableDef& promotion();         // "promotions"
const TableDef& payment_method();    // "payment_methods"
const TableDef& app_setting();       // "app_settings"

// Ledger, sales, documents, audit and sync.
const TableDef& stock_balance();             // "stock_balances"
const TableDef& stock_movement();            // "stock_movements"
const TableDef& document_sequence();         // "document_sequences"
const TableDef& till_number_block();         // "till_number_blocks"
const TableDef& shift();                     // "shifts"
const TableDef& sale();                      // "sales"
const TableDef& sale_line();                 // "sale_lines"
const TableDef& payment();                   // "payments"
const TableDef& commercial_document();       // "commercial_documents"
const TableDef& commercial_document_line();  // "commercial_document_lines"
const TableDef& cash_movement();             // "cash_movements"
const TableDef& shift_figures();             // "shift_figures"
const TableDef& audit_log();                 // "audit_logs"
const TableDef& sync_device();               // "sync_devices"
const TableDef& sync_outbox();               // "sync_outbox"
const TableDef& sync_cursor();               // "sync_cursors"
const TableDef& sync_id_map();               // "sync_id_map"

// The older names of the document models (the same tables).
inline const TableDef& invoice() { return commercial_document(); }
inline const TableDef& invoice_line() { return commercial_document_line(); }

// The table with this name; nullptr when there is none.
const TableDef* table_by_name(std::string_view name);

// --- An organisation's rows ---------------------------------------------------------------------

// The organisation's rows of `table` not deleted, only the active ones when `active_only`, in
// `order_by` order (SQL written by the caller). For tables with organization_id, deleted_at and
// is_active.
std::vector<Record> live_rows_of(Session& session, const TableDef& table, std::int64_t organization_id,
                                 bool active_only, std::string_view order_by);

// --- Relations ----------------------------------------------------------------------------------

struct SaleWithChildren {
    Record sale;
    std::vector<Record> lines;
    std::vector<Record> payments;
};

struct DocumentWithChildren {
    Record document;
    std::vector<Record> lines;
    std::vector<Record> payments;
};

struct UserWithRole {
    Record user;
    Record role;
};

std::vector<Record> sale_lines_of(Session& session, std::int64_t sale_id);
std::vector<Record> sale_payments_of(Session& session, std::int64_t sale_id);
std::vector<Record> document_lines_of(Session& session, std::int64_t document_id);
std::vector<Record> document_payments_of(Session& session, std::int64_t document_id);

// The sale with its lines (and payments unless `with_payments` is false); nullopt when no row
// has this id.
std::optional<SaleWithChildren> load_sale(Session& session, std::int64_t sale_id, bool with_payments = true);
// The same for many sales at once, in the order of `sales`.
std::vector<SaleWithChildren> with_children(Session& session, std::vector<Record> sales, bool with_payments = true);

std::optional<DocumentWithChildren> load_document(Session& session, std::int64_t document_id,
                                                  bool with_payments = true);

// The user with its role; nullopt when no row has this id. A user whose role row is missing
// is an error (tavrin::Error "user_role_missing").
std::optional<UserWithRole> load_user_with_role(Session& session, std::int64_t user_id);
Record role_of(Session& session, const Record& user);

// --- The only removals of rows (cascades) --------------------------------------------------------

// Deletes a sale with its lines and payments (a held sale being recalled).
void delete_sale(Session& session, std::int64_t sale_id);
// Deletes every line of a document (a draft's lines being rewritten); returns how many.
std::int64_t clear_document_lines(Session& session, std::int64_t document_id);
// Deletes every permission row of a user (the permissions being rewritten); returns how many.
std::int64_t clear_user_permissions(Session& session, std::int64_t user_id);

}  // namespace tavrin::db::models
