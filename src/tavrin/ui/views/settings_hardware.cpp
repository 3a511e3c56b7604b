// The receipt printer and customer display groups: the printer and port listings, the save of both
// groups, and the printer and display tests. Listings and tests run on the worker pool (a network
// printer may take seconds per copy) while their button is disabled; the results come back on the
// loop. The display test leaves the device cache as the saved settings had it, so a disabled pole
// is not left switched on for the till.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/services/shop_setup.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/customer_display_view.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <future>

namespace tavrin::ui::views::settings {

using components::qs;
using components::ss;
using components::tr_key;
namespace printing = services::printing;
namespace bus = services::customer_display_bus;
namespace setup = services::shop_setup;

namespace {

// A choice's options labelled in the interface language.
std::vector<std::pair<std::string, QString>> choice_options(const services::settings::ChoiceSetting& setting) {
    // Labels are translated when the list is built and kept as plain text, while the first half of
    // each pair is the value that gets stored. A change of interface language therefore needs the
    // options built again.
    std::vector<std::pair<std::string, QString>> options;
    for (const auto& option : setting.options) options.emplace_back(std::string(option.value), tr_key(option.label));
    return options;
}

// A button disabled while its work runs on the worker pool.
struct Busy {
    // A QPointer turns null when the button is deleted, so done() can still be called by a result
    // that comes back after the group was torn down.
    QPointer<QPushButton> button;
    // Create this on the loop, before the work starts, since it changes a widget.
    explicit Busy(QPushButton* b) : button(b) {
        if (button) button->setEnabled(false);
    }
    // Nothing enables the button again on destruction, so the success callback and the failure
    // callback must both call this. A path that forgets it leaves the button grey.
    void done() const {
        if (button) button->setEnabled(true);
    }
};

// The printer field: a listed entry gives its value ("" for no printer), anything typed is
// the name as written, without the blanks around it.
std::string printer_value(const QComboBox* box) {
    // A box not built yet counts as no printer.
    if (!box) return {};
    const QString typed = box->currentText().trimmed();
    // The text is looked up by label instead of asking for the current item, because an editable
    // box keeps its old index while something else is typed.
    const int at = box->findText(typed, Qt::MatchExactly);
    // The label for no printer is a translated phrase, and its item data turns it back into "".
    // Without this step the phrase itself would be taken as a printer name.
    if (at >= 0) return ss(box->itemData(at).toString());
    return ss(typed);
}

// Why the printing layer would refuse the name, as the screen says it; none when usable.
std::optional<QString> printer_refusal(const std::string& name) {
    const auto problem = printing::detail::printer_name_problem(name);
    if (!problem) return std::nullopt;
    // The problem code is the tail of the translation key, so each code the printing layer can
    // return needs a matching "settings.printer_..." text.
    return tr_key("settings.printer_" + *problem);
}

}  // namespace

// Builds the whole ticket as UTF-8 text. Any language other than "pt" gets the English wording.
// For "pt", printer "P1" and width 58, the fourth and fifth lines read "Impressora: P1" and
// "Papel: 58 mm".
std::string printer_test_text(std::string_view language, std::string_view printer, int paper_width_mm) {
    const bool pt = language == "pt";
    // Round brackets matter here: they give sixteen dashes, whereas braces would build a string of
    // two characters.
    const std::string rule(16, '-');
    const std::string width = std::to_string(paper_width_mm);
    std::string out;
    for (const std::string& line : {std::string("TAVRIN"), rule,
                                    std::string(pt ? "TESTE DE IMPRESSORA" : "PRINTER TEST"),
                                    std::string(pt ? "Impressora: " : "Printer: ") + std::string(printer),
                                    std::string(pt ? "Papel: " : "Paper: ") + width + " mm", rule,
                                    std::string(pt ? "Se l\u00ea isto, a impressora" : "If you can read this,"),
                                    std::string(pt ? "est\u00e1 a funcionar." : "the printer works.")}) {
        // Each line ends in a newline, the last one included.
        out += line;
        out += '\n';
    }
    return out;
}

// The saved name and port are copied from the members, because the parameters have been moved from
// by then. Members are initialised in the order the class declares them, so both configs must stay
// declared ahead of saved_printer_ and saved_port_.
HardwarePage::HardwarePage(components::Page* page, AppState& state, QWidget* root,
                           printing::PrinterConfig printer, printing::DisplayConfig display,
                           std::function<std::string()> base_currency,
                           std::function<std::string()> shop_name)
    : SettingsPage(page, state, root),
      printer_config_(std::move(printer)),
      display_config_(std::move(display)),
      saved_printer_(printer_config_.printer_name),
      saved_port_(display_config_.port),
      base_currency_(std::move(base_currency)),
      shop_name_(std::move(shop_name)) {
    setObjectName("settings.page.hardware");
}

// The stored values replace the page's own copies before painting. If the read fails, the fields
// and those copies stay as they were and the error is shown.
void HardwarePage::read_and_paint() {
    read_then_paint<setup::Hardware>(
        [] { return setup::read_hardware(); },
        [this](setup::Hardware stored) {
            printer_config_ = stored.printer;
            display_config_ = stored.display;
            // refresh_printers() falls back on these two when the matching field is empty, so they
            // have to follow what was stored and not what is typed.
            saved_printer_ = printer_config_.printer_name;
            saved_port_ = display_config_.port;
            paint(printer_config_, display_config_);
        },
        [this](std::exception_ptr error) { message(components::error_text(error), true); });
}

// Only the fields change. The kept configs, the saved name and the saved port stay, and nothing is
// stored until apply() runs.
void HardwarePage::defaults() { paint(printing::PrinterConfig{}, printing::DisplayConfig{}); }

// Both groups must have been built before this runs: a missing combo box is skipped, but the text
// fields and switches are used directly.
void HardwarePage::paint(const printing::PrinterConfig& printer, const printing::DisplayConfig& display) {
    // A value the list lacks is added with its own text as label ("" shows as no printer).
    const auto show = [](QComboBox* box, const std::string& value) {
        if (!box) return;
        // The search is by stored value, not by label. A paper width of 72 that the list lacks
        // would be added as "72", without the unit the listed widths carry.
        int at = box->findData(qs(value));
        if (at < 0) {
            box->addItem(value.empty() ? tr_key("settings.printer_none") : qs(value), qs(value));
            at = box->count() - 1;
        }
        // In the editable printer box this also puts the item's label in the line edit, replacing
        // whatever was typed there.
        box->setCurrentIndex(at);
    };
    show(printer_, printer.printer_name);
    show(paper_, std::to_string(printer.paper_width_mm));
    copies_->setText(QString::number(printer.copies));
    show(receipt_language_, printer.receipt_language);
    kick_drawer_->setChecked(printer.kick_drawer);
    auto_print_->setChecked(printer.auto_print);
    display_enabled_->setChecked(display.enabled);
    show(display_mode_, display.mode);
    show(display_format_, display.format);
    show(display_port_, display.port);
    display_baud_->setText(QString::number(display.baudrate));
}

// Can be called again after the set of languages changes, and does nothing until the box exists.
void HardwarePage::fill_receipt_languages() {
    if (!receipt_language_) return;
    std::vector<std::pair<std::string, QString>> options{{"ui", tr_key("settings.receipt_lang_ui")}};
    for (auto& option : language_options()) options.push_back(std::move(option));
    // A filled box keeps its present choice, even one not saved yet. An empty box, as on the first
    // build, takes the stored language.
    std::string value = receipt_language_->count() > 0 ? box_value(receipt_language_) : printer_config_.receipt_language;
    // A language that is no longer offered falls back to "ui", which test_printer() resolves to
    // the interface language.
    const bool offered = std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == value; });
    set_options(receipt_language_, options, offered ? value : "ui");
}

