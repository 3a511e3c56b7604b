#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/db/sqlite_key.hpp"

#include "support/test_env.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/hex.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

using namespace tavrin::db;
namespace fs = std::filesystem;

namespace {

// A private data directory for each test.
class DbConfigTest : public ::testing::Test {
protected:
    DbConfigTest() : plain_("TAVRIN_DB_PLAIN", std::nullopt) {}

    static void write(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(p.c_str(), mode);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    // An encrypted local database with some content.
    static void make_encrypted_db() {
        auto c = open_sqlite({tavrin::config::db_path(), std::string("some other key")});
        c->execute_script("CREATE TABLE t (x INTEGER)");
    }

    tavrin::testing::ScopedDataDir data_;
    tavrin::testing::ScopedEnv plain_;
};

}  // namespace

TEST_F(DbConfigTest, MissingFileReadsAsUnconfiguredDefaults) {
    EXPECT_FALSE(is_configured());
    DatabaseConfig c = load_db_config();
    EXPECT_EQ(c, DatabaseConfig{});
    EXPECT_EQ(c.backend, "mysql");
    EXPECT_TRUE(fs::is_directory(tavrin::config::backups_dir()));  // data folders made on the way
}

TEST_F(DbConfigTest, SavedFileIsByteExactAndOwnerOnly) {
    DatabaseConfig c;
    c.host = "db.example";
    c.port = 3307;
    c.user = "caixa";
    c.password = "pä\"ss";
    c.database = "`loja`";
    c.configured = true;
    save_db_config(c);
    const fs::path p = config_path();
    EXPECT_EQ(p, data_.path() / "db_config.json");
    EXPECT_EQ(read(p),
              "{\n"
              "  \"host\": \"db.example\",\n"
              "  \"port\": 3307,\n"
              "  \"user\": \"caixa\",\n"
              "  \"password\": \"p\\u00e4\\\"ss\",\n"
              "  \"database\": \"loja\",\n"
              "  \"backend\": \"mysql\",\n"
              "  \"configured\": true\n"
              "}");
    EXPECT_EQ(mode_of(p), 0600U);
    DatabaseConfig back = load_db_config();
    c.database = "loja";  // stored normalised
    EXPECT_EQ(back, c);

    // A SQLite setting's empty fields read back as the defaults.
    save_db_config(default_sqlite_config());
    back = load_db_config();
    EXPECT_TRUE(back.is_sqlite());
    EXPECT_TRUE(back.configured);
    EXPECT_EQ(back.host, "localhost");
    EXPECT_EQ(back.port, 3306);
    EXPECT_EQ(back.user, "root");
    EXPECT_EQ(back.database, "tavrin");
}

TEST_F(DbConfigTest, StoredValuesAreReadLeniently) {
    struct Case {
        const char* json;
        std::string backend;
        int port;
        bool configured;
        bool defaults;  // the whole file read as the defaults
    };
    const Case cases[] = {
        {R"({"backend": "  SQLite "})", "sqlite", 3306, false, false},
        {R"({"backend": "postgres", "configured": 1})", "mysql", 3306, true, false},
        {R"({"backend": "", "port": "3310", "configured": "yes"})", "mysql", 3310, true, false},
        {R"({"port": 0, "configured": ""})", "mysql", 3306, false, false},
        {R"({"port": null, "configured": 0})", "mysql", 3306, false, false},
        {R"({"port": "abc", "configured": true})", "mysql", 3306, false, true},
        {R"(["sqlite"])", "mysql", 3306, false, true},
        {R"({"backend": "sqlite",)", "mysql", 3306, false, true},
    };
    for (const auto& c : cases) {
        write(config_path(), c.json);
        DatabaseConfig got = load_db_config();
        EXPECT_EQ(got.backend, c.backend) << c.json;
        EXPECT_EQ(got.port, c.port) << c.json;
        EXPECT_EQ(got.configured, c.configured) << c.json;
        if (c.defaults) {
            EXPECT_EQ(got, DatabaseConfig{}) << c.json;
        }
    }
    write(config_path(), R"({"host": "", "user": null, "password": "x", "database": ""})");
    DatabaseConfig got = load_db_config();
    EXPECT_EQ(got.host, "localhost");
    EXPECT_EQ(got.user, "root");
    EXPECT_EQ(got.password, "x");
    EXPECT_EQ(got.database, "tavrin");
}

// A file nested too deeply reads as the defaults; the warnings about a bad file name the fault,
// never the value read (it may be the password).
TEST_F(DbConfigTest, BadFilesAreReportedWithoutTheirContent) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = tavrin::logging_setup::get_logger("tavrin.db_config");
    logger->sinks().push_back(sink);
    const std::string files[] = {
        R"({"port": "s3cret"})",
        R"({"password": "s3cret)",
        R"({"password": "s3cret", "host": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
    };
    for (const std::string& f : files) {
        write(config_path(), f);
        EXPECT_EQ(load_db_config(), DatabaseConfig{}) << f.substr(0, 40);
    }
    logger->sinks().pop_back();
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("Invalid db_config.json"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(DbConfigTest, WiderModesAreTightenedWhenRead) {
    write(config_path(), R"({"password": "secret", "configured": true})", 0644);
    EXPECT_TRUE(is_configured());
    EXPECT_EQ(mode_of(config_path()), 0600U);

    write(key_path(), std::string(32, 'k'), 0644);
    EXPECT_EQ(load_or_create_sqlite_key().size(), 64U);
    EXPECT_EQ(mode_of(key_path()), 0600U);
}

TEST_F(DbConfigTest, ServerAddressEscapesCredentials) {
    DatabaseConfig c;
    c.host = "10.0.0.5";
    c.port = 3307;
    c.user = "caixa um";
    c.password = "p@ss:w/rd ç";
    c.database = "loja";
    EXPECT_EQ(c.connection_url(), "mysql://caixa+um:p%40ss%3Aw%2Frd+%C3%A7@10.0.0.5:3307/loja?charset=utf8mb4");
    EXPECT_EQ(c.connection_url(false), "mysql://caixa+um:p%40ss%3Aw%2Frd+%C3%A7@10.0.0.5:3307/?charset=utf8mb4");
    c.password.clear();
    c.host.clear();
    c.port = 0;
    c.database.clear();
    EXPECT_EQ(c.connection_url(), "mysql://caixa+um@localhost:3306/?charset=utf8mb4");

    c.password = "hunter2";
    c.host = "h";
    c.port = 3306;
    c.database = "d";
    EXPECT_EQ(c.display_summary(), "caixa um@h:3306/d");  // never the password
}

TEST_F(DbConfigTest, SqliteAddressAndSummaryFollowTheFile) {
    DatabaseConfig c = default_sqlite_config();
    const std::string path = fs::absolute(tavrin::config::db_path()).generic_string();
    EXPECT_EQ(c.display_summary(), "sqlite:tavrin.db (encrypted)");
    const std::string url = c.connection_url();
    EXPECT_EQ(url.rfind("sqlite+sqlcipher://:", 0), 0U) << url;
    EXPECT_EQ(url.substr(url.size() - path.size()), path);
    EXPECT_NE(url.find(load_or_create_sqlite_key()), std::string::npos);

    {
        tavrin::testing::ScopedEnv forced("TAVRIN_DB_PLAIN", " Yes ");
        EXPECT_EQ(c.connection_url(), "sqlite:///" + path);
        EXPECT_EQ(c.display_summary(), "sqlite:tavrin.db (plain)");
    }
    open_sqlite({tavrin::config::db_path(), std::nullopt})->execute_script("CREATE TABLE t (x INTEGER)");
    EXPECT_FALSE(prefer_encrypted_sqlite());  // an existing plain file stays plain
    EXPECT_EQ(c.display_summary(), "sqlite:tavrin.db (plain)");
}

TEST_F(DbConfigTest, PlainFileDetectionAndPreference) {
    const fs::path db = tavrin::config::db_path();
    EXPECT_FALSE(is_plain_sqlite_file(db));  // missing
    EXPECT_TRUE(prefer_encrypted_sqlite());
    write(db, "SQLite format 3");  // 15 bytes: too short to be a database
    EXPECT_FALSE(is_plain_sqlite_file());
    EXPECT_TRUE(prefer_encrypted_sqlite());
    write(db, std::string("SQLite format 3\0", 16) + "rest");
    EXPECT_TRUE(is_plain_sqlite_file());
    EXPECT_FALSE(prefer_encrypted_sqlite());
    EXPECT_FALSE(is_plain_sqlite_file(data_.path()));  // a folder

    const std::pair<const char*, bool> flags[] = {{"1", true},  {" ON ", true}, {"yes", true}, {"TRUE", true},
                                                  {"0", false}, {"", false},    {"no", false}, {"y", false}};
    for (const auto& [value, want] : flags) {
        tavrin::testing::ScopedEnv e("TAVRIN_DB_PLAIN", value);
        EXPECT_EQ(use_plain_sqlite(), want) << value;
    }
    EXPECT_TRUE(sqlcipher_available());
}

TEST_F(DbConfigTest, KeyFileIsMadeOnceOwnerOnly) {
    EXPECT_FALSE(sqlite_key_exists());
    const std::string pass = load_or_create_sqlite_key();
    EXPECT_EQ(pass.size(), 64U);
    EXPECT_EQ(pass.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read(key_path()).size(), KEY_BYTES);
    EXPECT_EQ(tavrin::utils::to_hex(read(key_path())), pass);
    EXPECT_EQ(mode_of(key_path()), 0600U);
    EXPECT_TRUE(sqlite_key_exists());
    EXPECT_EQ(load_or_create_sqlite_key(), pass);

    write(key_path(), std::string(20, '\x01'));  // any key of 16 bytes or more is used as it is
    std::string want;
    for (int i = 0; i < 20; ++i) want += "01";
    EXPECT_EQ(load_or_create_sqlite_key(), want);

    write(key_path(), "short");  // without a database a short key is simply replaced
    EXPECT_EQ(load_or_create_sqlite_key().size(), 64U);
    EXPECT_EQ(read(key_path()).size(), KEY_BYTES);
}

// Processes starting at once on a fresh data directory all end up with the one key on disk:
// the key file is created only where none exists, and a loser reads the winner's.
TEST_F(DbConfigTest, KeyFileIsCreatedOnceWhenManyStartAtOnce) {
    constexpr int TRIALS = 20;
    constexpr int STARTERS = 4;
    for (int trial = 0; trial < TRIALS; ++trial) {
        fs::remove(key_path());
        std::latch start(STARTERS);
        std::vector<std::string> passes(STARTERS);
        std::vector<std::thread> starters;
        for (int i = 0; i < STARTERS; ++i) {
            starters.emplace_back([&, i] {
                start.arrive_and_wait();
                passes[i] = load_or_create_sqlite_key();
            });
        }
        for (auto& t : starters) t.join();
        const std::string on_disk = tavrin::utils::to_hex(read(key_path()));
        for (int i = 0; i < STARTERS; ++i) ASSERT_EQ(passes[i], on_disk) << "trial " << trial << ", starter " << i;
    }
}

TEST_F(DbConfigTest, LostKeyOfAnEncryptedDatabaseIsNeverReplaced) {
    make_encrypted_db();
    const std::string db_before = read(tavrin::config::db_path());
    try {
        load_or_create_sqlite_key();
        FAIL() << "a new key was made";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "db_key_missing");
    }
    EXPECT_FALSE(fs::exists(key_path()));

    write(key_path(), "short");
    EXPECT_THROW(load_or_create_sqlite_key(), std::runtime_error);
    EXPECT_EQ(read(key_path()), "short");
    EXPECT_EQ(read(tavrin::config::db_path()), db_before);

    // An empty database file holds nothing a new key could lose.
    fs::resize_file(tavrin::config::db_path(), 0);
    EXPECT_EQ(load_or_create_sqlite_key().size(), 64U);
}

TEST_F(DbConfigTest, DatabaseNameIsNormalisedOnSave) {
    const std::pair<const char*, const char*> good[] = {
        {"tavrin", "tavrin"}, {"`tav`rin`", "tavrin"}, {"", "tavrin"}, {"Loja_2$", "Loja_2$"}};
    for (const auto& [in, want] : good) EXPECT_EQ(normalize_database_name(in), want) << in;
    const std::string bad[] = {"``", "loja nova", "loja;DROP", "lo-ja", "çà", std::string(65, 'a')};
    for (const auto& name : bad) {
        DatabaseConfig c;
        c.database = name;
        try {
            save_db_config(c);
            ADD_FAILURE() << name;
        } catch (const tavrin::Error& e) {
            EXPECT_STREQ(e.what(), "invalid_database_name");
        }
    }
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(normalize_database_name(std::string(64, 'a')), std::string(64, 'a'));
}
