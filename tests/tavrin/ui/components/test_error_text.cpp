// The one error text of the screens: a screen's own key, the area's key, the pack's "errors."
// entry, the bare code where the area shows it, else "common.error"; the detail filled in.
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/kit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace c = tavrin::ui::components;
namespace sales = tavrin::services::sales;
using tavrin::i18n::t;

// Table-driven: each row pairs an error and a screen's keys with the text error_text must give.
// The checks after the loop cover failure_text, which takes the exception itself rather than a
// pointer to it.
TEST(ErrorText, PicksTheActionKeyTheAreaKeyThePackEntryOrTheFallback) {
    // Set before the table is built, because the rows call t() while they are being initialised
    // and error_text looks up its texts later; both sides must read the same language.
    tavrin::i18n::ScopedLanguage english("en");
    // Returns the concrete type, since std::make_exception_ptr stores its argument by static type;
    // through a base reference the error would lose its own class.
    const auto doc = [](const char* code) { return tavrin::services::commercial_documents::DocumentError(code); };
    const auto promo = [](const char* code) { return tavrin::services::promotions::PromotionError(code); };
    const struct {
        const char* what;
        std::exception_ptr error;
        // Pairs of error code and text key. An empty list leaves the choice to the later steps,
        // while a pair with an empty key settles on "common.error".
        std::vector<c::ErrorKey> keys;
        std::string expected;
    } cases[] = {
        {"action key with the detail filled",
         std::make_exception_ptr(sales::SaleError::insufficient_stock("Leite 1L")),
         {{"insufficient_stock", "pos.insufficient_stock"}},
         t("pos.insufficient_stock", {{"name", "Leite 1L"}})},
        {"action key wins over the pack",
         std::make_exception_ptr(sales::SaleError("not_found")),
         {{"not_found", "pos.held_not_found"}},
         t("pos.held_not_found")},
        {"action says common.error",
         std::make_exception_ptr(sales::SaleError("no_open_shift")),
         {{"no_open_shift", ""}},
         t("common.error")},
        {"pack entry without an action key",
         std::make_exception_ptr(sales::SaleError("not_found")),
         {},
         t("errors.not_found")},
        {"no text anywhere", std::make_exception_ptr(sales::SaleError("empty_cart_zz")), {}, t("common.error")},
        {"document area key", std::make_exception_ptr(doc("not_draft")), {}, t("documents.err_not_draft")},
        {"document code without a text stays bare", std::make_exception_ptr(doc("odd_code")), {}, "odd_code"},
        {"pricing area key without a text stays bare", std::make_exception_ptr(promo("zz_code")), {}, "zz_code"},
        {"permission",
         std::make_exception_ptr(tavrin::domain::PermissionError("org")),
         {},
         t("common.permission_denied")},
        {"no service error", std::make_exception_ptr(std::runtime_error("disk full")), {}, t("common.error")},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the others; `what` names the
    // row.
    for (const auto& k : cases) {
        EXPECT_EQ(c::error_text(k.error, k.keys).toStdString(), k.expected) << k.what;
    }
    EXPECT_NE(t("errors.not_found"), "errors.not_found");  // the pack case above means something
    // Here the pack's text follows the generic message and a colon, whereas error_text gives the
    // pack's text alone for the same code.
    EXPECT_EQ(c::failure_text(tavrin::services::shifts::ShiftError("not_found")).toStdString(),
              t("common.error") + ": " + t("errors.not_found"));
    // Raw texts and codes never reach the screen: the permission text, or the generic message.
    EXPECT_EQ(c::failure_text(std::runtime_error("disk full")).toStdString(), t("common.error"));
    // The permission text stands without the "common.error" prefix, and the permission's name is
    // left out.
    EXPECT_EQ(c::failure_text(tavrin::domain::PermissionError("manage_catalog")).toStdString(),
              t("common.permission_denied"));
    // With no text for the code, nothing is appended: no colon, code or detail.
    EXPECT_EQ(c::failure_text(tavrin::Error("zz_unknown", "detail")).toStdString(), t("common.error"));
    // The outer code http_403 picks the text; the code inside the JSON detail does not.
    EXPECT_EQ(c::error_text(std::make_exception_ptr(tavrin::Error("http_403", "{\"detail\":\"invalid_credentials\"}")))
                  .toStdString(),
              t("errors.http_403"));
    // Both sides of the check above go through t(), so a missing entry could still compare equal.
    EXPECT_NE(t("errors.http_403"), "errors.http_403");
    EXPECT_NE(t("errors.transport_error"), "errors.transport_error");
}
