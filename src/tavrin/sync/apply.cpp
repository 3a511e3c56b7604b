#include "tavrin/sync/apply.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/error.hpp"
#include "tavrin/utils/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace tavrin::sync {
namespace {

using db::Column;
using db::ColumnType;
using db::Record;
using db::Value;

// The longest key a stored row can have (a public id).
constexpr std::size_t TARGET_KEY_LENGTH = 36;

[[noreturn]] void invalid_value(const Column& c) { throw Error("invalid_value", c.name); }

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

Value coerce_value(const Column& c, const Json& v) {
    if (v.is_null()) return std::monostate{};
    switch (c.type) {
        case ColumnType::decimal: {
            if (v.is_number_integer()) return utils::Decimal(v.get<std::int64_t>());
            if (!v.is_string()) invalid_value(c);
            auto d = utils::Decimal::try_parse(v.get<std::string>());
            if (!d) invalid_value(c);
            return d->quantize(c.scale, utils::Rounding::half_away_from_zero);
        }
        case ColumnType::boolean:
            return truthy(v);
        case ColumnType::integer: {
            if (v.is_number_integer()) return v.get<std::int64_t>();
            if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
            if (!v.is_string()) invalid_value(c);
            const std::string s = v.get<std::string>();
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (ec != std::errc() || end != s.data() + s.size()) invalid_value(c);
            return n;
        }
        case ColumnType::date: {
            if (!v.is_string()) return std::monostate{};
            const std::string s = v.get<std::string>();
            auto d = db::parse_date(std::string_view(s).substr(0, 10));
            if (!d) return std::monostate{};
            return *d;
        }
        case ColumnType::datetime: {
            auto t = parse_record_time(v);
            if (!t) return std::monostate{};
            return *t;
        }
        case ColumnType::text:
        case ColumnType::long_text:
            if (v.is_string()) return v.get<std::string>();
            return v.dump();
    }
    return std::monostate{};
}

const Json& member(const Json& dto, std::string_view name) {
    static const Json NONE = nullptr;
    if (!dto.is_object()) return NONE;
    auto it = dto.find(std::string(name));
    return it == dto.end() ? NONE : *it;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

std::optional<Record> stored_row(db::Session& session, const SyncEntity& info, const std::string& key) {
    const std::string where = db::quote_identifier(session.backend(), info.key_field) + " = ?";
    auto rows = db::select(session, *info.model, where, {key}, "id");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void remember_id(db::Session& session, const SyncEntity& info, const std::string& key, std::int64_t local_id,
                 ApplyContext* ctx) {
    if (ctx != nullptr) {
        auto& cache = ctx->id_cache[info.name];
        if (auto it = cache.find(key); it != cache.end() && it->second == local_id) return;  // known already
        cache[key] = local_id;
    }
    // One statement on both backends; an entry left by a row removed since is replaced.
    session.execute("REPLACE INTO sync_id_map (entity, public_id, local_id) VALUES (?, ?, ?)", {info.name, key, local_id});
}

using PendingKey = std::tuple<std::string, std::int64_t, std::string>;

std::set<PendingKey>& stored_pending(db::Session& session, ApplyContext& ctx) {
    if (!ctx.stored_pending) {
        ctx.stored_pending.emplace();
        for (const db::Row& r : session.query("SELECT entity, local_id, ref_column FROM sync_pending_refs")) {
            ctx.stored_pending->emplace(r.get_text(0), r.get_int(1), r.get_text(2));
        }
    }
    return *ctx.stored_pending;
}

// Forgets the stored pending reference of one column of a row (every column: `column` empty).
void drop_stored_pending(db::Session& session, ApplyContext& ctx, const std::string& entity, std::int64_t local_id,
                         const std::string& column) {
    if (!ctx.keep_pending) return;
    auto& stored = stored_pending(session, ctx);
    auto it = stored.lower_bound({entity, local_id, column});
    bool any = false;
    while (it != stored.end() && std::get<0>(*it) == entity && std::get<1>(*it) == local_id &&
           (column.empty() || std::get<2>(*it) == column)) {
        it = stored.erase(it);
        any = true;
    }
    if (!any) return;
    std::string where = "entity = ? AND local_id = ?";
    db::Params params{entity, local_id};
    if (!column.empty()) {
        where += " AND ref_column = ?";
        params.emplace_back(column);
    }
    db::delete_where(session, pending_refs_table(), where, params);
}

// Fills one reference in; false when its row is gone.
bool fill_reference(db::Session& session, const PendingRef& p, std::int64_t target) {
    const SyncEntity& info = get_entity(p.entity);
    auto row = db::get(session, *info.model, p.local_id);
    if (!row) return false;
    Record changes(info.model);
    changes.set(p.column, target);
    // Filling in a reference is no new change at the origin: the row keeps its time.
    if (row->has("updated_at")) changes.set("updated_at", row->value("updated_at"));
    db::update(session, *info.model, p.local_id, changes);
    return true;
}

bool apply_record(db::Session& session, const Json& dto, ApplyContext* ctx, bool force);

// The built-in roles and users every installation makes for itself exist here under keys of
// their own: a record of the same role code or user name takes such a row over, under the
// record's key, instead of failing on the unique value. So do the till's own locations (by
// name), taxes, payment methods and barcodes (by code) of the record's organisation, as long as
// no record from elsewhere has taken them over yet: a till paired from its demo shop keeps what
// its sales and movements point at, under the host's keys, and scans the host's codes.
struct NaturalKey {
    std::string column;  // none: the entity's rows are never taken over
    bool own_rows_only = false;
};
NaturalKey natural_key(std::string_view entity) {
    if (entity == "roles") return {"code", false};
    if (entity == "users") return {"username", false};
    if (entity == "locations") return {"name", true};
    if (entity == "taxes" || entity == "payment_methods" || entity == "product_barcodes") return {"code", true};
    return {};
}

// A till's own row of the user's right (the same user and permission) gives way to the host's.
std::optional<Record> adopt_user_permission(db::Session& session, const SyncEntity& info, const std::string& key,
                                            const Json& fields, const Json& refs, ApplyContext* ctx) {
    if (!fields.is_object() || !refs.is_object()) return std::nullopt;
    const std::string permission = text_of(member(fields, "permission"));
    auto user = resolve_local_id(session, "users", text_of(member(refs, "user_public_id")), ctx);
    if (permission.empty() || !user) return std::nullopt;
    auto rows = db::select(session, *info.model, "user_id = ? AND permission = ?", {*user, permission}, "id");
    if (rows.empty()) return std::nullopt;
    Record rekey(info.model);
    rekey.set(info.key_field, key);
    if (rows.front().has("updated_at")) rekey.set("updated_at", rows.front().value("updated_at"));
    db::update(session, *info.model, rows.front().id(), rekey);
    return stored_row(session, info, key);
}

std::optional<Record> adopt_by_natural_key(db::Session& session, const SyncEntity& info, const std::string& key,
                                           const Json& fields, const Json& refs, ApplyContext* ctx) {
    if (info.name == "user_permissions") return adopt_user_permission(session, info, key, fields, refs, ctx);
    const auto [column, own_rows_only] = natural_key(info.name);
    if (column.empty() || !fields.is_object()) return std::nullopt;
    auto it = fields.find(column);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    std::string where = db::quote_identifier(session.backend(), column) + " = ?";
    db::Params params{it->get<std::string>()};
    if (own_rows_only) {
        const std::string org_key = refs.is_object() ? text_of(member(refs, "organization_public_id")) : std::string();
        auto org = resolve_local_id(session, "organizations", org_key, ctx);
        if (!org) return std::nullopt;
        where += " AND organization_id = ? AND NOT EXISTS (SELECT 1 FROM sync_id_map m WHERE m.entity = ? AND m.local_id = " +
                 db::quote_identifier(session.backend(), info.model->name) + ".id)";
        params.emplace_back(*org);
        params.emplace_back(info.name);
    }
    auto rows = db::select(session, *info.model, where, params, "id");
    if (rows.empty()) return std::nullopt;
    if (info.name == "product_barcodes") {
        // The code moves to the host's product: the till's product no longer answers to it as
        // its primary barcode, so a scan finds the host's.
        const std::int64_t own_product = rows.front().get_int("product_id");
        if (auto product = db::get(session, db::models::product(), own_product);
            product && product->get_opt_text("barcode") == it->get<std::string>()) {
            Record cleared(&db::models::product());
            cleared.set("barcode", std::monostate{});
            cleared.set("updated_at", product->value("updated_at"));
            db::update(session, db::models::product(), own_product, cleared);
        }
    }
    Record rekey(info.model);
    rekey.set(info.key_field, key);
    if (rows.front().has("updated_at")) rekey.set("updated_at", rows.front().value("updated_at"));
    db::update(session, *info.model, rows.front().id(), rekey);
    return stored_row(session, info, key);
}

// A document's lines as it carries them: each applied, then every local line it no longer has
// removed, so the document ends with exactly the lines of its record.
void replace_document_lines(db::Session& session, const std::string& doc_key, std::int64_t doc_id, const Json& lines,
                            ApplyContext* ctx) {
    std::set<std::string> keep;
    for (Json line : lines) {
        if (!line.is_object()) continue;
        line["entity"] = "commercial_document_lines";
        if (!line["refs"].is_object()) line["refs"] = Json::object();
        line["refs"]["commercial_document_public_id"] = doc_key;
        const std::string key = text_of(member(line, "public_id"));
        if (key.empty()) continue;
        keep.insert(key);
        apply_record(session, line, ctx, true);
    }
    const SyncEntity& line_info = get_entity("commercial_document_lines");
    for (const Record& row : db::select(session, *line_info.model, "commercial_document_id = ?", {doc_id}, "id")) {
        const std::string key = row.get_opt_text("public_id").value_or("");
        if (keep.count(key) != 0) continue;
        db::delete_row(session, *line_info.model, row.id());
        session.execute("DELETE FROM sync_id_map WHERE entity = ? AND public_id = ?", {line_info.name, key});
        if (ctx != nullptr) {
            ctx->id_cache[line_info.name].erase(key);
            drop_stored_pending(session, *ctx, line_info.name, row.id(), {});
        }
    }
}

bool apply_record(db::Session& session, const Json& dto, ApplyContext* ctx, bool force) {
    const SyncEntity& info = get_entity(text_of(member(dto, "entity")));
    const std::string key = text_of(member(dto, "public_id"));
    if (key.empty()) return false;
    const auto updated_at = parse_record_time(member(dto, "updated_at"));
    const auto deleted_at = parse_record_time(member(dto, "deleted_at"));
    const Json& fields = member(dto, "fields");
    const Json& refs = member(dto, "refs");

    std::optional<Record> existing = stored_row(session, info, key);
    if (!existing) {
        existing = adopt_by_natural_key(session, info, key, fields, refs, ctx);
        if (existing) force = true;  // the till's own copy of a built-in row gives way to the host's
    }
    if (existing && !force) {
        std::optional<db::DateTime> stored_time;
        if (existing->has("updated_at")) stored_time = existing->get_opt_datetime("updated_at");
        if (!incoming_wins(updated_at, stored_time)) return false;
    }

    auto ignored = [&](const std::string& column) {
        return ctx != nullptr &&
               std::find(ctx->ignore_columns.begin(), ctx->ignore_columns.end(), column) != ctx->ignore_columns.end();
    };

    Record values(info.model);
    std::vector<PendingRef> unresolved;
    std::vector<std::string> settled;  // columns this record decides, whatever was pending for them
    for (const EntityRef& ref : info.refs) {
        if (ignored(ref.column) || !refs.is_object()) continue;
        auto it = refs.find(ref.record_key);
        if (it == refs.end()) continue;
        settled.push_back(ref.column);
        const Column& col = info.model->column(ref.column);
        if (it->is_null()) {
            // Present and null: the reference was cleared at its origin.
            if (col.nullable) values.set(ref.column, std::monostate{});
            continue;
        }
        const std::string target = text_of(*it);
        if (auto local = resolve_local_id(session, ref.entity, target, ctx)) {
            values.set(ref.column, *local);
        } else if (!target.empty()) {
            unresolved.push_back({info.name, 0, ref.column, ref.entity, target});
        }
    }
    if (fields.is_object()) {
        for (const Column& c : info.model->columns) {
            if (c.primary_key || c.name == info.key_field || info.is_ref(c.name) || ignored(c.name)) continue;
            if (!info.soft_delete && c.name == "deleted_at") continue;
            auto it = fields.find(c.name);
            if (it == fields.end()) continue;
            Value v = coerce_value(c, *it);
            // A column that must hold a value keeps its own (or its default) rather than a null.
            if (std::holds_alternative<std::monostate>(v) && !c.nullable) continue;
            values.set(c.name, std::move(v));
        }
    }
    if (info.soft_delete && deleted_at) values.set("deleted_at", *deleted_at);
    if (updated_at && info.model->has_column("updated_at")) values.set("updated_at", *updated_at);

    std::int64_t local_id = 0;
    bool inserted = false;
    if (existing) {
        local_id = existing->id();
        if (!values.empty()) db::update(session, *info.model, local_id, values);
    } else {
        values.set(info.key_field, key);
        local_id = db::insert(session, *info.model, std::move(values)).id();
        inserted = true;
    }
    if (inserted && ctx != nullptr && natural_key(info.name).column.empty()) {
        // A row made under the record's key is found by that key: a map entry per row of a
        // first pull was its biggest cost. Only rows a natural key may take over need one (the
        // map tells which came from elsewhere).
        ctx->id_cache[info.name][key] = local_id;
    } else {
        remember_id(session, info, key, local_id, ctx);
    }
    if (ctx != nullptr) {
        // A newer record of the row replaces what an older one left pending.
        for (const std::string& column : settled) drop_stored_pending(session, *ctx, info.name, local_id, column);
        for (PendingRef& p : unresolved) {
            p.local_id = local_id;
            ctx->pending_refs.push_back(std::move(p));
        }
    }
    if (info.name == "commercial_documents" && dto.is_object()) {
        if (auto lines = dto.find(std::string(DOCUMENT_LINES_MEMBER)); lines != dto.end() && lines->is_array()) {
            replace_document_lines(session, key, local_id, *lines, ctx);
        }
    }
    if (ctx != nullptr && ctx->on_written) {
        if (auto row = db::get(session, *info.model, local_id)) ctx->on_written(info, local_id, inserted, *row);
    }
    return true;
}

}  // namespace

bool incoming_wins(const std::optional<db::DateTime>& incoming, const std::optional<db::DateTime>& stored) {
    if (!incoming) return false;
    if (!stored) return true;
    return *incoming >= *stored;
}

std::optional<db::DateTime> parse_record_time(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string s = value.get<std::string>();
    if (s.size() < 10) return std::nullopt;
    return db::parse_datetime(s);
}

std::string iso_utc(const db::DateTime& time) {
    std::string t = db::format_datetime(time);
    t[10] = 'T';
    if (t.size() >= 7 && t.compare(t.size() - 7, 7, ".000000") == 0) t.resize(t.size() - 7);
    return t + "+00:00";
}

bool apply_dto(db::Session& session, const Json& dto, ApplyContext* context) {
    // What arrives from elsewhere is not this till's change to send back.
    const db::QueueNothing arrived(session);
    return apply_record(session, dto, context, false);
}

std::optional<std::int64_t> resolve_local_id(db::Session& session, std::string_view entity, std::string_view public_id,
                                             ApplyContext* context) {
    if (public_id.empty()) return std::nullopt;
    const SyncEntity& info = get_entity(entity);
    const std::string key(public_id);
    if (context != nullptr) {
        auto& cache = context->id_cache[info.name];
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    std::optional<std::int64_t> found;
    if (auto mapped = session.query_one("SELECT local_id FROM sync_id_map WHERE entity = ? AND public_id = ?",
                                        {info.name, key})) {
        // The map is a cache: trust it only while the row is still there under that key.
        const std::int64_t id = mapped->get_int(0);
        const std::string check = "SELECT 1 FROM " + db::quote_identifier(session.backend(), info.model->name) +
                                  " WHERE id = ? AND " + db::quote_identifier(session.backend(), info.key_field) +
                                  " = ?";
        if (session.query_one(check, {id, key})) found = id;
    }
    if (!found) {
        const std::string sql = "SELECT id FROM " + db::quote_identifier(session.backend(), info.model->name) +
                                " WHERE " + db::quote_identifier(session.backend(), info.key_field) + " = ?";
        if (auto row = session.query_one(sql, {key})) {
            found = row->get_int(0);
            remember_id(session, info, key, *found, context);
        }
    }
    if (found && context != nullptr) context->id_cache[info.name][key] = *found;
    return found;
}

std::size_t resolve_pending_refs(db::Session& session, ApplyContext& context) {
    const db::QueueNothing arrived(session);
    std::vector<PendingRef> still;
    std::size_t filled = 0;
    for (PendingRef& p : context.pending_refs) {
        auto local = resolve_local_id(session, p.target_entity, p.target_key, &context);
        if (!local) {
            still.push_back(std::move(p));
            continue;
        }
        if (fill_reference(session, p, *local)) ++filled;
    }
    context.pending_refs = std::move(still);
    if (!context.keep_pending) return filled;

    // The stored ones whose rows have arrived, found by their key in each awaited table (rows
    // pulled under their own key have no id map entry).
    const db::TableDef& table = pending_refs_table();
    auto& stored = stored_pending(session, context);
    std::vector<Record> arrived_rows;
    if (!stored.empty()) {
        for (const db::Row& t : session.query("SELECT DISTINCT target_entity FROM sync_pending_refs")) {
            const SyncEntity* target = find_entity(t.get_text(0));
            if (target == nullptr) continue;
            const std::string where =
                "target_entity = ? AND EXISTS (SELECT 1 FROM " + db::quote_identifier(session.backend(), target->model->name) +
                " t WHERE t." + db::quote_identifier(session.backend(), target->key_field) + " = sync_pending_refs.target_key)";
            for (Record& r : db::select(session, table, where, {target->name}, "id")) arrived_rows.push_back(std::move(r));
        }
        for (const Record& r : arrived_rows) {
            const PendingRef p{r.get_text("entity"), r.get_int("local_id"), r.get_text("ref_column"),
                               r.get_text("target_entity"), r.get_text("target_key")};
            auto local = resolve_local_id(session, p.target_entity, p.target_key, &context);
            if (!local) continue;
            if (fill_reference(session, p, *local)) ++filled;
            db::delete_row(session, table, r.id());
            stored.erase({p.entity, p.local_id, p.column});
        }
    }
    // What is still missing waits in the table for a later pass.
    for (const PendingRef& p : context.pending_refs) {
        // A key longer than any stored key names no row that can ever arrive.
        if (p.target_key.size() > TARGET_KEY_LENGTH) continue;
        drop_stored_pending(session, context, p.entity, p.local_id, p.column);
        db::insert(session, table,
                   {{"entity", p.entity}, {"local_id", p.local_id}, {"ref_column", p.column},
                    {"target_entity", p.target_entity}, {"target_key", p.target_key}});
        stored.emplace(p.entity, p.local_id, p.column);
    }
    context.pending_refs.clear();
    return filled;
}

const db::TableDef& pending_refs_table() {
    static const db::TableDef table = [] {
        auto column = [](const char* name, db::ColumnType type, int length) {
            Column c;
            c.name = name;
            c.type = type;
            c.length = length;
            return c;
        };
        db::TableDef t;
        t.name = "sync_pending_refs";
        t.model = "SyncPendingRef";
        Column id = column("id", ColumnType::integer, 0);
        id.primary_key = true;
        Column local = column("local_id", ColumnType::integer, 0);
        local.wide = true;
        t.columns = {id,
                     column("entity", ColumnType::text, 40),
                     local,
                     column("ref_column", ColumnType::text, 64),
                     column("target_entity", ColumnType::text, 40),
                     column("target_key", ColumnType::text, static_cast<int>(TARGET_KEY_LENGTH))};
        t.unique_keys = {{"entity", "local_id", "ref_column"}};
        t.indexes = {db::Index{"uq_sync_pending_refs_entity_local_id_ref_column", {"entity", "local_id", "ref_column"}, true},
                     db::Index{"ix_sync_pending_refs_target", {"target_entity", "target_key"}, false}};
        return t;
    }();
    return table;
}

void ensure_pending_refs_table(db::Session& session) {
    // Asked every cycle: one look instead of its three statements.
    if (db::table_exists(session, pending_refs_table().name)) return;
    for (const std::string& sql : db::create_table_sql(pending_refs_table(), session.backend())) session.execute(sql);
}

std::vector<std::string> awaited_entities(db::Session& session) {
    std::vector<std::string> out;
    for (const db::Row& r : session.query("SELECT DISTINCT target_entity FROM sync_pending_refs ORDER BY target_entity")) {
        out.push_back(r.get_text(0));
    }
    return out;
}

std::vector<Json> rows_for_sync(db::Session& session, std::string_view entity, const std::vector<db::Record>& rows) {
    std::vector<Json> out = rows_to_dtos(session, entity, rows);
    if (entity != "commercial_documents" || rows.empty()) return out;
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Record& r : rows) ids.push_back(r.id());
    auto lines = db::children_of(session, db::models::commercial_document_line(), "commercial_document_id", ids);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Json list = Json::array();
        if (auto it = lines.find(rows[i].id()); it != lines.end()) {
            for (Json& l : rows_to_dtos(session, "commercial_document_lines", it->second)) list.push_back(std::move(l));
        }
        out[i][std::string(DOCUMENT_LINES_MEMBER)] = std::move(list);
    }
    return out;
}

std::optional<Json> serialize_for_sync(db::Session& session, std::string_view entity, std::string_view public_id) {
    const SyncEntity& info = get_entity(entity);
    const std::string where = db::quote_identifier(session.backend(), info.key_field) + " = ?";
    auto rows = db::select(session, *info.model, where, {std::string(public_id)}, "id");
    if (rows.empty()) return std::nullopt;
    rows.resize(1);
    return rows_for_sync(session, entity, rows).front();
}

}  // namespace tavrin::sync
