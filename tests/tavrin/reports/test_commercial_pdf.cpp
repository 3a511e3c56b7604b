/*
 * Renders commercial documents to real PDF files and reads them back with pdftotext, pdfinfo and
 * pdfimages, so the checks concern what a reader would see on the page. Theme, path and language
 * rules are tested first as plain function calls, without a database. The rendering tests then
 * share one fixture: seed() stores an organization with its customer, user and tax, add_document()
 * stores a document whose totals agree with its lines, and the save call returns the path that the
 * helpers inspect. Rows must be stored and reloaded before rendering, because the renderer is
 * handed records as they were read.
 */
#include "tavrin/reports/commercial_pdf.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using namespace tavrin::reports;
namespace themes = tavrin::reports::commercial_pdf_themes;
namespace pdf = tavrin::reports::commercial_pdf;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using ::testing::HasSubstr;
using ::testing::Not;
using K = CellStyleCmd::Kind;

// Runs one external tool and hands back its exit state and captured output. Each argument is its
// own element, so file names with spaces, such as "FT 2024-0007.pdf", need no quoting.
utils::SpawnResult run(std::vector<std::string> argv) {
    utils::SpawnOptions options;
    options.argv = std::move(argv);
    return utils::run_process(options);
}

// Page 0 reads the whole document; a positive page sets both the first and the last page to it.
// The final "-" sends the text to standard output, where it is captured. A failed run marks the
// test as failed but still returns whatever text came out.
std::string pdf_text(const std::filesystem::path& file, int page = 0) {
    std::vector<std::string> argv = {"pdftotext", "-layout"};
    if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    argv.insert(argv.end(), {file.string(), "-"});
    const utils::SpawnResult r = run(argv);
    EXPECT_TRUE(r.ok()) << r.err << r.error;
    return r.out;
}

// Vertical extent of one word in points. Since y grows downwards, y_max is the lower edge, and a
// word low on the page has large values.
struct WordBox {
    std::string text;
    double y_min = 0;  // from the top of the page
    double y_max = 0;
};

// The words of one page with their boxes.
std::vector<WordBox> word_boxes(const std::filesystem::path& file, int page) {
    // The exit state is not looked at here: a failed run gives no matches and so an empty list,
    // which the caller has to rule out before looping over it.
    const utils::SpawnResult r =
        run({"pdftotext", "-bbox", "-f", std::to_string(page), "-l", std::to_string(page), file.string(), "-"});
    std::vector<WordBox> out;
    // Three groups are captured: top, bottom and the word itself; the x values are matched but
    // dropped. The text is taken as it stands in the markup, so a character such as & stays in its
    // escaped form.
    const std::regex re(R"RE(<word xMin="[0-9.]+" yMin="([0-9.]+)" xMax="[0-9.]+" yMax="([0-9.]+)">([^<]*)</word>)RE");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back({(*it)[3].str(), std::stod((*it)[1].str()), std::stod((*it)[2].str())});
    }
    return out;
}

// Gives 0 when pdfinfo prints no page line, for instance because it could not open the file, so a
// caller that needs a minimum number of pages fails clearly.
int page_count(const std::filesystem::path& file) {
    const std::string info = run({"pdfinfo", file.string()}).out;
    std::smatch m;
    const std::regex re("Pages:\\s+(\\d+)");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : 0;
}

// Each of `texts` appears, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& texts, const std::string& where) {
    // The search position moves past each hit, so a text listed twice must occur twice: "Total",
    // "0.00", "Tax included", "0.00" needs two separate zeros. Matching is case-sensitive, which
    // keeps "Total" from being satisfied by "Subtotal".
    std::size_t at = 0;
    for (const std::string& t : texts) {
        const std::size_t found = text.find(t, at);
        // A fatal assertion leaves only this helper. The calling test goes on, so later checks
        // still report their own failures.
        ASSERT_NE(found, std::string::npos) << "'" << t << "' missing or out of order in " << where << "\n" << text;
        at = found + t.size();
    }
}

// Counts matches that do not overlap, since the search resumes after each hit. `what` must not be
// empty, because the step forward is its length.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Writes a one-colour ellipse that touches all four edges, with transparent corners, so the images
// that go through the logo, banner and signature code have a real alpha channel.
void write_png(const std::filesystem::path& file, unsigned w, unsigned h, unsigned char r, unsigned char g,
               unsigned char b) {
    // The simplified libpng interface needs the structure zeroed and its version set before the
    // write call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    // Four bytes per pixel, row after row without padding. The cast widens the product before it
    // is multiplied out.
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // Ellipse equation around the image centre, below 1 meaning inside. For 300 x 120 the
            // corner (0, 0) gives 1 + 1 = 2 and is transparent, while (150, 60) gives 0 and is
            // opaque. Dividing by 2.0 makes the subtraction floating-point, so pixels left of the
            // centre do not wrap around as unsigned values.
            const bool inside = (x - w / 2.0) * (x - w / 2.0) / (w * w / 4.0) + (y - h / 2.0) * (y - h / 2.0) / (h * h / 4.0) < 1;
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = inside ? 0xFF : 0x00;  // an ellipse on a transparent ground
        }
    }
    // A row stride of 0 lets libpng derive it from the width and format, which fits the unpadded
    // buffer.
    ASSERT_TRUE(png_image_write_to_file(&image, file.string().c_str(), 0, px.data(), 0, nullptr));
}

// --- Themes ------------------------------------------------------------------------------------------

