#include "tavrin/services/products.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <system_error>

namespace tavrin::services::products {

namespace {

namespace models = db::models;
namespace fs = std::filesystem;
using db::Record;
using db::Session;
using utils::text::trimmed;

// Trimmed, none when blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

void require_catalog(const domain::SessionUser& user) { domain::require(user, domain::MANAGE_CATALOG); }

std::optional<Record> first(std::vector<Record> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<Record> live_category(Session& s, std::int64_t organization_id, std::int64_t id) {
    return first(db::select(s, models::category(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                            {id, organization_id}));
}

std::optional<Record> live_product(Session& s, std::int64_t organization_id, std::int64_t id) {
    return first(db::select(s, models::product(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                            {id, organization_id}));
}

Record require_product(Session& s, std::int64_t organization_id, std::int64_t id) {
    auto p = live_product(s, organization_id, id);
    if (!p) throw ProductError(ERR_PRODUCT_NOT_FOUND);
    return std::move(*p);
}

// A live, active tax of the organisation.
std::optional<Record> usable_tax(Session& s, std::int64_t organization_id, std::int64_t id,
                                 const KnownRows* known = nullptr) {
    if (known && known->usable_tax) {
        if (auto answer = known->usable_tax(id)) return *answer;
    }
    return first(db::select(s, models::tax(),
                            "id = ? AND organization_id = ? AND deleted_at IS NULL AND is_active = ?",
                            {id, organization_id, true}));
}

// The category id a writer may store: none (0 counts as none) or a live category of the
// organisation.
std::optional<std::int64_t> checked_category(Session& s, std::int64_t organization_id,
                                             std::optional<std::int64_t> category_id,
                                             const KnownRows* known = nullptr) {
    if (!category_id || *category_id == 0) return std::nullopt;
    if (known && known->live_category && known->live_category(*category_id)) return category_id;
    if (!live_category(s, organization_id, *category_id)) throw ProductError(ERR_CATEGORY_NOT_FOUND);
    return category_id;
}

// The category of each product, read in one query.
std::vector<ProductWithCategory> with_categories(Session& s, std::int64_t organization_id, std::vector<Record> rows) {
    std::vector<std::int64_t> ids;
    for (const Record& p : rows) {
        if (auto c = p.get_opt_int("category_id")) ids.push_back(*c);
    }
    std::map<std::int64_t, Record> by_id;
    if (!ids.empty()) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        constexpr std::size_t CHUNK = 500;  // SQLite 3.15 takes at most 999 values per statement
        for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
            const std::size_t n = std::min(CHUNK, ids.size() - start);
            // By id alone, the organisation checked here: with it in the statement the planner may
            // walk the organisation's rows by another index instead.
            const std::string where = "id IN (" + db::placeholders(n) + ")";
            const db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    ids.begin() + static_cast<std::ptrdiff_t>(start + n));
            for (Record& c : db::select(s, models::category(), where, params)) {
                if (c.get_int("organization_id") != organization_id) continue;
                const std::int64_t id = c.id();
                by_id.emplace(id, std::move(c));
            }
        }
    }
    std::vector<ProductWithCategory> out;
    out.reserve(rows.size());
    for (Record& p : rows) {
        ProductWithCategory item{std::move(p), std::nullopt};
        if (auto c = item.product.get_opt_int("category_id")) {
            if (auto it = by_id.find(*c); it != by_id.end()) item.category = it->second;
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::optional<ProductWithCategory> with_category(Session& s, std::int64_t organization_id, std::optional<Record> p) {
    if (!p) return std::nullopt;
    std::vector<Record> one;
    one.push_back(std::move(*p));
    return std::move(with_categories(s, organization_id, std::move(one)).front());
}

// --- Barcode rows ---------------------------------------------------------------------------------

std::vector<Record> live_barcode_rows(Session& s, std::int64_t organization_id, std::int64_t product_id,
                                      std::string_view order_by = "id") {
    return db::select(s, models::product_barcode(),
                      "organization_id = ? AND product_id = ? AND deleted_at IS NULL", {organization_id, product_id},
                      order_by);
}

// Makes the product's live rows its trimmed primary barcode plus `codes` (see
// set_product_barcodes). Removals come first, so a code cannot be taken while it is still live
// on another product. `fresh`: the product was inserted just now.
void apply_barcodes(Session& s, const Record& product, const std::vector<std::string>& codes,
                    const KnownRows* known = nullptr, bool fresh = false) {
    const std::int64_t org = product.get_int("organization_id");
    const std::int64_t pid = product.id();
    const auto& table = models::product_barcode();

    std::vector<std::string> wanted;
    std::set<std::string, std::less<>> wanted_set;
    auto want = [&](std::string_view code) {
        std::string t = trimmed(code);
        if (t.empty() || wanted_set.count(t) != 0) return;
        wanted_set.insert(t);
        wanted.push_back(std::move(t));
    };
    if (auto primary = product.get_opt_text("barcode")) want(*primary);
    for (const std::string& c : codes) want(c);

    auto written = [known](const std::string& code) {
        if (known && known->barcode_written) known->barcode_written(code);
    };
    const db::DateTime now = db::utcnow();
    std::set<std::string, std::less<>> present;
    const bool none_yet = fresh && known && known->new_ids_unused;
    for (Record& row : none_yet ? std::vector<Record>{} : live_barcode_rows(s, org, pid)) {
        std::string code = row.get_text("code");
        if (wanted_set.count(code) != 0) {
            present.insert(std::move(code));
            continue;
        }
        Record changes{{"deleted_at", now}, {"updated_at", now}};
        db::update(s, table, row.id(), changes);
        written(code);
        row.set("deleted_at", now).set("updated_at", now);
    }

    for (const std::string& code : wanted) {
        if (present.count(code) != 0) continue;
        // The server compares codes without regard to case, so this may find the same code
        // written differently; its row is then the one to reuse.
        std::optional<std::optional<Record>> answer;
        if (known && known->barcode_row) answer = known->barcode_row(code);
        auto existing = answer ? std::move(*answer)
                               : first(db::select(s, table, "organization_id = ? AND code = ?", {org, code}));
        if (!existing) {
            Record row;
            try {
                row = db::insert(s, table, Record{{"organization_id", org}, {"product_id", pid}, {"code", code}});
            } catch (const db::DbError& e) {
                // Another connection took the code between the look-up and the insert.
                if (e.kind() == db::ErrorKind::unique_violation) throw ProductError(ERR_BARCODE_IN_USE);
                throw;
            }
            written(code);
            continue;
        }
        Record& row = *existing;
        if (row.is_null("deleted_at")) {
            if (row.get_int("product_id") == pid) continue;  // already ours, written differently
            throw ProductError(ERR_BARCODE_IN_USE);
        }
        const db::DateTime at = db::utcnow();
        Record changes{{"product_id", pid}, {"deleted_at", std::monostate{}}, {"updated_at", at}};
        if (row.get_text("code") != code) changes.set("code", code);
        db::update(s, table, row.id(), changes);
        written(row.get_text("code"));
        written(code);
        for (const auto& [name, value] : changes.values()) row.set(name, value);
    }
}

// Deletes the live barcode rows of these products at `at`.
void delete_barcode_rows(Session& s, std::int64_t organization_id, std::int64_t product_id, const db::DateTime& at) {
    for (const Record& row : live_barcode_rows(s, organization_id, product_id)) {
        db::update(s, models::product_barcode(), row.id(), Record{{"deleted_at", at}, {"updated_at", at}});
    }
}

// --- Product writes ---------------------------------------------------------------------------------

const std::set<std::string, std::less<>>& protected_columns() {
    static const std::set<std::string, std::less<>> names = {"id",         "organization_id", "public_id",
                                                             "created_at", "updated_at",      "deleted_at"};
    return names;
}

// Fields whose passed none clears the column; for the others a none leaves it as it is.
bool none_clears(std::string_view name) {
    return name == "plu" || name == "tax_id" || name == "barcode" || name == "image_path" ||
           name == "category_id" || name == "expiry_date";
}

bool is_none(const db::Value& v) { return std::holds_alternative<std::monostate>(v); }

// A whole-number id field that is none or 0.
bool is_none_or_zero(const db::Value& v) {
    if (is_none(v)) return true;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n == 0;
    if (const auto* s = std::get_if<std::string>(&v)) return trimmed(*s).empty() || trimmed(*s) == "0";
    return false;
}

// An id column's value as a whole number (text and decimals converted as the column would).
std::int64_t id_value(std::string_view column, const db::Value& v) {
    const auto& table = models::product();
    return std::get<std::int64_t>(db::to_column_value(table, table.column(column), v));
}

std::optional<std::string> opt_text_value(const db::Value& v) {
    if (is_none(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    throw std::invalid_argument("products: a text field was given a value of another kind");
}

std::string uom_of(const Record& p) { return p.get_opt_text("uom").value_or(""); }

Record reread(Session& s, std::int64_t id) {
    auto row = db::get(s, models::product(), id);
    if (!row) throw ProductError(ERR_PRODUCT_NOT_FOUND);
    return *row;
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

[[noreturn]] void bad_image_path() { throw ProductError(ERR_INVALID_IMAGE_PATH); }

// Canonical form of a path whose last parts may not exist yet.
fs::path canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    if (ec) bad_image_path();
    return out;
}

}  // namespace

// ---- Categories --------------------------------------------------------------------------------

std::vector<Record> list_categories(Session& session, std::int64_t organization_id) {
    return db::select(session, models::category(), "organization_id = ? AND deleted_at IS NULL", {organization_id},
                      "name, id");
}

std::vector<CategoryName> list_category_names(Session& session, std::int64_t organization_id) {
    std::vector<CategoryName> out;
    for (const Record& c : list_categories(session, organization_id)) {
        out.push_back({c.id(), c.get_opt_text("name").value_or("")});
    }
    return out;
}

Record create_category(Session& session, const domain::SessionUser& user, std::string_view name) {
    require_catalog(user);
    Record row = db::insert(session, models::category(),
                            Record{{"organization_id", user.organization_id}, {"name", trimmed(name)}});
    return row;
}

Record rename_category(Session& session, const domain::SessionUser& user, std::int64_t category_id,
                       std::string_view name) {
    require_catalog(user);
    auto row = live_category(session, user.organization_id, category_id);
    if (!row) throw ProductError(ERR_CATEGORY_NOT_FOUND);
    db::update(session, models::category(), category_id, Record{{"name", trimmed(name)}});
    Record fresh = *db::get(session, models::category(), category_id);
    return fresh;
}

void soft_delete_category(Session& session, const domain::SessionUser& user, std::int64_t category_id) {
    require_catalog(user);
    if (!live_category(session, user.organization_id, category_id)) throw ProductError(ERR_CATEGORY_NOT_FOUND);
    const db::DateTime now = db::utcnow();
    {
        // Only the category travels: each till unlinks its own products when the deletion arrives.
        const db::QueueNothing category_only(session);
        db::update_where(session, models::product(), "organization_id = ? AND category_id = ?",
                         {user.organization_id, category_id},
                         Record{{"category_id", std::monostate{}}, {"updated_at", now}});
    }
    db::update(session, models::category(), category_id, Record{{"deleted_at", now}, {"updated_at", now}});
}

// ---- Products ----------------------------------------------------------------------------------

namespace {

Record create_product_with(Session& session, const domain::SessionUser& user, const Product& in,
                           const KnownRows* known) {
    if (!known || !known->catalog_right_checked) require_catalog(user);
    const std::int64_t org = user.organization_id;
    const auto category_id = checked_category(session, org, in.category_id, known);
    const auto image_path = normalize_image_path(in.image_path);

    std::optional<Record> tax;
    if (in.tax_id && *in.tax_id != 0) tax = usable_tax(session, org, *in.tax_id, known);
    if (!tax && !in.tax_rate) tax = taxes::get_default_tax(session, org);
    const utils::Decimal rate = tax ? tax->get_decimal("rate") : in.tax_rate.value_or(utils::Decimal(0));

    Record values = in.columns();
    const std::string sold_by = values.get_text("sold_by");
    values.set("organization_id", org);
    values.set("category_id", category_id ? db::Value{*category_id} : db::Value{});
    values.set("tax_id", tax ? db::Value{tax->id()} : db::Value{});
    values.set("uom", qty::normalize_uom(sold_by, in.uom));
    values.set("image_path", db::nullable(image_path));
    values.set("tax_rate", rate);
    Record product = db::insert(session, models::product(), std::move(values));
    apply_barcodes(session, product, in.extra_barcodes.value_or(std::vector<std::string>{}), known, true);
    return product;
}

// The columns a save of a stored product writes (a null value is "none"), and the full list of
// alternate codes when they change. Names that are not columns of a product, and the row's
// identity and bookkeeping columns, are ignored.
struct ColumnChanges {
    Record fields;
    std::optional<std::vector<std::string>> extra_barcodes;
};

// Changes a live product of the organisation ("product_not_found"). A given tax_id must name a
// live, active tax of the organisation ("tax_not_found"), whose rate replaces tax_rate; none or 0
// clears the link. A given category_id must name a live category of the organisation
// ("category_not_found"); none or 0 clears it. sold_by and uom are normalised together; plu is
// trimmed; currency_code is upper-cased. For plu, tax_id, barcode, image_path, category_id and
// expiry_date a none clears the field; for the others a none leaves it. Without extra_barcodes,
// a changed primary barcode keeps the old one as an alternate code. Every check is made before
// anything changes, except "barcode_in_use". With `known`, the row is read once, before writing,
// and returned with the changes applied as written.
// `stored`: the live row of the product, when the caller has read it in this unit of work.
Record update_product_with(Session& session, const domain::SessionUser& user, std::int64_t product_id,
                           const ColumnChanges& update, const KnownRows* known, const Record* stored = nullptr) {
    if (!known || !known->catalog_right_checked) require_catalog(user);
    const std::int64_t org = user.organization_id;
    const Record current = stored ? *stored : require_product(session, org, product_id);
    const auto& table = models::product();

    // The passed fields that are columns one may change, in the order given.
    Record fields;
    for (const auto& [name, value] : update.fields.values()) {
        if (!table.has_column(name) || protected_columns().count(name) != 0) continue;
        fields.set(name, value);
    }

    if (const db::Value* v = fields.find("tax_id")) {
        if (is_none_or_zero(*v)) {
            fields.set("tax_id", std::monostate{});
        } else {
            const std::int64_t tax_id = id_value("tax_id", *v);
            auto tax = usable_tax(session, org, tax_id, known);
            if (!tax) throw ProductError(ERR_TAX_NOT_FOUND);
            fields.set("tax_id", tax_id);
            fields.set("tax_rate", tax->get_decimal("rate"));
        }
    }
    if (const db::Value* v = fields.find("category_id")) {
        if (is_none_or_zero(*v)) {
            fields.set("category_id", std::monostate{});
        } else {
            fields.set("category_id", *checked_category(session, org, id_value("category_id", *v), known));
        }
    }
    if (const db::Value* v = fields.find("image_path"); v != nullptr && !is_none(*v)) {
        fields.set("image_path", db::nullable(normalize_image_path(opt_text_value(*v))));
    }

    const db::Value* sold_by_v = fields.find("sold_by");
    if (sold_by_v != nullptr && !is_none(*sold_by_v)) {
        const std::string sold_by = qty::normalize_sold_by(opt_text_value(*sold_by_v));
        std::optional<std::string> uom;
        if (const db::Value* u = fields.find("uom")) uom = opt_text_value(*u);
        else uom = uom_of(current);
        fields.set("sold_by", sold_by);
        fields.set("uom", qty::normalize_uom(sold_by, uom ? std::optional<std::string_view>(*uom) : std::nullopt));
    } else if (const db::Value* u = fields.find("uom"); u != nullptr && !is_none(*u)) {
        const std::string sold_by = current.get_text("sold_by");
        const auto uom = opt_text_value(*u);
        fields.set("uom", qty::normalize_uom(sold_by, uom ? std::optional<std::string_view>(*uom) : std::nullopt));
    }
    if (const db::Value* v = fields.find("plu"); v != nullptr && !is_none(*v)) {
        fields.set("plu", db::nullable(trimmed_or_none(opt_text_value(*v))));
    }
    if (const db::Value* v = fields.find("currency_code"); v != nullptr && !is_none(*v)) {
        fields.set("currency_code", utils::text::to_upper_ascii(trimmed(*opt_text_value(*v))));
    }
    if (const db::Value* v = fields.find("tax_rate"); v != nullptr && std::holds_alternative<std::string>(*v)) {
        fields.set("tax_rate", utils::Decimal::parse(std::get<std::string>(*v)));
    }

    Record changes;
    for (const auto& [name, value] : fields.values()) {
        if (is_none(value) && !none_clears(name)) continue;
        changes.set(name, value);
    }
    Record product;
    if (known) {
        // The row as written: what was read before with the changes in their stored form.
        if (!changes.empty()) changes.set("updated_at", db::utcnow());
        product = current;
        for (const auto& [name, value] : changes.values())
            product.set(name, db::to_column_value(table, table.column(name), value));
        if (!changes.empty()) db::update(session, table, product_id, changes);
    } else {
        if (!changes.empty()) db::update(session, table, product_id, changes);
        product = reread(session, product_id);
    }

    // A changed selling price is audited, with the price it replaced.
    if (const auto was = current.get_opt_int("sell_price_minor"), now = product.get_opt_int("sell_price_minor");
        now && was != now)
        audit::log_action(session, {.organization_id = org,
                                    .user_id = audit::stored_user_id(session, user.id),
                                    .action = std::string(audit::ACTION_PRODUCT_PRICE),
                                    .entity_type = "product",
                                    .entity_id = product.get_opt_text("public_id").value_or(std::to_string(product_id)),
                                    .detail = audit::price_change_detail(
                                        {was, *now, product.get_opt_text("currency_code").value_or(""),
                                         product.get_text("name")})});

    if (update.extra_barcodes) {
        apply_barcodes(session, product, *update.extra_barcodes, known);
    } else if (fields.has("barcode")) {
        // The old primary stays on the product as an alternate code.
        const std::string primary = trimmed(product.get_opt_text("barcode").value_or(""));
        std::vector<std::string> keep;
        for (const Record& row : live_barcode_rows(session, org, product_id)) {
            std::string code = row.get_text("code");
            if (code != primary) keep.push_back(std::move(code));
        }
        apply_barcodes(session, product, keep, known);
    }
    return product;
}

// The save of a whole value; `stored`: as for update_product_with.
Product save_with(Session& session, const domain::SessionUser& user, const Product& product, const KnownRows* known,
                  const Record* stored = nullptr) {
    if (product.id == 0) return Product::from_record(create_product_with(session, user, product, known));
    return Product::from_record(update_product_with(session, user, product.id,
                                                    ColumnChanges{product.columns(), product.extra_barcodes}, known,
                                                    stored));
}

}  // namespace

Product save_product(Session& session, const domain::SessionUser& user, const Product& product) {
    return save_with(session, user, product, nullptr);
}

Product save_product(Session& session, const domain::SessionUser& user, const Product& product,
                     const KnownRows& known) {
    return save_with(session, user, product, &known);
}

Product edit_product(Session& session, const domain::SessionUser& user, std::optional<std::int64_t> product_id,
                     const std::function<void(Product&)>& edit, const KnownRows* known) {
    if (!product_id) {
        Product fresh;
        edit(fresh);
        fresh.id = 0;
        return save_with(session, user, fresh, known);
    }
    if (!known || !known->catalog_right_checked) require_catalog(user);
    const Record stored = require_product(session, user.organization_id, *product_id);
    Product value = Product::from_record(stored);
    edit(value);
    value.id = *product_id;
    return save_with(session, user, value, known, &stored);
}

std::string default_sku(std::string_view name) { return utils::text::cut_chars(trimmed(name), 8); }

void soft_delete_product(Session& session, const domain::SessionUser& user, std::int64_t product_id) {
    require_catalog(user);
    const std::int64_t org = user.organization_id;
    require_product(session, org, product_id);
    const db::DateTime now = db::utcnow();
    db::update(session, models::product(), product_id,
               Record{{"deleted_at", now}, {"is_active", false}, {"updated_at", now}});
    delete_barcode_rows(session, org, product_id, now);
}

CatalogCleared clear_catalog(Session& session, const domain::SessionUser& user) {
    require_catalog(user);
    const std::int64_t org = user.organization_id;
    const db::Params live{org};
    const std::string where = "organization_id = ? AND deleted_at IS NULL";
    const db::DateTime now = db::utcnow();
    // Each statement locks the rows it changes (on the server) and records them for sync.
    const std::int64_t products = db::update_where(
        session, models::product(), where, live,
        Record{{"deleted_at", now}, {"is_active", false}, {"category_id", std::monostate{}}, {"updated_at", now}});
    // The codes of the deleted products become free for the products that come next.
    db::update_where(session, models::product_barcode(), where, live, Record{{"deleted_at", now}, {"updated_at", now}});
    const std::int64_t categories = db::update_where(session, models::category(), where, live,
                                                     Record{{"deleted_at", now}, {"updated_at", now}});
    return CatalogCleared{products, categories};
}

// ---- Lists and look-ups ------------------------------------------------------------------------

std::vector<ProductWithCategory> list_products(Session& session, std::int64_t organization_id,
                                               const ProductQuery& query) {
    const db::Backend b = session.backend();
    std::string base = "SELECT p.* FROM products p WHERE p.organization_id = ? AND p.deleted_at IS NULL";
    db::Params params{organization_id};
    if (query.active_only) {
        base += " AND p.is_active = ?";
        params.emplace_back(true);
    }
    if (query.category_id) {
        base += " AND p.category_id = ?";
        params.emplace_back(*query.category_id);
    } else if (query.uncategorized_only) {
        base += " AND p.category_id IS NULL";
    }
    const std::string text = trimmed(query.query);
    if (text.empty() && query.after) {
        // The name bound on its own first, so both backends start the name index's range at it
        // (behind the OR alone they walk the index from the organisation's first product).
        base += " AND p.name >= ? AND (p.name > ? OR p.id > ?)";
        params.emplace_back(query.after->first);
        params.emplace_back(query.after->first);
        params.emplace_back(query.after->second);
    }
    std::string tail = " ORDER BY p.name, p.id";
    db::Params tail_params;
    const std::int64_t offset = std::max<std::int64_t>(0, query.offset);
    if (query.limit || offset > 0) {
        tail += " LIMIT ? OFFSET ?";
        tail_params.emplace_back(query.limit ? std::max<std::int64_t>(1, *query.limit)
                                             : std::numeric_limits<std::int64_t>::max());
        tail_params.emplace_back(offset);
    }

    auto run = [&](const std::string& filter, const db::Params& filter_params) {
        db::Params all = params;
        all.insert(all.end(), filter_params.begin(), filter_params.end());
        all.insert(all.end(), tail_params.begin(), tail_params.end());
        std::vector<Record> rows;
        for (const db::Row& r : session.query(base + filter + tail, all)) rows.push_back(db::from_row(models::product(), r));
        return with_categories(session, organization_id, std::move(rows));
    };

    if (text.empty()) return run("", {});

    // The filters of `base`, for rows read by id.
    auto listed = [&](const Record& p) {
        if (p.get_int("organization_id") != organization_id || !p.is_null("deleted_at")) return false;
        if (query.active_only && !p.get_bool("is_active")) return false;
        if (query.category_id) return p.get_opt_int("category_id") == query.category_id;
        return !query.uncategorized_only || p.is_null("category_id");
    };

    search_index::Search search;
    search.organization_id = organization_id;
    search.text = text;
    search.category_id = query.category_id;
    search.uncategorized_only = query.uncategorized_only;
    search.active_only = query.active_only;
    search.limit = query.limit;
    search.offset = query.offset;
    // The index gives the page's ids in list order; the rows come from the products table, under
    // the same filters, so an entry that lags behind its product never lists a row it should not.
    auto indexed = [&] {
        const std::vector<std::int64_t> ids = search_index::search(session, search);
        std::map<std::int64_t, Record> by_id;
        constexpr std::size_t CHUNK = 500;
        for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
            const std::size_t n = std::min(CHUNK, ids.size() - start);
            // The rows by id alone and the list's filters checked here: with the organisation in
            // the statement SQLite may walk every product of it by the name index instead.
            const std::string sql = "SELECT p.* FROM products p WHERE p.id IN (" + db::placeholders(n) + ")";
            const db::Params all(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 ids.begin() + static_cast<std::ptrdiff_t>(start + n));
            for (const db::Row& r : session.query(sql, all)) {
                Record rec = db::from_row(models::product(), r);
                if (!listed(rec)) continue;
                const std::int64_t id = rec.id();
                by_id.emplace(id, std::move(rec));
            }
        }
        std::vector<Record> rows;
        rows.reserve(ids.size());
        for (std::int64_t id : ids) {
            if (auto it = by_id.find(id); it != by_id.end()) rows.push_back(std::move(it->second));
        }
        return with_categories(session, organization_id, std::move(rows));
    };
    try {
        return indexed();
    } catch (const db::DbError&) {
        if (search_index::exists(session)) throw;
    }
    // No index table (a database from before it, one restored from a backup, or a server whose
    // large catalogue's first build is still running after the start). SQLite can build it inside
    // this unit of work; otherwise search the columns themselves, which folds only what the
    // database folds (on SQLite: ASCII case), read in list order along the name index and within
    // the page asked for, so a page stops the read once it is full.
    if (b == db::Backend::sqlite) {
        try {
            search_index::rebuild_search_index(session);
            return indexed();
        } catch (const db::DbError&) {
        }
    }
    const std::string plain = " AND (" + db::folded_contains_sql(b, "p.name") + " OR " +
                              db::folded_contains_sql(b, "p.sku") + " OR " + db::folded_contains_sql(b, "p.barcode") +
                              " OR " + db::folded_contains_sql(b, "p.plu") + ")";
    const std::string pattern = db::folded_contains_pattern(text);
    return run(plain, {pattern, pattern, pattern, pattern});
}

std::optional<ProductWithCategory> get_product(Session& session, std::int64_t organization_id, std::int64_t product_id) {
    return with_category(session, organization_id, live_product(session, organization_id, product_id));
}

std::vector<Record> list_product_barcodes(Session& session, std::int64_t organization_id, std::int64_t product_id) {
    return live_barcode_rows(session, organization_id, product_id, "code, id");
}

std::vector<Record> set_product_barcodes(Session& session, const domain::SessionUser& user, std::int64_t product_id,
                                         const std::vector<std::string>& codes) {
    require_catalog(user);
    const Record product = require_product(session, user.organization_id, product_id);
    apply_barcodes(session, product, codes);
    return list_product_barcodes(session, user.organization_id, product_id);
}

namespace {

std::optional<Record> live_active_by(Session& s, std::int64_t org, std::string_view column, const std::string& value) {
    return first(db::select(s, models::product(),
                            "organization_id = ? AND " + db::exact_equals_sql(s.backend(), column) +
                                " AND deleted_at IS NULL AND is_active = ?",
                            {org, value, true}, "id", db::Page{1}));
}

std::optional<Record> by_code(Session& s, std::int64_t org, const std::string& code) {
    if (auto p = live_active_by(s, org, "barcode", code)) return p;
    auto rows = s.query(
        "SELECT p.* FROM product_barcodes b JOIN products p ON p.id = b.product_id "
        "WHERE b.organization_id = ? AND " + db::exact_equals_sql(s.backend(), "b.code") + " AND b.deleted_at IS NULL "
        "AND p.organization_id = ? AND p.deleted_at IS NULL AND p.is_active = ? ORDER BY b.id LIMIT 1",
        {org, code, org, true});
    if (!rows.empty()) return db::from_row(models::product(), rows.front());
    return live_active_by(s, org, "plu", code);
}

}  // namespace

std::optional<ProductWithCategory> find_by_barcode(Session& session, std::int64_t organization_id, std::string_view code) {
    const std::string c = trimmed(code);
    if (c.empty()) return std::nullopt;
    return with_category(session, organization_id, by_code(session, organization_id, c));
}

std::vector<std::string> item_ref_candidates(std::string_view item_ref) {
    const std::string ref = trimmed(item_ref);
    std::vector<std::string> out;
    if (ref.empty()) return out;
    auto add = [&](std::string c) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
    };
    add(ref);
    const std::size_t nz = ref.find_first_not_of('0');
    add(nz == std::string::npos ? ref : ref.substr(nz));
    add(ref.size() >= ITEM_REF_WIDTH ? ref : std::string(ITEM_REF_WIDTH - ref.size(), '0') + ref);
    return out;
}

std::optional<ProductWithCategory> find_by_plu_or_item_ref(Session& session, std::int64_t organization_id,
                                                           std::string_view item_ref) {
    for (const std::string& candidate : item_ref_candidates(item_ref)) {
        auto p = by_code(session, organization_id, candidate);
        if (!p) p = live_active_by(session, organization_id, "sku", candidate);
        if (p) return with_category(session, organization_id, std::move(p));
    }
    return std::nullopt;
}

// ---- Product images ----------------------------------------------------------------------------

fs::path product_images_dir() { return config::data_dir() / std::string(PRODUCT_IMAGES_DIR); }

std::optional<std::string> normalize_image_path(std::optional<std::string_view> path) {
    if (!path) return std::nullopt;
    std::string t = trimmed(*path);
    if (t.empty()) return std::nullopt;
    if (t.size() > IMAGE_PATH_MAX) bad_image_path();
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F) bad_image_path();
        // A colon starts a URL scheme ("http:", "file:"); on Windows it may only follow the
        // drive letter.
        if (c == ':' && !(WINDOWS && i == 1 && std::isalpha(static_cast<unsigned char>(t[0])) != 0)) bad_image_path();
    }
    std::replace(t.begin(), t.end(), '\\', '/');
    if (t.rfind("//", 0) == 0) bad_image_path();  // UNC or network path
    if (t.find('/') == std::string::npos) {
        if (t == "." || t == "..") bad_image_path();
        return t;
    }
    const fs::path data = canonical_of(config::data_dir());
    const fs::path given(t);
    const fs::path full = canonical_of(given.is_absolute() ? given : data / given);
    const fs::path rel = full.lexically_relative(data);
    if (rel.empty() || rel == "." || *rel.begin() == "..") bad_image_path();
    if (full.parent_path() == data / std::string(PRODUCT_IMAGES_DIR)) {
        const std::string name = full.filename().string();
        if (name.empty() || name == "." || name == "..") bad_image_path();
        return name;
    }
    return rel.generic_string();
}

std::optional<fs::path> resolve_image_path(std::string_view stored) {
    try {
        auto normal = normalize_image_path(stored);
        if (!normal) return std::nullopt;
        if (normal->find('/') == std::string::npos) return product_images_dir() / *normal;
        return config::data_dir() / fs::path(*normal);
    } catch (const ProductError&) {
        return std::nullopt;
    }
}

}  // namespace tavrin::services::products
