// Work that may keep the database server busy for longer than one read may take: schema
// upgrades, recounts, rebuilds, whole-catalogue batches. A unit of work begun while a LongWork is
// alive on its thread gets a server connection of its own whose reads wait for as long as the
// server is working on the statement: a watching connection asks the server, once every read
// timeout, whether it is still running it. While it is, the work's listener hears how long it
// has waited; a server that does not answer the question fails the statement as one that does
// not answer. Elsewhere (the local file, and outside long work) nothing changes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace tavrin::db {

struct WorkProgress {
    std::string what;              // the innermost work's name ("schema_upgrade", "recount", ...)
    std::chrono::seconds waited;   // how long the statement has run so far
};
using ProgressListener = std::function<void(const WorkProgress&)>;

// Names of the program's long work (a screen shows its own text for each).
inline constexpr const char* WORK_SCHEMA_UPGRADE = "schema_upgrade";
inline constexpr const char* WORK_DEFAULTS = "defaults";
inline constexpr const char* WORK_RECOUNT = "recount";
inline constexpr const char* WORK_SEARCH_INDEX = "search_index";
inline constexpr const char* WORK_SUMMARY_REBUILD = "summary_rebuild";

class LongWork {
public:
    // `what` names the work (empty: the enclosing one's name); `listener` hears its progress
    // (none: the enclosing one's, and outside any the log). It is called on the watching
    // thread, never on the work's own, while the work waits for the server.
    // `stop` (the nearest given), once set, stops a statement the work waits for: it is ended
    // on the server within a moment and fails, so a closing program is not held by it.
    explicit LongWork(std::string what, ProgressListener listener = {}, const std::atomic<bool>* stop = nullptr);
    ~LongWork();
    LongWork(const LongWork&) = delete;
    LongWork& operator=(const LongWork&) = delete;

    // Is long work running on this thread?
    static bool active();
    // For a statement about to start: the innermost name, the nearest listener and stop flag.
    struct Current {
        std::string what;
        ProgressListener listener;
        const std::atomic<bool>* stop = nullptr;
    };
    static Current current();

private:
    std::string what_;
    ProgressListener listener_;
    const std::atomic<bool>* stop_;
};

}  // namespace tavrin::db
