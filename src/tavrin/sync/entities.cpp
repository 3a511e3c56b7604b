/*
 * Builds a checked registry of the tables that take part in sync and turns local rows into JSON
 * records. The registry is made from the table definitions on first use and then shared; a
 * definition that breaks a rule stops the build with std::logic_error. To serialize a row, the
 * entity name picks its registry entry, which decides which columns become fields and which
 * foreign keys become references. Each reference is looked up in the database, so the record
 * carries the target row's text key in place of its local integer id.
 */
#include "tavrin/sync/entities.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tavrin::sync {

namespace {

using db::Column;
using db::ColumnType;
using db::Record;

// Being noreturn, it lets the checks in make_sync_entities dereference a pointer right after
// testing it for null.
[[noreturn]] void registry_fault(std::string_view entity, const std::string& what) {
    throw std::logic_error("sync registry: " + std::string(entity) + ": " + what);
}

}  // namespace

// Entries come out in the sequence of `order`, and the first broken rule throws, so a caller gets
// a complete registry or none. Each entry keeps a pointer to its TableDef, so the definitions must
// outlive the result; the names in `order` are copied.
std::vector<SyncEntity> make_sync_entities(std::span<const std::string_view> order,
                                           const std::vector<const db::TableDef*>& tables) {
    std::map<std::string_view, const db::TableDef*> by_name;
    for (const db::TableDef* t : tables) by_name.emplace(t->name, t);
    auto table_named = [&](std::string_view name) -> const db::TableDef* {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    };
    // Every travelling table has its place in the pull order, and nothing else has one.
    for (const db::TableDef* t : tables) {
        if (t->travels() && std::find(order.begin(), order.end(), t->name) == order.end()) {
            registry_fault(t->name, "travels but has no place in the pull order");
        }
    }

    std::vector<SyncEntity> entities;
    entities.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string_view name = order[i];
        // Searches only the places before i: for a, b, a the third name is found at place 0 and
        // refused, while at i = 0 the range is empty.
        if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), name) !=
            order.begin() + static_cast<std::ptrdiff_t>(i)) {
            registry_fault(name, "twice in the pull order");
        }
        const db::TableDef* table = table_named(name);
        if (table == nullptr) registry_fault(name, "no such table");
        if (!table->travels()) registry_fault(name, "in the pull order but its table does not travel");
        if (!table->has_integer_id()) registry_fault(name, "no integer key");
        // The key must be text because RefResolver and record_key read it with text getters.
        const Column* key = table->sync_key.empty() ? nullptr : table->find(table->sync_key);
        if (key == nullptr || key->type != ColumnType::text) registry_fault(name, "no text key field");

        SyncEntity info;
        info.name = std::string(name);
        info.model = table;
        info.key_field = table->sync_key;
        info.soft_delete = table->has_soft_delete;
        // The local integer key means nothing in another database, so field_columns must leave it
        // out.
        info.exclude = {table->key().name};
        // A both_ways table is queued and pulled, a to_host table is only queued, and what else
        // travels is only pulled.
        info.queued_from_terminal = table->sync_travel == db::SyncTravel::both_ways ||
                                    table->sync_travel == db::SyncTravel::to_host;
        info.pulled = table->sync_travel != db::SyncTravel::to_host;
        // Every foreign key is a reference, in column order; one to a table that stays local
        // would put a till's integer key into a record.
        for (const Column& c : table->columns) {
            if (!c.is_foreign_key()) continue;
            const db::TableDef* target = table_named(c.fk_table);
            if (target == nullptr || !target->travels()) {
                registry_fault(name, c.name + " points at " + c.fk_table + ", which does not travel");
            }
            // RefResolver finds the target row by its local key column, so a foreign key to
            // another column would be looked up by the wrong value.
            if (c.fk_column != target->key().name) registry_fault(name, c.name + " does not point at the local key");
            info.refs.push_back({c.name, c.fk_table, ref_record_key(c.name)});
        }
        entities.push_back(std::move(info));
    }
    return entities;
}

namespace {

// The key of a referenced row, by entity and local id, read once per batch.
class RefResolver {
public:
    // Holds a reference to the session, which must outlive it. Results are never refreshed, so an
    // instance should last no longer than one batch.
    explicit RefResolver(db::Session& session) : session_(session) {}