QWidget* HardwarePage::build_printer_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.printer_help")));

    // No listing is made while building. The box starts with no printer and the saved name, so the
    // stored choice can be shown at once; refresh_printers() brings the rest.
    std::vector<std::pair<std::string, QString>> printers{{"", tr_key("settings.printer_none")}};
    if (!saved_printer_.empty()) printers.emplace_back(saved_printer_, qs(saved_printer_));
    printer_ = options_box("settings.printer", printers, saved_printer_);
    // A network printer or a device is typed: a machine without print queues lists none.
    printer_->setEditable(true);
    // By default Enter would add the typed text as an item without data. printer_value() would
    // then find that item and return "", losing the typed name.
    printer_->setInsertPolicy(QComboBox::NoInsert);
    printer_->lineEdit()->setObjectName("settings.printer_typed");
    printer_->lineEdit()->setPlaceholderText(tr_key("settings.printer_hint"));
    printer_->setToolTip(tr_key("settings.printer_hint"));
    refresh_printers_button_ = components::button(tr_key("settings.refresh_printers"), "settings.refresh_printers",
                                                  components::ButtonRole::outlined, components::ButtonSize::medium,
                                                  "refresh");
    connect(refresh_printers_button_, &QPushButton::clicked, this,
            components::guarded(root_, [this] { refresh_printers(true); }));
    auto* row = new components::ResponsiveRow;
    row->add(field_cell(printing::PRINTER_NAME.label, printer_), {12, 8, 6});
    row->add(captioned(" ", refresh_printers_button_), {12, 4, 3});
    col->addWidget(row);

    std::vector<std::pair<std::string, QString>> widths;
    // The value is the bare number and the label adds the unit: a width of 58 is kept as "58" and
    // shown as "58 mm", so PAPER_WIDTH.parse() gets digits alone.
    for (const int width : printing::PAPER_WIDTH.values) widths.emplace_back(std::to_string(width), qs(std::to_string(width) + " mm"));
    paper_ = options_box("settings.paper", widths, std::to_string(printer_config_.paper_width_mm));
    copies_ = text_field("settings.copies", QString::number(printer_config_.copies));
    // This only advises on-screen keyboards. Other characters can still arrive from a real
    // keyboard, and COPIES.parse() has to deal with them when the form is read.
    copies_->setInputMethodHints(Qt::ImhDigitsOnly);
    copies_->setMaximumWidth(120);
    // The box must still be empty when fill_receipt_languages() first runs, since an empty box is
    // what makes it pick the stored language.
    receipt_language_ = new QComboBox;
    receipt_language_->setObjectName("settings.receipt_language");
    receipt_language_->setMinimumHeight(36);
    fill_receipt_languages();
    auto* row2 = new components::ResponsiveRow;
    row2->add(field_cell(printing::PAPER_WIDTH.label, paper_), {12, 4, 3});
    row2->add(field_cell(printing::COPIES.label, copies_), {12, 4, 2});
    row2->add(field_cell(printing::RECEIPT_LANGUAGE.label, receipt_language_), {12, 4, 4});
    col->addWidget(row2);
    // switch_row() hands the switch back through its last argument; paint() and printer_form()
    // work on that pointer.
    col->addWidget(
        switch_row(printing::KICK_DRAWER.label, "settings.kick_drawer", printer_config_.kick_drawer, &kick_drawer_));
    col->addWidget(
        switch_row(printing::AUTO_PRINT.label, "settings.auto_print", printer_config_.auto_print, &auto_print_));

    test_printer_button_ = components::button(tr_key("settings.test_printer"), "settings.test_printer",
                                              components::ButtonRole::outlined, components::ButtonSize::medium, "print");
    auto* save = components::button(tr_key("common.save"), "settings.save_printer", components::ButtonRole::primary,
                                    components::ButtonSize::medium, "save");
    components::mark_form_save(save);  // Ctrl+S, as on every form
    connect(test_printer_button_, &QPushButton::clicked, this, components::guarded(root_, [this] { test_printer(); }));
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { apply(); }));
    col->addWidget(wrap_row({test_printer_button_, save}));
    return box;
}