TEST(PdfThemes, NormalisesStoredIds) {
    // Ids are trimmed and lower-cased before the lookup; an empty, absent or unknown value falls
    // back to "tavrin". "classic" is the name of a layout, not of a theme, so it falls back too.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {" Ledger ", "ledger"}, {"BAND", "band"}, {"air", "air"}, {"", "tavrin"},
        {std::nullopt, "tavrin"}, {"classic", "tavrin"}, {"coastal", "tavrin"},
    };
    for (const auto& [in, out] : cases) {
        // The view points into the case's own string, which lives as long as the loop, so it stays
        // valid for both calls below.
        const std::optional<std::string_view> arg = in ? std::optional<std::string_view>(*in) : std::nullopt;
        EXPECT_EQ(themes::normalize_theme_id(arg), out) << in.value_or("(none)");
        // get_theme takes the raw stored value as well, so callers need not normalise it first.
        EXPECT_EQ(themes::get_theme(arg).id, out);
    }
    // The order is checked along with the content, so moving an id within the list fails here.
    EXPECT_THAT(std::vector<std::string>(themes::THEME_IDS.begin(), themes::THEME_IDS.end()),
                ::testing::ElementsAre("tavrin", "ledger", "air", "open", "band"));
    // The theme id and the layout it uses are separate names: "ledger" uses "classic", for
    // example. The layout tells where the header blocks go, and this table pins each pairing.
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"tavrin", "split"}, {"ledger", "classic"}, {"air", "stacked"}, {"open", "parties"}, {"band", "banner"}};
    for (const auto& [id, layout] : layouts) EXPECT_EQ(themes::get_theme(id).layout, layout);
    const auto& ledger = themes::get_theme("ledger");
    EXPECT_EQ(ledger.body_font, "Times-Roman");
    // No header fill is an empty optional, distinct from a white fill.
    EXPECT_FALSE(ledger.header_fill.has_value());
    EXPECT_EQ(themes::get_theme("open").header_fill, hex_color("#eceff1"));
    EXPECT_DOUBLE_EQ(themes::get_theme("tavrin").grid_weight, 0.35);
}

// The cast to an unsigned type lets the result be compared with literals such as 1u without mixing
// signs.
std::size_t count_kind(const std::vector<CellStyleCmd>& cmds, K kind) {
    return static_cast<std::size_t>(std::count_if(cmds.begin(), cmds.end(), [&](const auto& c) { return c.kind == kind; }));
}

// The header's own fill is a background command too, but it starts at row 0, so the row test
// separates it from the stripes. The result keeps the order of the commands.
std::vector<int> zebra_rows(const std::vector<CellStyleCmd>& cmds) {
    std::vector<int> rows;
    for (const auto& c : cmds) {
        if (c.kind == K::background && c.from.row > 0) rows.push_back(c.from.row);
    }
    return rows;
}

// The second argument counts rows including the header, so 4 means three body rows; the third asks
// for the compact A5 form. Row 0 is the header and body rows start at 1.
TEST(PdfThemes, LineTableRulesFollowTheTheme) {
    const auto& tavrin = themes::get_theme("tavrin");
    // Header row only: header fill and box, no body lines, no zebra.
    const auto header_only = themes::line_table_style_cmds(tavrin, 1, false);
    EXPECT_EQ(count_kind(header_only, K::box), 1u);
    EXPECT_EQ(count_kind(header_only, K::grid), 0u);
    EXPECT_TRUE(zebra_rows(header_only).empty());
    // With no body rows, the single background left has to be the header fill.
    ASSERT_EQ(count_kind(header_only, K::background), 1u);
    // One body row: no zebra; three body rows: only the second.
    EXPECT_TRUE(zebra_rows(themes::line_table_style_cmds(tavrin, 2, false)).empty());
    EXPECT_THAT(zebra_rows(themes::line_table_style_cmds(tavrin, 4, false)), ::testing::ElementsAre(2));
    // Six body rows, numbered 1 to 6, get stripes on the even ones.
    EXPECT_THAT(zebra_rows(themes::line_table_style_cmds(tavrin, 7, false)), ::testing::ElementsAre(2, 4, 6));

    const auto full = themes::line_table_style_cmds(tavrin, 3, true);
    // Fatal on purpose: the next line dereferences the search result, which is valid only if a
    // grid command exists.
    ASSERT_EQ(count_kind(full, K::grid), 1u);
    const auto grid = *std::find_if(full.begin(), full.end(), [](const auto& c) { return c.kind == K::grid; });
    EXPECT_EQ(grid.from.row, 1);  // over the body rows only
    EXPECT_EQ(grid.color, hex_color("#d0d8de"));
    const auto pad = *std::find_if(full.begin(), full.end(), [](const auto& c) { return c.kind == K::left_padding; });
    EXPECT_DOUBLE_EQ(pad.value, 4);  // A5

    // "air": no box, no body lines at all; a rule under the header.
    const auto air = themes::line_table_style_cmds(themes::get_theme("air"), 5, false);
    EXPECT_EQ(count_kind(air, K::box) + count_kind(air, K::grid) + count_kind(air, K::line_before), 0u);
    EXPECT_EQ(count_kind(air, K::line_below), 1u);
    // "band": header rule and lines under every body row, no verticals, no box.
    const auto band = themes::line_table_style_cmds(themes::get_theme("band"), 5, false);
    // Four body rows yet only two commands: one is the rule under the header, and the other covers
    // the whole range of body rows.
    EXPECT_EQ(count_kind(band, K::line_below), 2u);
    EXPECT_EQ(count_kind(band, K::line_before) + count_kind(band, K::box), 0u);
}

