// The payment pages of the documents area: the tenders that post a draft cash sale, and a full
// or partial payment of a posted invoice (a posted receipt under it). Both commit first and write
// the PDF afterwards off the loop, so a PDF failure never undoes a payment that was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::ui::views::documents {

class Area;

struct DocumentPaymentResult {
    std::int64_t doc_id = 0;  // the posted cash sale, or the new receipt
    std::string number;
    // Where that document's PDF is being written; none without an organisation profile.
    std::optional<std::string> pdf_path;
};

using PaymentDone = std::function<void(const DocumentPaymentResult&)>;

// Object names: "docpay.due", "docpay.remaining", "docpay.overpaid", "docpay.paid",
// "docpay.method", "docpay.amount", "docpay.add", "docpay.rows", "docpay.row",
// "docpay.row.remove", "docpay.complete".
void show_document_payment_dialog(Area& area, std::int64_t doc_id,
                                  PaymentDone on_completed = {});
void show_receive_invoice_payment_dialog(Area& area, std::int64_t invoice_id,
                                         PaymentDone on_completed = {});

}  // namespace tavrin::ui::views::documents
