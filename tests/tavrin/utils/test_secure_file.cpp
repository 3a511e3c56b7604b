/*
 * Checks the private-file helpers against a real file system, judging them by permission bits,
 * directory entries and bytes read back. Each test that needs scratch files makes its own
 * temporary directory, and the small helpers above the tests prepare files with a known mode and
 * look at the result. Reads come back as an optional, so a missing file stays distinct from an
 * empty one, while other failures surface as std::system_error.
 */
#include "tavrin/utils/secure_file.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;
using tavrin::testing::TempDir;
using namespace tavrin::utils;

namespace {

unsigned mode_of(const fs::path& p) {
    // Zeroed so that a failed stat, which only records a test failure, still yields mode 0. The
    // mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

void write_plain(const fs::path& p, const std::string& text, unsigned mode) {
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes. The explicit chmod makes the mode independent of the umask.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, static_cast<fs::perms>(mode));
}

// Restores the umask after a test that opens it wide.
struct ScopedUmask {
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(SecureFile, WriteIsOwnerOnlyEvenWithWideUmaskAndReplacesOldContent) {
    TempDir dir;
    // With no umask to strip bits, 0600 can only come from the writer itself.
    ScopedUmask wide(0);
    const fs::path target = dir / "db_config.json";
    write_plain(target, "old content that is longer", 0644);

    // The explicit length carries the NUL at offset 28 and bytes after it, which a plain C string
    // would lose.
    const std::string content("{\"password\": \"s\\u00e9cret\"}\n\0tail", 32);
    write_private_file(target, content);

    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "temporary file left behind";
}

TEST(SecureFile, WriteReplacesSymlinkInsteadOfWritingThroughIt) {
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere.txt";
    write_plain(elsewhere, "keep me", 0644);
    const fs::path link = dir / "settings.json";
    fs::create_symlink(elsewhere, link);

    write_private_file(link, "new");

    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(read_file(elsewhere), "keep me");
}

TEST(SecureFile, FailedWriteThrowsAndLeavesNoTemporaryFile) {
    TempDir dir;
    EXPECT_THROW(write_private_file(dir / "missing" / "x.json", "data"), std::system_error);

    // A folder at the target: the final move fails after the temporary file was written.
    fs::create_directory(dir / "occupied");
    fs::create_directory(dir / "occupied" / "inner");
    EXPECT_THROW(write_private_file(dir / "occupied", "data"), std::system_error);
    // Only "occupied" may remain: neither failed write leaves a file here, and the first does not
    // create "missing".
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_TRUE(fs::is_directory(dir / "occupied" / "inner"));
}

TEST(SecureFile, TightenRemovesGroupAndOtherBitsOnly) {
    TempDir dir;
    struct Case {
        unsigned before;
        unsigned after;
    };
    // Bits are cleared, not set to a fixed mode: 0604 loses the 4 and becomes 0600, but 0400 stays
    // 0400 and gains no write bit.
    for (Case c : {Case{0644, 0600}, Case{0660, 0600}, Case{0604, 0600}, Case{0600, 0600}, Case{0400, 0400}}) {
        const fs::path p = dir / "f";
        write_plain(p, "x", c.before);
        tighten_private_file(p);
        EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
        fs::remove(p);
    }
    EXPECT_NO_THROW(tighten_private_file(dir / "absent"));
}

TEST(SecureFile, TightenFailureThrows) {
    // /proc files are group/other readable and refuse chmod, even for root.
    if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
    EXPECT_THROW(tighten_private_file("/proc/self/status"), std::system_error);
}

TEST(SecureFile, ReadFileMissingIsNulloptOtherErrorsThrow) {
    TempDir dir;
    EXPECT_EQ(read_file(dir / "absent"), std::nullopt);
    EXPECT_EQ(read_file(dir / "absent" / "deeper"), std::nullopt);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
    write_plain(dir / "empty", "", 0600);
    // An empty file gives an engaged optional holding "", not nullopt.
    EXPECT_EQ(read_file(dir / "empty"), std::string());
}
