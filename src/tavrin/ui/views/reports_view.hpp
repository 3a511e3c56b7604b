// The reports screen (route "reports", permission "view_reports"): today's figures, then the
// totals and every report table of the date range the user applies (14 days to today by
// default), the inventory exceptions, and the export of the whole set as one bundle of CSV,
// XLSX or PDF files.
//
// An unreadable date or a reversed range is refused with a message and changes nothing. The
// reads run off the event loop (the root's "busy" property is true meanwhile); one that fails
// shows "common.error" and leaves what the screen showed. Reports show as data tables, or as
// stacked rows when the window is compact at the time of the refresh.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

#include <string>
#include <utility>

namespace tavrin::ui::views {

// The screen's root, named "view.reports"; without the permission, only "common.permission_denied".
QWidget* build_reports_view(components::Page* page, AppState& state);

// The default range: today (UTC) minus 13 days to today, as "YYYY-MM-DD".
std::pair<std::string, std::string> default_report_range();

}  // namespace tavrin::ui::views
