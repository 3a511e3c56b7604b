/*
 * Checks the process-wide logging set-up and the size-rotating file sink behind it by writing real
 * files in temporary directories and reading them back. The set-up tests choose a data directory
 * and a TAVRIN_LOG_LEVEL, call setup_logging and compare the log file, standard error and logger
 * levels. The sink tests build a sink directly and measure bytes and backup files. Logging state
 * outlives a test, so order matters: the first test needs a process without set-up, and the DEBUG
 * test must come before any set-up at a higher level. The set-up tests therefore pass true to get
 * handlers for their own directory.
 */
#include "tavrin/logging_setup.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spdlog/pattern_formatter.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace logging_setup = tavrin::logging_setup;
using logging_setup::SizeRotatingFileSink;
using spdlog::level::level_enum;
using tavrin::testing::ScopedDataDir;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

// The line feeds are dropped, and a last line without one still counts. A missing file gives an
// empty vector, which the thread test relies on when it reads backups that may not exist.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A missing file and an empty one both give an empty string, so a comparison with expected text
// also fails when the file was not written at all.
std::string content_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// A data directory of its own and a chosen log level for one set-up.
struct LogEnv {
    explicit LogEnv(std::optional<std::string> level) : level_env("TAVRIN_LOG_LEVEL", std::move(level)) {}
    // Spells out the expected location without asking the logging module, so that log_file_path()
    // and the result of setup_logging() can be compared with it.
    fs::path log() const { return dir / "logs" / "tavrin.log"; }

    ScopedDataDir dir;
    ScopedEnv level_env;
};

// A file sink whose lines are the bare message, so record lengths are exact.
std::shared_ptr<SizeRotatingFileSink> bare_sink(const fs::path& path, std::uintmax_t max_bytes = logging_setup::LOG_MAX_BYTES,
                                                int backups = logging_setup::LOG_BACKUP_COUNT) {
    auto sink = std::make_shared<SizeRotatingFileSink>(path, max_bytes, backups);
    // "%v" leaves the message and the formatter's line end, so a 20-character ASCII record takes
    // exactly 21 bytes.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return sink;
}

