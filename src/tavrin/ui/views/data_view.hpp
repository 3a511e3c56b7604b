// The data exchange screen (route "data"): imports categories, products or customers from a CSV
// or Excel file, hands out the import templates one by one or all in one ZIP, and exports the
// catalogue, customers, stock, the day's dashboard figures, documents, shifts and the reports
// bundle as CSV, Excel or PDF.
//
// Imports, exports and templates run on the worker pool while the screen is busy (its root's
// "busy" property, the buttons disabled); an import shows the rows done of the file's rows as
// the import service reports them, and its summary when it ends.
#pragma once

#include "tavrin/services/imex.hpp"
#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

namespace tavrin::ui::views {

// The screen's root, named "view.data".
QWidget* build_data_view(components::Page* page, AppState& state);

// The summary of an import: "data.import_result" with the three counts; with errors, a line
// break and the first five joined by "; ", then " (+N)" for the rest.
QString import_summary(const services::imex::ImportResult& result);

}  // namespace tavrin::ui::views