// --- Paths and language --------------------------------------------------------------------------------

TEST(DocumentPdfPath, UsesTheSanitisedNumberInsideTheDocumentsFolder) {
    // Points the data directory at a scratch folder for this test, so the expected parent folder
    // is known and the real one is left alone.
    tavrin::testing::ScopedDataDir data;
    // Slashes, backslashes, colons and asterisks each become a hyphen, while dots and spaces stay.
    // "../../etc/x" thus turns into the single name "..-..-etc-x.pdf" and cannot climb out of the
    // folder. With an empty number, the name is built from the row id.
    const std::vector<std::pair<Record, std::string>> cases = {
        {Record{{"id", std::int64_t{3}}, {"number", std::string("FT 2024/0007")}}, "FT 2024-0007.pdf"},
        {Record{{"id", std::int64_t{12}}, {"number", std::string("")}}, "draft-12.pdf"},
        {Record{{"id", std::int64_t{4}}, {"number", std::string("A\\B:C*..")}}, "A-B-C-...pdf"},
        {Record{{"id", std::int64_t{5}}, {"number", std::string("../../etc/x")}}, "..-..-etc-x.pdf"},
    };
    for (const auto& [doc, name] : cases) {
        const auto path = pdf::document_pdf_path(doc);
        EXPECT_EQ(path.filename().string(), name);
        // weakly_canonical accepts paths whose last parts do not exist, which matters because the
        // folder has not been created. It also evens out symbolic links in the scratch path.
        EXPECT_EQ(std::filesystem::weakly_canonical(path.parent_path()),
                  std::filesystem::weakly_canonical(data.path() / "documents"));
    }
    // Asking for a path has no side effect; the folder is not created by the call.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "documents"));
}

TEST(PdfLanguage, FollowsTheProfileOrTheInterface) {
    const std::string before = i18n::get_language();
    i18n::ScopedLanguage ui("en");
    // "ui" and an empty value follow the interface language. Regional forms are cut down to the
    // base language whatever their case, separator or surrounding spaces, so " PT_pt " gives "pt".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ui", "en"}, {"", "en"}, {"pt-BR", "pt"}, {" PT_pt ", "pt"}, {"fr", "en"}, {"en", "en"}};
    for (const auto& [stored, lang] : cases) {
        EXPECT_EQ(pdf::resolve_pdf_language(Record{{"pdf_language", stored}}), lang) << stored;
    }
    // The same stored value "ui" now gives another result, which shows that the interface language
    // is looked up at the time of the call.
    i18n::ScopedLanguage pt("pt");
    EXPECT_EQ(pdf::resolve_pdf_language(Record{{"pdf_language", std::string("ui")}}), "pt");
}

// --- Rendering -------------------------------------------------------------------------------------------

class CommercialPdfTest : public tavrin::testing::DbTest {
protected:
    // The base class comes first, then a fresh data directory for each test, so PDFs and images
    // from one test are not seen by the next.
    void SetUp() override {
        DbTest::SetUp();
        data_ = std::make_unique<tavrin::testing::ScopedDataDir>();
    }
    // Undoes SetUp in reverse: the data directory goes before the database that the base class
    // closes.
    void TearDown() override {
        data_.reset();
        DbTest::TearDown();
    }

    // What the save call needs besides the document. `org` is a copy of the row as it was
    // inserted, so a test that updates the organization must read it again.
    struct Fixture {
        Record org;
        Record customer;
        std::int64_t user_id = 0;
    };

    // May be called several times in one test, and each call makes a separate organization. The
    // names contain & and < > so that a renderer which treats them as markup would lose text, and
    // the customer's tax id has outer spaces that must not reach the page.
    Fixture seed(Session& s, const std::string& theme, const std::string& language) {
        Fixture f;
        f.org = db::insert(s, models::organization(),
                           Record{{"name", std::string("Loja Tavrin & Filhos")},
                                  {"address", std::string("Av. Julius Nyerere 100, Maputo")},
                                  {"phone", std::string("+258 84 000 0000")},
                                  {"tax_id", std::string("400123456")},
                                  {"pdf_theme", theme},
                                  {"pdf_language", language},
                                  {"receipt_footer", std::string("Thank you for your business")}});
        // The role is looked up first because an earlier call, or the database setup, may already
        // have stored it; the organization and user are new every time.
        const auto existing = db::select_one_by(s, models::role(), Record{{"code", std::string("admin")}});
        const std::int64_t role =
            existing ? existing->id()
                     : db::insert(s, models::role(), Record{{"code", std::string("admin")}, {"name_key", std::string("r")}}).id();
        // Raised before use, so usernames run admin1, admin2 and so on, and stay distinct between
        // calls.
        ++seeds_;
        f.user_id = db::insert(s, models::user(),
                               Record{{"organization_id", f.org.id()}, {"role_id", role},
                                      {"username", "admin" + std::to_string(seeds_)}, {"display_name", std::string("Admin")},
                                      {"pin_hash", std::string("x")}})
                        .id();
        f.customer = db::insert(s, models::customer(),
                                Record{{"organization_id", f.org.id()}, {"name", std::string("Cliente <Especial>")},
                                       {"tax_id", std::string(" 123456789 ")}, {"email", std::string("c@example.com")}});
        // The default tax at 16 percent. The tax summary is expected to read "IVA 16%" for lines
        // at this rate.
        db::insert(s, models::tax(), Record{{"organization_id", f.org.id()}, {"code", std::string("IVA")},
                                            {"name", std::string("IVA")}, {"rate", utils::Decimal::parse("16")},
                                            {"is_default", true}});
        return f;
    }

