// Collects what one named logger writes while it lives ("<level> <message>" a line), optionally
// at a level of the test's choosing; the logger's sinks and level are put back on destruction.
#pragma once

#include "tavrin/logging_setup.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace tavrin::testing {

class LogCapture {
public:
    explicit LogCapture(const std::string& logger, std::optional<spdlog::level::level_enum> level = std::nullopt)
        : logger_(logging_setup::get_logger(logger)), level_(logger_->level()) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        if (level) logger_->set_level(*level);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    // Whether `line` was written as a whole line.
    bool has(const std::string& line) const { return out_.str().find(line + "\n") != std::string::npos; }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tavrin::testing
