// A file picker for the screen tests: every offered file is saved into a folder of the test
// (the request and the path kept), and no file is ever picked.
#pragma once

#include "tavrin/ui/components/file_handoff.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

class SavingPicker : public ui::components::files::FilePicker {
public:
    explicit SavingPicker(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::vector<SaveRequest> saves;            // what was offered, in order
    std::vector<std::filesystem::path> saved;  // where each landed

    void save_file(ui::components::Page*, const SaveRequest& r, ui::components::files::PathHandler done) override {
        saves.push_back(r);
        const std::filesystem::path to = dir_ / r.file_name.toStdString();
        std::ofstream(to, std::ios::binary).write(r.bytes.constData(), r.bytes.size());
        saved.push_back(to);
        done(to.string());
    }
    void pick_file(ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        done(std::nullopt);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace tavrin::testing
