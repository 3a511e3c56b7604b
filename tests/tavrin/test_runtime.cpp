/*
 * Tests the lock file that keeps a second instance from starting, first by calls within the test
 * process and then with real processes. LockTest gives each test its own data directory and clears
 * the lock state around it. Child starts the LOCK_CHILD helper with the test's environment and
 * talks to it through pipes. The helper's "locked <pid>" line is the meeting point: once it has
 * been read, a test can look at the lock file, send a signal or close standard input to end the
 * helper normally.
 */
#include "tavrin/runtime.hpp"

#include "support/files.hpp"
#include "support/test_env.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace runtime = tavrin::runtime;

namespace {

using tavrin::testing::slurp;

// The temporary stream closes at the end of the statement, so the text is complete before another
// process reads it. The folder must already exist.
void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The helper program, started with pipes on its three standard streams.
class Child {
public:
    // Taken by value because the program name is put in front and posix_spawn needs pointers to
    // writable strings.
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these descriptors out of helpers started later. Otherwise a second
        // helper would hold the write end of the first one's standard input, and closing it here
        // would not signal its end.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made on 0, 1 and 2 do not inherit close-on-exec, so they survive the start of
        // the helper while the originals close.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), LOCK_CHILD);
        std::vector<char*> argv;
        // Stores pointers into the strings of args, by reference and after the insert above;
        // changing args from here on could leave them dangling.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, LOCK_CHILD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps its own three ends. With its copies of the helper's ends closed,
        // reading sees the end of the stream once the helper has gone.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // Cleans up when a test stops early: a helper still running is killed and reaped. The reaped_
    // check matters because a reaped process id may already belong to another process.
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        close_stdin();
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }

    // Expects one write to take the whole text, which suits the short lines sent here.
    void send(const std::string& text) { EXPECT_EQ(::write(in_, text.data(), text.size()), (ssize_t)text.size()); }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        // Marks the descriptor as closed, so a repeated call or the destructor does not close a
        // number that has since been reused.
        in_ = -1;
    }
    // The next line of standard output (without its line feed), or empty at its end or after 10 s.
    std::string line() {
        // Reads byte by byte so that nothing after the line feed is consumed. The 10-second limit
        // starts anew for each byte, and text received before a timeout or the end is returned as
        // it is.
        std::string s;
        char c;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return s;
            if (::read(out_, &c, 1) != 1 || c == '\n') return s;
            s += c;
        }
    }
    // The exit status (or 128 + signal).
    int wait() {
        // Blocks without a limit. Call it once per helper: after a reap waitpid fails and status
        // stays 0, which would look like a normal exit. A helper killed by SIGKILL gives 128 + 9 =
        // 137.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status when it ends within `limit`, else -1 (still running).
    int wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG returns 0 while the helper runs, so this asks every 10 ms until the deadline. On
        // -1 the helper is not marked as reaped, and the destructor still ends it.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reads up to the end of the stream, so it blocks until the helper has closed its standard
    // error; call it after wait().
    std::string rest_of_stderr() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof(buf))) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

private:
    // Stays -1 if the start fails. The destructor's check for a positive id is needed because
    // kill() with -1 addresses every process it may signal.
    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
};

// What the lock module logs while alive.
struct LogCapture : tavrin::testing::LogCapture {
    LogCapture() : tavrin::testing::LogCapture("tavrin.runtime", spdlog::level::info) {}
};

class LockTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::detail::reset_lock_path(); }
    // Releases first, while the path still names this test's file, and then forgets the path so
    // the next test works out its own.
    void TearDown() override {
        runtime::release_app_lock();
        runtime::detail::reset_lock_path();
    }
    fs::path lock() const { return data_.path() / "tavrin.lock"; }
    std::string self() const { return std::to_string(::getpid()); }

    // A process id that no process has: a child that has been started and reaped.
    static long dead_pid() {
        pid_t pid = ::fork();
        // _exit skips the exit handlers and stream buffers copied from the test process. The
        // reaping that follows is needed too, since an unreaped child still has its process id.
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    // Built with the fixture, so it is in place before SetUp() and remains until after TearDown().
    tavrin::testing::ScopedDataDir data_;
};