    // Prices are in minor units and include tax. For "weight", qty is in grams and price is per
    // kilogram; otherwise qty is a number of pieces. `rate` should be "0" or "16", since the tax
    // sum below uses 16 percent for whatever is not "0".
    struct LineSpec {
        std::string description;
        std::int64_t qty;
        std::string sold_by;
        std::int64_t price;
        std::string rate;
    };

    // Stores a posted document with totals worked out from its lines, then the lines themselves.
    // `extra` adds columns or replaces the defaults.
    models::DocumentWithChildren add_document(Session& s, const Fixture& f, const std::string& kind,
                                              const std::string& number, const std::vector<LineSpec>& lines,
                                              Record extra = {}) {
        Record values{{"organization_id", f.org.id()}, {"doc_type", kind}, {"number", number},
                      {"status", std::string("posted")}, {"customer_id", f.customer.id()},
                      {"created_by_id", f.user_id}, {"currency_code", std::string("MZN")}};
        std::int64_t subtotal = 0;
        std::int64_t tax = 0;
        for (const LineSpec& l : lines) {
            // 1500 g at 60000 per kilogram gives 60000 * 1500 / 1000 = 90000. Multiplying before
            // dividing keeps the fraction of a kilogram.
            const std::int64_t gross = l.sold_by == "weight" ? l.price * l.qty / 1000 : l.price * l.qty;
            // Takes the tax out of a price that already includes it: 90000 * 16 / 116 = 12413
            // after rounding down, leaving 77587 net. Net is then found by subtraction, so the two
            // parts add up to the gross exactly.
            const std::int64_t t = l.rate == "0" ? 0 : gross * 16 / 116;
            subtotal += gross - t;
            tax += t;
        }
        values.set("subtotal_minor", subtotal);
        values.set("tax_minor", tax);
        // three_lines() gives 158924 net and 24826 tax, together 183750; with a discount of 500
        // the total is 183250.
        values.set("total_minor", subtotal + tax - (extra.has("discount_minor") ? extra.get_int("discount_minor") : 0));
        // Applied after the computed values, so a column named in `extra` wins over the default.
        for (const auto& [column, value] : extra.values()) values.set(column, value);
        const Record doc = db::insert(s, models::commercial_document(), values);
        for (const LineSpec& l : lines) {
            // Must stay the same sum as in the loop above, or the line taxes would no longer add
            // up to the document's tax. The lines come second because they need the document's id.
            const std::int64_t gross = l.sold_by == "weight" ? l.price * l.qty / 1000 : l.price * l.qty;
            const std::int64_t t = l.rate == "0" ? 0 : gross * 16 / 116;
            db::insert(s, models::commercial_document_line(),
                       Record{{"commercial_document_id", doc.id()}, {"description", l.description}, {"qty", l.qty},
                              {"sold_by", l.sold_by}, {"unit_price_minor", l.price},
                              {"tax_rate", utils::Decimal::parse(l.rate)}, {"tax_minor", t}, {"line_total_minor", gross}});
        }
        // Read back from the database, so the renderer gets the document with its stored children
        // and column defaults.
        return *models::load_document(s, doc.id());
    }

    // One line by the piece, one by weight and one exempt from tax, the last with letters outside
    // ASCII. The first two come to 90000 each and the third to 3750.
    static std::vector<LineSpec> three_lines() {
        return {{"Arroz 5kg", 2, "unit", 45000, "16"},
                {"Queijo fresco", 1500, "weight", 60000, "16"},
                {"P\xC3\xA3o \xE2\x80\x94 isento", 3, "unit", 1250, "0"}};
    }

    // Held by pointer so that its lifetime follows SetUp and TearDown, not the construction of the
    // fixture.
    std::unique_ptr<tavrin::testing::ScopedDataDir> data_;
    int seeds_ = 0;
};

// The environment variable decides where previews go; without it they land below the current
// working directory.
std::filesystem::path preview_dir() {
    if (const char* dir = std::getenv("TAVRIN_PDF_PREVIEW_DIR")) return dir;
    return std::filesystem::current_path() / "pdf_previews";
}

