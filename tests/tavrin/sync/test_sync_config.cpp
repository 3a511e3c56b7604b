/*
 * Checks how the sync settings are read from, kept in and written to one JSON file in a temporary
 * data directory. Reading never fails: a missing or broken file gives defaults, and loose values
 * are converted field by field. Saving writes a fixed, owner-only format, and updates made at the
 * same time must not undo one another. Two layers sit over the file: a cached copy that is
 * replaced when the file changes, and a success time held in memory until a write is due. Tests
 * that concern the file itself therefore read its raw bytes instead of loading it.
 */
#include "tavrin/sync/sync_config.hpp"

#include "support/test_env.hpp"
#include "tavrin/config.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tavrin::sync::SyncConfig;
using tavrin::sync::SyncStatus;
namespace tsync = tavrin::sync;

namespace {

// Binary mode keeps the bytes as they are, for exact comparison. A file that cannot be opened
// reads as an empty string.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites the existing file in place, so it stays the same file with the same permissions. The
// stream closes on return, which puts the content on disk before the next load.
void write_bytes(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// plain owner-only file gives 0600.
unsigned mode_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Checks the form: 36 characters, dashes at 8, 13, 18 and 23, hex digits elsewhere, version digit
// 4 at index 14 and a variant digit of 8, 9, a or b at index 19. In
// 6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b these two are the 4 of "4e5f" and the 8 of "8a6b". The size
// is tested first, which keeps the fixed indexes in range.
bool looks_like_uuid4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return std::string("89ab").find(s[19]) != std::string::npos;
}

// What the settings module logs while alive.
struct LogCapture : tavrin::testing::LogCapture {
    LogCapture() : tavrin::testing::LogCapture("tavrin.sync.config") {}
};

class SyncConfigTest : public ::testing::Test {
protected:
    fs::path data_dir() const { return data_.path(); }
    fs::path file() const { return data_dir() / "sync_config.json"; }
    // Creates the directory first, since a test may write its file before any load has made the
    // data folders.
    void put(const std::string& content) {
        fs::create_directories(data_dir());
        write_bytes(file(), content);
    }

    tavrin::testing::ScopedDataDir data_{"data"};
};

// Equal to the defaults in every field but the device id, which must be a fresh UUID.
void expect_defaults(const SyncConfig& cfg) {
    SyncConfig expected;
    // Taking over the random id lets one comparison cover the remaining fields.
    expected.device_id = cfg.device_id;
    EXPECT_EQ(cfg, expected);
    EXPECT_TRUE(looks_like_uuid4(cfg.device_id)) << cfg.device_id;
}

}  // namespace

TEST_F(SyncConfigTest, NoFileReadsAsStandaloneDefaultsWithAFreshIdEachTime) {
    const SyncConfig a = tsync::load_sync_config();
    const SyncConfig b = tsync::load_sync_config();
    expect_defaults(a);
    expect_defaults(b);
    EXPECT_EQ(a.mode, "standalone");
    EXPECT_EQ(a.listen_port, 8765);
    EXPECT_TRUE(a.auto_sync);
    EXPECT_EQ(a.auto_sync_interval_sec, 120);
    // With no file there is nowhere to keep the id, so two loads make two different ones.
    EXPECT_NE(a.device_id, b.device_id);
    EXPECT_FALSE(fs::exists(file())) << "reading must not create the file";
    EXPECT_TRUE(fs::is_directory(data_dir() / "logs")) << "reading creates the data folders";
    EXPECT_EQ(tsync::config_path(), file());
}

