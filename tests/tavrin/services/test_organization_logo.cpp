/*
 * Checks how company images are copied into the company_logos folder, found again, cleared from an
 * organisation and deleted. Storing returns the new path together with the path it replaces, and
 * clearing returns the old path. Neither removes the old file: the caller commits the change first
 * and then passes that path to delete_stored_image. Tests set up a scoped data directory and then
 * a StoredAdmin, because the store functions check the user they are given. The database test
 * clears the fields within a unit of work and deletes the file after it.
 */
#include "tavrin/services/organization_logo.hpp"

#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"

#include "support_db/program_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using namespace tavrin;
namespace logos = tavrin::services::organization_logo;
namespace models = tavrin::db::models;
namespace fs = std::filesystem;
using db::Record;
using db::Session;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
    // statement, so the file is complete before its time or permissions are touched.
    std::ofstream(path, std::ios::binary) << bytes;
}

// An administrator as the settings screen passes it: a stored one of the program's database,
// which the store services read with no unit of work open (set by the test's ProgramDatabase).
domain::SessionUser g_admin;
domain::SessionUser admin() { return g_admin; }
// Keeps g_admin valid for one test. The program database is a member, so it exists before the
// constructor reads its administrator, and g_admin is reset before it goes away. Declared after
// the ScopedDataDir, it is also destroyed before that directory.
struct StoredAdmin {
    tavrin::testing::ProgramDatabase program;
    StoredAdmin() { g_admin = program.admin(); }
    ~StoredAdmin() { g_admin = {}; }
};
const std::string PNG = tavrin::testing::png_header(4, 2);

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OrganizationLogo, StoresUnderAFreshNameWithAKnownExtension) {
    tavrin::testing::ScopedDataDir data;
    const StoredAdmin stored_admin;
    // The extension is put in lower case and kept when it is a known one. An unknown or absent
    // extension becomes ".jpg", whatever the content is.
    struct Case {
        const char* source;
        const char* ext;
    } cases[] = {{"Logo.PNG", ".png"}, {"scan.tiff", ".jpg"}, {"noext", ".jpg"}, {"a.JPEG", ".jpeg"}, {"b.webp", ".webp"}};
    for (const auto& c : cases) {
        const fs::path source = data.root() / "picked" / c.source;
        write(source, PNG + "bytes of " + c.source);
        // Group read and a time one day back make the source differ from a freshly written file,
        // so the checks below prove that both were carried over to the copy.
        fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const auto old_time = fs::last_write_time(source) - std::chrono::hours(24);
        fs::last_write_time(source, old_time);

        const auto stored = logos::store_company_logo(admin(), source);
        const fs::path path(stored.path);
        EXPECT_EQ(path.parent_path(), data / "company_logos");
        // The added backslash escapes the dot of the extension. The rest of the name must be 32
        // hexadecimal digits, so nothing of the picked file's name survives.
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{32}\\" + std::string(c.ext))))
            << path;
        EXPECT_EQ(read(path), PNG + "bytes of " + c.source);  // content never converted
        EXPECT_EQ(fs::status(path).permissions(), fs::status(source).permissions());
        EXPECT_EQ(fs::last_write_time(path), old_time);
        // No earlier path was passed in, so there is nothing to hand back for deletion.
        EXPECT_FALSE(stored.replaced);
    }
}

