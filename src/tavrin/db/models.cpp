#include "tavrin/error.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"

#include <stdexcept>
#include <unordered_map>

namespace tavrin::db::models {

namespace {

using CT = ColumnType;

// A column definition written fluently: int_col("qty").def(1), text_col("code", 40).index().
class Col {
public:
    Col(std::string name, CT type) {
        c_.name = std::move(name);
        c_.type = type;
    }
    Col& len(int n) { return c_.length = n, *this; }
    Col& digits(int precision, int scale) {
        c_.precision = precision;
        c_.scale = scale;
        return *this;
    }
    Col& null() { return c_.nullable = true, *this; }
    Col& key() { return c_.primary_key = true, *this; }
    Col& index() { return c_.indexed = true, *this; }
    Col& unique() { return c_.unique = true, *this; }
    Col& fk(std::string table) {
        c_.fk_table = std::move(table);
        c_.fk_column = "id";
        return *this;
    }
    Col& def(bool v) { return constant(v); }
    Col& def(int v) { return constant(static_cast<std::int64_t>(v)); }
    Col& def(std::int64_t v) { return constant(v); }
    Col& def(const char* v) { return constant(std::string(v)); }
    Col& def(std::string_view v) { return constant(std::string(v)); }
    Col& def_now() {
        c_.default_value.kind = ColumnDefault::Kind::now;
        return *this;
    }
    Col& def_uuid() {
        c_.default_value.kind = ColumnDefault::Kind::new_uuid;
        return *this;
    }
    Col& on_update_now() { return c_.on_update_now = true, *this; }
    // Added to the table after databases were made without it: the number of its upgrade step
    // (see Column::added_in). A new column of an existing table takes the next free number.
    Col& added(int step) { return c_.added_in = step, *this; }
    operator Column() const { return c_; }  // NOLINT: the builder turns into its column

private:
    Col& constant(Value v) {
        c_.default_value.kind = ColumnDefault::Kind::constant;
        c_.default_value.constant = std::move(v);
        return *this;
    }
    Column c_;
};

Col int_col(std::string n) { return Col(std::move(n), CT::integer); }
Col text_col(std::string n, int length) { return Col(std::move(n), CT::text).len(length); }
Col long_text_col(std::string n) { return Col(std::move(n), CT::long_text); }
Col bool_col(std::string n) { return Col(std::move(n), CT::boolean); }
Col dec_col(std::string n, int precision, int scale) { return Col(std::move(n), CT::decimal).digits(precision, scale); }
Col date_col(std::string n) { return Col(std::move(n), CT::date); }
Col datetime_col(std::string n) { return Col(std::move(n), CT::datetime); }

// Foreign keys used by many tables.
Col org_fk() { return int_col("organization_id").fk("organizations"); }
Col location_fk() { return int_col("location_id").fk("locations"); }
Col product_fk() { return int_col("product_id").fk("products"); }
Col user_fk(std::string n) { return int_col(std::move(n)).fk("users"); }

// P public_id, T created_at/updated_at, S deleted_at; SYNC travels both ways between tills,
// FROM_HOST from the host to terminals only, TO_HOST from a terminal to the host only. A
// travelling table is keyed by its public_id.
enum Mixins : unsigned { NONE = 0, P = 1, T = 2, S = 4, SYNC = 8, FROM_HOST = 16, TO_HOST = 32 };

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) {
        if (!s.empty()) s += '_';
        s += n;
    }
    return s;
}

TableDef make_table(std::string name, std::string model, unsigned mixins, std::vector<Column> own,
                    std::vector<std::vector<std::string>> unique_keys = {}) {
    TableDef t;
    t.name = std::move(name);
    t.model = std::move(model);
    t.has_public_id = (mixins & P) != 0;
    t.has_timestamps = (mixins & T) != 0;
    t.has_soft_delete = (mixins & S) != 0;
    if ((mixins & SYNC) != 0) t.sync_travel = SyncTravel::both_ways;
    if ((mixins & FROM_HOST) != 0) t.sync_travel = SyncTravel::from_host;
    if ((mixins & TO_HOST) != 0) t.sync_travel = SyncTravel::to_host;
    if (t.travels() && t.has_public_id) t.sync_key = "public_id";
    bool has_key = false;
    for (const Column& c : own) has_key = has_key || c.primary_key;
    if (!has_key) t.columns.push_back(int_col("id").key());
    for (Column& c : own) t.columns.push_back(std::move(c));
    if (t.has_public_id) t.columns.push_back(text_col("public_id", 36).def_uuid().unique());
    if (t.has_timestamps) {
        t.columns.push_back(datetime_col("created_at").def_now());
        t.columns.push_back(datetime_col("updated_at").def_now().on_update_now());
    }
    if (t.has_soft_delete) t.columns.push_back(datetime_col("deleted_at").null());
    // Constant defaults are kept in the column's own value kind (a decimal default as Decimal).
    for (Column& c : t.columns) {
        if (c.default_value.kind == ColumnDefault::Kind::constant) {
            c.default_value.constant = to_column_value(t, c, c.default_value.constant);
        }
    }
    for (const Column& c : t.columns) {
        if (c.unique) t.indexes.push_back(Index{"uq_" + t.name + "_" + c.name, {c.name}, true});
        else if (c.indexed) t.indexes.push_back(Index{"ix_" + t.name + "_" + c.name, {c.name}, false});
    }
    for (const auto& key : unique_keys) {
        for (const auto& c : key) t.column(c);  // throws for a misspelt column
        t.indexes.push_back(Index{"uq_" + t.name + "_" + joined(key), key, true});
    }
    t.unique_keys = std::move(unique_keys);
    return t;
}