QWidget* HardwarePage::build_display_group() {
    auto* box = new QWidget;
    auto* col = group_column(box);
    col->addWidget(help_text(tr_key("settings.display_help")));
    col->addWidget(switch_row(printing::DISPLAY_ENABLED.label, "settings.display_enabled", display_config_.enabled,
                              &display_enabled_));
    display_mode_ = options_box("settings.display_mode", choice_options(printing::DISPLAY_MODE), display_config_.mode);
    display_format_ =
        options_box("settings.display_format", choice_options(printing::DISPLAY_FORMAT), display_config_.format);
    // Holds just the saved port, or the entry for none, until refresh_printers() lists the ports
    // of this machine.
    display_port_ = options_box("settings.display_port",
                                {{saved_port_, saved_port_.empty() ? tr_key("settings.printer_none") : qs(saved_port_)}},
                                saved_port_);
    display_baud_ = text_field("settings.display_baud", QString::number(display_config_.baudrate));
    display_baud_->setInputMethodHints(Qt::ImhDigitsOnly);
    auto* row = new components::ResponsiveRow;
    row->add(field_cell(printing::DISPLAY_MODE.label, display_mode_), {12, 6, 3});
    row->add(field_cell(printing::DISPLAY_FORMAT.label, display_format_), {12, 6, 3});
    row->add(field_cell(printing::DISPLAY_PORT.label, display_port_), {12, 6, 3});
    row->add(field_cell(printing::DISPLAY_BAUD.label, display_baud_), {12, 6, 3});
    col->addWidget(row);
    test_display_button_ = components::button(tr_key("settings.test_display"), "settings.test_display",
                                              components::ButtonRole::outlined, components::ButtonSize::medium,
                                              "monitor");
    auto* save = components::button(tr_key("common.save"), "settings.save_display", components::ButtonRole::outlined);
    components::mark_form_save(save);  // Ctrl+S, as on every form
    connect(test_display_button_, &QPushButton::clicked, this, components::guarded(root_, [this] { test_display(); }));
    // Runs the same apply() as the save button of the printer group, so unsaved edits over there
    // are stored too, and a refused printer name blocks this save as well.
    connect(save, &QPushButton::clicked, this, components::guarded(root_, [this] { apply(); }));
    col->addWidget(wrap_row({test_display_button_, save}));
    return box;
}