TEST_F(SyncConfigTest, BrokenFilesReadAsDefaultsWithAWarningAndAreLeftAlone) {
    // Some entries are not a JSON object at all, others hold a port or interval that is no whole
    // number in range. A single such field discards the whole file, token included. The last entry
    // nests 100,000 arrays, which must end in the same warning instead of exhausting the stack.
    const std::string cases[] = {
        "",
        "   \n",
        "not json",
        "[1, 2, 3]",
        "\"just text\"",
        "null",
        "{\"mode\": \"terminal\",",
        "{\"api_token\": \"secret-token-123",  // cut off inside the token
        "{\"listen_port\": \"80x\"}",
        "{\"listen_port\": \"8 0\"}",
        "{\"listen_port\": \"  \"}",
        "{\"listen_port\": 80.5}",
        "{\"listen_port\": true}",
        "{\"listen_port\": [8765]}",
        "{\"listen_port\": 99999999999}",
        "{\"auto_sync_interval_sec\": \"1.5\"}",
        "{\"auto_sync_interval_sec\": {}}",
        "{\"device_name\": \"caixa \xff\"}",  // not UTF-8
        "{\"api_token\": \"secret-token-123\", \"mode\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE("content: " + content);
        put(content);
        LogCapture log;
        // The load must return defaults and not throw, so a damaged file cannot stop the program
        // from starting.
        expect_defaults(tsync::load_sync_config());
        EXPECT_NE(log.text().find("warning Invalid sync_config.json — using defaults"), std::string::npos)
            << log.text();
        // Two of the entries contain a token, and a parser message that quotes its input would put
        // it in the log.
        EXPECT_EQ(log.text().find("secret-token"), std::string::npos) << "token leaked: " << log.text();
        // The damaged file keeps its bytes, so whatever is still readable in it can be recovered
        // by hand.
        EXPECT_EQ(read_bytes(file()), content);
    }
}