// Hands the record straight to the sink, past any logger and its level check. The record refers to
// the text without owning it, which holds because it is used within this call alone.
void log_bare(SizeRotatingFileSink& sink, const std::string& text) {
    sink.log(spdlog::details::log_msg("t", level_enum::info, text));
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so all
// bytes are in the file before a sink is opened on it.
void fill(const fs::path& p, std::size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// The number goes after the full name, as in "tavrin.log.1"; replacing the extension would give
// "tavrin.1" instead.
fs::path backup(const fs::path& log, int i) { return fs::path(log.string() + "." + std::to_string(i)); }

}  // namespace

// Runs first: the process has not set up logging yet.
TEST(LoggingSetup, BeforeSetupNoPathAndOnlyWarningsReachStderr) {
    // Holds only as long as nothing in this process has called setup_logging().
    EXPECT_EQ(logging_setup::log_file_path(), std::nullopt);
    auto logger = logging_setup::get_logger("tavrin.early");
    ::testing::internal::CaptureStderr();
    logger->info("quiet info");
    logger->warn("early warning");
    // The exact comparison shows two things: the info record was dropped, and the warning came out
    // bare, without time, level or logger name.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "early warning\n");
}

TEST(LoggingSetup, LevelTable) {
    struct Case {
        std::optional<std::string_view> value;
        level_enum level;
        std::string_view name;
    };
    // Blanks around the word and its case do not matter, and aliases give the full name:
    // "\tFATAL\n" becomes CRITICAL, "warn" becomes WARNING. The whole word must match, so
    // "WARNINGS" falls back to INFO, as do numbers, blanks and an unset value.
    const std::vector<Case> cases = {
        {"DEBUG", level_enum::debug, "DEBUG"},     {" debug ", level_enum::debug, "DEBUG"},
        {"info", level_enum::info, "INFO"},        {"Warning", level_enum::warn, "WARNING"},
        {"warn", level_enum::warn, "WARNING"},     {"ERROR", level_enum::err, "ERROR"},
        {"critical", level_enum::critical, "CRITICAL"}, {"\tFATAL\n", level_enum::critical, "CRITICAL"},
        {"notset", level_enum::trace, "NOTSET"},   {"verbose", level_enum::info, "INFO"},
        {"10", level_enum::info, "INFO"},          {"", level_enum::info, "INFO"},
        {"   ", level_enum::info, "INFO"},         {std::nullopt, level_enum::info, "INFO"},
        {"WARNINGS", level_enum::info, "INFO"},
    };
    for (const Case& c : cases) {
        const auto got = logging_setup::parse_log_level(c.value);
        // The fallback text keeps a failure message from dereferencing the unset case.
        EXPECT_EQ(got.level, c.level) << (c.value ? *c.value : "<unset>");
        EXPECT_EQ(got.name, c.name) << (c.value ? *c.value : "<unset>");
    }
}

// At DEBUG the library loggers keep following the program's level; this runs before any set-up
// at a higher level quietens them.
TEST(LoggingSetup, DebugLeavesLibraryLoggersAlone) {
    LogEnv env(" debug ");
    logging_setup::setup_logging(true);
    EXPECT_EQ(logging_setup::get_logger("qt")->level(), level_enum::debug);
    EXPECT_EQ(logging_setup::get_logger("httplib")->level(), level_enum::debug);
    logging_setup::get_logger("tavrin.i18n")->debug("a debug record");
    const auto lines = lines_of(env.log());
    EXPECT_EQ(count_containing(lines, " DEBUG tavrin.i18n: a debug record"), 1u);
    // The variable holds " debug ", but the start line shows the normalised name.
    EXPECT_TRUE(lines.front().ends_with("(level=DEBUG)"));
}

TEST(LoggingSetup, FirstLineFormatAndLevelFiltering) {
    LogEnv env("warn");
    ::testing::internal::CaptureStderr();
    // Capturing has already begun, so the start line is caught on standard error too; the
    // comparison of both outputs below needs that.
    const fs::path path = logging_setup::setup_logging(true);
    auto logger = logging_setup::get_logger("tavrin.sync.engine");
    logger->info("not kept");
    logger->warn("kept {}", 1);
    logger->critical("fatal");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(path, env.log());
    EXPECT_EQ(logging_setup::log_file_path(), env.log());
    EXPECT_EQ(logging_setup::logs_dir(), env.dir / "logs");
    const auto lines = lines_of(path);
    // Three lines at level WARNING: the start line, the warning and the critical record. The start
    // line is an INFO record and is written even though the level filters out "not kept".
    ASSERT_EQ(lines.size(), 3u) << content_of(path);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // The path goes into a regular expression, so its special characters get a backslash first:
    // "/a.b" becomes "\/a\.b". Without that a dot would match any character and a plus sign would
    // act as a repeat.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + " INFO tavrin: Logging started -> " +
                                                      std::regex_replace(path.string(), std::regex(R"([.\\/+-])"), R"(\$&)") +
                                                      R"( \(level=WARNING\))")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + " WARNING tavrin.sync.engine: kept 1"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + " CRITICAL tavrin.sync.engine: fatal"))) << lines[2];
    EXPECT_EQ(err, content_of(path)) << "standard error gets the same lines";

    // Above DEBUG the library loggers are quietened; the program's own follow the level.
    EXPECT_EQ(logging_setup::get_logger("qt")->level(), level_enum::warn);
    // This logger is first asked for after the set-up, so the level must reach new loggers as well
    // as existing ones.
    EXPECT_EQ(logging_setup::get_logger("tavrin.new")->level(), level_enum::warn);
}

TEST(LoggingSetup, SecondCallOnlyRecordsPathForceReplacesHandlers) {
    LogEnv first("INFO");
    logging_setup::setup_logging(true);
    auto logger = logging_setup::get_logger("tavrin.runtime");

    // Without force: folders made and path recorded, no handler added and no line written.
    {
        // Redirects the data directory for this block alone; the call after the block expects the
        // first directory again.
        ScopedDataDir other;
        EXPECT_EQ(logging_setup::setup_logging(), other / "logs" / "tavrin.log");
        EXPECT_EQ(logging_setup::log_file_path(), other / "logs" / "tavrin.log");
        EXPECT_TRUE(fs::is_directory(other / "logs"));
        EXPECT_FALSE(fs::exists(other / "logs" / "tavrin.log"));
    }
    EXPECT_EQ(logging_setup::setup_logging(), first.log());
    // The handlers were not touched by the two calls without force, so the record still lands in
    // the first file, although another path was recorded in between.
    logger->info("once");
    auto lines = lines_of(first.log());
    EXPECT_EQ(count_containing(lines, "Logging started"), 1u);
    EXPECT_EQ(count_containing(lines, "tavrin.runtime: once"), 1u);

    // With force: both handlers replaced, the line written again.
    ::testing::internal::CaptureStderr();
    logging_setup::setup_logging(true);
    // The logger was fetched before the forced set-up and must write through the new handlers
    // without being fetched again.
    logger->info("after force");
    const std::string err = ::testing::internal::GetCapturedStderr();
    lines = lines_of(first.log());
    // Two start lines in one file also show that the forced set-up appends to an existing log
    // instead of emptying it.
    EXPECT_EQ(count_containing(lines, "Logging started"), 2u);
    EXPECT_EQ(count_containing(lines, "tavrin.runtime: after force"), 1u);
    // The first and last position agree when the text occurs once, but also when it is missing,
    // since both are then npos. The next check rules out the second case.
    EXPECT_EQ(err.find("after force"), err.rfind("after force")) << "one stderr handler only";
    EXPECT_NE(err.find("after force"), std::string::npos);
}