// The current choices are read here on the loop, because widgets may not be touched from the
// worker. An empty field falls back to the saved value, so the refreshed lists keep the stored
// printer and port selected.
void HardwarePage::refresh_printers(bool by_button) {
    std::string printer = printer_value(printer_);
    if (printer.empty()) printer = utils::text::trimmed(saved_printer_);
    std::string port = utils::text::trimmed(box_value(display_port_));
    if (port.empty()) port = utils::text::trimmed(saved_port_);
    using Found = std::pair<std::vector<std::string>, std::vector<std::string>>;
    // Shared by both callbacks, of which one runs when the work ends.
    auto busy = std::make_shared<Busy>(refresh_printers_button_);
    components::run_on_worker<Found>(
        this,
        [] {
            // The ports are listed on a second thread while this one asks for the printers, so the
            // wait is about the longer of the two and not their sum. get() passes on an exception
            // from the port listing; if the printer listing throws, the future still waits for its
            // thread before going away.
            auto ports = std::async(std::launch::async, [] { return printing::list_serial_ports(); });
            std::vector<std::string> printers = printing::get_printer_names();
            return Found(std::move(printers), ports.get());
        },
        [this, busy, by_button, printer, port](Found found) {
            busy->done();
            std::vector<std::pair<std::string, QString>> printers{{"", tr_key("settings.printer_none")}};
            for (const std::string& name : found.first) printers.emplace_back(name, qs(name));
            // A printer typed by hand or switched off at the moment is not among those found, yet
            // must stay selectable. With A and B found and C chosen, the list becomes none, A, B,
            // C with C selected.
            if (!printer.empty() && std::find(found.first.begin(), found.first.end(), printer) == found.first.end()) {
                printers.emplace_back(printer, qs(printer));
            }
            set_options(printer_, printers, printer);
            // Without a chosen port the platform's first serial device is offered, or none.
            std::vector<std::string> port_names = found.second;
            // The chosen port wins, then the first one found, then none. With no port chosen and
            // COM3 and COM4 found, COM3 is shown; with COM7 chosen, COM7 is appended and shown.
            const std::string shown = !port.empty() ? port : port_names.empty() ? std::string() : port_names.front();
            if (!shown.empty() && std::find(port_names.begin(), port_names.end(), shown) == port_names.end())
                port_names.push_back(shown);
            std::vector<std::pair<std::string, QString>> ports;
            // The entry for none is offered only when there is no port at all.
            if (port_names.empty()) ports.emplace_back("", tr_key("settings.printer_none"));
            for (const std::string& p : port_names) ports.emplace_back(p, qs(p));
            set_options(display_port_, ports, shown);
            // A refresh that the user did not ask for stays silent. The count covers the printers
            // found, without the entry for none or a name kept from before.
            if (by_button) {
                message(qs(i18n::t("settings.printers_refreshed", {{"count", found.first.size()}})));
            }
            page_->request_repaint();
        },
        [busy](std::exception_ptr) { busy->done(); });
}

