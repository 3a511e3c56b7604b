// Small shared pieces for drawing PDFs on libharu: the WinAnsi (Windows-1252) form of a UTF-8
// text that the standard fonts need, millimetres to points, and an owned document whose errors
// are collected instead of aborting.
#pragma once

#include <hpdf.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::reports::pdf_text {

inline constexpr double POINTS_PER_MM = 72.0 / 25.4;

constexpr double mm(double millimetres) { return millimetres * POINTS_PER_MM; }

// The bytes to hand to a standard font with "WinAnsiEncoding": characters that code page lacks
// become "?", so stored data can never show as mojibake or break the text operator.
std::string to_winansi(std::string_view utf8);

// Draws `utf8` at (x, y) on a page whose font is already set, converted with to_winansi.
void show_text(HPDF_Page page, double x, double y, std::string_view utf8);

// One libharu document. libharu reports errors through a callback; this one records the last
// error code instead of aborting, and save() turns an error still standing in the document
// (HPDF_GetError) or a failed write into tavrin::Error("pdf_write_failed").
class PdfDoc {
public:
    PdfDoc();
    ~PdfDoc();
    PdfDoc(const PdfDoc&) = delete;
    PdfDoc& operator=(const PdfDoc&) = delete;

    HPDF_Doc get() const { return doc_; }
    // A standard font ("Helvetica", "Helvetica-Bold", ...) in WinAnsiEncoding.
    HPDF_Font font(const char* name) const;
    // Writes the file (replacing it); throws tavrin::Error("pdf_write_failed", detail) on failure.
    void save(const std::filesystem::path& path);
    // The last libharu error code since the last reset (0 when none).
    HPDF_STATUS last_error() const { return last_error_; }
    void reset_error();

private:
    static void on_error(HPDF_STATUS error, HPDF_STATUS detail, void* self);
    HPDF_Doc doc_ = nullptr;
    HPDF_STATUS last_error_ = 0;
};

}  // namespace tavrin::reports::pdf_text
