#include "tavrin/sync/apply.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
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

bool apply_record(db::Session& session, const Json& dto, ApplyContext* ctx, bool force);

// The built-in roles and users every installation makes for itself exist here under keys of
// their own: a record of the same role code or user name takes such a row over, under the
// record's key, instead of failing on the unique value. So do the till's own locations (by
// name), taxes and payment methods (by code) of the record's organisation, as long as no
// record from elsewhere has taken them over yet: a till paired from its demo shop keeps what
// its sales and movements point at, under the host's keys.
struct NaturalKey {
    std::string column;  // none: the entity's rows are never taken over
    bool own_rows_only = false;
};
NaturalKey natural_key(std::string_view entity) {
    if (entity == "roles") return {"code", false};
    if (entity == "users") return {"username", false};
    if (entity == "locations") return {"name", true};
    if (entity == "taxes" || entity == "payment_methods") return {"code", true};
    return {};
}

std::optional<Record> adopt_by_natural_key(db::Session& session, const SyncEntity& info, const std::string& key,
                                           const Json& fields, const Json& refs, ApplyContext* ctx) {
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
        if (ctx != nullptr) ctx->id_cache[line_info.name].erase(key);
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
    for (const EntityRef& ref : info.refs) {
        if (ignored(ref.column) || !refs.is_object()) continue;
        auto it = refs.find(ref.record_key);
        if (it == refs.end()) continue;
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
        const SyncEntity& info = get_entity(p.entity);
        Record changes(info.model);
        changes.set(p.column, *local);
        // Filling in a reference is no new change at the origin: the row keeps its time.
        if (auto row = db::get(session, *info.model, p.local_id)) {
            if (row->has("updated_at")) changes.set("updated_at", row->value("updated_at"));
            db::update(session, *info.model, p.local_id, changes);
            ++filled;
        }
    }
    context.pending_refs = std::move(still);
    return filled;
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
