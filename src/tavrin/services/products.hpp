// The catalogue: categories and products of each organisation, a product's primary barcode with
// its alternate barcodes, and the look-ups that turn a scanned code, a PLU or the item reference
// of a weighed-goods label into a product.
//
// Every operation works in the caller's unit of work, writes and never commits; each changed row
// is queued for sync ("categories", "products", "product_barcodes"), which does nothing unless
// this till is a paired terminal. Writers take the signed-in user, need "manage_catalog" and act
// in the user's organisation only: an id of another organisation's row answers as if it did not
// exist. Look-ups never fail; they return none or an empty list.
//
// Barcode invariant, kept by every barcode change made here: the live barcode rows of a live
// product are exactly its trimmed primary barcode (when it has one) plus its alternate codes,
// each once; a deleted product has none. The pair (organisation, code) is unique over all rows,
// deleted ones included, so a code that comes back revives its old row (moving it to the new
// product when need be) and other tills see the same record change owner.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::products {

inline constexpr std::string_view ERR_CATEGORY_NOT_FOUND = "category_not_found";
inline constexpr std::string_view ERR_PRODUCT_NOT_FOUND = "product_not_found";
inline constexpr std::string_view ERR_TAX_NOT_FOUND = "tax_not_found";
inline constexpr std::string_view ERR_BARCODE_IN_USE = "barcode_in_use";
inline constexpr std::string_view ERR_INVALID_IMAGE_PATH = "invalid_image_path";

inline constexpr std::string_view ENTITY_CATEGORIES = "categories";
inline constexpr std::string_view ENTITY_PRODUCTS = "products";
inline constexpr std::string_view ENTITY_PRODUCT_BARCODES = "product_barcodes";

// Folder of the data directory that holds product pictures.
inline constexpr std::string_view PRODUCT_IMAGES_DIR = "product_images";
inline constexpr std::size_t IMAGE_PATH_MAX = 500;
// Width a weighed-goods item reference is zero-filled to when looked up.
inline constexpr std::size_t ITEM_REF_WIDTH = 5;

// A refused catalogue operation; the message is exactly the code. A missing right is a
// domain::PermissionError naming "manage_catalog" instead.
class ProductError : public tavrin::Error {
public:
    explicit ProductError(std::string_view code) : Error(code) {}
};

// A product row with its category row (none when it has no category).
struct ProductWithCategory {
    db::Record product;
    std::optional<db::Record> category;
};

// ---- Categories --------------------------------------------------------------------------------

// The live categories of the organisation by name (then id).
std::vector<db::Record> list_categories(db::Session& session, std::int64_t organization_id);

struct CategoryName {
    std::int64_t id = 0;
    std::string name;
};
// The same, as id and name.
std::vector<CategoryName> list_category_names(db::Session& session, std::int64_t organization_id);

// A new category with the trimmed name (blank and repeated names are accepted).
db::Record create_category(db::Session& session, const domain::SessionUser& user, std::string_view name);

// Gives the live category the trimmed name; "category_not_found" otherwise.
db::Record rename_category(db::Session& session, const domain::SessionUser& user, std::int64_t category_id,
                           std::string_view name);

// Deletes the live category; every product linked to it (deleted ones too) loses the link. Only
// the category is queued. "category_not_found" when it is not a live one of the organisation.
void soft_delete_category(db::Session& session, const domain::SessionUser& user, std::int64_t category_id);

// ---- Products ----------------------------------------------------------------------------------

// The SKU a product gets when none is typed: the first 8 characters of its trimmed name.
std::string default_sku(std::string_view name);

// What a caller saving many products (an import) has read ahead, once per chunk of rows instead
// of once per product. Every answer stands for what the save's own query would find now; an
// empty member, or an answer of nullopt, leaves that query to the database as usual.
struct KnownRows {
    // True when the id is known to name a live category of the organisation.
    std::function<bool(std::int64_t)> live_category;
    // The live, active tax of the organisation with this id (an inner none: there is none).
    std::function<std::optional<std::optional<db::Record>>(std::int64_t)> usable_tax;
    // The organisation's barcode row of this code as the database compares codes (first by id;
    // an inner none: there is none), holding at least id, product_id, code and deleted_at.
    std::function<std::optional<std::optional<db::Record>>(const std::string&)> barcode_row;
    // Told of every code whose barcode row a save wrote, so that later answers for it are asked.
    std::function<void(const std::string&)> barcode_written;
    // No barcode row names an id above the highest product's, so a new product has none yet.
    bool new_ids_unused = false;
    // The caller checked the catalogue right in this unit of work (an import, once for all of
    // its rows): the saves do not ask for the actor's stored rights again.
    bool catalog_right_checked = false;
};