TEST(LoggingSetup, ForceMovesToNewFileAndOldFileStopsGrowing) {
    LogEnv first("INFO");
    logging_setup::setup_logging(true);
    // Taken after the start line was written, so any later growth must come from a record sent to
    // the wrong file.
    const auto old_size = fs::file_size(first.log());
    {
        LogEnv second("INFO");
        logging_setup::setup_logging(true);
        logging_setup::get_logger("tavrin")->info("to the new file");
        EXPECT_EQ(count_containing(lines_of(second.log()), "to the new file"), 1u);
    }
    EXPECT_EQ(fs::file_size(first.log()), old_size);
}

TEST(LoggingSetup, UnopenableLogFileThrowsAndLaterSetupRecovers) {
    LogEnv env("INFO");
    // Creates "logs" and, inside it, a folder named "tavrin.log", which cannot be opened for
    // writing.
    fs::create_directories(env.log());  // a folder where the file should be
    EXPECT_THROW(logging_setup::setup_logging(true), std::system_error);
    fs::remove(env.log());
    // Called without force on purpose: the failed attempt must not count as a finished set-up, or
    // this call would only record the path and write no start line.
    logging_setup::setup_logging();
    logging_setup::get_logger("tavrin")->info("recovered");
    const auto lines = lines_of(env.log());
    EXPECT_EQ(count_containing(lines, "Logging started"), 1u);
    EXPECT_EQ(count_containing(lines, "recovered"), 1u);
}

// ---- the rotating file sink -------------------------------------------------------------------

TEST(RotatingSink, RotatesBeforeTheRecordThatReachesTheLimit) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    const auto limit = logging_setup::LOG_MAX_BYTES;

    // 5,242,870 bytes plus a 20-character record and its line end passes the limit.
    fill(log, 5'242'870);
    {
        auto sink = bare_sink(log);
        // The file would grow to 5,242,870 + 21 = 5,242,891 bytes, so the old content moves to
        // ".1" first and the record opens the new file.
        log_bare(*sink, std::string(20, 'r'));
    }
    EXPECT_EQ(fs::file_size(backup(log, 1)), 5'242'870u);
    EXPECT_EQ(content_of(log), std::string(20, 'r') + "\n");

    // One byte short of the limit stays; exactly at the limit rotates.
    fs::remove(backup(log, 1));
    // The 21 bytes of the next record bring this to limit - 1, the largest size that does not
    // rotate.
    fill(log, limit - 22);
    auto sink = bare_sink(log);
    log_bare(*sink, std::string(20, 'a'));
    EXPECT_FALSE(fs::exists(backup(log, 1)));
    // Measured while the sink is still open, so a record must have reached the file by the time
    // log() returns.
    EXPECT_EQ(fs::file_size(log), limit - 1);
    log_bare(*sink, "");  // a bare line end brings it to the limit
    // The backup lacks the byte that would have reached the limit: size is checked before writing,
    // and the line end goes to the new file.
    EXPECT_EQ(fs::file_size(backup(log, 1)), limit - 1);
    EXPECT_EQ(content_of(log), "\n");
}

// The log is its owner's alone, also one an older version left readable by everyone.
TEST(RotatingSink, LogFileIsOwnerOnly) {
    TempDir dir;
    // With this mask a plainly created file would be readable by everyone (0644), so the 0600
    // expected below must come from the sink. The mask belongs to the whole process and is put
    // back at the end.
    const mode_t old_mask = ::umask(022);
    const fs::path log = dir / "tavrin.log";
    (void)bare_sink(log);
    EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Reopens the file to others, so that the second sink has to tighten a file that already
    // exists, not just one it creates.
    fs::permissions(log, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    (void)bare_sink(log);
    EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ::umask(old_mask);
}

TEST(RotatingSink, CountsUtf8Bytes) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    // Ten "é" are 10 characters but 20 bytes: with the line end the record reaches the limit.
    fill(log, logging_setup::LOG_MAX_BYTES - 21);
    // Counted in bytes, limit - 21 + 21 reaches the limit and rotates. Counted in characters the
    // record would be 11 long and the file would stay at limit - 10.
    auto sink = bare_sink(log);
    std::string accents;
    for (int i = 0; i < 10; ++i) accents += "\xC3\xA9";
    log_bare(*sink, accents);
    EXPECT_TRUE(fs::exists(backup(log, 1)));
    EXPECT_EQ(content_of(log), accents + "\n");
}