TEST_F(LockTest, PathIsTheLockFileOfTheDataDirectory) {
    EXPECT_EQ(runtime::lock_path(), data_.path() / "tavrin.lock");
}

TEST_F(LockTest, ReadsTheFirstWordAsTheOwner) {
    struct Case {
        std::string content;
        long owner;
    };
    // The whole first word must be a number: "12ab" gives 0, not 12. A number too large for the
    // type also gives 0, the value that stands for no owner.
    const std::vector<Case> cases = {
        {"1234\n", 1234}, {"  77 trailing words\n", 77}, {"abc\n", 0}, {"", 0}, {"   \n\t", 0}, {"12ab", 0},
        {"99999999999999999999999", 0},
    };
    EXPECT_EQ(runtime::read_lock_pid(), 0) << "no file";
    fs::create_directories(data_.path());
    for (const auto& c : cases) {
        put(lock(), c.content);
        EXPECT_EQ(runtime::read_lock_pid(), c.owner) << '"' << c.content << '"';
    }
}

TEST_F(LockTest, LivenessOfProcessIds) {
    EXPECT_TRUE(runtime::pid_alive(::getpid()));
    EXPECT_TRUE(runtime::pid_alive(1)) << "another user's process still counts as alive";
    // To kill(), 0 and negative numbers mean process groups, so probing them could succeed; they
    // have to be answered as not alive.
    EXPECT_FALSE(runtime::pid_alive(0));
    EXPECT_FALSE(runtime::pid_alive(-5));
    EXPECT_FALSE(runtime::pid_alive(dead_pid()));
}

// A lock nobody owns (own id, garbage, nothing, blanks, a dead process) is taken over; only the
// dead owner is worth a log line.
TEST_F(LockTest, TakesALockNobodyOwns) {
    fs::create_directories(data_.path());
    const std::string dead = std::to_string(dead_pid());
    for (const std::string& content : std::vector<std::string>{self() + "\n", std::string("abc"), std::string(""), std::string("   "), dead + "\n"}) {
        put(lock(), content);
        // A new capture for each content, so the text compared below belongs to this take-over
        // alone.
        LogCapture logs;
        EXPECT_EQ(runtime::try_acquire_app_lock(), std::nullopt) << content;
        EXPECT_EQ(slurp(lock()), self() + "\n");
        if (content == dead + "\n") {
            EXPECT_EQ(logs.text(), "info Clearing stale lock from dead PID " + dead + "\n");
        } else {
            EXPECT_EQ(logs.text(), "") << content;
        }
    }
    // The name of the working file carries the process id; none may be left once the lock is in
    // place.
    EXPECT_FALSE(fs::exists(lock().string() + "." + self() + ".tmp"));
}

TEST_F(LockTest, ReleaseRemovesOnlyOwnLockAndNeverFails) {
    runtime::release_app_lock();  // no file
    ASSERT_EQ(runtime::try_acquire_app_lock(), std::nullopt);
    runtime::release_app_lock();
    EXPECT_FALSE(fs::exists(lock()));
    runtime::release_app_lock();

    // Process 1 is alive and is not this process, so the file counts as another owner's and must
    // survive the release.
    put(lock(), "1\n");  // someone else's
    runtime::release_app_lock();
    EXPECT_EQ(slurp(lock()), "1\n");
}

TEST_F(LockTest, WritingTheLockFailsToTheCaller) {
    fs::create_directories(data_.path());
    fs::create_directory(lock());  // a folder where the file should be
    // The failure arrives as an exception, distinct from a returned process id, which means
    // refused, and from nullopt, which means acquired.
    EXPECT_THROW(runtime::try_acquire_app_lock(), std::system_error);
}