TEST_P(CommercialPdfTest, EveryThemeAndPageSizeShowsTheDocumentInOrder) {
    i18n::ScopedLanguage ui("en");
    // The suite runs once per database backend, and the pages do not depend on which one, so
    // previews are written for the first backend only.
    const bool previews = GetParam() == tavrin::testing::all_db_backends().front();
    if (previews) std::filesystem::create_directories(preview_dir());
    for (const auto theme : themes::THEME_IDS) {
        for (const std::string format : {"a4", "a5"}) {
            const std::string where = std::string(theme) + "/" + format;
            std::filesystem::path file;
            // The path is declared outside so that it outlives the session; the PDF tools run
            // after the session's work is done.
            in_session([&](Session& s) {
                Fixture f = seed(s, std::string(theme), "en");
                // The images as the settings screen stores them, in the image folder.
                write_png(data_->root() / "logo.png", 300, 120, 0x1f, 0x6f, 0xb4);
                write_png(data_->root() / "banner.png", 1200, 200, 0xc0, 0x39, 0x2b);
                write_png(data_->root() / "signature.png", 400, 100, 0x22, 0x22, 0x22);
                namespace images = tavrin::services::organization_logo;
                const auto admin = tavrin::testing::stored_user_of_org(s, f.org.id(), "admin");
                db::update(s, models::organization(), f.org.id(),
                           Record{{"logo_path", images::store_company_logo(admin, data_->root() / "logo.png").path},
                                  {"footer_banner_path", images::store_footer_banner(admin, data_->root() / "banner.png").path},
                                  {"signature_path", images::store_signature(admin, data_->root() / "signature.png").path}});
                // seed() returned the row without image paths. Rendering from that older copy
                // would leave out the images just stored.
                f.org = *db::get(s, models::organization(), f.org.id());
                const auto document = add_document(
                    s, f, "invoice", "FT 2024/0007", three_lines(),
                    Record{{"discount_minor", std::int64_t{500}}, {"note", std::string("Entregar ao balc\xC3\xA3o")},
                           {"transport_carrier", std::string("Transportes Lda")},
                           {"due_date", db::Date{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{31}}}});
                // Every round uses the same document number and so the same file path. Each render
                // replaces the one before it, which is why the file is examined inside the loop.
                file = pdf::save_commercial_document_pdf(s, f.org, document, f.customer, format);
            });
            ASSERT_EQ(file.filename(), "FT 2024-0007.pdf");
            const std::string text = pdf_text(file);
            // Every call searches from the top again. Themes arrange the header blocks
            // differently, so order is required only within a block, not between one block and the
            // next.
            expect_in_order(text, {"INVOICE", "FT 2024/0007"}, where);
            expect_in_order(text, {"BILL TO", "Cliente <Especial>", "Tax ID: 123456789", "c@example.com"}, where);
            expect_in_order(text, {"Transport", "Carrier: Transportes Lda", "Description", "Arroz 5kg", "900.00",
                                   "Queijo fresco", "P\xC3\xA3o \xE2\x80\x94 isento", "Subtotal",
                                   "Discount", "5.00", "Total", "Amount in words:", "Tax summary", "IVA 16%",
                                   "Exempt", "Signature", "Note: Entregar ao balc\xC3\xA3o",
                                   "Thank you for your business"},
                            where);
            // Checked apart from the ordered lists, because its place on the page depends on the
            // theme's layout.
            EXPECT_THAT(text, HasSubstr("Due date: 2024-03-31")) << where;
            // The weighed line in kilograms (the narrow quantity column may wrap the unit).
            EXPECT_TRUE(text.find("1.5 kg") != std::string::npos || text.find(" 1.5\n") != std::string::npos) << where;
            EXPECT_THAT(text, HasSubstr("MZN (MT)")) << where;
            EXPECT_THAT(text, HasSubstr("Av. Julius Nyerere 100, Maputo")) << where;
            EXPECT_THAT(text, HasSubstr("Loja Tavrin & Filhos")) << where;
            const std::string info = run({"pdfinfo", file.string()}).out;
            // The title keeps the document number as written, slash included, although the file
            // name has a hyphen there.
            EXPECT_THAT(info, HasSubstr("Title:           FT 2024/0007")) << where;
            // A4 is 210 x 297 mm and A5 is 148 x 210 mm, given here in points of 1/72 inch.
            EXPECT_THAT(info, HasSubstr(format == "a4" ? "595.276 x 841.89 pts" : "419.528 x 595.276 pts")) << where;
            // Every theme draws the shop's logo (300 x 120 px).
            EXPECT_THAT(run({"pdfimages", "-list", file.string()}).out, ::testing::ContainsRegex("\\b300 +120 +rgb"))
                << where;
            if (format == "a4") {
                // Sizes from the resolution the images are drawn at: the 1200 x 200 banner held to
                // 18 mm by its height (306.14 x 51.02 pt, 282 ppi both ways), the signature to
                // 50 mm wide (400 px at 203 ppi), never enlarged.
                const std::string images = run({"pdfimages", "-list", file.string()}).out;
                // 200 px over 51.02 pt is 200 / 51.02 * 72 = 282 ppi. The same figure across and
                // down shows that the proportions were kept. The object number may vary, so the
                // pattern accepts any digits there.
                EXPECT_THAT(images, ::testing::ContainsRegex("1200 +200 +rgb +3 +8 +image +no +[0-9]+ +0 +282 +282"))
                    << where << images;
                // 50 mm is 141.73 pt, and 400 / 141.73 * 72 = 203 ppi.
                EXPECT_THAT(images, ::testing::ContainsRegex("400 +100 +rgb +3 +8 +image +no +[0-9]+ +0 +203 +203"))
                    << where << images;
            }
            if (previews) {
                // No extension is given: with -singlefile, pdftoppm adds ".png" itself and leaves
                // out the page number.
                const auto out = preview_dir() / (std::string(theme) + "_" + format);
                const auto r = run({"pdftoppm", "-png", "-r", "70", "-f", "1", "-l", "1", "-singlefile", file.string(),
                                    out.string()});
                EXPECT_TRUE(r.ok()) << r.err;
            }
        }
    }
}