TEST_F(SyncConfigTest, FieldsFollowTheReadingRules) {
    // Mode is trimmed and lowercased, and an unknown one falls back to standalone. Switches go by
    // emptiness: 0, "" and null are off, but the text "false" is on because it is not empty. Port
    // and interval keep their default for 0, "0", "" and null, while "-5" is taken as -5.
    const struct {
        const char* content;
        std::function<void(SyncConfig&)> expect;  // applied to the defaults
    } cases[] = {
        {"{}", [](SyncConfig&) {}},
        {R"({"unknown": 1, "nested": {"mode": "terminal"}})", [](SyncConfig&) {}},
        {R"({"mode": "  Terminal "})", [](SyncConfig& c) { c.mode = "terminal"; }},
        {R"({"mode": "hub"})", [](SyncConfig&) {}},
        {R"({"mode": ""})", [](SyncConfig&) {}},
        {R"({"mode": null})", [](SyncConfig&) {}},
        {R"({"mode": 7})", [](SyncConfig&) {}},
        {R"({"host_enabled": "false"})", [](SyncConfig& c) { c.host_enabled = true; }},
        {R"({"host_enabled": 1})", [](SyncConfig& c) { c.host_enabled = true; }},
        {R"({"host_enabled": true})", [](SyncConfig& c) { c.host_enabled = true; }},
        {R"({"host_enabled": 0, "auto_sync": 0})", [](SyncConfig& c) { c.auto_sync = false; }},
        {R"({"host_enabled": "", "auto_sync": ""})", [](SyncConfig& c) { c.auto_sync = false; }},
        {R"({"host_enabled": null, "auto_sync": null})", [](SyncConfig& c) { c.auto_sync = false; }},
        {R"({"auto_sync": "false"})", [](SyncConfig&) {}},
        {R"({"listen_port": 0, "auto_sync_interval_sec": ""})", [](SyncConfig&) {}},
        {R"({"listen_port": null, "auto_sync_interval_sec": null})", [](SyncConfig&) {}},
        {R"({"listen_port": "0", "auto_sync_interval_sec": 0.0})", [](SyncConfig&) {}},
        {R"({"listen_port": 9000, "auto_sync_interval_sec": 45})",
         [](SyncConfig& c) { c.listen_port = 9000, c.auto_sync_interval_sec = 45; }},
        {R"({"listen_port": " 9001 ", "auto_sync_interval_sec": "+60"})",
         [](SyncConfig& c) { c.listen_port = 9001, c.auto_sync_interval_sec = 60; }},
        {R"({"listen_port": 9002.0, "auto_sync_interval_sec": "-5"})",
         [](SyncConfig& c) { c.listen_port = 9002, c.auto_sync_interval_sec = -5; }},
        {R"({"server_url": "  http://10.0.0.5:8765/ ", "api_token": "\ttok\n", "device_name": " Caixa \u00c1gua "})",
         [](SyncConfig& c) {
             // Blanks around the address are removed, but its closing slash stays.
             c.server_url = "http://10.0.0.5:8765/";
             c.api_token = "tok";
             c.device_name = "Caixa \xc3\x81gua";
         }},
        {R"({"server_url": null, "api_token": null, "device_name": 12})", [](SyncConfig& c) { c.device_name = "12"; }},
        {R"({"device_id": " 6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b "})",
         [](SyncConfig& c) { c.device_id = "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b"; }},
        {R"({"last_sync_at": " 2026-08-05T10:00:00+00:00 ", "last_error": "  boom  "})",
         [](SyncConfig& c) {
             // The two status fields are taken as written, without trimming, unlike the fields a
             // user fills in.
             c.last_sync_at = " 2026-08-05T10:00:00+00:00 ";
             c.last_error = "  boom  ";
         }},
        {R"({"last_sync_at": null, "last_error": false})", [](SyncConfig& c) { c.last_error = "false"; }},
        {"\xef\xbb\xbf{\"mode\": \"terminal\"}", [](SyncConfig& c) { c.mode = "terminal"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("content: ") + c.content);
        put(c.content);
        LogCapture log;
        const SyncConfig got = tsync::load_sync_config();
        SyncConfig expected;
        c.expect(expected);
        // A case that sets no id expects a fresh one, whose value cannot be known in advance; its
        // form is checked and then copied for the full comparison.
        if (expected.device_id.empty()) {
            EXPECT_TRUE(looks_like_uuid4(got.device_id)) << got.device_id;
            expected.device_id = got.device_id;
        }
        EXPECT_EQ(got, expected);
        // Conversions and fallbacks of this kind are silent; the warning belongs to files that are
        // given up as a whole.
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(SyncConfigTest, RolesFollowModeUrlTokenAndHostSwitch) {
    const struct {
        const char* mode;
        const char* url;
        const char* token;
        bool host;
        // Terminal needs the mode and a non-blank address, and paired needs a token as well.
        // Active needs mode and token but no address, so changes go on being queued while the
        // address is empty. Enabled is true for a terminal or a host.
        bool terminal, paired, active, enabled;
    } cases[] = {
        {"standalone", "", "", false, false, false, false, false},
        {"standalone", "http://h", "tok", false, false, false, false, false},
        {"terminal", "http://h", "", false, true, false, false, true},
        {"terminal", "http://h", "tok", false, true, true, true, true},
        {"terminal", "", "tok", false, false, false, true, false},  // URL cleared: hooks still queue
        {"terminal", "   ", "tok", false, false, false, true, false},
        {"terminal", "http://h", "  ", false, true, false, false, true},
        {"standalone", "", "", true, false, false, false, true},
    };
    for (const auto& c : cases) {
        // The fields are set directly and skip the trimming done on load, so the blank address and
        // token show that the methods themselves treat blanks as empty.
        SyncConfig cfg;
        cfg.mode = c.mode;
        cfg.server_url = c.url;
        cfg.api_token = c.token;
        cfg.host_enabled = c.host;
        SCOPED_TRACE(std::string(c.mode) + " url='" + c.url + "' token='" + c.token + "' host=" +
                     std::to_string(c.host));
        EXPECT_EQ(cfg.is_terminal(), c.terminal);
        EXPECT_EQ(cfg.is_paired(), c.paired);
        EXPECT_EQ(cfg.is_sync_active(), c.active);
        EXPECT_EQ(cfg.is_host(), c.host);
        EXPECT_EQ(cfg.sync_enabled(), c.enabled);
    }
}

TEST_F(SyncConfigTest, SaveWritesTheExactOwnerOnlyFormatAndReadsBack) {
    SyncConfig cfg;
    cfg.mode = "terminal";
    cfg.server_url = "http://10.0.0.5:8765";
    cfg.api_token = "tok/123";
    cfg.device_id = "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
    cfg.device_name = "Caixa \xc3\x81gua \xe2\x82\xac \xf0\x9f\x98\x80";  // Á, €, an emoji
    cfg.auto_sync_interval_sec = 60;
    // A quote, a line break and a control character, each of which has to come out escaped.
    cfg.last_error = "say \"hi\"\n\x7f";

    ::umask(022);
    const SyncConfig written = tsync::save_sync_config(cfg);
    EXPECT_EQ(written, cfg);
    // Pins key order, two-space indent, plain slashes and the missing line break at the end. Text
    // beyond ASCII is escaped as UTF-16 units, so the emoji U+1F600 becomes the pair d83d and
    // de00.
    EXPECT_EQ(read_bytes(file()),
              "{\n"
              "  \"mode\": \"terminal\",\n"
              "  \"host_enabled\": false,\n"
              "  \"listen_port\": 8765,\n"
              "  \"server_url\": \"http://10.0.0.5:8765\",\n"
              "  \"api_token\": \"tok/123\",\n"
              "  \"device_id\": \"6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b\",\n"
              "  \"device_name\": \"Caixa \\u00c1gua \\u20ac \\ud83d\\ude00\",\n"
              "  \"auto_sync\": true,\n"
              "  \"auto_sync_interval_sec\": 60,\n"
              "  \"last_sync_at\": \"\",\n"
              "  \"last_error\": \"say \\\"hi\\\"\\n\\u007f\"\n"
              "}");
    // Under the umask of 022 an ordinary new file would be 0644, so 0600 shows that the save sets
    // the permissions itself.
    EXPECT_EQ(mode_bits(file()), 0600u);
    EXPECT_EQ(tsync::load_sync_config(), cfg);
}

TEST_F(SyncConfigTest, SaveFillsAMissingDeviceIdThatThenStays) {
    SyncConfig cfg;
    // An id made of blanks counts as missing.
    cfg.device_id = "  ";
    const SyncConfig written = tsync::save_sync_config(cfg);
    EXPECT_TRUE(looks_like_uuid4(written.device_id)) << written.device_id;
    // Loads of a file without an id give a new one each time; two equal results mean that the id
    // was stored.
    EXPECT_EQ(tsync::load_sync_config().device_id, written.device_id);
    EXPECT_EQ(tsync::load_sync_config().device_id, written.device_id);
}

// The id a till on the shop's server keys its number blocks by: kept in the file, so a restart
// does not leave the till's block behind.
TEST_F(SyncConfigTest, TheKeptDeviceIdIsWrittenOnceAndThenStays) {
    // The id is written when the file is missing or lacks one. An existing id needs no write, and
    // a broken file is not overwritten, so the id returned for it is not kept.
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no file
        const char* id;                   // the id expected back; empty: a fresh one
        bool written;                     // the file is written with the id
    } cases[] = {
        {"no file", std::nullopt, "", true},
        {"no id in the file", R"({"mode": "terminal", "device_name": "Caixa 2"})", "", true},
        {"an id in the file", R"({"device_id": "7d2c4a0e-1f3b-4c5d-9e6f-0a1b2c3d4e5f"})",
         "7d2c4a0e-1f3b-4c5d-9e6f-0a1b2c3d4e5f", false},
        {"a broken file", "{\"device_id\": ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file left by the one before.
        fs::remove(file());
        if (c.file) put(*c.file);
        const std::string id = tsync::kept_device_id();
        if (*c.id != '\0') {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_TRUE(looks_like_uuid4(id)) << id;
        }
        if (c.written) {
            EXPECT_EQ(tsync::load_sync_config().device_id, id);
            EXPECT_EQ(tsync::kept_device_id(), id);  // the next start has the same
        } else if (c.file) {
            // For the broken file this also shows that the fresh id did not replace its content
            // with defaults.
            EXPECT_EQ(read_bytes(file()), *c.file);  // left as it was
        }
    }
    // The fields beside the id survive its first writing.
    put(R"({"mode": "terminal", "device_name": "Caixa 2"})");
    // The call writes the whole file again just to add the id, so the fields already in it have to
    // be carried over.
    tsync::kept_device_id();
    EXPECT_EQ(tsync::load_sync_config().device_name, "Caixa 2");
    EXPECT_EQ(tsync::load_sync_config().mode, "terminal");
}

TEST_F(SyncConfigTest, InvalidUtf8InAFieldIsReplacedInsteadOfFailingTheSave) {
    SyncConfig cfg = tsync::default_sync_config();
    // The byte c3 opens a two-byte character whose second byte was cut off. The save puts U+FFFD,
    // the bytes ef bf bd, in its place, so the 300 bytes read back as 302.
    cfg.last_error = std::string(299, 'x') + "\xc3";  // an error text cut inside a character
    tsync::save_sync_config(cfg);
    EXPECT_EQ(tsync::load_sync_config().last_error, std::string(299, 'x') + "\xef\xbf\xbd");
}

TEST_F(SyncConfigTest, AWiderFileIsTightenedAndStillRead) {
    put(R"({"mode": "terminal", "server_url": "http://h", "api_token": "tok"})");
    fs::permissions(file(), fs::perms(0644));
    ASSERT_EQ(mode_bits(file()), 0644u);
    // Reading is enough to narrow the permissions, and the values are still used in the same call.
    EXPECT_TRUE(tsync::load_sync_config().is_paired());
    EXPECT_EQ(mode_bits(file()), 0600u);

    // A save replacing an existing wider file leaves it owner-only as well.
    fs::permissions(file(), fs::perms(0666));
    tsync::save_sync_config(tsync::load_sync_config());
    EXPECT_EQ(mode_bits(file()), 0600u);
}

TEST_F(SyncConfigTest, StatusUpdateSetsTimeOrErrorAndKeepsTheRest) {
    SyncConfig base = tsync::default_sync_config();
    base.mode = "terminal";
    base.server_url = "http://h";
    base.api_token = "tok";
    // An old time and an old error are both set, so each update below shows which of the two it
    // replaces and which it keeps.
    base.last_sync_at = "2026-08-01T00:00:00+00:00";
    base.last_error = "old failure";
    tsync::save_sync_config(base);

    // Giving a time without an error reports a success: the time is replaced and the old failure
    // is cleared.
    SyncConfig after_success = tsync::update_sync_status({.last_sync_at = "2026-08-05T10:00:00+00:00"});
    SyncConfig expected = base;
    expected.last_sync_at = "2026-08-05T10:00:00+00:00";
    expected.last_error = "";
    EXPECT_EQ(after_success, expected);
    EXPECT_EQ(tsync::load_sync_config(), expected);

    // An error without a time leaves the last successful time in place.
    tsync::update_sync_status({.last_error = "host unreachable"});
    expected.last_error = "host unreachable";
    EXPECT_EQ(tsync::load_sync_config(), expected);

    // With neither given, the call clears the error and keeps the time.
    tsync::update_sync_status();
    expected.last_error = "";
    EXPECT_EQ(tsync::load_sync_config(), expected);
}

TEST_F(SyncConfigTest, ConcurrentStatusUpdatesAndSettingsSavesLoseNoField) {
    // The token and device id set here are touched by none of the threads, so a change in either
    // means that one write was based on an outdated copy.
    SyncConfig base = tsync::default_sync_config();
    base.mode = "terminal";
    base.server_url = "http://h";
    base.api_token = "tok";
    tsync::save_sync_config(base);

    constexpr int kRounds = 40;
    std::atomic<bool> lost{false};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Four threads report successes while a fifth changes the name. Both paths read the settings,
    // change a part and store the result, so one could overwrite the other's field if they were
    // not serialized.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &lost] {
            for (int i = 0; i < kRounds; ++i) {
                const SyncConfig c = tsync::update_sync_status({.last_sync_at = "t" + std::to_string(t) + "-" +
                                                                               std::to_string(i)});
                if (c.api_token != "tok") lost = true;
            }
        });
    }
    // The settings screen renaming the device meanwhile.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            // The change is passed as a function that is applied to the current settings; saving a
            // copy loaded earlier could bring back an old status.
            tsync::update_sync_config([i](SyncConfig& c) { c.device_name = "till-" + std::to_string(i); });
        }
    });
    // Readers never see a half-written file.
    std::thread reader([&] {
        // Checks the file and the cached copy in turn, as a half-written file would read as
        // defaults with an empty token.
        while (!done) {
            if (tsync::load_sync_config().api_token != "tok") lost = true;
            if (tsync::cached_sync_config()->api_token != "tok") lost = true;
        }
    });
    // The writers are joined first, then the flag is set, then the reader is joined. Joining the
    // reader before setting the flag would wait forever.
    for (auto& th : threads) th.join();
    done = true;
    reader.join();

    EXPECT_FALSE(lost);
    const SyncConfig final_cfg = tsync::load_sync_config();
    // One thread does all the renaming, so its last round, till-39, must be the name that remains.
    EXPECT_EQ(final_cfg.device_name, "till-" + std::to_string(kRounds - 1));
    EXPECT_EQ(final_cfg.device_id, base.device_id);
    EXPECT_TRUE(final_cfg.is_paired());
    // Any of the four threads may finish last, but the last update of all is the final round of
    // its thread. The time then looks like "t2-39": dash at index 2 and 39 from index 3 on.
    EXPECT_EQ(final_cfg.last_sync_at.rfind('-'), 2u);
    EXPECT_EQ(final_cfg.last_sync_at.substr(3), std::to_string(kRounds - 1));
}

