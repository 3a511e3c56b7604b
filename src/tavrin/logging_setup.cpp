#include "tavrin/logging_setup.hpp"

#include "tavrin/config.hpp"
#include "tavrin/utils/amount_words.hpp"
#include "tavrin/utils/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace tavrin::logging_setup {

namespace {

// Prints the level as "WARNING"/"CRITICAL" where spdlog's %l would print "warning"/"critical".
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The one sink every logger writes to; setup_logging() puts the stderr and file sinks in it.
// Before that, as with an unconfigured logging system, warnings and worse still reach
// standard error as the bare message, so nothing important is lost at start-up.
class DistributingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void add(spdlog::sink_ptr sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(std::move(sink));
    }
    // Detaches every sink; the caller's copy keeps them alive until it lets them go.
    std::vector<spdlog::sink_ptr> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(sinks_, {});
    }
    std::vector<spdlog::sink_ptr> sinks() {
        std::lock_guard lock(mutex_);
        return sinks_;
    }
    // Hands the record to every sink whatever their levels.
    void log_unfiltered(const spdlog::details::log_msg& msg) {
        std::lock_guard lock(mutex_);
        for (auto& sink : sinks_) sink->log(msg);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (sinks_.empty()) {
            if (msg.level >= level_enum::warn) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
                std::fflush(stderr);
            }
            return;
        }
        for (auto& sink : sinks_) {
            if (sink->should_log(msg.level)) sink->log(msg);
        }
    }
    void flush_() override {
        for (auto& sink : sinks_) sink->flush();
    }
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::vector<spdlog::sink_ptr> sinks_;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<DistributingSink> root = std::make_shared<DistributingSink>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Levels set on single loggers; the others follow the root level.
    std::map<std::string, level_enum, std::less<>> own_levels;
    // Until setup, only warnings and worse pass.
    level_enum root_level = level_enum::warn;
    bool set_up = false;
    std::optional<fs::path> active_path;
};

Registry& registry() {
    static Registry r;
    return r;
}

level_enum effective_level(const Registry& r, std::string_view name) {
    auto it = r.own_levels.find(name);
    return it != r.own_levels.end() ? it->second : r.root_level;
}

std::shared_ptr<spdlog::logger> get_logger_locked(Registry& r, const std::string& name) {
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.root);
    logger->set_level(effective_level(r, name));
    r.loggers.emplace(name, logger);
    return logger;
}

void report_error(const char* what, const fs::path& path, const std::exception& e) {
    std::fprintf(stderr, "--- Logging error ---\n%s %s: %s\n", what, path.c_str(), e.what());
    std::fflush(stderr);
}

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

}  // namespace

