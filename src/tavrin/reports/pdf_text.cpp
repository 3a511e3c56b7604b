/*
 * Wraps one libharu document from creation to a finished file on disk. The library reports a
 * failure by calling on_error, which stores the code in the object, and it also keeps an error
 * state of its own; save() consults both. Text goes through to_winansi before it is drawn,
 * matching the encoding that font() asks for.
 */
#include "tavrin/reports/pdf_text.hpp"

#include "tavrin/error.hpp"
#include "tavrin/utils/codepages.hpp"

#include <cstdio>
#include <new>

namespace tavrin::reports::pdf_text {

std::string to_winansi(std::string_view utf8) { return utils::codepages::to_cp1252(utf8); }

void show_text(HPDF_Page page, double x, double y, std::string_view utf8) {
    const std::string bytes = to_winansi(utf8);
    HPDF_Page_BeginText(page);
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), bytes.c_str());
    HPDF_Page_EndText(page);
}

PdfDoc::PdfDoc() {
    // The callback gets this object's address as its user pointer, so the object must not move
    // while the document lives; the deleted copy operations rule out moves as well.
    doc_ = HPDF_New(&PdfDoc::on_error, this);
    if (doc_ == nullptr) throw std::bad_alloc();
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
}

PdfDoc::~PdfDoc() {
    if (doc_ != nullptr) HPDF_Free(doc_);
}

void PdfDoc::on_error(HPDF_STATUS error, HPDF_STATUS /*detail*/, void* self) {
    static_cast<PdfDoc*>(self)->last_error_ = error;
}

HPDF_Font PdfDoc::font(const char* name) const { return HPDF_GetFont(doc_, name, "WinAnsiEncoding"); }

// Both records are cleared, because save() refuses a document whose own error state is still set,
// whatever last_error_ holds.
void PdfDoc::reset_error() {
    last_error_ = 0;
    HPDF_ResetError(doc_);
}

void PdfDoc::save(const std::filesystem::path& path) {
    // An error left standing by a drawing call fails the file; a skipped image resets its own.
    if (HPDF_GetError(doc_) != HPDF_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(HPDF_GetError(doc_)));
        throw Error("pdf_write_failed", code);
    }
    // Written beside the target and moved over it, so a failed write never leaves half a file.
    std::filesystem::path temp = path;
    temp += ".tmp";
    if (HPDF_SaveToFile(doc_, temp.string().c_str()) != HPDF_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(last_error_));
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw Error("pdf_write_failed", code);
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw Error("pdf_write_failed", path.filename().string());
    }
}

}  // namespace tavrin::reports::pdf_text
