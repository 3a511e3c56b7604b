/*
 * Tests turning arbitrary text into a single path component, and joining that component to a
 * folder so that the result is a direct child of it. Names that are empty, "." or ".." are refused
 * with an error instead of being mapped.
 */
#include "tavrin/utils/file_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using tavrin::utils::safe_child_path;
using tavrin::utils::sanitize_file_name;

TEST(FileNames, KeepsTheSafeAlphabetAndMapsTheRest) {
    // Mapping works byte by byte, so the two-byte ç becomes two dashes. Here a dot or space
    // becomes a dash only at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"FT 2026/0001", "FT 2026-0001"},
        {"..\\..\\etc\\passwd", "..-..-etc-passwd"},
        {"a:b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
        {"../x", "..-x"},
        {"name.", "name-"},
        {"name ", "name-"},
        {"Fatura\xC3\xA7", "Fatura--"},
        {"tab\there", "tab-here"},
        {"ok_name-1.pdf", "ok_name-1.pdf"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

TEST(FileNames, RefusesEmptyAndDotNames) {
    for (const char* bad : {"", ".", ".."}) EXPECT_THROW(sanitize_file_name(bad), tavrin::Error) << bad;
}

TEST(FileNames, ChildPathStaysInItsFolder) {
    const fs::path dir = fs::temp_directory_path() / "tavrin_file_names_test" / "receipts";
    auto p = safe_child_path(dir, "../../VD 1/2.pdf");
    EXPECT_EQ(p.parent_path(), dir);
    EXPECT_EQ(p.filename(), "..-..-VD 1-2.pdf");
    EXPECT_THROW(safe_child_path(dir, ".."), tavrin::Error);
}