    Json key_of(const SyncEntity& target, std::int64_t local_id) {
        // The entity name is part of the cache key because the same integer id occurs in different
        // tables.
        auto cache_key = std::make_pair(target.name, local_id);
        if (auto it = cache_.find(cache_key); it != cache_.end()) return it->second;
        const db::Backend b = session_.backend();
        const std::string sql = "SELECT " + db::quote_identifier(b, target.key_field) + " FROM " +
                                db::quote_identifier(b, target.model->name) + " WHERE " +
                                db::quote_identifier(b, target.model->key().name) + " = ?";
        // Stays null when the row is missing or its key is null; that answer is cached too, so a
        // dangling id costs one query per batch.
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

// Every reference key is present in the record, with null for an empty foreign key, a column the
// row lacks or a target not found. Time columns can appear twice, at the top level and among the
// fields, since field_columns does not drop them.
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

// Leaves out what a record carries elsewhere or not at all: excluded columns, the text key,
// references, and deleted_at when the table has no soft delete.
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

// Initialised once, even with concurrent first callers; if the build throws, the next call tries
// again. The vector never changes afterwards, so pointers and references to its entries stay
// valid. Push-only entities follow the pulled order.
const std::vector<SyncEntity>& sync_entities() {
    static const std::vector<SyncEntity> entities = [] {
        std::vector<std::string_view> names(SYNC_ENTITY_ORDER.begin(), SYNC_ENTITY_ORDER.end());
        names.insert(names.end(), PUSH_ONLY_ENTITIES.begin(), PUSH_ONLY_ENTITIES.end());
        return make_sync_entities(names, db::all_tables());
    }();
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

// A missing column and a null key both give an empty string, so build_dto writes "" as public_id,
// not null.
std::string record_key(const db::Record& row, const SyncEntity& info) {
    if (!row.has(info.key_field)) return {};
    return row.get_opt_text(info.key_field).value_or(std::string{});
}

// Swaps a trailing "_id" for "_public_id": "product_id" gives "product_public_id". A name without
// that ending keeps its whole text, so "origin" gives "origin_public_id".
std::string ref_record_key(std::string_view column) {
    constexpr std::string_view suffix = "_id";
    std::string_view stem = column;
    if (stem.size() >= suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix) {
        stem.remove_suffix(suffix.size());
    }
    return std::string(stem) + "_public_id";
}

// "2024-03-05 10:20:30.000000" becomes "2024-03-05T10:20:30", while a fraction of ".250000" keeps
// all six digits. No zone is added.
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

// The value is rounded to the column's scale first, so trailing zeros are kept: 12.5 at scale 2
// has digits "1250" and exponent -2, and gives "12.50".
std::string encode_decimal(const utils::Decimal& value, int scale) {
    // to-scientific-string: plain notation while the exponent is not positive and the adjusted
    // exponent is at least -6, otherwise one digit, the rest after a point, and E±n.
    const utils::Decimal q = value.quantize(scale, utils::Rounding::half_away_from_zero);
    const bool negative = q.is_negative();
    // The sign is taken off so that the length of `digits` counts digits alone; `adjusted` and the
    // place of the point depend on it.
    const utils::Decimal::Int magnitude = negative ? utils::Decimal::Int(-q.mantissa()) : q.mantissa();
    const std::string digits = magnitude.str();
    const int exponent = -q.scale();
    const int adjusted = exponent + static_cast<int>(digits.size()) - 1;

    std::string out = negative ? "-" : "";
    // At scale 8, 0.0000001 has digits "10" and adjusted exponent -7, so it leaves this branch and
    // becomes "1.0E-7"; zero becomes "0E-8".
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) return out + digits;
        const auto places = static_cast<std::size_t>(-exponent);
        if (digits.size() > places) {
            out += digits.substr(0, digits.size() - places);
            out += '.';
            out += digits.substr(digits.size() - places);
        } else {
            out += "0.";
            // Pads between the point and the digits: 0.05 at scale 2 has one digit for two places,
            // so one zero is added.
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
            // Sent as a string, since a JSON number may be read back as a binary double and lose
            // exact digits.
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

// One resolver serves all the rows, so a target they share is queried once; calling row_to_dto in
// a loop would query it again for each row.
std::vector<Json> rows_to_dtos(db::Session& session, std::string_view entity, const std::vector<db::Record>& rows) {
    const SyncEntity& info = get_entity(entity);
    RefResolver refs(session);
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const Record& row : rows) out.push_back(build_dto(refs, info, row));
    return out;
}

// Gives nullopt when no row has the key, but an unknown entity name throws from get_entity before
// any query.
std::optional<Json> serialize_by_public_id(db::Session& session, std::string_view entity, std::string_view public_id) {
    const SyncEntity& info = get_entity(entity);
    const std::string where = db::quote_identifier(session.backend(), info.key_field) + " = ?";
    auto rows = db::select(session, *info.model, where, {std::string(public_id)}, "id");
    if (rows.empty()) return std::nullopt;
    return row_to_dto(session, entity, rows.front());
}

}  // namespace tavrin::sync
