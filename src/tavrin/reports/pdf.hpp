// Receipt print-outs of till sales: the monospace sale receipt for a thermal printer (and the
// till's screen), the return note and void note printed after a refund or a void, and an A4 PDF
// copy of the receipt in the "receipts" folder of the data directory.
//
// Widths, cuts and alignment count characters (code points), never bytes. Labels are looked up
// with i18n::t in the current interface language; the locale argument only chooses how amounts
// are formatted (grouping and decimal separator). Amounts use the currency's stored symbol and
// decimal places. Times are shown in local time.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/printing.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::reports::pdf {

inline constexpr std::string_view RECEIPTS_DIR_NAME = "receipts";
inline constexpr std::string_view TAX_ID_LABEL = "NUIT: ";

// A till sale as the print-outs need it.
struct ReceiptSale {
    db::Record sale;                   // the "sales" row
    std::vector<db::Record> lines;     // its "sale_lines" rows, in the order they were created,
                                       // each with its product's "sold_by" ("unit" when unknown)
    std::vector<db::Record> payments;  // its "payments" rows, in the order they were created
    std::string currency_symbol;       // the currency's stored symbol (empty: the built-in table's)
    int currency_decimals = 2;         // the currency's stored decimal places
};

// Reads the sale, its lines and payments and its currency's symbol and decimal places. nullopt
// when there is no sale with this id.
std::optional<ReceiptSale> load_receipt_sale(db::Session& session, std::int64_t sale_id);

// A sale's receipt with the organisation profile it is printed under: all that building its text
// or its PDF needs, so the till reads no row of its own.
struct Receipt {
    db::Record organization;
    ReceiptSale sale;
};
// load_receipt_sale with the organisation's profile; nullopt when either is missing.
std::optional<Receipt> load_receipt(db::Session& session, std::int64_t sale_id);

struct ReceiptOptions {
    std::optional<std::string> currency_symbol;  // replaces the currency's symbol when given
    std::string cashier_name;
    int paper_width_mm = services::printing::PAPER_WIDTH.fallback;
};

struct NoteOptions {
    std::string cashier_name;
    std::string kind = "return";  // "void" gives the void note, anything else the return note
    std::optional<std::string> currency_symbol;
    int paper_width_mm = services::printing::PAPER_WIDTH.fallback;
};

// One row of `width` characters: the label left, the amount flush right, at least one blank
// between (the label is cut to make room); an amount as wide as the line stands alone, cut to the
// width; an empty amount gives the label cut to the width.
std::string lr(std::string_view label, std::string_view amount, int width);

// A stored UTC time as local time to the second: "YYYY-MM-DD HH:MM:SS".
std::string format_receipt_time(const db::DateTime& utc);

// The sale receipt; ends in three line feeds.
std::string build_sale_receipt_text(const db::Record& organization, const ReceiptSale& sale, std::string_view locale,
                                    const ReceiptOptions& options = {});

// The void note (kind "void") or the return note (any other kind); ends in three line feeds.
std::string build_return_note_text(const db::Record& organization, const ReceiptSale& sale, std::string_view locale,
                                   const NoteOptions& options = {});

// The receipts folder of the data directory, created when missing.
std::filesystem::path receipts_dir();

// Writes the receipt as an A4 PDF "<sale number>.pdf" in the receipts folder (the name passed
// through the file-name sanitiser, so no sale number writes elsewhere), replacing an earlier one,
// and returns its path. File-system and PDF errors reach the caller.
std::filesystem::path save_sale_pdf(const db::Record& organization, const ReceiptSale& sale, std::string_view locale,
                                    const ReceiptOptions& options = {});

}  // namespace tavrin::reports::pdf
