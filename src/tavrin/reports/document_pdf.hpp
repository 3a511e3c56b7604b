// A commercial document's PDF from its id, for the screens: the one call behind "print" and
// behind the PDF written after a payment, so that a screen reads no row of its own to render.
#pragma once

#include "tavrin/db/session.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::reports::commercial_pdf {

// Writes the PDF of the organisation's live document `doc_id` (save_commercial_document_pdf)
// with the organisation's profile, billed to `customer_id` (else the document's own customer,
// when either is a live customer of the organisation) and returns the written file. A missing
// document or profile fails with std::runtime_error ("document missing", "organisation missing").
std::filesystem::path save_document_pdf(db::Session& session, std::int64_t organization_id, std::int64_t doc_id,
                                        std::optional<std::string_view> page_format = std::nullopt,
                                        std::optional<std::int64_t> customer_id = std::nullopt);

// Where the PDF of document `doc_id` is written (document_pdf_path); none without an organisation
// profile (no PDF is written then) or without such a document.
std::optional<std::filesystem::path> planned_document_pdf_path(db::Session& session, std::int64_t doc_id);

}  // namespace tavrin::reports::commercial_pdf
