#include "tavrin/sync/entities.hpp"

#include "tavrin/db/models.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tavrin::sync {

namespace {

using db::Column;
using db::ColumnType;
using db::Record;

// What an entry states; everything else comes from its table definition.
struct EntityDecl {
    std::string_view name;
    std::string_view key_field;
    std::vector<std::string_view> ref_columns;
};

const std::vector<EntityDecl>& declarations() {
    static const std::vector<EntityDecl> decls = {
        {"organizations", KEY_PUBLIC_ID, {}},
        {"locations", KEY_PUBLIC_ID, {"organization_id"}},
        {"roles", KEY_PUBLIC_ID, {}},
        {"currencies", KEY_CODE, {}},
        {"users", KEY_PUBLIC_ID, {"organization_id", "role_id"}},
        {"categories", KEY_PUBLIC_ID, {"organization_id"}},
        {"taxes", KEY_PUBLIC_ID, {"organization_id"}},
        {"products", KEY_PUBLIC_ID, {"organization_id", "category_id", "tax_id"}},
        {"product_barcodes", KEY_PUBLIC_ID, {"organization_id", "product_id"}},
        {"price_lists", KEY_PUBLIC_ID, {"organization_id"}},
        {"price_list_lines", KEY_PUBLIC_ID, {"organization_id", "price_list_id", "product_id"}},
        {"promotions", KEY_PUBLIC_ID, {"organization_id"}},
        {"payment_methods", KEY_PUBLIC_ID, {"organization_id"}},
        {"customers", KEY_PUBLIC_ID, {"organization_id", "price_list_id"}},
        {"commercial_documents",
         KEY_PUBLIC_ID,
         {"organization_id", "customer_id", "created_by_id", "posted_by_id", "location_id", "parent_document_id",
          "source_sale_id"}},
        {"commercial_document_lines",
         KEY_PUBLIC_ID,
         {"commercial_document_id", "product_id", "price_list_id", "promotion_id"}},
        {"exchange_rates", KEY_PUBLIC_ID, {"created_by_id"}},
        {"shifts", KEY_PUBLIC_ID, {"organization_id", "location_id", "user_id"}},
        {"sales", KEY_PUBLIC_ID, {"organization_id", "location_id", "cashier_id", "customer_id", "shift_id"}},
        {"sale_lines", KEY_PUBLIC_ID, {"sale_id", "product_id", "price_list_id", "promotion_id"}},
        {"payments", KEY_PUBLIC_ID, {"sale_id", "commercial_document_id"}},
        {"cash_movements", KEY_PUBLIC_ID, {"organization_id", "location_id", "shift_id", "user_id"}},
        {"stock_movements", KEY_PUBLIC_ID, {"location_id", "product_id", "user_id"}},
    };
    return decls;
}

bool declared(std::string_view name) {
    const auto& d = declarations();
    return std::any_of(d.begin(), d.end(), [&](const EntityDecl& e) { return e.name == name; });
}

[[noreturn]] void registry_fault(std::string_view entity, const std::string& what) {
    throw std::logic_error("sync registry: " + std::string(entity) + ": " + what);
}

std::vector<SyncEntity> build_registry() {
    std::vector<SyncEntity> entities;
    const auto& decls = declarations();
    if (decls.size() != SYNC_ENTITY_ORDER.size()) registry_fault("*", "entries and pull order differ");
    for (std::size_t i = 0; i < decls.size(); ++i) {
        const EntityDecl& d = decls[i];
        if (d.name != SYNC_ENTITY_ORDER[i]) registry_fault(d.name, "out of pull order");
        const db::TableDef* table = db::models::table_by_name(d.name);
        if (table == nullptr) registry_fault(d.name, "no such table");
        if (!table->has_integer_id()) registry_fault(d.name, "no integer key");
        const Column* key = table->find(d.key_field);
        if (key == nullptr || key->type != ColumnType::text) registry_fault(d.name, "no text key field");

        SyncEntity info;
        info.name = std::string(d.name);
        info.model = table;
        info.key_field = std::string(d.key_field);
        info.soft_delete = table->has_soft_delete;
        info.exclude = {table->key().name};
        // Roles and users only ever come from the host.
        info.queued_from_terminal = d.name != "roles" && d.name != "users";
        for (std::string_view col : d.ref_columns) {
            const Column* c = table->find(col);
            if (c == nullptr || !c->is_foreign_key()) registry_fault(d.name, std::string(col) + " is not a foreign key");
            if (!declared(c->fk_table)) {
                registry_fault(d.name, std::string(col) + " points at " + c->fk_table + ", which does not travel");
            }
            const db::TableDef* target = db::models::table_by_name(c->fk_table);
            if (target == nullptr || c->fk_column != target->key().name) {
                registry_fault(d.name, std::string(col) + " does not point at the local key");
            }
            info.refs.push_back({std::string(col), c->fk_table, ref_record_key(col)});
        }
        entities.push_back(std::move(info));
    }
    return entities;
}

// The key of a referenced row, by entity and local id, read once per batch.
class RefResolver {
public:
    explicit RefResolver(db::Session& session) : session_(session) {}