TEST(OrganizationLogo, ReplacingHandsTheOldPathBackAndDeletesOnlyInsideTheFolder) {
    tavrin::testing::ScopedDataDir data;
    const StoredAdmin stored_admin;
    const fs::path source = data.root() / "logo.png";
    write(source, PNG);
    const auto first = logos::store_signature(admin(), source);
    // The earlier path goes in as the third argument and comes back as replaced.
    const auto second = logos::store_signature(admin(), source, first.path);
    // The old file stays until the caller has committed the new path.
    ASSERT_EQ(second.replaced, first.path);
    EXPECT_TRUE(fs::exists(first.path));
    EXPECT_NE(second.path, first.path);

    const fs::path outside = data.root() / "elsewhere.png";
    write(outside, "keep");
    const fs::path nested = data / "company_logos" / "sub" / "x.png";
    write(nested, "keep");
    const fs::path link = data / "company_logos" / "link.png";
    // The link itself lies in the folder but its target does not, so it is refused and the target
    // stays.
    fs::create_symlink(outside, link);
    // Starts inside the folder, yet its steps lead out: they resolve to elsewhere2.png directly
    // under the data directory. A comparison of the leading text alone would accept it.
    const fs::path dotted = data / "company_logos" / ".." / "company_logos" / "sub" / ".." / ".." / "elsewhere2.png";
    write(data / "elsewhere2.png", "keep");
    // The last entry is the folder itself, which is not a stored image either.
    for (const fs::path& p : {outside, nested, link, dotted, data / "company_logos"}) {
        EXPECT_FALSE(logos::delete_stored_image(p.string())) << p;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(data / "elsewhere2.png"));
    // An empty path and a missing file are reported as not deleted, without an exception.
    EXPECT_FALSE(logos::delete_stored_image(""));
    EXPECT_FALSE(logos::delete_stored_image((data / "company_logos" / "missing.png").string()));

    // A copy that fails raises and leaves nothing behind.
    const auto files_before = std::distance(fs::directory_iterator(data / "company_logos"), fs::directory_iterator());
    // The source does not exist. The unchanged number of entries shows that no partial copy
    // remains, and the old image passed along is still there, so a failed replacement keeps the
    // current logo.
    EXPECT_THROW(logos::store_company_logo(admin(), data.root() / "missing.png", second.path), fs::filesystem_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "company_logos"), fs::directory_iterator()), files_before);
    EXPECT_TRUE(fs::exists(second.path));

    // A relative step that still ends in the folder is fine.
    const fs::path via_steps = data / "company_logos" / "sub" / ".." / fs::path(first.path).filename();
    EXPECT_TRUE(logos::delete_stored_image(via_steps.string()));
    EXPECT_FALSE(fs::exists(first.path));
}

TEST(OrganizationLogo, ResolvesByFileNameInsideTheLocalFolderOnly) {
    tavrin::testing::ScopedDataDir data;
    const StoredAdmin stored_admin;
    const fs::path source = data.root() / "logo.png";
    write(source, PNG);
    const fs::path stored = logos::store_company_logo(admin(), source).path;
    const std::string name = stored.filename().string();

    // Just the last part of a stored path counts, and it is looked up in this till's folder. On
    // POSIX systems std::filesystem does not split at backslashes, so the Windows path also shows
    // that both separators are handled.
    struct Case {
        std::string stored_path;
        bool found;
    } cases[] = {
        {stored.string(), true},
        {"C:\\Users\\till2\\TAVRIN\\data\\company_logos\\" + name, true},  // written on another till
        {"/srv/other/company_logos/" + name, true},
        {name, true},
        {source.string(), false},  // an existing file outside the folder is never read
        {"/etc/passwd", false},
        {(data / "company_logos" / "..").string(), false},
        {"", false},
        {"   ", false},
        {(data / "company_logos" / "gone.png").string(), false},
    };
    for (const auto& c : cases) {
        const auto got = logos::resolve_image_path(c.stored_path);
        EXPECT_EQ(got.has_value(), c.found) << c.stored_path;
        if (got) {
            EXPECT_EQ(*got, stored);
        }
    }
    fs::create_symlink(source, data / "company_logos" / "link.png");
    // The name exists in the folder, but as a link to a file outside it, so it does not resolve.
    EXPECT_FALSE(logos::resolve_image_path("link.png"));

    // Three different fields: a stored file, a null and a name with no file behind it. The last
    // two, like a null organisation, give an empty result and no error.
    Record org{{"logo_path", stored.string()}, {"footer_banner_path", db::Value{}}, {"signature_path", "x.png"}};
    EXPECT_EQ(logos::resolve_logo_path(&org), stored);
    EXPECT_FALSE(logos::resolve_footer_banner_path(&org));
    EXPECT_FALSE(logos::resolve_signature_path(&org));
    EXPECT_FALSE(logos::resolve_logo_path(nullptr));
}

