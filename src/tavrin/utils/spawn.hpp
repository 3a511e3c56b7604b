// The one way this program starts another program (lp, lpstat, the database dump tool, a file
// opener): an argument vector, never a shell; the payload on standard input; standard output and
// error captured; a time-out after which the child is killed. Every descriptor the child does not
// need stays closed in it. A child never outlives this program: it gets SIGKILL when the thread
// that started it ends (the parent-death signal), and a signal's exit path kills it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::utils {

struct SpawnOptions {
    // argv[0] is the program: an absolute path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    std::string stdin_data;
    std::chrono::milliseconds timeout{30000};
    // Extra or replaced environment variables for the child (the rest is inherited).
    std::map<std::string, std::string> env;
    // Cap on captured output per stream; the rest is read and dropped.
    std::size_t max_output = 16 * 1024 * 1024;
    // Asked a few times a second; true ends the child (SpawnResult::cancelled).
    std::function<bool()> cancelled{};
    // When set, the child is ended once this long passes with no progress: nothing on its
    // output streams and no change of what `progress` answers (a result file's size, say).
    std::chrono::milliseconds idle_timeout{0};
    std::function<std::uintmax_t()> progress{};
};

struct SpawnResult {
    bool started = false;    // false: the program was not found or could not be started
    bool timed_out = false;  // killed after the time-out
    bool cancelled = false;  // killed because `cancelled` answered true
    bool stalled = false;    // killed after `idle_timeout` without progress
    int exit_code = -1;      // the exit status, or -1 when killed by a signal or not started
    int signal = 0;          // the signal that ended the child, if any
    std::string out;
    std::string err;
    std::string error;  // why it was not started (never holds the payload)

    bool ok() const { return started && !timed_out && !cancelled && !stalled && exit_code == 0; }
};

// Looks a bare program name up on PATH; an absolute or relative path is returned as it is when
// it names an executable file. nullopt when nothing is found.
using ExecutableLookup = std::function<std::optional<std::filesystem::path>(const std::string&)>;
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Tests replace the look-up (for example to point "lp" at a fake); an empty function restores
// the PATH search.
void set_executable_lookup(ExecutableLookup lookup);

SpawnResult run_process(const SpawnOptions& options);

}  // namespace tavrin::utils
