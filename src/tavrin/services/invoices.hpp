// The older name of the commercial documents service: the operations callers reached under it
// before documents had kinds, unchanged.
#pragma once

#include "tavrin/services/commercial_documents.hpp"

namespace tavrin::services::invoices {

using commercial_documents::create_draft;
using commercial_documents::create_from_sale;
using commercial_documents::create_note_from_parent;
using commercial_documents::DocumentError;
using commercial_documents::get_document;
using commercial_documents::get_invoice;
using commercial_documents::list_documents;
using commercial_documents::list_invoices;
using commercial_documents::post_document;
using commercial_documents::record_invoice_payment;
using commercial_documents::record_payment;
using commercial_documents::void_document;

}  // namespace tavrin::services::invoices