// An image is refused by its pixel count, by the length of a side, or because it cannot be read.
// 5657 x 5657 is 32,001,649 pixels and fails, while 5600 x 5600 is 31,360,000 and passes. A side
// of 16384 is accepted and 16385 is not.
TEST(OrganizationLogo, RefusesAnImageBeyondTheBoundBeforeCopyingIt) {
    tavrin::testing::ScopedDataDir data;
    const StoredAdmin stored_admin;
    struct Case {
        std::string bytes;
        std::string expected;  // "" stored, else the error code
    };
    const auto png = [](std::uint32_t w, std::uint32_t h) { return tavrin::testing::png_header(w, h); };
    const std::string gif = std::string("GIF89a") + std::string{'\x20', '\x4e', '\x20', '\x4e'} + std::string(8, '\0');
    // The screen is 10 x 10 (left, top, width, height of each frame).
    const auto gif_frames = tavrin::testing::gif_with_frames;
    // In a GIF the frames count as well as the screen, including their position: a frame 10 wide
    // placed at 16380 ends at 16390, past the widest side.
    const std::vector<Case> cases = {
        {png(20000, 20000), "image_too_large"},
        {png(5657, 5657), "image_too_large"},  // just over 32 million pixels
        {png(16385, 10), "image_too_large"},
        {png(0, 10), "image_too_large"},
        {gif, "image_too_large"},  // 20000 x 20000
        {gif_frames({{0, 0, 20000, 20000}}), "image_too_large"},  // the screen is small, its frame is not
        {gif_frames({{0, 0, 10, 10}, {0, 0, 6000, 6000}}), "image_too_large"},
        {gif_frames({{16380, 0, 10, 10}}), "image_too_large"},  // placed past the widest side
        {gif_frames({{0, 0, 10, 10}, {2, 2, 4, 4}}), ""},
        {"not an image at all, only text", "image_unreadable"},
        {png(5600, 5600), ""},
        {png(16384, 1000), ""},
    };
    for (const Case& c : cases) {
        const fs::path source = data.root() / "picked.png";
        write(source, c.bytes);
        // Stays empty when the image is stored, which is what the accepted cases expect.
        std::string got;
        try {
            logos::store_company_logo(admin(), source);
        } catch (const tavrin::Error& e) {
            got = e.code();
        }
        EXPECT_EQ(got, c.expected) << c.bytes.size();
    }
    // Three cases were accepted, so three files exist. The refused ones left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "company_logos"), fs::directory_iterator()), 3);
    domain::SessionUser manager;
    manager.role_code = "manager";
    // A small, valid image, so the refusal below can only be about the user.
    write(data.root() / "ok.png", png(10, 10));
    EXPECT_THROW(logos::store_company_logo(manager, data.root() / "ok.png"), domain::PermissionError);
}

class OrganizationLogoDbTest : public tavrin::testing::DbTest {};

TEST_P(OrganizationLogoDbTest, ClearingNullsTheFieldAndReturnsThePathToDelete) {
    tavrin::testing::ScopedDataDir data;
    const StoredAdmin stored_admin;
    const fs::path source = data.root() / "logo.png";
    write(source, PNG);
    const std::string logo = logos::store_company_logo(admin(), source).path;
    const std::int64_t org_id = in_session([&](Session& s) {
        return db::insert(s, models::organization(),
                          Record{{"name", "Shop"}, {"logo_path", logo}, {"footer_banner_path", "/gone/banner.png"}})
            .id();
    });
    std::optional<std::string> old_logo, old_banner, old_signature;
    in_session([&](Session& s) {
        // A local copy of the row. The clear functions must update this record as well as the
        // database, which is checked here and again after the commit.
        Record org = *db::get(s, models::organization(), org_id);
        // Inside the unit of work the stored user is read there: an administrator of this database.
        const auto here = tavrin::testing::stored_user_of_org(s, org_id, "admin");
        old_logo = logos::clear_company_logo(s, here, org);
        // The stored path comes back whether or not its file exists, so the caller must expect the
        // later deletion to report false.
        old_banner = logos::clear_footer_banner(s, here, org);  // its file is already gone
        old_signature = logos::clear_signature(s, here, org);   // nothing stored
        EXPECT_TRUE(org.is_null("logo_path"));
    });
    EXPECT_EQ(old_logo, logo);
    EXPECT_EQ(old_banner, "/gone/banner.png");
    EXPECT_FALSE(old_signature);
    EXPECT_TRUE(fs::exists(logo));  // deleted by the caller after the commit
    in_session([&](Session& s) {
        const Record org = *db::get(s, models::organization(), org_id);
        EXPECT_TRUE(org.is_null("logo_path"));
        EXPECT_TRUE(org.is_null("footer_banner_path"));
        EXPECT_TRUE(org.is_null("signature_path"));
    });
    // Done after the commit because a rolled-back unit of work would leave the row pointing at
    // this file.
    EXPECT_TRUE(logos::delete_stored_image(*old_logo));
    EXPECT_FALSE(logos::delete_stored_image(*old_banner));
}

// Supplies the parameters for the TEST_P above. The plain TEST cases in this file do not need it.
TAVRIN_DB_TEST_SUITE(OrganizationLogoDbTest);

}  // namespace