    Json key_of(const SyncEntity& target, std::int64_t local_id) {
        auto cache_key = std::make_pair(target.name, local_id);
        if (auto it = cache_.find(cache_key); it != cache_.end()) return it->second;
        const db::Backend b = session_.backend();
        const std::string sql = "SELECT " + db::quote_identifier(b, target.key_field) + " FROM " +
                                db::quote_identifier(b, target.model->name) + " WHERE " +
                                db::quote_identifier(b, target.model->key().name) + " = ?";
        Json value = nullptr;
        if (auto row = session_.query_one(sql, {local_id}); row && !row->is_null(0)) value = row->get_text(0);
        cache_.emplace(std::move(cache_key), value);
        return value;
    }

private:
    db::Session& session_;
    std::map<std::pair<std::string, std::int64_t>, Json> cache_;
};

Json time_or_null(const Record& row, std::string_view column) {
    if (!row.has(column)) return nullptr;
    auto t = row.get_opt_datetime(column);
    return t ? Json(encode_datetime(*t)) : Json(nullptr);
}

Json build_dto(RefResolver& refs, const SyncEntity& info, const Record& row) {
    Json fields = Json::object();
    for (const Column* c : info.field_columns()) fields[c->name] = encode_value(*c, row);

    Json ref_values = Json::object();
    for (const EntityRef& ref : info.refs) {
        std::optional<std::int64_t> local = row.has(ref.column) ? row.get_opt_int(ref.column) : std::nullopt;
        ref_values[ref.record_key] = local ? refs.key_of(get_entity(ref.entity), *local) : Json(nullptr);
    }

    Json dto = Json::object();
    dto["entity"] = info.name;
    dto["public_id"] = record_key(row, info);
    dto["created_at"] = time_or_null(row, "created_at");
    dto["updated_at"] = time_or_null(row, "updated_at");
    dto["deleted_at"] = info.soft_delete ? time_or_null(row, "deleted_at") : Json(nullptr);
    dto["fields"] = std::move(fields);
    dto["refs"] = std::move(ref_values);
    return dto;
}

}  // namespace

const EntityRef* SyncEntity::find_ref(std::string_view column) const {
    for (const EntityRef& r : refs) {
        if (r.column == column) return &r;
    }
    return nullptr;
}

std::vector<const db::Column*> SyncEntity::field_columns() const {
    std::vector<const db::Column*> out;
    for (const Column& c : model->columns) {
        if (std::find(exclude.begin(), exclude.end(), c.name) != exclude.end()) continue;
        if (c.name == key_field || is_ref(c.name)) continue;
        if (!soft_delete && c.name == "deleted_at") continue;
        out.push_back(&c);
    }
    return out;
}

const std::vector<SyncEntity>& sync_entities() {
    static const std::vector<SyncEntity> entities = build_registry();
    return entities;
}

const SyncEntity* find_entity(std::string_view entity) {
    for (const SyncEntity& s : sync_entities()) {
        if (s.name == entity) return &s;
    }
    return nullptr;
}

