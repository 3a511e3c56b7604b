// The one text a screen shows for a failure. A service error's code() picks a translation: first
// the screen's own key for that code (when the action names one), then its area's key
// ("documents.err_" + code for document errors, "pricing." + code for promotion and price-list
// errors), then the pack's "errors." + code; detail() fills "{detail}" (and "{name}", the
// product of a stock refusal). Where the area shows the bare code for a key the packs lack, the
// code is the text; everything else ends as "common.error". Screens never read what().
#pragma once

#include "tavrin/db/long_work.hpp"
#include "tavrin/error.hpp"

#include <QString>

#include <exception>
#include <vector>
#include <string_view>

namespace tavrin::ui::components {

// A code the action shows with a key of its own; an empty key shows "common.error" for it.
struct ErrorKey {
    std::string_view code;
    std::string_view key;
};

QString error_text(const tavrin::Error& error, const std::vector<ErrorKey>& keys = {});
// The same for any failure: a permission error shows `permission_key`, a tavrin::Error as above,
// anything else "common.error".
QString error_text(const std::exception_ptr& error, const std::vector<ErrorKey>& keys = {},
                   std::string_view permission_key = "common.permission_denied");

// What exports and file operations show: "common.error", ": " and the translated text of a
// service error that has one; a refused right shows the permission text; anything else the
// generic "common.error" alone, its own text going to the log only.
QString failure_text(const std::exception& error);

// What a screen shows while it waits for a server still working on long work: what it is doing
// and how long it has waited so far.
QString still_working_text(const db::WorkProgress& progress);

}  // namespace tavrin::ui::components
