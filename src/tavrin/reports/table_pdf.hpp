// Any list of rows as a PDF: an optional logo, a title and one table whose header row repeats on
// every page, on A4 pages that turn to landscape for wide tables (7 columns or more).
#pragma once

#include "tavrin/services/imex.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::reports::table_pdf {

// Tables of more columns than this are laid out landscape.
inline constexpr std::size_t PORTRAIT_MAX_COLUMNS = 6;

struct TablePdfOptions {
    std::string title;
    bool landscape_mode = false;
    std::optional<std::string> logo_path;  // the organisation's stored logo path
};

// Writes the PDF (creating the folder) and returns `path`. Rows shorter than the headers are
// filled with empty cells, longer ones cut; no rows gives one row of "—". Values print as plain
// text. PdfError or a file-system error on failure.
std::filesystem::path write_table_pdf(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                      const std::vector<services::imex::ExportRow>& rows,
                                      const TablePdfOptions& options);

// Lets the exports of services/imex write PDFs through write_table_pdf (the services layer does
// not link the PDF library itself). Called once at start-up; calling it again is harmless.
void register_with_exports();

}  // namespace tavrin::reports::table_pdf
