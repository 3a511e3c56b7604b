// Print-outs of the cash-shift figures: the Z report of one shift and the report over a date range,
// each as a monospace text laid out for the receipt printer's paper width and as a text PDF on A4
// or A5 in the "reports" folder of the data directory. Nothing here writes to the database.
//
// Labels come from the current interface language; the locale only formats amounts. Times show
// as day/month/year hours:minutes in local time, like the receipts. Amounts use the currency's
// stored decimal places and the symbol given (none: the built-in one).
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/error.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/shifts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::reports::shift_report {

inline constexpr std::string_view REPORTS_DIR_NAME = "reports";
inline constexpr std::string_view ERR_INVALID_MODE = "invalid_value";

// A print-out mode that is none of "pos", "pdf" and "both".
class ShiftReportError : public tavrin::Error {
public:
    using tavrin::Error::Error;
};

struct TextOptions {
    std::optional<std::string> currency_symbol;
    int decimal_places = 2;  // the currency's stored places
    int paper_width_mm = services::printing::PAPER_WIDTH.fallback;
};

struct PdfOptions {
    std::optional<std::string> currency_symbol;
    int decimal_places = 2;
    std::string page_format = "a4";  // trimmed, any case; "a5" gives A5, anything else A4
};

// The stored symbol and decimal places of a currency (the built-in ones when it is not stored).
std::pair<std::optional<std::string>, int> currency_display(db::Session& session, std::string_view code);

// The Z report text: lines joined by line feeds, ending with three empty lines.
std::string build_shift_report_text(const db::Record* organization, const services::shifts::ShiftReport& report,
                                    std::string_view locale, const TextOptions& options = {});
std::string build_range_report_text(const db::Record* organization, const services::shifts::RangeReport& report,
                                    std::string_view locale, const TextOptions& options = {});

// The "reports" folder of the data directory, created when missing.
std::filesystem::path reports_dir();

// A shift's status ("open", "closed") in the current language; an unknown one as stored.
std::string shift_status_text(std::string_view status);

// "<number label>_<id>[_a5].pdf" in the reports folder, replacing an earlier one; returns the path.
// Folder, file and PDF errors reach the caller.
std::filesystem::path save_shift_report_pdf(const db::Record* organization, const services::shifts::ShiftReport& report,
                                            std::string_view locale, const PdfOptions& options = {});
// "shifts_range_<from>_<to>[_a5].pdf", the dates as year-month-day.
std::filesystem::path save_range_report_pdf(const db::Record* organization, const services::shifts::RangeReport& report,
                                            std::string_view locale, const PdfOptions& options = {});

struct PrintRequest {
    const db::Record* organization = nullptr;
    const services::shifts::ShiftReport* report = nullptr;
    std::string locale = "pt";
    std::string mode;  // "pos", "pdf" or "both"
    std::string printer_name;
    int paper_width_mm = services::printing::PAPER_WIDTH.fallback;
    int copies = 1;
    std::optional<std::string> currency_symbol;
    int decimal_places = 2;
    std::string page_format = "a4";
};

struct PrintResult {
    bool ok = false;
    std::optional<std::filesystem::path> pdf_path;
};

// "pdf" saves the PDF; "pos" prints the text (best effort); "both" saves the PDF and prints with it
// as the fallback. ok when the print succeeded or a PDF was saved. Any other mode is refused with
// ShiftReportError "invalid_value" before anything is made. PDF errors reach the caller.
PrintResult print_or_export_shift_report(const PrintRequest& request);

}  // namespace tavrin::reports::shift_report