// Reads the fields without judging the name; apply() checks it with printer_refusal() before
// storing. The other values go through the parse() of their setting, which is where the number of
// copies is clamped.
printing::PrinterConfig HardwarePage::printer_form() const {
    printing::PrinterConfig p;
    p.printer_name = printer_value(printer_);
    p.paper_width_mm = printing::PAPER_WIDTH.parse(box_value(paper_));
    p.copies = printing::COPIES.parse(ss(copies_->text()));
    p.receipt_language = printing::RECEIPT_LANGUAGE.parse(box_value(receipt_language_));
    p.auto_print = auto_print_->isChecked();
    p.kick_drawer = kick_drawer_->isChecked();
    return p;
}

// Takes the fields as they stand, saved or not, so test_display() can try settings before they are
// stored.
printing::DisplayConfig HardwarePage::display_form() const {
    printing::DisplayConfig d;
    d.enabled = display_enabled_->isChecked();
    d.mode = printing::DISPLAY_MODE.parse(box_value(display_mode_));
    d.format = printing::DISPLAY_FORMAT.parse(box_value(display_format_));
    d.port = utils::text::trimmed(box_value(display_port_));
    d.baudrate = printing::DISPLAY_BAUD.parse(ss(display_baud_->text()));
    return d;
}

// The printer name is checked before anything is written, so a refusal leaves both groups unsaved
// and the fields as typed.
void HardwarePage::apply() {
    const printing::PrinterConfig p = printer_form();
    if (const auto why = printer_refusal(p.printer_name)) {
        message(*why, true);
        return;
    }
    const printing::DisplayConfig d = display_form();
    // The write works on copies of the two configs, so edits made while it runs do not get into
    // it.
    write_then_refresh(
        [p, d] { setup::save_hardware(p, d); },
        [this, p, d] {
            // The page's copies change only after the write. Until then the fallbacks in
            // refresh_printers() still name what is really stored.
            saved_printer_ = p.printer_name;
            saved_port_ = d.port;
            printer_config_ = p;
            display_config_ = d;
            copies_->setText(QString::number(p.copies));  // what was stored, after the clamp
            message(tr_key("common.saved"));
        });
}

// Tests what the fields show, saved or not. The empty name is caught first because it has its own
// message; a name the printing layer would refuse is stopped before any work starts.
void HardwarePage::test_printer() {
    const std::string name = printer_value(printer_);
    if (name.empty()) {
        message(tr_key("settings.test_printer_no_printer"), true);
        return;
    }
    if (const auto why = printer_refusal(name)) {
        message(*why, true);
        return;
    }
    const int width = printing::PAPER_WIDTH.parse(box_value(paper_));
    const int copies = printing::COPIES.parse(ss(copies_->text()));
    std::string lang = box_value(receipt_language_);
    // "ui" is not a language printer_test_text() knows, so it is replaced by the interface
    // language, or by "pt" when none is set.
    if (lang.empty() || lang == "ui") lang = state_.language.empty() ? "pt" : state_.language;
    const std::string text = printer_test_text(lang, name, width);
    auto busy = std::make_shared<Busy>(test_printer_button_);
    components::run_on_worker<bool>(
        this,
        [text, name, width, copies] {
            // The worker gets copies of the values and no pointer to the page, so it cannot reach
            // a widget by mistake.
            printing::PrintOptions options;
            options.printer_name = name;
            options.paper_width_mm = width;
            options.copies = copies;
            return printing::print_receipt_text(text, options);
        },
        [this, busy](bool sent) {
            busy->done();
            // A false result and an exception both end in the same failure text; here the second
            // argument marks it as an error.
            message(tr_key(sent ? "settings.test_printer_ok" : "settings.test_printer_fail"), !sent);
        },
        [this, busy](std::exception_ptr) {
            busy->done();
            message(tr_key("settings.test_printer_fail"), true);
        });
}

