// The PDF of one commercial document (any of the nine kinds) on A4 or A5 pages, in the
// organisation's PDF theme and PDF language: the header section in the theme's layout, then the
// transport block, the line table (its header row repeated on every page), totals, the amount in
// words, the tax summary, the signature block and the note; every page numbered, the
// organisation's footer text and banner on the last page only.
//
// The language is handed down the render as a translator: the process-wide language is never
// switched, so other threads translating meanwhile are not affected.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/commercial_pdf_themes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::reports::commercial_pdf {

// Heights kept at the foot of the pages.
inline constexpr double PAGE_NUM_BAND_MM = 8.0;
inline constexpr double FOOTER_BANNER_MAX_H_MM = 18.0;

// The file of the document's PDF: the number (or "draft-" and the id when it has none) made a safe
// file name, ".pdf", in the "documents" folder of the data directory. Creates the data directory
// but not the folder.
std::filesystem::path document_pdf_path(const db::Record& document);

// "en" or "pt": the organisation's `pdf_language`, or for an empty one or "ui" the current
// interface language; only the part before "-" or "_" counts, and anything but "en" and "pt"
// gives "en".
std::string resolve_pdf_language(const db::Record& organization);

// Renders the document (with its lines) and returns the written file. `page_format` (else the
// document's own, else "a4"), trimmed and lower-cased, gives A5 pages for "a5" and A4 pages for
// anything else. The tax summary reads the organisation's taxes through `session`, the caller's
// unit of work. The file is written to a temporary name and renamed, so a failure leaves the
// previous PDF of the document as it was; failures throw (PdfError, db errors) and change no
// stored data.
std::filesystem::path save_commercial_document_pdf(db::Session& session, const db::Record& organization,
                                                   const db::models::DocumentWithChildren& document,
                                                   const std::optional<db::Record>& customer,
                                                   std::optional<std::string_view> page_format = std::nullopt);

// The older name of the same operation.
std::filesystem::path save_invoice_pdf(db::Session& session, const db::Record& organization,
                                       const db::models::DocumentWithChildren& document,
                                       const std::optional<db::Record>& customer,
                                       std::optional<std::string_view> page_format = std::nullopt);

// The render itself: writes `path` and returns it.
std::filesystem::path render_commercial_document_pdf(db::Session& session, const db::Record& organization,
                                                     const db::models::DocumentWithChildren& document,
                                                     const std::optional<db::Record>& customer, bool a5,
                                                     const std::filesystem::path& path,
                                                     const commercial_pdf_themes::CommercialPdfTheme& theme,
                                                     const i18n::Translator& tr);

// The same render into memory (the file's bytes).
std::string render_commercial_document_pdf_bytes(db::Session& session, const db::Record& organization,
                                                 const db::models::DocumentWithChildren& document,
                                                 const std::optional<db::Record>& customer, bool a5,
                                                 const commercial_pdf_themes::CommercialPdfTheme& theme,
                                                 const i18n::Translator& tr);

}  // namespace tavrin::reports::commercial_pdf