// Deletes a live product of the organisation ("product_not_found") together with its barcode
// rows, so its codes can be given to another product.
void soft_delete_product(db::Session& session, const domain::SessionUser& user, std::int64_t product_id);

struct CatalogCleared {
    std::int64_t products = 0;
    std::int64_t categories = 0;
    friend bool operator==(const CatalogCleared&, const CatalogCleared&) = default;
};

// Deletes every live product (unlinking its category, deleting its barcode rows) and every live
// category of the user's organisation with one time stamp; queues products, barcode rows, then
// categories. Stock, price lists and sales are not touched.
CatalogCleared clear_catalog(db::Session& session, const domain::SessionUser& user);

// ---- Lists and look-ups ------------------------------------------------------------------------

struct ProductQuery {
    std::string query;                        // trimmed; blank: no text filter
    std::optional<std::int64_t> category_id;  // wins over uncategorized_only
    bool uncategorized_only = false;
    bool active_only = true;
    std::optional<std::int64_t> limit;  // at least 1 when given
    std::int64_t offset = 0;            // negative counts as 0
    // Without a text: the rows after this (name, id) in list order, instead of counting `offset`
    // rows again (a list read page by page stays as quick at its end as at its start).
    std::optional<std::pair<std::string, std::int64_t>> after;
};

// Live products of the organisation by name (then id), each once with its category. A query
// keeps products whose name, SKU, primary barcode or PLU contains it, ignoring case and accents;
// "%" and "_" in it are plain characters. Alternate barcodes are not searched.
std::vector<ProductWithCategory> list_products(db::Session& session, std::int64_t organization_id,
                                               const ProductQuery& query = {});

// A live product of the organisation with its category; none otherwise.
std::optional<ProductWithCategory> get_product(db::Session& session, std::int64_t organization_id,
                                               std::int64_t product_id);

// The live barcode rows of a product of the organisation, by code.
std::vector<db::Record> list_product_barcodes(db::Session& session, std::int64_t organization_id,
                                              std::int64_t product_id);

// Replaces the alternate codes of a live product of the organisation ("product_not_found") and
// keeps its primary barcode among the rows: rows no longer wanted are deleted first, then each
// new code reuses its old row (deleted, of any product) or gets a new one; a code live on another
// product fails with "barcode_in_use". Returns the product's live rows by code.
std::vector<db::Record> set_product_barcodes(db::Session& session, const domain::SessionUser& user,
                                             std::int64_t product_id, const std::vector<std::string>& codes);

// The product for a scanned code (trimmed; blank gives none), first hit wins: a live, active
// product whose primary barcode is the code; a live barcode row with the code whose product is
// live and active; a live, active product whose PLU is the code.
std::optional<ProductWithCategory> find_by_barcode(db::Session& session, std::int64_t organization_id,
                                                   std::string_view code);

// The candidates tried for a weighed-goods item reference, in order: the trimmed reference, it
// without leading zeros (itself when all zeros), it zero-filled to ITEM_REF_WIDTH; repeats
// dropped; empty for a blank reference.
std::vector<std::string> item_ref_candidates(std::string_view item_ref);

// The product for the item reference of a weighed-goods label: for each candidate,
// find_by_barcode, then a live, active product whose SKU is the candidate.
std::optional<ProductWithCategory> find_by_plu_or_item_ref(db::Session& session, std::int64_t organization_id,
                                                           std::string_view item_ref);

// ---- The typed face of the screens --------------------------------------------------------------

// A category as the screens show it.
struct Category {
    std::int64_t id = 0;
    std::string name;
};

// A product: its stored columns by their meaning, its category's name and its alternate codes.
// The one value of a product, read (read_product, read_products) and written (save_product) alike;
// a default-made one is a new product with every default of the catalogue.
struct Product {
    std::int64_t id = 0;  // 0: not stored yet
    std::string name;
    std::string sku;
    std::string barcode;  // the primary barcode; empty when it has none
    std::string plu;      // empty when none
    std::optional<std::int64_t> category_id;
    std::optional<std::string> category_name;  // none without a category; read only
    std::optional<std::int64_t> tax_id;
    std::int64_t sell_price_minor = 0;
    std::int64_t cost_price_minor = 0;
    std::string currency_code = std::string(config::DEFAULT_CURRENCY_CODE);
    bool track_stock = true;
    std::int64_t low_stock_threshold = config::DEFAULT_LOW_STOCK_THRESHOLD;
    std::string image_path;  // empty when none
    std::optional<db::Date> expiry_date;
    std::int64_t expiry_warn_days = config::DEFAULT_EXPIRY_WARN_DAYS;
    std::string sold_by = std::string(config::DEFAULT_SOLD_BY);  // "unit" or "weight", as qty::normalize_sold_by reads the stored one
    std::string uom;               // as stored; empty when none
    std::optional<utils::Decimal> tax_rate;  // the stored rate at its stored scale
    bool is_active = true;
    // The alternate codes: filled by read_product; none leaves the stored ones to a save.
    std::optional<std::vector<std::string>> extra_barcodes;