// The registry, in dependency order: every table after the tables its foreign keys name.
struct Registry {
    std::vector<TableDef> tables;
    std::vector<const TableDef*> order;
    std::unordered_map<std::string_view, const TableDef*> by_name;

    Registry();
    const TableDef& get(std::string_view name) const { return *by_name.at(name); }
};

Registry::Registry() {
    tables.reserve(33);

    tables.push_back(make_table("organizations", "Organization", P | T | S | SYNC, {
        text_col("name", 200),
        text_col("address", 400).def(""),
        text_col("phone", 50).def(""),
        text_col("tax_id", 40).def("").added(1),
        text_col("logo_path", 500).null().added(6),
        text_col("default_language", 10).def("pt"),
        text_col("base_currency_code", 3).def("MZN"),
        long_text_col("receipt_footer").def(""),
        text_col("footer_banner_path", 500).null().added(7),
        text_col("signature_path", 500).null().added(8),
        text_col("pdf_theme", 20).def("tavrin").added(9),
        text_col("pdf_language", 10).def("ui").added(10),
        bool_col("tax_inclusive").def(true),
        dec_col("default_tax_rate", 8, 4).def(0),
        bool_col("allow_negative_stock").def(false),
        text_col("expiry_sale_policy", 16).def("warn").added(3),
        dec_col("cashier_discount_limit", 8, 4).def(5),
        dec_col("manager_discount_limit", 8, 4).def(30),
        // The shop's key of the PIN wait's digests (hex), made by the host and shared by its
        // tills; a copy of the failures alone does not give it.
        text_col("pin_key", 64).null().added(48),
    }));

    tables.push_back(make_table("locations", "Location", P | T | S | SYNC, {
        org_fk(),
        text_col("name", 200),
        bool_col("is_default").def(true),
    }));

    tables.push_back(make_table("roles", "Role", P | T | FROM_HOST, {
        text_col("code", 40).unique(),
        text_col("name_key", 80),
    }));

    tables.push_back(make_table("users", "User", P | T | S | FROM_HOST, {
        org_fk(),
        int_col("role_id").fk("roles"),
        text_col("username", 80).unique().index(),
        text_col("display_name", 120),
        text_col("pin_hash", 128),
        bool_col("is_active").def(true),
        bool_col("is_default").def(false).added(2),
    }));

    // A user's rights travel with the user: from the host, never from a till.
    tables.push_back(make_table("user_permissions", "UserPermission", P | T | FROM_HOST, {
        user_fk("user_id"),
        text_col("permission", 80),
        bool_col("is_granted").def(true),
    }, {{"user_id", "permission"}}));

    tables.push_back(make_table("currencies", "Currency", T | SYNC, {
        text_col("code", 3).unique(),
        text_col("symbol", 8),
        int_col("decimal_places").def(2),
        bool_col("is_base").def(false),
        bool_col("is_active").def(true),
    }));
    tables.back().sync_key = "code";  // the same three letters on every till

    tables.push_back(make_table("exchange_rates", "ExchangeRate", P | T | SYNC, {
        text_col("currency_code", 3).index(),
        dec_col("rate_to_base", 18, 8),
        datetime_col("effective_at").def_now(),
        user_fk("created_by_id").null(),
    }));

    tables.push_back(make_table("categories", "Category", P | T | S | SYNC, {
        org_fk(),
        text_col("name", 120),
        bool_col("is_active").def(true),
    }));

    tables.push_back(make_table("taxes", "Tax", P | T | S | SYNC, {
        org_fk(),
        text_col("code", 40).index(),
        text_col("name", 120),
        dec_col("rate", 8, 4).def(0),
        bool_col("is_default").def(false),
        bool_col("is_active").def(true),
    }, {{"organization_id", "code"}}));

    tables.push_back(make_table("products", "Product", P | T | S | SYNC, {
        org_fk(),
        int_col("category_id").null().fk("categories"),
        int_col("tax_id").null().fk("taxes").added(11),
        text_col("name", 200),
        text_col("sku", 80).index(),
        text_col("barcode", 80).null().index(),
        text_col("plu", 40).null().index().added(14),
        text_col("sold_by", 16).def(config::DEFAULT_SOLD_BY).added(12),
        text_col("uom", 16).def(config::DEFAULT_UOM).added(13),
        text_col("image_path", 500).null(),
        int_col("sell_price_minor").def(0),
        int_col("cost_price_minor").def(0),
        text_col("currency_code", 3).def(config::DEFAULT_CURRENCY_CODE),
        dec_col("tax_rate", 8, 4).def(0),
        bool_col("track_stock").def(true),
        int_col("low_stock_threshold").def(config::DEFAULT_LOW_STOCK_THRESHOLD),
        date_col("expiry_date").null().added(4),
        int_col("expiry_warn_days").def(config::DEFAULT_EXPIRY_WARN_DAYS).added(5),
        bool_col("is_active").def(true),
    }));
    // The till's grid pages through an organisation's products by name.
    tables.back().indexes.push_back(Index{"ix_products_organization_id_name", {"organization_id", "name"}, false});
    // The expiry lists and the dashboard's expiring count read only products with a date; the
    // count and the filters are answered from the index alone.
    tables.back().indexes.push_back(Index{"ix_products_organization_id_expiry_date_warn",
                                          {"organization_id", "expiry_date", "expiry_warn_days", "is_active",
                                           "deleted_at"},
                                          false});
    // The start gives products without a tax one; without this it walks every product to find none.
    tables.back().indexes.push_back(Index{"ix_products_organization_id_tax_id", {"organization_id", "tax_id"}, false});
    // The low-stock count reads the balances up to the highest threshold there is. Not led by
    // the organisation, so no list of an organisation's products takes it for its order.
    tables.back().indexes.push_back(Index{"ix_products_low_stock_threshold", {"low_stock_threshold"}, false});
    // A narrow copy of what the stock counts and the stock value read of a product, looked up by
    // id from the balances, so they never read the wide product rows. The value's fields come
    // right after the id, so its sum per product is read in index order without sorting.
    tables.back().indexes.push_back(Index{"ix_products_stock_fields",
                                          {"id", "currency_code", "sold_by", "cost_price_minor", "organization_id",
                                           "is_active", "deleted_at", "track_stock", "low_stock_threshold"},
                                          false});

    tables.push_back(make_table("product_barcodes", "ProductBarcode", P | T | S | SYNC, {
        org_fk(),
        product_fk().index(),  // a product's own codes are read on every save
        text_col("code", 80).index(),
    }, {{"organization_id", "code"}}));

    tables.push_back(make_table("stock_balances", "StockBalance", T, {
        location_fk(),
        product_fk(),
        int_col("qty").def(0),
        // The product's threshold while it counts toward low stock here (live, active, tracked,
        // of the location's organisation), else NULL: the count reads the balances alone.
        int_col("low_stock_threshold").null().added(45),
    }, {{"location_id", "product_id"}}));
    // Low, empty and negative stock are read from the balances by their quantity, with the
    // product in the index so a count never reads the rows.
    tables.back().indexes.push_back(
        Index{"ix_stock_balances_location_id_qty_product_id", {"location_id", "qty", "product_id"}, false});
    // A product's quantities at every location, read from the index alone (the stock value).
    tables.back().indexes.push_back(
        Index{"ix_stock_balances_product_id_location_id_qty", {"product_id", "location_id", "qty"}, false});
    // The low-stock count, from this index alone.
    tables.back().indexes.push_back(Index{"ix_stock_balances_location_id_qty_low_stock_threshold",
                                          {"location_id", "qty", "low_stock_threshold"}, false});

    tables.push_back(make_table("stock_movements", "StockMovement", P | T | SYNC, {
        location_fk(),
        product_fk(),
        text_col("reason_code", 40),
        int_col("qty_delta"),
        int_col("qty_after"),
        user_fk("user_id").null(),
        text_col("reference_type", 40).null(),
        text_col("reference_id", 80).null(),
        long_text_col("note").def(""),
        int_col("cost_minor").null(),
        text_col("currency_code", 3).null(),
    }));
    // A product's quantity at a moment and the period activity of a location sum its movements
    // in time order.
    tables.back().indexes.push_back(Index{"ix_stock_movements_location_id_product_id_created_at",
                                          {"location_id", "product_id", "created_at"}, false});
    // The stock screen lists a location's latest movements, newest first.
    tables.back().indexes.push_back(Index{"ix_stock_movements_location_id_created_at", {"location_id", "created_at"}, false});
    // A searched text over all of an organisation's locations walks its movements newest first in
    // one ordered read, testing each one's product as it goes: the id breaks ties in the listed
    // order, and the location and product come from the index, never the row.
    tables.back().indexes.push_back(Index{"ix_stock_movements_created_at_id_location_id_product_id",
                                          {"created_at", "id", "location_id", "product_id"}, false});

    tables.push_back(make_table("price_lists", "PriceList", P | T | S | SYNC, {
        org_fk(),
        text_col("code", 40).index(),
        text_col("name", 120),
        bool_col("is_active").def(true),
    }, {{"organization_id", "code"}}));

    tables.push_back(make_table("customers", "Customer", P | T | S | SYNC, {
        org_fk(),
        text_col("name", 200),
        text_col("phone", 50).def(""),
        text_col("email", 120).def(""),
        long_text_col("notes").def(""),
        long_text_col("address").def("").added(20),
        text_col("tax_id", 40).def("").added(21),
        int_col("price_list_id").null().fk("price_lists").added(15),
        int_col("open_balance_minor").def(0),
        bool_col("is_walk_in").def(false),
        bool_col("is_active").def(true),
    }));
    // Every start looks up the shop's walk-in customer.
    tables.back().indexes.push_back(Index{"ix_customers_organization_id_is_walk_in", {"organization_id", "is_walk_in"}, false});
    // The customers screen lists a shop's customers by name and stops at its cap.
    tables.back().indexes.push_back(Index{"ix_customers_organization_id_name", {"organization_id", "name"}, false});
    // The debtors list reads a shop's customers by stored balance, largest first, and stops at its cap.
    tables.back().indexes.push_back(
        Index{"ix_customers_organization_id_open_balance_minor", {"organization_id", "open_balance_minor"}, false});

    tables.push_back(make_table("price_list_lines", "PriceListLine", P | T | S | SYNC, {
        org_fk(),
        int_col("price_list_id").fk("price_lists"),
        product_fk(),
        int_col("price_minor").def(0),
    }, {{"price_list_id", "product_id"}}));

    tables.push_back(make_table("promotions", "Promotion", P | T | S | SYNC, {
        org_fk(),
        text_col("code", 40).index(),
        text_col("name", 120),
        text_col("promotion_type", 20).def("percent_off"),
        text_col("scope", 20).def("all"),
        int_col("scope_id").null(),
        dec_col("value", 18, 4).def(0),
        int_col("buy_qty").null().added(18),
        int_col("get_qty").null().added(19),
        datetime_col("starts_at").null(),
        datetime_col("ends_at").null(),
        int_col("priority").def(100),
        bool_col("is_active").def(true),
    }, {{"organization_id", "code"}}));

    tables.push_back(make_table("document_sequences", "DocumentSequence", NONE, {
        org_fk(),
        text_col("doc_type", 20),
        int_col("next_number").def(1),
        text_col("prefix", 64).def("").added(44),
    }, {{"organization_id", "doc_type"}}));

    // The block of a series' counters a till on the shop's server has cut for itself: its sales
    // take them one by one from this row, which no other till writes, so tills on several server
    // nodes meet on the shared series row once a block instead of at every sale. Counters from
    // next_number to last_number are still the till's to take. Local to the server: nothing
    // travels.
    tables.push_back(make_table("till_number_blocks", "TillNumberBlock", NONE, {
        text_col("till_key", 64),
        org_fk(),
        text_col("doc_type", 20),
        int_col("next_number").def(1),
        int_col("last_number").def(0),
    }, {{"till_key", "organization_id", "doc_type"}}));

    tables.push_back(make_table("shifts", "Shift", P | T | SYNC, {
        org_fk(),
        location_fk(),
        user_fk("user_id"),
        datetime_col("opened_at").def_now(),
        datetime_col("closed_at").null(),
        int_col("opening_float_minor").def(0),
        int_col("counted_cash_minor").null(),
        int_col("expected_cash_minor").null(),
        int_col("difference_minor").null(),
        text_col("currency_code", 3).def("MZN"),
        text_col("status", 20).def("open"),
        long_text_col("note").def(""),
    }));
    // The range report and the shift lists select an organisation's shifts by opening time.
    tables.back().indexes.push_back(Index{"ix_shifts_organization_id_opened_at", {"organization_id", "opened_at"}, false});

    tables.push_back(make_table("sales", "Sale", P | T | S | SYNC, {
        org_fk(),
        location_fk(),
        text_col("number", 40).index(),
        text_col("status", 40).def("completed"),
        user_fk("cashier_id"),
        int_col("customer_id").null().fk("customers"),
        int_col("shift_id").null().fk("shifts").index(),
        text_col("currency_code", 3).def("MZN"),
        dec_col("exchange_rate_to_base", 18, 8).def(1),
        int_col("subtotal_minor").def(0),
        int_col("discount_minor").def(0),
        int_col("tax_minor").def(0),
        int_col("total_minor").def(0),
        int_col("total_base_minor").def(0),
        long_text_col("void_reason").def(""),
        long_text_col("note").def(""),
    }));
    // Every report reads an organisation's completed, live sales of a time range; with the
    // delete mark and the total in the index, the range figures and the joins to the lines never
    // read the sale rows themselves.
    tables.back().indexes.push_back(Index{"ix_sales_report_range",
                                          {"organization_id", "status", "created_at", "deleted_at", "total_base_minor"},
                                          false});

    tables.push_back(make_table("sale_lines", "SaleLine", P | T | SYNC, {
        int_col("sale_id").fk("sales"),  // indexed below, with the columns the reports sum
        product_fk(),
        text_col("description", 200),
        int_col("qty").def(1),
        int_col("unit_price_minor").def(0),
        int_col("discount_minor").def(0),
        // How the line discount was given by hand, as on document lines: "percent" (of
        // discount_percent), "amount", or empty when none was (a promotion's discount follows
        // the quantity). Lines stored before the kind was kept had fixed amounts.
        text_col("discount_mode", 10).def("amount").added(46),
        dec_col("discount_percent", 8, 4).def(0).added(47),
        dec_col("tax_rate", 8, 4).def(0),
        int_col("tax_minor").def(0),
        int_col("line_total_minor").def(0),
        int_col("price_list_id").null().fk("price_lists").added(16),
        int_col("promotion_id").null().fk("promotions").added(17),
        int_col("refunded_qty").def(0),
    }));
    // The sales and margin breakdowns sum the lines of many sales: with these columns in the
    // index they never read the wide line rows.
    tables.back().indexes.push_back(Index{"ix_sale_lines_sale_id_product_id_qty_line_total_minor",
                                          {"sale_id", "product_id", "qty", "line_total_minor"}, false});

    tables.push_back(make_table("commercial_documents", "CommercialDocument", P | T | S | SYNC, {
        org_fk(),
        text_col("doc_type", 20).def("invoice").index().added(23),
        text_col("number", 40).def("").index(),
        text_col("status", 20).def("draft"),
        int_col("customer_id").null().fk("customers"),
        user_fk("created_by_id"),
        user_fk("posted_by_id").null().added(24),
        datetime_col("posted_at").null().added(25),
        location_fk().null().added(26),
        int_col("parent_document_id").null().fk("commercial_documents").added(27),
        int_col("source_sale_id").null().fk("sales").added(28),
        text_col("page_format", 4).def("a4").added(29),
        date_col("due_date").null().added(30),
        datetime_col("transport_load_at").null().added(31),
        long_text_col("transport_load_location").def("").added(32),
        long_text_col("transport_carrier").def("").added(33),
        datetime_col("transport_unload_at").null().added(34),
        long_text_col("transport_unload_location").def("").added(35),
        text_col("currency_code", 3).def("MZN"),
        dec_col("exchange_rate_to_base", 18, 8).def(1),
        int_col("subtotal_minor").def(0),
        int_col("discount_minor").def(0),
        int_col("tax_minor").def(0),
        int_col("total_minor").def(0),
        int_col("total_base_minor").def(0),
        long_text_col("void_reason").def("").added(36),
        long_text_col("note").def(""),
    }));

    // The document lists read newest first (of all kinds, or of one), the outstanding invoices
    // oldest posted first; settlement figures sum a document's children, balances a customer's
    // invoices.
    tables.back().indexes.push_back(Index{"ix_commercial_documents_org_created_at",
                                          {"organization_id", "created_at"}, false});
    tables.back().indexes.push_back(Index{"ix_commercial_documents_org_doc_type_created_at",
                                          {"organization_id", "doc_type", "created_at"}, false});
    tables.back().indexes.push_back(Index{"ix_commercial_documents_org_doc_type_status_posted_at",
                                          {"organization_id", "doc_type", "status", "posted_at"}, false});
    tables.back().indexes.push_back(
        Index{"ix_commercial_documents_parent_document_id_status", {"parent_document_id", "status"}, false});
    tables.back().indexes.push_back(Index{"ix_commercial_documents_customer_id_doc_type_status",
                                          {"customer_id", "doc_type", "status"}, false});

    tables.push_back(make_table("payments", "Payment", P | T | SYNC, {
        int_col("sale_id").null().fk("sales").index(),
        int_col("commercial_document_id").null().fk("commercial_documents").index().added(22),
        int_col("invoice_id").null(),  // the legacy document key; no foreign key
        text_col("method_code", 40),
        int_col("amount_minor").def(0),
        text_col("currency_code", 3).def("MZN"),
        int_col("tendered_minor").null(),
        int_col("change_minor").null(),
    }));

    tables.push_back(make_table("payment_methods", "PaymentMethod", P | T | S | SYNC, {
        org_fk(),
        text_col("code", 40).index(),
        text_col("name_key", 80).def(""),
        text_col("custom_name", 120).def(""),
        bool_col("is_default").def(false),
        bool_col("is_active").def(true),
        bool_col("opens_drawer").def(false),
        int_col("sort_order").def(100),
    }));

    tables.push_back(make_table("commercial_document_lines", "CommercialDocumentLine", P | T | SYNC, {
        int_col("commercial_document_id").fk("commercial_documents").index(),
        product_fk().null(),
        int_col("source_line_id").null().added(37),
        text_col("description", 200),
        int_col("qty").def(1),
        int_col("unit_price_minor").def(0),
        int_col("discount_minor").def(0),
        // How the line discount was given: "percent" (of discount_percent) or "amount". Lines
        // stored before the kind was kept had fixed amounts.
        text_col("discount_mode", 10).def("amount").added(42),
        dec_col("discount_percent", 8, 4).def(0).added(43),
        dec_col("tax_rate", 8, 4).def(0),
        int_col("tax_minor").def(0),
        int_col("line_total_minor").def(0),
        text_col("sold_by", 16).def(config::DEFAULT_SOLD_BY).added(38),
        bool_col("track_stock").def(true).added(39),
        int_col("price_list_id").null().fk("price_lists").added(40),
        int_col("promotion_id").null().fk("promotions").added(41),
    }));

    tables.push_back(make_table("cash_movements", "CashMovement", P | T | SYNC, {
        org_fk(),
        location_fk(),
        int_col("shift_id").fk("shifts").index(),
        user_fk("user_id"),
        text_col("movement_type", 10).def("out"),
        int_col("amount_minor").def(0),
        text_col("currency_code", 3).def("MZN"),
        long_text_col("reason").def(""),
    }));

    // The report figures of a closed shift, stored by the till that closed it and kept current
    // when a sale of the shift changes afterwards, so reports over closed shifts read one row
    // each instead of summing their sales again. Every till keeps its own: nothing travels.
    tables.push_back(make_table("shift_figures", "ShiftFigures", NONE, {
        int_col("shift_id").fk("shifts").unique(),
        int_col("sales_count").def(0),
        int_col("voided_count").def(0),
        int_col("refunded_count").def(0),
        int_col("refunds_minor").def(0),
        int_col("subtotal_minor").def(0),
        int_col("discount_minor").def(0),
        int_col("tax_minor").def(0),
        int_col("total_sales_minor").def(0),
        int_col("cash_out_minor").def(0),
        int_col("cash_in_minor").def(0),
        long_text_col("payments").def("{}"),  // method code -> amount, a JSON object
    }));

    // One row whose number changes with every committed change that can leave a product without
    // its balance row at a location (a product added or removed, a balance row removed or moved,
    // a location removed). A reader that found every row in place remembers that for the number
    // it read, so the counts that tell it run again only after such a change. Local to each
    // database: nothing travels.
    tables.push_back(make_table("stock_coverage", "StockCoverage", NONE, {
        int_col("generation").def(0),
    }));

    tables.push_back(make_table("audit_logs", "AuditLog", P | T | TO_HOST, {
        org_fk().null(),
        user_fk("user_id").null(),
        text_col("action", 80),
        text_col("entity_type", 80).def(""),
        text_col("entity_id", 80).def(""),
        long_text_col("detail").def(""),
    }));
    // The users screen reads a shop's newest entries.
    tables.back().indexes.push_back(
        Index{"ix_audit_logs_organization_id_created_at", {"organization_id", "created_at"}, false});

    tables.push_back(make_table("app_settings", "AppSetting", T, {
        text_col("key", 120).unique().index(),
        long_text_col("value").def(""),
    }));

    tables.push_back(make_table("sync_devices", "SyncDevice", T, {
        text_col("device_id", 36).unique().index(),
        text_col("name", 120).def(""),
        text_col("token_hash", 128),
        org_fk(),
        datetime_col("last_seen_at").null(),
        bool_col("is_active").def(true),
    }));

    tables.push_back(make_table("sync_outbox", "SyncOutbox", NONE, {
        text_col("entity", 40).index(),
        text_col("public_id", 36).index(),
        text_col("op", 20).def("upsert"),
        datetime_col("created_at").def_now(),  // not refreshed on update
        datetime_col("synced_at").null().index(),  // the pending rows are found by it
    }));

    tables.push_back(make_table("sync_cursors", "SyncCursor", NONE, {
        text_col("entity", 40).key(),
        datetime_col("last_pulled_at").null(),
        datetime_col("last_pushed_at").null(),
    }));

    tables.push_back(make_table("sync_id_map", "SyncIdMap", NONE, {
        text_col("entity", 40).index(),
        text_col("public_id", 36).index(),
        int_col("local_id"),
    }, {{"entity", "public_id"}}));

    // Failed PIN checks per name and device, so the growing wait of sign-in and supervisor
    // approval survives a restart and follows a name from till to till. A name is kept only as
    // its digest under the shop's key (whatever was typed, a PIN typed in the wrong field
    // included, is not stored as typed), and names without a user count too, so the wait tells
    // nobody which names exist. Each device writes only its own rows (the key says whose), so
    // counts from several tills add up instead of overwriting each other; a success starts a new
    // round, which makes every older round's count void.
    tables.push_back(make_table("pin_failures", "PinFailure", T | SYNC, {
        org_fk().null(),
        text_col("name_key", 36).unique(),
        text_col("name_digest", 32).index(),
        int_col("failures").def(0),
        int_col("reset_round").def(0),
        datetime_col("last_failure_at").null(),  // the last failure or success, on the writer's clock
    }));
    tables.back().sync_key = "name_key";  // the digest and the device together

    for (const TableDef& t : tables) {
        order.push_back(&t);
        by_name.emplace(t.name, &t);
    }
    if (tables.size() != 36 || by_name.size() != 36) throw std::logic_error("table registry is not 36 tables");
}