TEST_P(CommercialPdfTest, RendersInThePdfLanguageWithoutSwitchingTheInterface) {
    i18n::ScopedLanguage ui("en");
    std::filesystem::path file;
    in_session([&](Session& s) {
        const Fixture f = seed(s, "open", "pt");
        const auto document = add_document(s, f, "invoice", "FT 1",
                                           {{"Servi\xC3\xA7o", 1, "unit", 123450, "16"}, {"Livro", 1, "unit", 100, "0"}});
        // Language and format are left to the organization and the default: the profile says "pt"
        // while the interface stays "en".
        file = pdf::save_commercial_document_pdf(s, f.org, document, f.customer);
        // Checked straight after the call, because rendering in another language has to put the
        // interface language back before it returns.
        EXPECT_EQ(i18n::get_language(), "en");
    });
    const std::string text = pdf_text(file);
    // Labels, number format and document texts all have to follow the PDF language: 123450 minor
    // units read "1.234,50", with a point for thousands and a comma for decimals.
    expect_in_order(text, {"FATURA", "FATURAR A", "NUIT: 123456789", "Descri\xC3\xA7\xC3\xA3o", "1.234,50",
                           "Valor por extenso:", "Resumo do IVA", "IVA 16%", "Isento"},
                    "pt");
    EXPECT_EQ(i18n::get_language(), "en");
}

TEST_P(CommercialPdfTest, DueDateLinesAndCellsByKind) {
    i18n::ScopedLanguage ui("en");
    const db::Date due{std::chrono::year{2024}, std::chrono::month{5}, std::chrono::day{2}};
    struct Case {
        std::string kind;
        bool with_due;
        std::string expect;  // "dash", "date" or "none"
    };
    // An invoice without a due date still shows the label with a dash, while a delivery note shows
    // the label only when it has a date.
    const std::vector<Case> cases = {{"invoice", false, "dash"}, {"delivery_note", true, "date"},
                                     {"delivery_note", false, "none"}};
    for (const std::string theme : {"tavrin", "ledger"}) {  // meta lines and meta strip
        for (const Case& c : cases) {
            std::filesystem::path file;
            in_session([&](Session& s) {
                const Fixture f = seed(s, theme, "en");
                Record extra;
                if (c.with_due) extra.set("due_date", due);
                // The flag becomes 1 or 0 at the end of the number, so the two delivery notes get
                // different numbers and files.
                const auto document = add_document(s, f, c.kind, "D-" + c.kind + std::to_string(c.with_due),
                                                   three_lines(), extra);
                // The stored row still has a customer id; passing no customer is what makes the
                // renderer print a dash in its place.
                file = pdf::save_commercial_document_pdf(s, f.org, document, std::nullopt);
            });
            const std::string text = pdf_text(file);
            const std::string where = theme + "/" + c.kind;
            if (c.expect == "dash") {
                EXPECT_THAT(text, HasSubstr("Due date: \xE2\x80\x94")) << where;
            }
            if (c.expect == "date") {
                EXPECT_THAT(text, HasSubstr("Due date: 2024-05-02")) << where;
            }
            if (c.expect == "none") {
                EXPECT_THAT(text, Not(HasSubstr("Due date"))) << where;
            }
            // No customer: a dash under the bill-to label.
            expect_in_order(text, {"BILL TO", "\xE2\x80\x94"}, where);
        }
    }
}

TEST_P(CommercialPdfTest, EmptyDocumentsReceiptsAndDraftsLeaveOutWhatTheyLack) {
    i18n::ScopedLanguage ui("en");
    std::filesystem::path empty_file;
    std::filesystem::path receipt_file;
    std::filesystem::path draft_file;
    in_session([&](Session& s) {
        const Fixture f = seed(s, "air", "en");
        // No lines means totals of zero, and the PDF must still be produced, with 0.00 in its
        // totals.
        empty_file = pdf::save_commercial_document_pdf(s, f.org, add_document(s, f, "quote", "QT 1", {}), f.customer);
        // A carrier is set on purpose, to show that a receipt leaves out the transport block even
        // when the data is there.
        receipt_file = pdf::save_commercial_document_pdf(
            s, f.org, add_document(s, f, "receipt", "RC 1", three_lines(), Record{{"transport_carrier", std::string("X")}}),
            f.customer);
        const auto draft = add_document(s, f, "debit_note", "", three_lines());
        // The format name is accepted with outer spaces and in capitals. An empty number makes
        // this a draft, named after its row id.
        draft_file = pdf::save_invoice_pdf(s, f.org, draft, f.customer, " A5 ");
        EXPECT_EQ(draft_file.filename().string(), "draft-" + std::to_string(draft.document.id()) + ".pdf");
        // A second render replaces the first.
        EXPECT_EQ(pdf::save_invoice_pdf(s, f.org, draft, f.customer, "letter"), draft_file);
    });
    const std::string empty = pdf_text(empty_file);
    EXPECT_THAT(empty, HasSubstr("QUOTATION"));
    EXPECT_GE(count_of(empty, "\xE2\x80\x94"), 5u);
    EXPECT_THAT(empty, Not(HasSubstr("Tax summary")));
    EXPECT_THAT(empty, Not(HasSubstr("Discount")));
    EXPECT_THAT(empty, Not(HasSubstr("Transport")));
    expect_in_order(empty, {"Subtotal", "0.00", "Total", "0.00", "Tax included", "0.00"}, "empty");  // prices with tax

    const std::string receipt = pdf_text(receipt_file);
    EXPECT_THAT(receipt, HasSubstr("RECEIPT"));
    // Over the customer, the receipt's own word, not the invoice's.
    EXPECT_THAT(receipt, HasSubstr("RECEIVED FROM"));
    EXPECT_THAT(receipt, Not(HasSubstr("BILL TO")));
    EXPECT_THAT(receipt, Not(HasSubstr("Tax summary")));
    EXPECT_THAT(receipt, Not(HasSubstr("Transport")));

    const std::string draft = pdf_text(draft_file);
    expect_in_order(draft, {"DEBIT NOTE", "DRAFT"}, "draft");
    // This also proves the replacement: the first render was A5, so an A4 page size can only come
    // from the second.
    EXPECT_THAT(run({"pdfinfo", draft_file.string()}).out, HasSubstr("595.276 x 841.89 pts"));  // "letter" is A4
}