TEST_F(LockTest, RefusedWhileALiveProcessHoldsIt) {
    fs::create_directories(data_.path());
    put(lock(), "1\n");
    EXPECT_EQ(runtime::try_acquire_app_lock(), 1L);
    EXPECT_EQ(slurp(lock()), "1\n") << "a refused start changes nothing";
}

TEST_F(LockTest, RefusedStartMessage) {
    // The message names the running executable, which is the test program here and LOCK_CHILD in
    // the test with two processes.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(runtime::refused_start_message(4321),
              "TAVRIN is already running (PID 4321).\n"
              "Close that window, or press Ctrl+C in its terminal.\n"
              "If it is stuck:  kill 4321\n"  // this platform's own way, not the Windows command
              "Then start again. To force this instance:  " + exe + " --force\n");
}

// ---- real processes ---------------------------------------------------------------------------

TEST_F(LockTest, ExitSignalsReleaseTheLockAndExitZero) {
    for (const bool pipe_mode : {false, true}) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(pipe_mode ? "pipe " : "plain ") + std::to_string(sig));
            std::vector<std::string> args;
            if (pipe_mode) {
                args.push_back("--pipe");
            }
            Child child(args);
            // Waits until the helper has the lock; a signal sent earlier could arrive before it is
            // ready to handle one.
            ASSERT_EQ(child.line(), "locked " + std::to_string(child.pid()));
            EXPECT_EQ(slurp(lock()), std::to_string(child.pid()) + "\n");
            ::kill(child.pid(), sig);
            if (pipe_mode) {
                EXPECT_EQ(child.line(), "signal " + std::to_string(sig));
            }
            // Exit status 0 shows the signal was handled; a process ended by SIGTERM itself would
            // give 128 + 15 = 143.
            EXPECT_EQ(child.wait(), 0);
            EXPECT_FALSE(fs::exists(lock()));
            EXPECT_NE(slurp(data_.path() / "logs" / "tavrin.log")
                          .find("INFO tavrin.runtime: Received signal " + std::to_string(sig) + " — exiting"),
                      std::string::npos);
        }
    }
}

// The loop's thread is held (a statement on a server that stopped answering): the signal still
// ends the program, shortly after the grace time.
TEST_F(LockTest, AnExitSignalEndsTheProgramWhenItsLoopIsStuck) {
    Child child({"--stuck"});
    ASSERT_EQ(child.line(), "locked " + std::to_string(child.pid()));
    // Read before the signal is sent, so the measured time cannot come out shorter than the
    // helper's own wait.
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid(), SIGTERM);
    // The extra 5 seconds allow for a slow machine; a helper still stuck after that gives -1. The
    // next check sets the lower bound, so leaving before the grace time is over fails as well.
    EXPECT_EQ(child.wait_for(runtime::EXIT_GRACE + std::chrono::seconds(5)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, runtime::EXIT_GRACE);
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(LockTest, NormalEndReleasesTheLock) {
    Child child({});
    ASSERT_EQ(child.line(), "locked " + std::to_string(child.pid()));
    // The end of standard input is the helper's cue to finish normally.
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(LockTest, SecondInstanceIsRefusedWithTheMessage) {
    Child first({});
    ASSERT_EQ(first.line(), "locked " + std::to_string(first.pid()));
    Child second({});
    // Waiting first makes sure both of the second helper's output streams have ended before they
    // are read.
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.line(), "");
    const std::string old = std::to_string(first.pid());
    // Standard error also carries the log; the message is what ends it.
    const std::string err = second.rest_of_stderr();
    const auto at = err.find("TAVRIN is already running");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at), "TAVRIN is already running (PID " + old + ").\n" +
                                           "Close that window, or press Ctrl+C in its terminal.\n" +
                                           "If it is stuck:  kill " + old + "\n" +
                                           "Then start again. To force this instance:  " LOCK_CHILD " --force\n");
    EXPECT_EQ(slurp(lock()), old + "\n");
}

