// The tables that travel between tills and the self-describing JSON record ("sync record") that
// carries one of their rows.
//
// A record never carries a till's integer keys: a row is identified by its public_id (a
// currency by its code) and each reference by the referenced row's key. The record's columns
// come from the table definition itself, so a column added to a table travels without a second
// list to keep in step. The table definition also says whether the table travels, its key
// field, and (through its foreign keys) its references; only the pull order is listed here.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/utils/decimal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sync {

using Json = nlohmann::ordered_json;

// Sent at registration and reported by the host; neither side compares it.
inline constexpr int SCHEMA_VERSION = 5;

// The pull order: referenced tables before the tables pointing at them, except a document's
// parent document (itself) and source sale (later), which may arrive after the document.
inline constexpr std::array<std::string_view, 25> SYNC_ENTITY_ORDER = {
    "organizations",
    "locations",
    "roles",
    "currencies",
    "users",
    "user_permissions",
    "pin_failures",
    "categories",
    "taxes",
    "products",
    "product_barcodes",
    "price_lists",
    "price_list_lines",
    "promotions",
    "payment_methods",
    "customers",
    "commercial_documents",
    "commercial_document_lines",
    "exchange_rates",
    "shifts",
    "sales",
    "sale_lines",
    "payments",
    "cash_movements",
    "stock_movements",
};

// What terminals push and nobody pulls: the audit entries of each till reach the host, which
// keeps the shop's whole trail; a terminal keeps only its own. After the pull order in the
// registry, so that a push sends them after the rows they name.
inline constexpr std::array<std::string_view, 1> PUSH_ONLY_ENTITIES = {"audit_logs"};

inline constexpr std::string_view KEY_PUBLIC_ID = "public_id";
inline constexpr std::string_view KEY_CODE = "code";

// A reference column and the entity it points at.
struct EntityRef {
    std::string column;      // "created_by_id"
    std::string entity;      // "users"
    std::string record_key;  // "created_by_public_id": its member under "refs"
};

// One synchronised table. Immutable once the registry is built.
struct SyncEntity {
    std::string name;                  // the entity name, which is the table name
    const db::TableDef* model = nullptr;
    std::string key_field;             // "public_id", or "code" for currencies
    bool soft_delete = false;          // the table has deleted_at and deletions travel as records
    std::vector<EntityRef> refs;       // in registry order
    std::vector<std::string> exclude;  // never placed in "fields": the local key "id"
    // Changes made on a terminal travel to the host; false for what travels from the host only.
    bool queued_from_terminal = true;
    // Served to terminals by pull; false for what only terminals push.
    bool pulled = true;

    const EntityRef* find_ref(std::string_view column) const;
    bool is_ref(std::string_view column) const { return find_ref(column) != nullptr; }
    // The columns that go into "fields", in table order.
    std::vector<const db::Column*> field_columns() const;
};

// Raised for an entity name outside the registry: "unknown_sync_entity:<name>".
class UnknownSyncEntity : public tavrin::Error {
public:
    explicit UnknownSyncEntity(std::string_view entity)
        : Error("unknown_sync_entity", entity, "unknown_sync_entity:" + std::string(entity)) {}
};

// The registry: one entry per name of SYNC_ENTITY_ORDER, in that order, then the
// PUSH_ONLY_ENTITIES, built on first use from the table definitions (make_sync_entities over
// db::all_tables()).
const std::vector<SyncEntity>& sync_entities();

// The entries of `order` built from `tables`. A mismatch is a programming error
// (std::logic_error): a name without a travelling table, a travelling table missing from the
// order, a table without integer key or text key field, a foreign key to a table that does not
// travel or not to its local key.
std::vector<SyncEntity> make_sync_entities(std::span<const std::string_view> order,
                                           const std::vector<const db::TableDef*>& tables);

// The entry of this entity; UnknownSyncEntity for other names.
const SyncEntity& get_entity(std::string_view entity);
// The same, nullptr for other names.
const SyncEntity* find_entity(std::string_view entity);

// The row's key field as text; empty when the row does not hold it (yet).
std::string record_key(const db::Record& row, const SyncEntity& info);

// "organization_id" -> "organization_public_id".
std::string ref_record_key(std::string_view column);

// ---- Value encodings of a record ----

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not zero; no offset
// (stored times are UTC and carry no zone).
std::string encode_datetime(const db::DateTime& time);
// "YYYY-MM-DD".
std::string encode_date(const db::Date& date);
// The value at `scale` places in to-scientific-string form: 16.5 at scale 4 gives "16.5000",
// zero at scale 8 "0E-8".
std::string encode_decimal(const utils::Decimal& value, int scale);
// One cell of `row` in column `column` as it goes into a record (null when the row lacks it).
Json encode_value(const db::Column& column, const db::Record& row);

// ---- Records ----

// The sync record of a stored row: "entity", "public_id" (the key), "created_at",
// "updated_at", "deleted_at" (null for entities without soft delete), "fields" (every column
// but id, the key field and the reference columns) and "refs" (each reference as the
// referenced row's key, null when empty or when that row is gone). Soft-deleted referenced
// rows are found like live ones.
Json row_to_dto(db::Session& session, std::string_view entity, const db::Record& row);
// The same for many rows of one entity; each referenced row is read once.
std::vector<Json> rows_to_dtos(db::Session& session, std::string_view entity, const std::vector<db::Record>& rows);

// The record of the row with this key (public_id, a currency's code), soft-deleted or not;
// nullopt when the local table has none.
std::optional<Json> serialize_by_public_id(db::Session& session, std::string_view entity, std::string_view public_id);

}  // namespace tavrin::sync
