/*
 * Runs one import or export chosen by a kind word, for callers that pass no database session. Each
 * function opens its own session scope, calls the overload that takes a session, and returns that
 * result out of the scope, so the work of one call shares one session. Exports come back as a list
 * because a kind may write several files.
 */
#include "tavrin/services/imex.hpp"
#include "tavrin/services/report_list.hpp"

namespace tavrin::services::imex {

namespace fs = std::filesystem;

ImportResult import_kind(const domain::SessionUser& user, std::string_view kind, const fs::path& path,
                         const ImportProgress& progress) {
    return db::session_scope([&](db::Session& s) {
        if (kind == "categories") return import_categories(s, user, path, progress);
        if (kind == "customers") return import_customers(s, user, path, progress);
        // Any word other than the two above ends here, a misspelt one included.
        return import_products(s, user, path, progress);
    });
}

std::vector<fs::path> export_kind(const domain::SessionUser& user, std::string_view kind, std::string_view fmt) {
    return db::session_scope([&](db::Session& s) -> std::vector<fs::path> {
        if (kind == "categories") return {export_categories(s, user, fmt)};
        if (kind == "products") return {export_products(s, user, {}, std::nullopt, false, fmt)};
        if (kind == "customers") return {export_customers(s, user, {}, fmt)};
        if (kind == "stock") return {export_stock(s, user, std::nullopt, fmt)};
        if (kind == "dashboard") return {export_dashboard(s, user, std::nullopt, fmt)};
        if (kind == "invoices") return {export_invoices(s, user, fmt)};
        if (kind == "shifts") return {export_shifts(s, user, fmt)};
        // Fallback for each unmatched kind: the reports bundle, with no dates and the user's own
        // location.
        return reports::export_reports_bundle(s, user, fmt, std::nullopt, std::nullopt, user.location_id);
    });
}

fs::path export_stock(const domain::SessionUser& user, std::int64_t location_id, std::string_view fmt) {
    return db::session_scope([&](db::Session& s) { return export_stock(s, user, location_id, fmt); });
}

}  // namespace tavrin::services::imex