TEST(RotatingSink, KeepsFiveBackupsNewestFirst) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    // Each record takes 9 bytes with its line end. The first fits under 10; each later one would
    // make 18, so it rotates first.
    auto sink = bare_sink(log, 10);
    for (int i = 0; i <= 6; ++i) log_bare(*sink, "record-" + std::to_string(i));  // six rotations
    EXPECT_EQ(content_of(log), "record-6\n");
    // After six rotations ".1" holds record-5 and ".5" holds record-1; record-0 has been pushed
    // out.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(content_of(backup(log, i)), "record-" + std::to_string(6 - i) + "\n");
    EXPECT_FALSE(fs::exists(backup(log, 6)));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // The log and five backups, so rotation leaves no other file behind in the directory.
    EXPECT_EQ(files, 6u);
}

TEST(RotatingSink, OversizedRecordIntoEmptyFileDoesNotRotate) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    auto sink = bare_sink(log, 10);
    // The 31 bytes exceed the limit of 10, but rotating an empty file would only produce an empty
    // backup and make no room.
    log_bare(*sink, std::string(30, 'x'));
    EXPECT_FALSE(fs::exists(backup(log, 1)));
    EXPECT_EQ(fs::file_size(log), 31u);
}

TEST(RotatingSink, AppendsAcrossRuns) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    // The temporary sink is destroyed at the end of each statement, so the second one reopens a
    // closed file, as a new run would.
    log_bare(*bare_sink(log), "run 1");
    log_bare(*bare_sink(log), "run 2");
    EXPECT_EQ(content_of(log), "run 1\nrun 2\n");
}

TEST(RotatingSink, FailedRotationLosesOnlyThatRecord) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    auto sink = bare_sink(log, 10, 1);
    log_bare(*sink, "first");
    // The inner folder keeps ".1" from being empty, so it can be neither replaced by a file nor
    // removed by a plain delete.
    fs::create_directories(backup(log, 1) / "blocker");  // the move to ".1" fails
    ::testing::internal::CaptureStderr();
    // 6 bytes are there and 12 would be added, so this record needs a rotation. The failure is
    // reported on standard error and does not reach the caller as an exception.
    log_bare(*sink, "lost record");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Logging error"), std::string::npos) << err;
    fs::remove_all(backup(log, 1));
    // 6 + 6 bytes pass the limit again and the rotation now succeeds. That "first" arrives in ".1"
    // shows the failed attempt left the log's content in place and the sink usable.
    log_bare(*sink, "after");
    EXPECT_EQ(content_of(backup(log, 1)), "first\n");
    EXPECT_EQ(content_of(log), "after\n");
}

TEST(RotatingSink, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    const fs::path log = dir / "tavrin.log";
    auto sink = std::make_shared<SizeRotatingFileSink>(log, 64 * 1024, 5);
    sink->set_formatter(logging_setup::make_formatter());
    auto logger = std::make_shared<spdlog::logger>("tavrin.threads", sink);
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the threads run; the logger is shared by
        // reference and outlives them through the joins below.
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) logger->info("t{}-{} {}", t, i, std::string(200, 'a' + t));
        });
    }
    for (auto& th : pool) th.join();

    // The back-reference demands 200 equal letters, so a piece of another thread's line inside
    // this one breaks the match.
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO tavrin\.threads: t(\d)-\d+ ([a-h])\2{199})");
    std::size_t total = 0;
    for (const fs::path& p : {log, backup(log, 1), backup(log, 2), backup(log, 3), backup(log, 4), backup(log, 5)}) {
        for (const auto& line : lines_of(p)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            // Thread 0 writes "a", thread 7 writes "h"; a mismatch means the head and tail of a
            // line came from different threads.
            EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
            ++total;
        }
        // A backup may be missing, and file_size() throws for a missing file.
        if (fs::exists(p)) {
            EXPECT_LT(fs::file_size(p), 64u * 1024u);
        }
    }
    // 64 KiB files and five backups keep the newest ~1,600 of the 2,400 lines.
    EXPECT_GT(total, 1000u);
}
