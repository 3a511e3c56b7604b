/*
 * Runs real child programs through run_process and checks what comes back: output, exit code, and
 * the flags for starting and timing out. Options go in as one struct holding argv, stdin data and
 * timeout. The last test swaps the process-wide executable lookup, so it has to put it back for
 * later tests.
 */
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrin::utils::run_process;
using tavrin::utils::SpawnOptions;

TEST(Spawn, PassesArgvAndStdinWithoutAShell) {
    SpawnOptions o;
    // A shell would expand these; the child must see them literally.
    o.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "$HOME", "a b", "`id`;x"};
    o.stdin_data = "payload\n";
    auto r = run_process(o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "$HOME|a b|`id`;x|payload\n");
}

TEST(Spawn, ReportsExitCodeStderrAndMissingPrograms) {
    SpawnOptions o;
    o.argv = {"sh", "-c", "echo oops >&2; exit 3"};
    auto r = run_process(o);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_FALSE(r.ok());

    // A program that can't be found is reported through started and error, not by an exception.
    o.argv = {"tavrin-no-such-program-xyz"};
    r = run_process(o);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

TEST(Spawn, KillsAChildThatOutlivesTheTimeout) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    // Far below the 30 second sleep, so passing proves the child was not waited out, yet roomy for
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Spawn, LargePayloadBothWaysDoesNotDeadlock) {
    SpawnOptions o;
    o.argv = {"cat"};
    // 3 MiB exceeds the usual pipe buffer. cat echoes while still reading, so a parent that wrote
    // everything before reading would block against it.
    o.stdin_data.assign(3 * 1024 * 1024, 'x');
    auto r = run_process(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), o.stdin_data.size());
}

TEST(Spawn, ChildInheritsNoOtherDescriptor) {
    // Without close-on-exec: the helper must still keep it out of the child.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    SpawnOptions o;
    o.argv = {"sh", "-c", "ls /proc/self/fd | wc -l"};
    auto r = run_process(o);
    ::close(fd);
    ASSERT_TRUE(r.ok());
    // 0, 1, 2 and the descriptor ls opens on /proc/self/fd.
    EXPECT_LE(std::stoi(r.out), 4);
}

TEST(Spawn, LookupCanBeReplaced) {
    tavrin::utils::set_executable_lookup([](const std::string& name) -> std::optional<std::filesystem::path> {
        if (name == "fake-tool") return std::filesystem::path("/bin/echo");
        return std::nullopt;
    });
    SpawnOptions o;
    o.argv = {"fake-tool", "hi"};
    auto r = run_process(o);
    // Reset before the ASSERT, which returns from the test on failure and would leave the fake
    // lookup in place.
    tavrin::utils::set_executable_lookup({});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "hi\n");
}