TEST_F(SyncConfigTest, CacheRereadsOnlyWhenTheFileChanges) {
    // Missing file: one fixed set of defaults.
    auto missing = tsync::cached_sync_config();
    expect_defaults(*missing);
    // The returned pointers are compared, so this asks for the same object. For a missing file it
    // also keeps the device id steady, which load_sync_config does not.
    EXPECT_EQ(tsync::cached_sync_config(), missing);

    // This process's save refreshes the copy.
    SyncConfig cfg = tsync::default_sync_config();
    cfg.mode = "terminal";
    cfg.api_token = "tok";
    const SyncConfig saved = tsync::save_sync_config(cfg);
    auto first = tsync::cached_sync_config();
    EXPECT_EQ(*first, saved);
    EXPECT_EQ(tsync::cached_sync_config(), first) << "an unchanged file is not parsed again";

    // One way in which the file can change under the cache: apply makes the change, and seen tells
    // whether the copy read afterwards reflects it.
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::function<bool(const SyncConfig&)> seen;
    };
    const fs::path f = file();
    // Run in this order, each change starts from the file the one before it left; the removal
    // comes last.
    const Change changes[] = {
        {"rewritten in place with another size",
         [f] { write_bytes(f, R"({"mode": "standalone", "api_token": "tok2"})"); },
         [](const SyncConfig& c) { return c.api_token == "tok2" && !c.is_sync_active(); }},
        {"same size, only the time moved",
         [f] {
             // The extra blanks make up for the shorter mode: "terminal" with three blanks is as
             // long as "standalone" with one. The size equals that of the previous content and
             // cannot reveal the change.
             write_bytes(f, R"({"mode": "terminal",   "api_token": "tok3"})");
             // Moves the time well clear of the previous write, which may have fallen within the
             // same tick of the file system clock.
             fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(10));
         },
         [](const SyncConfig& c) { return c.api_token == "tok3" && c.is_sync_active(); }},
        {"replaced by another file", [f] {
             // Works on a copy of the path, because replace_filename alters the path it is called
             // on. The rename then puts a different file under the old name without writing to the
             // old one.
             const fs::path other = fs::path(f).replace_filename("other.json");
             write_bytes(other, R"({"mode": "terminal", "api_token": "tok4"})");
             fs::rename(other, f);
         },
         [](const SyncConfig& c) { return c.api_token == "tok4"; }},
        {"made unreadable JSON", [f] { write_bytes(f, "{broken"); },
         [](const SyncConfig& c) { return c.api_token.empty() && c.mode == "standalone"; }},
        {"removed", [f] { fs::remove(f); },
         [](const SyncConfig& c) { return c.api_token.empty() && looks_like_uuid4(c.device_id); }},
    };
    auto previous = first;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        auto now = tsync::cached_sync_config();
        // A different object shows that the file was read again; the repeated call below must then
        // settle on that new copy.
        EXPECT_NE(now, previous);
        EXPECT_TRUE(change.seen(*now));
        EXPECT_EQ(tsync::cached_sync_config(), now);
        previous = now;
    }

    // Another data directory means another file.
    put(R"({"api_token": "here"})");
    // Lies beside the data directory, so both settings files exist at once and only the path
    // decides which is read.
    const fs::path elsewhere = data_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    write_bytes(elsewhere / "sync_config.json", R"({"api_token": "there"})");
    EXPECT_EQ(tsync::cached_sync_config()->api_token, "here");
    {
        tavrin::testing::ScopedEnv moved("TAVRIN_DATA_DIR", elsewhere.string());
        // The data paths are kept once worked out, so changing the variable has no effect until
        // they are refreshed.
        tavrin::config::refresh_data_paths();
        EXPECT_EQ(tsync::cached_sync_config()->api_token, "there");
    }
    // Called after the block, when the variable has its old value again; inside it the refresh
    // would keep pointing to the other directory.
    tavrin::config::refresh_data_paths();
    EXPECT_EQ(tsync::cached_sync_config()->api_token, "here");
}