std::string_view level_name(level_enum level) {
    switch (level) {
        case level_enum::trace:
        case level_enum::debug:
            return "DEBUG";
        case level_enum::info:
            return "INFO";
        case level_enum::warn:
            return "WARNING";
        case level_enum::err:
            return "ERROR";
        case level_enum::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

LogLevel parse_log_level(std::optional<std::string_view> value) {
    if (!value) return {level_enum::info, "INFO"};
    const std::string v = utils::text::trimmed_upper(*value);
    if (v == "DEBUG") return {level_enum::debug, "DEBUG"};
    if (v == "INFO") return {level_enum::info, "INFO"};
    if (v == "WARNING" || v == "WARN") return {level_enum::warn, "WARNING"};
    if (v == "ERROR") return {level_enum::err, "ERROR"};
    if (v == "CRITICAL" || v == "FATAL") return {level_enum::critical, "CRITICAL"};
    if (v == "NOTSET") return {level_enum::trace, "NOTSET"};
    return {level_enum::info, "INFO"};
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').set_pattern(std::string(LOG_PATTERN));
    return f;
}

// ---- SizeRotatingFileSink ---------------------------------------------------------------------

SizeRotatingFileSink::SizeRotatingFileSink(fs::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_();
}

SizeRotatingFileSink::~SizeRotatingFileSink() { close_(); }

void SizeRotatingFileSink::open_() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(errno, "cannot open log file", path_);
    // A log written by an older version may be readable by everyone: narrowed on every open.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    fd_ = fd;
}

void SizeRotatingFileSink::close_() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SizeRotatingFileSink::rotate_() {
    close_();
    auto numbered = [this](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
    // rename() replaces the destination, so the oldest backup drops out on the first move.
    for (int i = backup_count_ - 1; i >= 1; --i) {
        const fs::path from = numbered(i);
        if (fs::exists(from)) fs::rename(from, numbered(i + 1));
    }
    if (fs::exists(path_)) fs::rename(path_, numbered(1));
    open_();
}

void SizeRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    try {
        if (fd_ < 0) open_();  // a failed rotation left the file closed
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw_errno(errno, "cannot examine log file", path_);
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        // An empty file is never rotated: that would only push a real backup out.
        if (max_bytes_ > 0 && backup_count_ > 0 && S_ISREG(st.st_mode) && size > 0 &&
            size + line.size() >= max_bytes_) {
            rotate_();
        }
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "cannot write log file", path_);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    } catch (const std::exception& e) {
        report_error("record lost for", path_, e);
    }
}

void SizeRotatingFileSink::flush_() {
    // Records are written straight to the file descriptor; nothing is buffered here.
}

// ---- set-up -----------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return get_logger_locked(r, name);
}

fs::path setup_logging(bool force) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);

    config::ensure_data_dirs();
    const fs::path path = config::logs_dir() / LOG_FILE_NAME;
    r.active_path = path;
    if (r.set_up && !force) return path;
    // Until this call completes, a later call without force finishes the set-up.
    r.set_up = false;

    const char* raw = std::getenv("TAVRIN_LOG_LEVEL");
    const LogLevel level = parse_log_level(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    r.root_level = level.level;

    if (force) {
        // Dropping the last reference closes the old file; closing cannot fail in a way that
        // matters here.
        auto old = r.root->take_all();
        for (auto& sink : old) {
            try {
                sink->flush();
            } catch (...) {
            }
        }
    }

    const auto current = r.root->sinks();
    auto prepare = [&level](const spdlog::sink_ptr& sink) {
        sink->set_level(level.level);
        sink->set_formatter(make_formatter());
        return sink;
    };
    const bool has_stream = std::any_of(current.begin(), current.end(), [](const spdlog::sink_ptr& s) {
        return std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(s) != nullptr;
    });
    const bool has_file = std::any_of(current.begin(), current.end(), [](const spdlog::sink_ptr& s) {
        return std::dynamic_pointer_cast<SizeRotatingFileSink>(s) != nullptr;
    });
    if (!has_stream) r.root->add(prepare(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    if (!has_file) r.root->add(prepare(std::make_shared<SizeRotatingFileSink>(path)));

    if (level.level > level_enum::debug) {
        for (std::string_view name : LIBRARY_LOGGERS) r.own_levels[std::string(name)] = level_enum::warn;
    }
    for (auto& [name, logger] : r.loggers) logger->set_level(effective_level(r, name));

    // The utilities sit below logging in the layering, so they report through a hook.
    utils::amount_words::set_debug_sink([](std::string_view message) {
        get_logger("tavrin.amount_words")->debug("{}", message);
    });

    r.set_up = true;
    // Written whatever the level, so every run's start and its level show in the log, also when
    // only warnings and worse are kept.
    const std::string text = fmt::format("Logging started -> {} (level={})", path.string(), level.name);
    r.root->log_unfiltered(spdlog::details::log_msg("tavrin", level_enum::info, text));
    return path;
}

std::optional<fs::path> log_file_path() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.active_path;
}

fs::path logs_dir() { return config::logs_dir(); }

}  // namespace tavrin::logging_setup