const Registry& registry() {
    static const Registry r;
    return r;
}

const TableDef& t(std::string_view name) { return registry().get(name); }

}  // namespace

}  // namespace tavrin::db::models

namespace tavrin::db {

const std::vector<const TableDef*>& all_tables() { return models::registry().order; }

}  // namespace tavrin::db

namespace tavrin::db::models {

const TableDef& organization() { return t("organizations"); }
const TableDef& location() { return t("locations"); }
const TableDef& role() { return t("roles"); }
const TableDef& user() { return t("users"); }
const TableDef& user_permission() { return t("user_permissions"); }
const TableDef& pin_failure() { return t("pin_failures"); }
const TableDef& currency() { return t("currencies"); }
const TableDef& exchange_rate() { return t("exchange_rates"); }
const TableDef& category() { return t("categories"); }
const TableDef& tax() { return t("taxes"); }
const TableDef& product() { return t("products"); }
const TableDef& product_barcode() { return t("product_barcodes"); }
const TableDef& customer() { return t("customers"); }
const TableDef& price_list() { return t("price_lists"); }
const TableDef& price_list_line() { return t("price_list_lines"); }
const TableDef& promotion() { return t("promotions"); }
const TableDef& payment_method() { return t("payment_methods"); }
const TableDef& app_setting() { return t("app_settings"); }
const TableDef& stock_balance() { return t("stock_balances"); }
const TableDef& stock_movement() { return t("stock_movements"); }
const TableDef& document_sequence() { return t("document_sequences"); }
const TableDef& till_number_block() { return t("till_number_blocks"); }
const TableDef& shift() { return t("shifts"); }
const TableDef& sale() { return t("sales"); }
const TableDef& sale_line() { return t("sale_lines"); }
const TableDef& payment() { return t("payments"); }
const TableDef& commercial_document() { return t("commercial_documents"); }
const TableDef& commercial_document_line() { return t("commercial_document_lines"); }
const TableDef& cash_movement() { return t("cash_movements"); }
const TableDef& shift_figures() { return t("shift_figures"); }
const TableDef& audit_log() { return t("audit_logs"); }
const TableDef& sync_device() { return t("sync_devices"); }
const TableDef& sync_outbox() { return t("sync_outbox"); }
const TableDef& sync_cursor() { return t("sync_cursors"); }
const TableDef& sync_id_map() { return t("sync_id_map"); }

const TableDef* table_by_name(std::string_view name) {
    const auto& m = registry().by_name;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

// --- Relations ----------------------------------------------------------------------------------

namespace {

std::vector<Record> children(Session& s, const TableDef& child, std::string_view fk, std::int64_t parent) {
    auto m = children_of(s, child, fk, {parent});
    auto it = m.find(parent);
    return it == m.end() ? std::vector<Record>{} : std::move(it->second);
}

std::vector<Record> take(std::map<std::int64_t, std::vector<Record>>& m, std::int64_t id) {
    auto it = m.find(id);
    return it == m.end() ? std::vector<Record>{} : std::move(it->second);
}

}  // namespace

std::vector<Record> sale_lines_of(Session& s, std::int64_t sale_id) {
    return children(s, sale_line(), "sale_id", sale_id);
}

std::vector<Record> sale_payments_of(Session& s, std::int64_t sale_id) {
    return children(s, payment(), "sale_id", sale_id);
}

std::vector<Record> live_rows_of(Session& s, const TableDef& table, std::int64_t organization_id, bool active_only,
                                 std::string_view order_by) {
    std::string where = "organization_id = ? AND deleted_at IS NULL";
    Params params{organization_id};
    if (active_only) {
        where += " AND is_active = ?";
        params.emplace_back(true);
    }
    return select(s, table, where, params, order_by);
}

std::vector<Record> document_lines_of(Session& s, std::int64_t document_id) {
    return children(s, commercial_document_line(), "commercial_document_id", document_id);
}

std::vector<Record> document_payments_of(Session& s, std::int64_t document_id) {
    return children(s, payment(), "commercial_document_id", document_id);
}

std::optional<SaleWithChildren> load_sale(Session& s, std::int64_t sale_id, bool with_payments) {
    auto row = get(s, sale(), sale_id);
    if (!row) return std::nullopt;
    std::vector<Record> one;
    one.push_back(std::move(*row));
    return std::move(with_children(s, std::move(one), with_payments).front());
}

std::vector<SaleWithChildren> with_children(Session& s, std::vector<Record> sales, bool with_payments) {
    std::vector<std::int64_t> ids;
    ids.reserve(sales.size());
    for (const Record& r : sales) ids.push_back(r.id());
    auto lines = children_of(s, sale_line(), "sale_id", ids);
    std::map<std::int64_t, std::vector<Record>> payments;
    if (with_payments) payments = children_of(s, payment(), "sale_id", ids);
    std::vector<SaleWithChildren> out;
    out.reserve(sales.size());
    for (Record& r : sales) {
        const std::int64_t id = r.id();
        out.push_back(SaleWithChildren{std::move(r), take(lines, id), take(payments, id)});
    }
    return out;
}

std::optional<DocumentWithChildren> load_document(Session& s, std::int64_t document_id, bool with_payments) {
    auto row = get(s, commercial_document(), document_id);
    if (!row) return std::nullopt;
    DocumentWithChildren d{std::move(*row), document_lines_of(s, document_id), {}};
    if (with_payments) d.payments = document_payments_of(s, document_id);
    return d;
}

Record role_of(Session& s, const Record& user_row) {
    auto r = get(s, role(), user_row.get_int("role_id"));
    if (!r) throw tavrin::Error("user_role_missing");
    return std::move(*r);
}

std::optional<UserWithRole> load_user_with_role(Session& s, std::int64_t user_id) {
    auto u = get(s, user(), user_id);
    if (!u) return std::nullopt;
    Record r = role_of(s, *u);
    return UserWithRole{std::move(*u), std::move(r)};
}

void delete_sale(Session& s, std::int64_t sale_id) {
    // Children first: the server enforces the references.
    delete_where(s, payment(), "sale_id = ?", {sale_id});
    delete_where(s, sale_line(), "sale_id = ?", {sale_id});
    delete_row(s, sale(), sale_id);
}

std::int64_t clear_document_lines(Session& s, std::int64_t document_id) {
    return delete_where(s, commercial_document_line(), "commercial_document_id = ?", {document_id});
}

std::int64_t clear_user_permissions(Session& s, std::int64_t user_id) {
    return delete_where(s, user_permission(), "user_id = ?", {user_id});
}

}  // namespace tavrin::db::models