TEST_F(LockTest, ForcedStartTakesOverAndTheOldOwnerLeavesItAlone) {
    Child first({});
    ASSERT_EQ(first.line(), "locked " + std::to_string(first.pid()));
    Child forced({"--force"});
    ASSERT_EQ(forced.line(), "locked " + std::to_string(forced.pid()));
    EXPECT_NE(slurp(data_.path() / "logs" / "tavrin.log")
                  .find("WARNING tavrin.runtime: Forcing start — previous PID " + std::to_string(first.pid()) +
                        " may still be alive"),
              std::string::npos);
    ::kill(first.pid(), SIGTERM);
    // The first helper runs its normal release on the way out, but the file now names the forced
    // one, so it has to leave it alone.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(slurp(lock()), std::to_string(forced.pid()) + "\n") << "the new owner's lock stays";
    forced.close_stdin();
    EXPECT_EQ(forced.wait(), 0);
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(LockTest, KilledOwnerLeavesAStaleLockTheNextStartClears) {
    Child first({});
    ASSERT_EQ(first.line(), "locked " + std::to_string(first.pid()));
    ::kill(first.pid(), SIGKILL);
    // SIGKILL cannot be caught, so the lock file stays. Reaping is required here: until then the
    // dead helper keeps its process id and would still count as alive, and the next start would be
    // refused.
    first.wait();
    ASSERT_EQ(slurp(lock()), std::to_string(first.pid()) + "\n");
    Child next({});
    EXPECT_EQ(next.line(), "locked " + std::to_string(next.pid()));
    EXPECT_NE(slurp(data_.path() / "logs" / "tavrin.log")
                  .find("INFO tavrin.runtime: Clearing stale lock from dead PID " + std::to_string(first.pid())),
              std::string::npos);
}

// Started at the same moment, on a stale lock (the case that needs clearing first): exactly one runs.
TEST_F(LockTest, OfSeveralStartedTogetherExactlyOneRuns) {
    fs::create_directories(data_.path());
    for (int round = 0; round < 5; ++round) {
        put(lock(), std::to_string(dead_pid()) + "\n");
        std::vector<std::unique_ptr<Child>> children;
        // All six are started before any gets its start time, so the time each takes to load does
        // not spread out their attempts.
        for (int i = 0; i < 6; ++i) children.push_back(std::make_unique<Child>(std::vector<std::string>{"--go"}));
        // 50 ms ahead, to let every helper receive its line before the moment comes. The system
        // clock is used because its time since the epoch means the same in all processes.
        const auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
        const std::string when =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()) + "\n";
        for (auto& c : children) c->send(when);
        int running = 0, refused = 0;
        pid_t owner = 0;
        for (auto& c : children) {
            // A refused helper ends without a line, so line() returns an empty string and the
            // other branch collects its exit status.
            const std::string said = c->line();
            if (said == "locked " + std::to_string(c->pid())) {
                ++running;
                owner = c->pid();
            } else {
                EXPECT_EQ(c->wait(), 1);
                ++refused;
            }
        }
        EXPECT_EQ(running, 1);
        EXPECT_EQ(refused, 5);
        EXPECT_EQ(slurp(lock()), std::to_string(owner) + "\n");
        // Done after all six have been counted. If the winner ended sooner, its lock would be free
        // and a slower helper could acquire it, making two winners.
        for (auto& c : children) c->close_stdin();
        for (auto& c : children) {
            // The refused helpers were already reaped while counting, so the owner is the one left
            // to wait for.
            if (c->pid() == owner) {
                EXPECT_EQ(c->wait(), 0);
            }
        }
        EXPECT_FALSE(fs::exists(lock()));
    }
}

}  // namespace