    // The value of a product row (and its category row); with columns(), the one place that
    // names the columns.
    static Product from_record(const db::Record& product, const std::optional<db::Record>& category = std::nullopt);
    // The columns a save writes, by name (the row's identity and bookkeeping ones not among them).
    db::Record columns() const;
};

// Writes the product whole, a new one when its id is 0, else the live product of that id:
// name and SKU trimmed; barcode and PLU trimmed, blank ones none; sold_by and uom normalised
// together; the currency upper-cased; warning days at least 0; the image path as
// normalize_image_path stores it. A tax_id that is a live, active tax of the organisation gives
// its rate; on a new product another tax_id is ignored and, without a tax_rate, the default tax
// is taken; on a stored one it fails with "tax_not_found". The category must be a live one of the
// organisation ("category_not_found"); a code live on another product fails with
// "barcode_in_use" (the caller rolls back). Alternate codes replace the stored ones when given;
// without them a changed primary barcode stays as an alternate code. Returns what was written.
Product save_product(db::Session& session, const domain::SessionUser& user, const Product& product);
// The same with reads answered by `known`.
Product save_product(db::Session& session, const domain::SessionUser& user, const Product& product,
                     const KnownRows& known);

// The stored product `product_id` (a new one when none) as `edit` changes it, saved with
// save_product. The value is the row the save reads anyway, so what `edit` leaves alone stays as
// stored now ("product_not_found" when it is not a live product of the organisation).
Product edit_product(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> product_id,
                     const std::function<void(Product&)>& edit, const KnownRows* known = nullptr);

std::vector<Category> read_categories(db::Session& session, std::int64_t organization_id);

// list_products as values.
std::vector<Product> read_products(db::Session& session, std::int64_t organization_id, const ProductQuery& query = {});

// get_product as a value, with the alternate codes (its live barcode rows other than the primary
// barcode, by code) unless not wanted; none when it is not a live product of the organisation.
std::optional<Product> read_product(db::Session& session, std::int64_t organization_id, std::int64_t product_id,
                                    bool with_barcodes = true);

// What a code scanned at the till names: a product, with the grams of a weighed-goods label.
// The label's item reference is looked up as find_by_plu_or_item_ref does, any other code (and
// a label whose reference names nothing) as find_by_barcode does; none when nothing matches.
struct ScannedProduct {
    Product product;
    std::optional<std::int64_t> grams;
};
std::optional<ScannedProduct> read_scanned(db::Session& session, std::int64_t organization_id, std::string_view code);

using taxes::TaxChoice;

// What the product form needs when it opens, in one unit of work: the categories, the active
// taxes with the default one (made sure of, as ensure_default_tax does), the decimal places prices
// are typed in (those of the base currency once the organisation is set up, else 2) and, for an
// edit, the product ("product_not_found" when it is not a live one of the organisation).
struct ProductForm {
    std::vector<Category> categories;
    std::vector<TaxChoice> taxes;
    std::optional<std::int64_t> default_tax_id;
    int price_places = 2;
    std::optional<Product> product;
};
ProductForm read_product_form(db::Session& session, std::int64_t organization_id,
                              std::optional<std::int64_t> product_id);

// The product form's save: edit_product with the name and SKU trimmed and a blank SKU replaced by
// default_sku. `edit` is given the decimal places prices are typed in, those of the base
// currency; a new product takes the base currency's code once the organisation is set up.
// Throws currency::BaseCurrencyMissing when no base currency is configured.
Product save_product_in_base_currency(db::Session& session, const domain::SessionUser& user,
                                      std::optional<std::int64_t> product_id,
                                      const std::function<void(Product&, int price_places)>& edit);

// ---- Product images ----------------------------------------------------------------------------

// <data directory>/product_images.
std::filesystem::path product_images_dir();

// The stored form of an image path: none for none or blank; a bare file name as it is (a
// picture in product_images); a path (relative paths are taken from the data directory) that
// resolves inside the data directory becomes its file name when it lies in product_images, else
// its path relative to the data directory. Anything else (outside the data directory, "." or
// "..", UNC paths, URLs, control characters, longer than IMAGE_PATH_MAX) fails with
// "invalid_image_path".
std::optional<std::string> normalize_image_path(std::optional<std::string_view> path);

// The file a stored image path names; none when the stored text is not a valid image path.
std::optional<std::filesystem::path> resolve_image_path(std::string_view stored);

// The search index upkeep that start-up calls (see search_index.hpp).
using search_index::ensure_search_index;

}  // namespace tavrin::services::products