// On paper a line reconciles: quantity, price, its discount (the rate too, when given as one) and
// the line total; a weight reads in the document's language on one line, in every theme.
TEST_P(CommercialPdfTest, LinesShowTheirDiscountAndWeightsOnOneLine) {
    i18n::ScopedLanguage ui("pt");
    for (const auto theme : themes::THEME_IDS) {
        for (const std::string format : {"a4", "a5"}) {
            const std::string where = std::string(theme) + "/" + format;
            std::filesystem::path file;
            in_session([&](Session& s) {
                const Fixture f = seed(s, std::string(theme), "pt");
                // Created without lines because LineSpec has no discount fields; the lines are
                // inserted below. The document's own totals stay zero, and only the lines are
                // checked here.
                const auto document = add_document(s, f, "invoice", "FT 9", {});
                auto line = [&](const char* description, std::int64_t qty, const char* sold_by, std::int64_t price,
                                std::int64_t discount, const char* mode, const char* percent) {
                    // Weight again counts in grams: 750 g at 80000 per kilogram gives 60000 before
                    // the discount.
                    const std::int64_t gross = std::string(sold_by) == "weight" ? price * qty / 1000 : price * qty;
                    db::insert(s, models::commercial_document_line(),
                               Record{{"commercial_document_id", document.document.id()}, {"description", std::string(description)},
                                      {"qty", qty}, {"sold_by", std::string(sold_by)}, {"unit_price_minor", price},
                                      {"discount_minor", discount}, {"discount_mode", std::string(mode)},
                                      {"discount_percent", utils::Decimal::parse(percent)},
                                      {"tax_rate", utils::Decimal::parse("0")}, {"line_total_minor", gross - discount}});
                };
                // 3 x 12000 = 36000, less 10 percent, which is 3600, leaves 32400. The page must
                // show the rate and the amount together, as in "10% · 36,00", and then "324,00".
                line("Oleo 1L", 3, "unit", 12000, 3600, "percent", "10");
                // A discount given as an amount prints without a rate: 60000 - 5000 = 55000, shown
                // as "550,00".
                line("Queijo", 750, "weight", 80000, 5000, "amount", "0");
                line("Sal", 2, "unit", 1000, 0, "amount", "0");
                // Loaded again because the earlier copy was read before any line existed.
                file = pdf::save_commercial_document_pdf(s, f.org, *models::load_document(s, document.document.id()),
                                                         f.customer, format);
            });
            const std::string text = pdf_text(file);
            expect_in_order(text, {"Desc.", "Oleo 1L", "3", "120,00", "10% \xC2\xB7 36,00", "324,00"}, where);
            expect_in_order(text, {"Queijo", "0,75 kg", "800,00", "50,00", "550,00"}, where);
            // Catches a weight written with a decimal point in a document that uses commas.
            EXPECT_THAT(text, Not(HasSubstr("0.75"))) << where;
        }
    }
}

// A receipt says how it was paid and what its invoice owed after it, amounts as money.
TEST_P(CommercialPdfTest, AReceiptNamesItsPaymentMethodAndTheInvoicesBalanceAfterIt) {
    i18n::ScopedLanguage ui("pt");
    std::filesystem::path first_file, second_file;
    in_session([&](Session& s) {
        const Fixture f = seed(s, "air", "pt");
        const auto invoice = add_document(s, f, "invoice", "FT 1", {{"Servico", 1, "unit", 136188, "0"}});
        // Stores a receipt below the invoice together with its payment. `minute` sets the posting
        // time, which puts the receipts in a definite order.
        auto receipt = [&](const char* number, std::int64_t amount, const char* method, int minute) {
            const db::DateTime at =
                db::DateTime(std::chrono::sys_days(db::Date{std::chrono::year{2026}, std::chrono::month{5}, std::chrono::day{4}})) +
                std::chrono::minutes(minute);
            const auto r = add_document(s, f, "receipt", number, {{"Recibo", 1, "unit", amount, "0"}},
                                        Record{{"parent_document_id", invoice.document.id()}, {"posted_at", at}});
            db::insert(s, models::payment(), Record{{"commercial_document_id", r.document.id()},
                                                    {"method_code", std::string(method)}, {"amount_minor", amount},
                                                    {"currency_code", std::string("MZN")}});
            // The payment was added after `r` was read, so the document is loaded once more before
            // it is rendered.
            return *models::load_document(s, r.document.id());
        };
        const auto first = receipt("RC 1", 50000, "cash", 1);
        // Both receipts are stored before either is rendered, so the first one's balance must
        // ignore a payment that was posted later.
        const auto second = receipt("RC 2", 30000, "card", 2);
        first_file = pdf::save_commercial_document_pdf(s, f.org, first, f.customer);
        second_file = pdf::save_commercial_document_pdf(s, f.org, second, f.customer);
    });
    const std::string first = pdf_text(first_file);
    // 136188 - 50000 = 86188, printed as "861,88".
    expect_in_order(first, {"RECIBO", "Forma de pagamento", "Numer", "500,00", "Saldo da fatura FT 1", "861,88"}, "first");
    EXPECT_THAT(first, Not(HasSubstr(" 500 "))) << first;
    const std::string second = pdf_text(second_file);
    // 86188 - 30000 = 56188: the second receipt counts the first payment as well as its own.
    expect_in_order(second, {"Forma de pagamento", "300,00", "Saldo da fatura FT 1", "561,88"}, "second");
}

