// The reports of a period as values: each one's name, title, columns, the query that gives its
// rows and how many rows it shows. The reports screen paints them and the reports bundle writes
// them from this one list, so a new report is its query, its entry here and its words in the
// language packs.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/reports.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::services::reports {

// How the screen writes a column's values (the bundle writes them as they are).
enum class CellKind {
    text,
    count,         // a whole number
    money,         // minor units of the base currency
    or_dash,       // text, a dash when empty
    username,      // "@name"
    shift_status,  // a shift's status in words
};

// Where a column is shown.
enum class Shown { both, screen, bundle };

struct ReportColumn {
    std::string_view key;         // the key of the rows' values
    std::string_view header_key;  // the screen's heading, a translation key
    CellKind kind = CellKind::text;
    Shown shown = Shown::both;
    std::string_view bundle_header = {};  // the bundle's heading; empty: the key
};

// The screen's sections.
enum class ReportSection { sales, standard };

// A report's rows for a period, at most `limit` where the query takes a limit.
using ReportQuery = ReportRows (*)(db::Session& session, std::int64_t organization_id, const Bounds& bounds,
                                   int limit);

struct ReportDescription {
    std::string_view name;       // the screen's "reports.block.<name>" and "reports.table.<name>", the file's name
    std::string_view title_key;  // a translation key
    ReportSection section = ReportSection::sales;
    std::vector<ReportColumn> columns;
    ReportQuery rows = nullptr;
    int screen_limit = 0;  // rows the screen shows
    int bundle_limit = 0;  // rows the bundle writes
    bool landscape = false;  // the bundle's PDF page

    // The columns shown there, in order.
    std::vector<ReportColumn> columns_of(Shown where) const;
};

// The reports of the screen and of the bundle, in their order.
const std::vector<ReportDescription>& report_list();

// A report's rows as read for the screen (screen_limit rows).
struct ReportTable {
    const ReportDescription* report = nullptr;
    ReportRows rows;
};
std::vector<ReportTable> read_report_tables(db::Session& session, std::int64_t organization_id, const Bounds& bounds);

// A report value as an export cell, and a row's values of these keys (a missing key: empty text).
imex::ExportValue export_value(const ReportValue& value);
imex::ExportRow export_row(const ReportRow& row, const std::vector<std::string>& keys);

// The period's reports as files, needs "view_reports": each report of report_list, the totals
// after the sales reports, then the four inventory exception lists of the location given, else
// the organisation's default, else any live one (none: left out).
std::vector<std::filesystem::path> export_reports_bundle(db::Session& session, const domain::SessionUser& user,
                                                         std::string_view fmt = "csv",
                                                         std::optional<db::DateTime> start = {},
                                                         std::optional<db::DateTime> end = {},
                                                         std::optional<std::int64_t> location_id = {});

}  // namespace tavrin::services::reports
