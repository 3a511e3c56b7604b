// A throwaway data directory for the i18n tests: its "locales" folder is the overlay folder, the
// shipped packs are the real ones. Catalogues are rebuilt and the language set to "pt" per test.
#pragma once

#include "support/test_env.hpp"
#include "tavrin/config.hpp"
#include "tavrin/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class I18nTest : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::load_all();
        i18n::set_language("pt");
    }

    void TearDown() override { i18n::set_language("pt"); }

    std::filesystem::path overlay() const { return data_.path() / "locales"; }

    // Writes a pack file into the overlay folder of a language.
    void overlay_file(const std::string& lang, const std::string& file, const std::string& json) const {
        write_text(overlay() / lang / file, json);
    }

    ScopedDataDir data_;
};

}  // namespace tavrin::testing
