/*
 * Gathers from ids the records that a document's PDF needs and hands them to the renderer, or
 * works out the path of that PDF without rendering.
 */
#include "tavrin/reports/document_pdf.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/reports/commercial_pdf.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/settings.hpp"

#include <stdexcept>

namespace tavrin::reports::commercial_pdf {

std::filesystem::path save_document_pdf(db::Session& session, std::int64_t organization_id, std::int64_t doc_id,
                                        std::optional<std::string_view> page_format,
                                        std::optional<std::int64_t> customer_id) {
    namespace docs = services::commercial_documents;
    // This read ties the document to the organisation and supplies its customer id; the later load
    // goes by document id alone and brings the lines the renderer takes, so it must not run
    // without this test.
    const auto document = docs::get_document(session, organization_id, doc_id);
    if (!document) throw std::runtime_error("document missing");
    const auto profile = services::settings::get_organization(session);
    if (!profile) throw std::runtime_error("organisation missing");
    const auto stored = db::models::load_document(session, doc_id);
    if (!stored) throw std::runtime_error("document missing");
    std::optional<db::Record> customer;
    // The caller's choice wins over the document's own customer. With neither, `customer` stays
    // empty and the PDF is rendered all the same.
    const auto cid = customer_id ? customer_id : document->customer_id;
    if (cid) customer = services::customers::get_customer(session, organization_id, *cid);
    return save_commercial_document_pdf(session, *profile, *stored, customer, page_format);
}

std::optional<std::filesystem::path> planned_document_pdf_path(db::Session& session, std::int64_t doc_id) {
    if (!services::settings::get_organization(session)) return std::nullopt;
    const auto row = db::models::load_document(session, doc_id, false);
    if (!row) return std::nullopt;
    return document_pdf_path(row->document);
}

}  // namespace tavrin::reports::commercial_pdf
