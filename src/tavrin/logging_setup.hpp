// One process-wide log: every record goes to standard error and to "logs/tavrin.log" in the data
// directory, rotated by size. Lines look like
//   2026-08-05 14:03:07 WARNING tavrin.sync.engine: message
// Loggers are named "tavrin" or "tavrin.<area>" and may be taken before setup_logging() runs:
// they all write through one shared distributing sink that setup_logging() fills.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::logging_setup {

inline constexpr std::string_view LOG_FILE_NAME = "tavrin.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 5'242'880;
inline constexpr int LOG_BACKUP_COUNT = 5;
inline constexpr std::string_view LOG_PATTERN = "%Y-%m-%d %H:%M:%S %* %n: %v";

// Loggers of third-party libraries (the Qt message bridge and the HTTP client/server) that are
// quietened to WARNING unless the program runs at DEBUG.
inline constexpr std::array<std::string_view, 2> LIBRARY_LOGGERS = {"qt", "httplib"};

// The logger with this name, created on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Sets up the handlers (once, or again with force) and returns the log file's path. Throws when
// the data folders or the log file cannot be created.
std::filesystem::path setup_logging(bool force = false);

// The path recorded by the last setup_logging() call; nullopt before the first.
std::optional<std::filesystem::path> log_file_path();

// The logs folder of the data directory as it is now.
std::filesystem::path logs_dir();

// A level as given by TAVRIN_LOG_LEVEL: the spdlog level and its display name.
struct LogLevel {
    spdlog::level::level_enum level;
    std::string_view name;
};

// Parses a TAVRIN_LOG_LEVEL value (trimmed, any case); unset or unknown gives INFO.
LogLevel parse_log_level(std::optional<std::string_view> value);

// The line's level name: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(spdlog::level::level_enum level);

// A formatter for LOG_PATTERN with the level names above.
std::unique_ptr<spdlog::formatter> make_formatter();

// Appends to `path` and, before a record would take the file to max_bytes or more, moves it to
// "<path>.1" (older backups moving up to ".<backup_count>", the oldest dropped) and starts an
// empty file. Sizes are in bytes. Opening the file fails with std::system_error; write and
// rotation errors are reported on standard error and lose only that record.
class SizeRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    SizeRotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                         int backup_count = LOG_BACKUP_COUNT);
    ~SizeRotatingFileSink() override;
    SizeRotatingFileSink(const SizeRotatingFileSink&) = delete;
    SizeRotatingFileSink& operator=(const SizeRotatingFileSink&) = delete;

    const std::filesystem::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_();
    void close_();
    void rotate_();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
};

}  // namespace tavrin::logging_setup
