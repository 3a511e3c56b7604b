// A whole day at one till, offscreen and through the screens, on each backend: the cashier opens
// the shift with a float on the shifts screen, sells (scanned and picked from the grid, paid at
// checkout in cash with change and split with a card, by quick cash), parks a cart and recalls
// it, takes cash out and returns a line with a supervisor's PIN; the manager then voids a sale,
// issues the cash-sale document of another and closes the shift with the counted cash. The money
// in the drawer, the stock, the audit trail, the printer stand-in and the saved PDFs are checked
// against figures worked out by hand.
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/pos_checkout.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support/capturing_printer.hpp"
#include "tavrin/ui/app_fixture.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace db = tavrin::db;
namespace files = tavrin::ui::components::files;
namespace printing = tavrin::services::printing;
namespace fs = std::filesystem;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

std::string pdf_text(const fs::path& file) {
    const auto r = tavrin::utils::run_process(
        {.argv = {"pdftotext", "-layout", file.string(), "-"}, .stdin_data = {}, .env = {}});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return r.out;
}

// The demo catalogue's products by barcode, with their shelf quantity at the start of the day.
struct Product {
    std::int64_t id = 0;
    std::int64_t qty = 0;
};

// Saved PDFs are opened afterwards, by the stand-in opener that does nothing.
class TillDay : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->in_session([&](db::Session& s) {
            auto cfg = printing::get_printer_config(s);
            cfg.printer_name = printer_.address();
            printing::save_printer_config(s, cfg);
        });
    }
    std::optional<fs::path> other_program(const std::string& name) const override {
        if (const fs::path bin = fs::path("/usr/bin") / name; fs::exists(bin)) return bin;  // pdftotext
        return std::nullopt;
    }

    AppWindow& app() { return *app_; }
    QWidget* find(const QString& name) { return app_->find(name.toUtf8().constData()); }
    QLineEdit* field(const QString& name) { return qobject_cast<QLineEdit*>(find(name)); }
    QString snack() {
        const auto bars = app_->page()->findChildren<QLabel*>("snack");
        return bars.isEmpty() ? QString() : bars.last()->text();
    }
    void click(const QString& name) {
        auto* b = qobject_cast<QAbstractButton*>(find(name));
        ASSERT_NE(b, nullptr) << name.toStdString();
        b->click();
        settle();
    }
    void key(Qt::Key k) {
        QTest::keyClick(app_->page(), k);
        settle();
    }
    // Through the drawer; waits for a control of the new screen (the shell ignores a second
    // navigation while one is under way).
    void navigate(const char* route, const char* shown) {
        click("shell.menu");
        click(QString("shell.nav.") + route);
        ASSERT_TRUE(wait_until([&] { return find(shown) != nullptr; })) << route;
    }
    void scan(const QString& code) {
        auto* search = field("pos.search");
        ASSERT_NE(search, nullptr);
        search->setText(code);
        QTest::keyClick(search, Qt::Key_Return);
        settle();
    }
    void pick_tile(std::int64_t product_id) {
        QWidget* tile = find(QString("pos.tile.%1").arg(product_id));
        ASSERT_NE(tile, nullptr) << product_id;
        QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
        settle();
    }
    void approve(const char* user, const char* pin) {
        ASSERT_NE(find("supervisor.username"), nullptr);
        field("supervisor.username")->setText(user);
        field("supervisor.pin")->setText(pin);
        click("supervisor.confirm");
    }
    // Adds a tender on the open checkout page.
    void tender(const char* method, const char* typed) {
        auto* combo = qobject_cast<QComboBox*>(find("checkout.method"));
        ASSERT_NE(combo, nullptr);
        combo->setCurrentIndex(combo->findData(method));
        field("checkout.amount")->setText(typed);
        click("checkout.add");
    }
    // Waits until the sale is stored, printed and the till is free again; answers its id.
    std::int64_t sale_done(std::int64_t before) {
        EXPECT_TRUE(wait_until(
            [&] { return !tavrin::ui::views::checkout_in_progress(app_->state()) && last_sale() > before; },
            std::chrono::seconds(20)));
        settle();
        EXPECT_TRUE(app_->state().cart.lines.empty());
        return last_sale();
    }
    std::int64_t last_sale() { return count("SELECT COALESCE(MAX(id), 0) FROM sales WHERE status <> 'held'"); }
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        return app_->in_session([&](db::Session& s) { return s.query_one(sql, p)->get_int(std::size_t{0}); });
    }
    std::string text(const std::string& sql, const db::Params& p = {}) {
        return app_->in_session([&](db::Session& s) { return s.query_one(sql, p)->get_text(std::size_t{0}); });
    }
    std::map<std::string, Product> products() {
        std::map<std::string, Product> out;
        app_->in_session([&](db::Session& s) {
            const auto user = *app_->state().user;
            for (const db::Row& r : s.query("SELECT id, barcode FROM products WHERE barcode IS NOT NULL")) {
                const std::int64_t id = r.get_int(std::size_t{0});
                out[r.get_text(std::size_t{1})] = {id, tavrin::services::stock::get_qty(s, user.location_id, id)};
            }
        });
        return out;
    }
    // Opens the returns detail of a sale found by its number on the returns list.
    void open_return(const std::string& number) {
        ASSERT_NE(field("returns.query"), nullptr);
        field("returns.query")->setText(QString::fromStdString(number));
        click("returns.search");
        click("returns.open");
        ASSERT_NE(find("returns.confirm"), nullptr);
    }
    std::vector<std::int64_t> line_ids(std::int64_t sale_id) {
        std::vector<std::int64_t> out;
        app_->in_session([&](db::Session& s) {
            for (const db::Row& r : s.query("SELECT id FROM sale_lines WHERE sale_id = ? ORDER BY id", {sale_id}))
                out.push_back(r.get_int(std::size_t{0}));
        });
        return out;
    }

    tavrin::testing::CapturingPrinter printer_;
};