TEST_P(CommercialPdfTest, LongDocumentRepeatsTheHeaderRowAndPutsTheFooterOnTheLastPageOnly) {
    i18n::ScopedLanguage ui("en");
    std::filesystem::path file;
    // Six lines, a number the room reserved at the foot of the page is computed from further down;
    // changing the line count means changing that sum.
    const std::string footer = "Banco BCI 0001 0002 0003\nNUIT 400123456\nOpen Monday to Saturday\nLine four\n"
                               "Line five\nThe sixth footer line";
    in_session([&](Session& s) {
        const Fixture f = seed(s, "tavrin", "en");
        db::update(s, models::organization(), f.org.id(), Record{{"receipt_footer", footer}});
        // The footer was changed after seeding, so the organization is read again and f.org, with
        // the old footer, is not used.
        const Record org = *db::get(s, models::organization(), f.org.id());
        std::vector<LineSpec> lines;
        // 120 lines are enough to spread over at least three pages, which gives a first page, a
        // middle page and a last page.
        for (int i = 1; i <= 120; ++i) lines.push_back({"Item number " + std::to_string(i), i, "unit", 100, "16"});
        file = pdf::save_commercial_document_pdf(s, org, add_document(s, f, "invoice", "FT 120", lines), f.customer);
    });
    const int pages = page_count(file);
    ASSERT_GE(pages, 3);
    // Carried from page to page. Items are looked for in sequence, with a space after the number
    // so that "Item number 1 " is not found in "Item number 12".
    int next_item = 1;
    for (int page = 1; page <= pages; ++page) {
        const std::string text = pdf_text(file, page);
        const std::string where = "page " + std::to_string(page);
        // Every page the table runs onto starts it with the header row.
        if (text.find("Item number") != std::string::npos) {
            // Exactly one header row for each page with items: none missing after a page break,
            // and none repeated further down.
            EXPECT_EQ(count_of(text, "Description"), 1u) << where;
            EXPECT_LT(text.find("Description"), text.find("Item number")) << where;
        }
        while (text.find("Item number " + std::to_string(next_item) + " ") != std::string::npos) ++next_item;
        // The page number is the last text of every page.
        const auto last = text.find_last_not_of(" \n\f");
        // pdftotext ends a page with a form feed, which is stripped together with spaces and line
        // ends before the last word is taken.
        const std::string tail = text.substr(0, last + 1);
        EXPECT_EQ(tail.substr(tail.find_last_of(" \n") + 1), std::to_string(page)) << where;
        if (page < pages) {
            EXPECT_THAT(text, Not(HasSubstr("The sixth footer line"))) << where;
        } else {
            expect_in_order(text, {"Banco BCI", "NUIT 400123456", "The sixth footer line"}, where);
        }
    }
    // One past the last item, so all 120 were found, in order and without a gap.
    EXPECT_EQ(next_item, 121);

    // The footer's room is its measured height: six lines of 10 pt, 2 mm, the 8 mm page-number
    // band and 2 mm, on every page; no body word reaches into it.
    const double reserve = tavrin::reports::mm(8 + 2 + 2) + 6 * 10;
    const double page_h = tavrin::reports::mm(297);
    // The first page has no footer text and the last one has it, yet the same room must be kept
    // free on both.
    for (int page : {1, pages}) {
        const auto words = word_boxes(file, page);
        ASSERT_FALSE(words.empty());
        for (const WordBox& w : words) {
            // The same digits can also occur in the table as a quantity, so the word counts as the
            // page number only inside the bottom 8 mm.
            const bool furniture = w.text == std::to_string(page) && w.y_max > page_h - tavrin::reports::mm(8);
            // The lower-half condition is needed because words such as the tax number occur in the
            // footer and can also be printed in the page header.
            const bool in_footer = page == pages && footer.find(w.text) != std::string::npos && w.y_min > page_h / 2;
            if (furniture || in_footer) {
                EXPECT_GT(w.y_min, page_h - reserve) << w.text;
            } else {
                // Half a point of tolerance allows for small differences in the measured word
                // boxes.
                EXPECT_LE(w.y_max, page_h - reserve + 0.5) << "page " << page << ": " << w.text;
            }
        }
    }
}

TEST_P(CommercialPdfTest, AFailedWriteRaisesAndKeepsTheLanguage) {
    i18n::ScopedLanguage ui("en");
    in_session([&](Session& s) {
        const Fixture f = seed(s, "band", "pt");
        const auto document = add_document(s, f, "invoice", "FT 9", three_lines());
        // Something that is not a file stands where the PDF should go.
        std::filesystem::create_directories(data_->path() / "documents" / "FT 9.pdf" / "x");
        // Written out instead of using EXPECT_THROW because the error code is checked too; an
        // error of another type passes through and fails the test.
        try {
            pdf::save_commercial_document_pdf(s, f.org, document, f.customer);
            ADD_FAILURE() << "no error";
        } catch (const PdfError& e) {
            EXPECT_EQ(e.code(), "pdf_write_failed");
        }
        // The profile language is "pt", so this shows that the interface language is put back when
        // the call ends by an exception.
        EXPECT_EQ(i18n::get_language(), "en");
    });
}

}  // namespace

// Cases written with TEST_P run only once their suite is given parameter values; here those are
// the database backends.
TAVRIN_DB_TEST_SUITE(CommercialPdfTest);