const SyncEntity& get_entity(std::string_view entity) {
    const SyncEntity* s = find_entity(entity);
    if (s == nullptr) throw UnknownSyncEntity(entity);
    return *s;
}

std::string record_key(const db::Record& row, const SyncEntity& info) {
    if (!row.has(info.key_field)) return {};
    return row.get_opt_text(info.key_field).value_or(std::string{});
}

std::string ref_record_key(std::string_view column) {
    constexpr std::string_view suffix = "_id";
    std::string_view stem = column;
    if (stem.size() >= suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix) {
        stem.remove_suffix(suffix.size());
    }
    return std::string(stem) + "_public_id";
}

std::string encode_datetime(const db::DateTime& time) {
    // The stored form is "YYYY-MM-DD HH:MM:SS.ffffff".
    std::string s = db::format_datetime(time);
    const auto space = s.find(' ');
    if (space != std::string::npos) s[space] = 'T';
    constexpr std::string_view zero_fraction = ".000000";
    if (s.size() >= zero_fraction.size() && s.compare(s.size() - zero_fraction.size(), zero_fraction.size(),
                                                      zero_fraction) == 0) {
        s.resize(s.size() - zero_fraction.size());
    }
    return s;
}

std::string encode_date(const db::Date& date) { return db::format_date(date); }

std::string encode_decimal(const utils::Decimal& value, int scale) {
    // to-scientific-string: plain notation while the exponent is not positive and the adjusted
    // exponent is at least -6, otherwise one digit, the rest after a point, and E±n.
    const utils::Decimal q = value.quantize(scale, utils::Rounding::half_away_from_zero);
    const bool negative = q.is_negative();
    const utils::Decimal::Int magnitude = negative ? utils::Decimal::Int(-q.mantissa()) : q.mantissa();
    const std::string digits = magnitude.str();
    const int exponent = -q.scale();
    const int adjusted = exponent + static_cast<int>(digits.size()) - 1;

    std::string out = negative ? "-" : "";
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) return out + digits;
        const auto places = static_cast<std::size_t>(-exponent);
        if (digits.size() > places) {
            out += digits.substr(0, digits.size() - places);
            out += '.';
            out += digits.substr(digits.size() - places);
        } else {
            out += "0.";
            out.append(places - digits.size(), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'E';
    out += adjusted >= 0 ? "+" : "-";
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

Json encode_value(const db::Column& column, const db::Record& row) {
    if (row.is_null(column.name)) return nullptr;
    switch (column.type) {
        case ColumnType::integer:
            return row.get_int(column.name);
        case ColumnType::boolean:
            return row.get_bool(column.name);
        case ColumnType::decimal:
            return encode_decimal(row.get_decimal(column.name), column.scale);
        case ColumnType::date:
            return encode_date(row.get_date(column.name));
        case ColumnType::datetime:
            return encode_datetime(row.get_datetime(column.name));
        case ColumnType::text:
        case ColumnType::long_text:
            return row.get_text(column.name);
    }
    return row.get_text(column.name);
}

Json row_to_dto(db::Session& session, std::string_view entity, const db::Record& row) {
    const SyncEntity& info = get_entity(entity);
    RefResolver refs(session);
    return build_dto(refs, info, row);
}

std::vector<Json> rows_to_dtos(db::Session& session, std::string_view entity, const std::vector<db::Record>& rows) {
    const SyncEntity& info = get_entity(entity);
    RefResolver refs(session);
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const Record& row : rows) out.push_back(build_dto(refs, info, row));
    return out;
}

std::optional<Json> serialize_by_public_id(db::Session& session, std::string_view entity, std::string_view public_id) {
    const SyncEntity& info = get_entity(entity);
    const std::string where = db::quote_identifier(session.backend(), info.key_field) + " = ?";
    auto rows = db::select(session, *info.model, where, {std::string(public_id)}, "id");
    if (rows.empty()) return std::nullopt;
    return row_to_dto(session, entity, rows.front());
}

}  // namespace tavrin::sync