TEST_P(TillDay, FromTheFloatToTheZReport) {
    using tavrin::testing::CASHIER_PIN;
    using tavrin::testing::MANAGER_PIN;
    app().sign_in("caixa", CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return find("pos") != nullptr; }));
    const auto start = products();
    const std::int64_t rice = start.at("6001001").id, water = start.at("6002001").id, soda = start.at("6002002").id,
                       soap = start.at("6003001").id, oil = start.at("6001002").id, detergent = start.at("6003002").id;

    // The float, typed on the shifts screen.
    ASSERT_NO_FATAL_FAILURE(navigate("shifts", "shifts.open"));
    click("shifts.open");
    ASSERT_NE(field("shifts.open.float"), nullptr);
    field("shifts.open.float")->setText("500");
    click("shifts.open.confirm");
    ASSERT_TRUE(wait_until([&] { return find("shifts.current.status") != nullptr; }));
    const std::int64_t shift = count("SELECT id FROM shifts WHERE status = 'open'");
    ASSERT_NO_FATAL_FAILURE(navigate("sell", "pos.search"));

    // 1. Scanned rice and water from the grid, 390,00, paid at checkout with 400 in cash.
    scan("6001001");
    pick_tile(water);
    ASSERT_EQ(app().state().cart.lines.size(), 2u);
    key(Qt::Key_F11);
    ASSERT_NE(find("checkout.pay"), nullptr);
    tender("cash", "400");
    click("checkout.pay");
    const std::int64_t first = sale_done(0);

    // 2. Two sodas and soap, 370,00: 200 on the card and 200 in cash, 30 back.
    scan("6002002");
    scan("6002002");
    scan("6003001");
    click("pos.checkout");
    tender("card", "200");
    tender("cash", "200");
    click("checkout.pay");
    const std::int64_t split = sale_done(first);

    // 3. Oil parked while another customer waits, recalled, then paid by quick cash (F12): 120,00.
    scan("6001002");
    click("pos.hold");
    EXPECT_TRUE(app().state().cart.lines.empty());
    EXPECT_EQ(snack(), tr_key("pos.sale_held"));
    click("pos.held_sales");
    const std::int64_t held = count("SELECT MAX(id) FROM sales WHERE status = 'held'");
    click(QString("pos.held.%1.open").arg(held));
    ASSERT_EQ(app().state().cart.lines.size(), 1u);
    EXPECT_EQ(app().state().cart.lines[0].product_id, oil);
    key(Qt::Key_F12);
    const std::int64_t quick = sale_done(split);

    // 4. Detergent by the quick-cash button: 85,00 (voided later).
    scan("6003002");
    click("pos.quick_cash");
    const std::int64_t to_void = sale_done(quick);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE status = 'held'"), 0);

    // Cash out of 100,00 for the bank, approved by the manager's PIN.
    key(Qt::Key_F7);
    approve("gerente", MANAGER_PIN);
    ASSERT_NE(field("pos.cash_out_amount"), nullptr);
    field("pos.cash_out_amount")->setText("100");
    qobject_cast<QPlainTextEdit*>(find("pos.cash_out_reason"))->setPlainText("Dep\xC3\xB3sito no banco");
    click("pos.cash_out_confirm");
    EXPECT_EQ(snack(), tr_key("pos.cash_out_done"));

    // One soda of the split sale comes back onto the shelf (F5, the manager's PIN again).
    const std::string split_number = text("SELECT number FROM sales WHERE id = ?", {split});
    key(Qt::Key_F5);
    approve("gerente", MANAGER_PIN);
    ASSERT_NO_FATAL_FAILURE(open_return(split_number));
    EXPECT_EQ(find("returns.void"), nullptr);  // the cashier's own rights hold
    const auto split_lines = line_ids(split);
    ASSERT_EQ(split_lines.size(), 2u);  // the sodas joined into one line
    field(QString("returns.qty.%1").arg(split_lines[0]))->setText("1");
    field(QString("returns.qty.%1").arg(split_lines[1]))->setText("0");
    click("returns.confirm");
    ASSERT_TRUE(wait_until([&] { return snack() == tr_key("pos.return_done_printed"); })) << snack().toStdString();
    EXPECT_EQ(text("SELECT status FROM sales WHERE id = ?", {split}), "partially_refunded");
    click("subpage.back");  // the list, then the till
    ASSERT_TRUE(wait_until([&] { return find("pos.search") != nullptr; }));

    // The manager takes over the till: voids the detergent sale and issues the document of the first.
    click("shell.logout");
    ASSERT_TRUE(wait_until([&] { return find("login.user") != nullptr; }));
    app().sign_in("gerente", MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return find("shell") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(navigate("sell", "pos.search"));
    key(Qt::Key_F5);  // a manager is not asked for a supervisor
    ASSERT_NO_FATAL_FAILURE(open_return(text("SELECT number FROM sales WHERE id = ?", {to_void})));
    click("returns.void");
    EXPECT_EQ(snack(), tr_key("pos.void_reason_required"));
    field("returns.void_reason")->setText("Cliente desistiu");
    click("returns.void");
    ASSERT_TRUE(wait_until([&] { return snack() == tr_key("pos.void_done_printed"); })) << snack().toStdString();
    EXPECT_EQ(text("SELECT status FROM sales WHERE id = ?", {to_void}), "voided");
    EXPECT_EQ(text("SELECT void_reason FROM sales WHERE id = ?", {to_void}), "Cliente desistiu");
    click("subpage.back");

    key(Qt::Key_F6);
    click(QString("pos.reprint.%1.issue").arg(first));
    ASSERT_NE(find("cashdoc.a4"), nullptr);
    click("cashdoc.a4");
    ASSERT_TRUE(wait_until([&] { return picker_->saved.size() == 1; }, std::chrono::seconds(20)));
    const std::string doc_number =
        text("SELECT number FROM commercial_documents WHERE doc_type = 'cash_sale' AND source_sale_id = ?", {first});
    const std::string doc = pdf_text(picker_->saved[0]);
    EXPECT_NE(doc.find(doc_number), std::string::npos) << doc;
    EXPECT_NE(doc.find("390,00"), std::string::npos) << doc;
    click("subpage.back");

    // The drawer: 500 + cash 390 + 170 + 120 (the voided 85 does not count) - the refunded 95 -
    // the 100 taken out = 985,00; 980,00 counted.
    const std::int64_t expected = 50000 + 39000 + 17000 + 12000 - 9500 - 10000;
    ASSERT_NO_FATAL_FAILURE(navigate("shifts", "shifts.current.expected"));
    auto* current = qobject_cast<QLabel*>(find("shifts.current.expected"));
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->text().endsWith("MT 985,00")) << current->text().toStdString();
    click("shifts.close");
    ASSERT_NE(field("shifts.close.counted"), nullptr);
    EXPECT_EQ(field("shifts.close.counted")->text(), "985");
    field("shifts.close.counted")->setText("980");
    click("shifts.close.confirm");
    ASSERT_TRUE(wait_until([&] { return picker_->saved.size() == 2 && find("shifts.z.difference") != nullptr; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(count("SELECT expected_cash_minor FROM shifts WHERE id = ?", {shift}), expected);
    EXPECT_EQ(count("SELECT counted_cash_minor FROM shifts WHERE id = ?", {shift}), 98000);
    EXPECT_EQ(count("SELECT difference_minor FROM shifts WHERE id = ?", {shift}), 98000 - expected);
    char label[32];
    std::snprintf(label, sizeof label, "SHIFT-%04lld", static_cast<long long>(shift));
    const std::string z = pdf_text(picker_->saved[1]);
    EXPECT_NE(z.find(label), std::string::npos) << z;
    EXPECT_NE(z.find("985,00"), std::string::npos) << z;

    // The printer: four receipts, each cash sale's drawer pulse, the return and void notes, the Z.
    const auto jobs = printer_.jobs();
    auto printed = [&](const std::string& needle) {
        int n = 0;
        for (const auto& j : jobs) n += j.find(needle) != std::string::npos;
        return n;
    };
    for (std::int64_t id : {first, split, quick, to_void})
        EXPECT_GE(printed(text("SELECT number FROM sales WHERE id = ?", {id})), 1) << id;
    ASSERT_EQ(printed(label), 1);
    for (const auto& j : jobs) {
        if (j.find(label) == std::string::npos) continue;
        EXPECT_NE(j.find("985,00"), std::string::npos) << j;
    }

    // Stock: each sale took its pieces, the returned soda went back, the void put the detergent back.
    const auto end = products();
    const std::map<std::int64_t, std::int64_t> moved{{rice, -1}, {water, -1}, {soda, -1}, {soap, -1}, {oil, -1}, {detergent, 0}};
    for (const auto& [code, p] : start) {
        const auto it = moved.find(p.id);
        EXPECT_EQ(end.at(code).qty, p.qty + (it == moved.end() ? 0 : it->second)) << code;
    }

    // The audit trail names the approving supervisor of the cash out, the return and the void.
    auto audited = [&](const char* action, const char* detail) {
        return count("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND detail LIKE ?",
                     {std::string(action), std::string(detail)});
    };
    EXPECT_EQ(audited("cash.out.approved", "supervisor=gerente#%"), 1);
    EXPECT_EQ(audited("sale.refund", "%approved_by:gerente%"), 1);
    EXPECT_EQ(audited("sale.void", "%approved_by:gerente%"), 1);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, TillDay, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