TEST_F(SyncConfigTest, ASuccessAfterTheLastWrittenOneIsShownAtOnceAndWrittenWhenTheOutcomeChanges) {
    SyncConfig base = tsync::default_sync_config();
    base.mode = "terminal";
    base.server_url = "http://h";
    base.api_token = "tok";
    tsync::save_sync_config(base);
    // Takes a single digit for the seconds: at(3) ends in 10:00:03+00:00. All results have the
    // same length, which the replacement near the end relies on.
    const auto at = [](int n) { return "2026-08-05T10:00:0" + std::to_string(n) + "+00:00"; };
    // Takes the time from the raw bytes, since load_sync_config would answer with a time still
    // held in memory.
    const auto stored_time = [this] {
        const std::string bytes = read_bytes(file());
        const std::string key = "\"last_sync_at\": \"";
        // Skips past the key and its opening quote; the value then runs to the next quote.
        const auto from = bytes.find(key) + key.size();
        return bytes.substr(from, bytes.find('"', from) - from);
    };
    const auto stored_error = [this] {
        const std::string bytes = read_bytes(file());
        const std::string key = "\"last_error\": \"";
        const auto from = bytes.find(key) + key.size();
        return bytes.substr(from, bytes.find('"', from) - from);
    };
    // A success reported with the usual interval between file writes; a test passes zero seconds
    // to have the write fall due at once.
    const auto success = [](const std::string& when, std::chrono::seconds interval = tsync::SYNC_STATUS_FILE_INTERVAL) {
        return tsync::update_sync_status({.last_sync_at = when, .last_error = {}, .file_interval = interval});
    };

    // The first success of the process is written; the next one only shown.
    EXPECT_EQ(success(at(1)).last_sync_at, at(1));
    EXPECT_EQ(stored_time(), at(1));
    const std::string first_bytes = read_bytes(file());
    EXPECT_EQ(success(at(2)).last_sync_at, at(2));
    // The caller already sees the second time, while not a byte of the file has changed.
    EXPECT_EQ(read_bytes(file()), first_bytes);
    EXPECT_EQ(tsync::load_sync_config().last_sync_at, at(2));
    // Only the time is laid over the stored settings; the other fields still come from the file.
    EXPECT_EQ(tsync::load_sync_config().api_token, "tok");

    // Once the interval has passed since the file got a time, it gets the new one.
    success(at(3), std::chrono::seconds{0});
    EXPECT_EQ(stored_time(), at(3));

    // Any other write of the settings carries the held time.
    success(at(4));
    // The fourth success is inside the interval, so the file still has the third time when the
    // name change comes.
    EXPECT_EQ(stored_time(), at(3));
    tsync::update_sync_config([](SyncConfig& c) { c.device_name = "till-2"; });
    EXPECT_EQ(stored_time(), at(4));
    EXPECT_EQ(tsync::load_sync_config().device_name, "till-2");

    // A failure is written at once, beside the last success held before it; the success after
    // it is written too (the error goes).
    success(at(5));
    tsync::update_sync_status({.last_error = "host unreachable"});
    // The fifth success was merely held until now; writing the failure without it would have lost
    // it.
    EXPECT_EQ(stored_time(), at(5));
    EXPECT_EQ(stored_error(), "host unreachable");
    EXPECT_EQ(tsync::load_sync_config().last_error, "host unreachable");
    success(at(6));
    // The interval has not passed, but the outcome changed from failure to success, and that alone
    // makes the write due.
    EXPECT_EQ(stored_time(), at(6));
    EXPECT_EQ(stored_error(), "");
    EXPECT_EQ(tsync::load_sync_config().last_error, "");

    // The sync loop's stop writes a held time; with nothing held it writes nothing.
    success(at(7));
    EXPECT_EQ(stored_time(), at(6));
    tsync::flush_sync_status();
    EXPECT_EQ(stored_time(), at(7));
    const std::string flushed = read_bytes(file());
    // Nothing is held after the first flush, so the second must leave the bytes as they are.
    tsync::flush_sync_status();
    EXPECT_EQ(read_bytes(file()), flushed);

    // A file another process rewrote with another time is not the base of a held one.
    std::string other = flushed;
    // Swaps the stored time for an older one of the same length and leaves the rest of the file
    // alone.
    other.replace(other.find(at(7)), at(7).size(), at(0));
    put(other);
    // The held time applies only on top of the file state it was made for, so the foreign time is
    // shown although it is older.
    EXPECT_EQ(tsync::load_sync_config().last_sync_at, at(0));
    success(at(8));
    // Written at once despite the usual interval, because the time in the file is no longer the
    // one this process put there.
    EXPECT_EQ(stored_time(), at(8));
}
