#include "tavrin/ui/components/error_text.hpp"

#include "tavrin/db/driver.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/ui/components/kit.hpp"

#include <optional>
#include <string>

namespace tavrin::ui::components {
namespace {

// The text of `key` with the detail filled in; none when the packs have no text for it.
std::optional<QString> pack_text(const std::string& key, const tavrin::Error& error) {
    const std::string text =
        error.detail().empty() ? i18n::t(key) : i18n::t(key, {{"detail", error.detail()}, {"name", error.detail()}});
    if (text == key) return std::nullopt;
    return qs(text);
}

// The area prefix of an error whose area shows the bare code when its key has no text.
std::string_view area_prefix(const tavrin::Error& error) {
    if (dynamic_cast<const services::commercial_documents::DocumentError*>(&error)) return "documents.err_";
    if (dynamic_cast<const services::promotions::PromotionError*>(&error) ||
        dynamic_cast<const services::price_lists::PriceListError*>(&error)) {
        return "pricing.";
    }
    return {};
}

// The pack key of an error outside the areas: a server that stopped answering has a text of
// its own, whatever the step it stopped in (connecting or a statement), and so has one that was
// still working when the wait ran out.
std::string errors_key(const tavrin::Error& error) {
    if (const auto* db_error = dynamic_cast<const db::DbError*>(&error)) {
        if (db_error->no_answer()) return "errors.db_no_answer";
        if (db_error->still_working()) return "errors.db_still_working";
    }
    return "errors." + error.code();
}

}  // namespace

QString error_text(const tavrin::Error& error, const std::vector<ErrorKey>& keys) {
    for (const ErrorKey& k : keys) {
        if (k.code != error.code()) continue;
        if (!k.key.empty()) {
            if (auto text = pack_text(std::string(k.key), error)) return *text;
        }
        return tr_key("common.error");
    }
    const std::string_view area = area_prefix(error);
    if (!area.empty()) {
        if (auto text = pack_text(std::string(area) + error.code(), error)) return *text;
        return qs(error.code());
    }
    if (auto text = pack_text(errors_key(error), error)) return *text;
    return tr_key("common.error");
}

QString failure_text(const std::exception& error) {
    if (dynamic_cast<const domain::PermissionError*>(&error)) return tr_key("common.permission_denied");
    QString own;
    if (const auto* e = dynamic_cast<const tavrin::Error*>(&error)) {
        const std::string_view area = area_prefix(*e);
        own = pack_text(area.empty() ? errors_key(*e) : std::string(area) + e->code(), *e).value_or(QString());
    }
    if (!own.isEmpty()) return tr_key("common.error") + ": " + own;
    // No text of ours: the generic message, the detail for the log only.
    logging_setup::get_logger("tavrin.ui")->warn("failure shown as the generic message: {}", error.what());
    return tr_key("common.error");
}

QString error_text(const std::exception_ptr& error, const std::vector<ErrorKey>& keys,
                   std::string_view permission_key) {
    try {
        std::rethrow_exception(error);
    } catch (const domain::PermissionError&) {
        return tr_key(permission_key);
    } catch (const tavrin::Error& e) {
        return error_text(e, keys);
    } catch (...) {
        return tr_key("common.error");
    }
}

QString still_working_text(const db::WorkProgress& progress) {
    const char* what = "settings.db_work_other";
    if (progress.what == db::WORK_SCHEMA_UPGRADE) what = "settings.db_work_schema_upgrade";
    if (progress.what == db::WORK_DEFAULTS) what = "settings.db_work_defaults";
    return qs(i18n::t("settings.database_still_working",
                      {{"what", i18n::t(what)}, {"seconds", static_cast<std::int64_t>(progress.waited.count())}}));
}

}  // namespace tavrin::ui::components