void HardwarePage::test_display() {
    const printing::DisplayConfig form = display_form();
    // Kept apart because the test forces the display on; it decides at the end whether the user is
    // told that the setting itself is still off.
    const bool switched_on = form.enabled;

    bus::DisplayState snapshot;
    // Both callbacks may be unset. They are called here on the loop, and the worker sees just
    // their results in the snapshot.
    const std::string shop = utils::text::trimmed(shop_name_ ? shop_name_() : std::string());
    snapshot.shop_name = shop.empty() ? "TAVRIN" : shop;
    snapshot.language = state_.language.empty() ? "pt" : state_.language;
    snapshot.currency_code = base_currency_ ? base_currency_() : std::string();
    // In minor units: with two decimals this is 123.45, the amount written out in the text test
    // and in the final message.
    snapshot.total_minor = 12345;

    struct Outcome {
        bool read = false;
        bool published = false;
        // Starts true because in window mode the pole is not tried, and an untried pole must not
        // count as failed.
        bool pole_ok = true;
    };
    auto busy = std::make_shared<Busy>(test_display_button_);
    components::run_on_worker<Outcome>(
        this,
        [form, snapshot] {
            Outcome out;
            // What the till goes back to once the test is over.
            printing::DisplayConfig saved;
            // The stored settings are read before the cache is overwritten. If that fails the test
            // stops here, with nothing published and nothing to put back.
            try {
                saved = setup::read_hardware().display;
            } catch (const std::exception&) {
                return out;
            }
            out.read = true;
            // The first argument is true whatever the switch on the form says, so a display can be
            // tried before it is enabled.
            bus::write_display_device_cache(true, form.mode, form.port, form.baudrate, form.format);
            // The exception is swallowed so that control still reaches the line that restores the
            // cache; published stays false and tells the loop what happened.
            try {
                bus::publish_display_state(snapshot);
                out.published = true;
            } catch (const std::exception&) {
            }
            // The pole is tried for each mode other than "window", and only after the state was
            // published.
            if (out.published && form.mode != "window") {
                if (form.format == "text") {
                    out.pole_ok = printing::send_text_display(std::vector<std::string>{"TAVRIN", "123.45"}, form.port,
                                                              form.baudrate);
                } else {
                    out.pole_ok = printing::send_price_display(printing::format_price_display(12345, 2, 8), form.port,
                                                               form.baudrate);
                }
            }
            // Has to run on each path that got past the forced write, so no return may be added
            // between the two.
            bus::write_display_device_cache(saved.enabled, saved.mode, saved.port, saved.baudrate, saved.format);
            return out;
        },
        [this, busy, form, switched_on](Outcome out) {
            // The checks go from the earliest step to the latest, so the message names the first
            // thing that failed.
            busy->done();
            if (!out.read) {
                message(tr_key("common.error"), true);
                return;
            }
            if (!out.published) {
                message(tr_key("settings.test_display_fail"), true);
                return;
            }
            // The display window is opened for each mode but "serial", on the loop and after the
            // worker has published the state.
            if (form.mode != "serial" && !open_customer_display_process()) {
                message(tr_key("settings.test_display_fail"), true);
                return;
            }
            // Must come before the pole checks: their messages name a port, which window mode does
            // not use.
            if (form.mode == "window") {
                message(tr_key("settings.test_display_ok"));
            } else if (!out.pole_ok) {
                message(qs(i18n::t("settings.test_display_serial_fail", {{"port", form.port}})), true);
            } else if (!switched_on) {
                // The pole answered, but only because the test switched the display on; the user
                // still has to enable it and save.
                message(tr_key("settings.test_display_ok_forced"));
            } else {
                message(qs(i18n::t("settings.test_display_ok_price", {{"amount", "123.45"}, {"port", form.port}})));
            }
        },
        [this, busy](std::exception_ptr) {
            busy->done();
            message(tr_key("settings.test_display_fail"), true);
        });
}

}  // namespace tavrin::ui::views::settings
