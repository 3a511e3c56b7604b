// The sync group: stand-alone till, host on the server backend or terminal paired with a host,
// with the pairing by a supervisor's PIN, a cycle on demand and its status. The settings file and
// the outbox count are read off the loop.
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/pairing.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/layouts.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::ui::views::settings {

namespace {

using components::qs;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
namespace host = sync::server;

// Shows and edits how this till synchronises, and starts pairing and sync cycles from the same
// page. build_group() creates the controls on default values and read_and_paint() then fills them
// from the stored settings. apply() and pair() read the widgets on the UI thread, hand copies to a
// worker where one is needed, and paint the answer back. A successful pairing runs straight into a
// cycle, and an ended cycle has its status read again. The slow actions share busy_, which has to
// be set before work starts and cleared in its callback, and callbacks test a QPointer to column_
// before they touch a widget.
QString dash_if_empty(const std::string& text) { return text.empty() ? QString::fromUtf8("\u2014") : qs(text); }

}  // namespace

// The settings file and the outbox count (none when it cannot be counted).
SyncPage::Status SyncPage::read_status() { return {sync::load_sync_config(), sync::pending_count()}; }

// ctx.state must not be null here, because the base class is given the object it points to.
SyncPage::SyncPage(const SettingsContext& ctx) : SettingsPage(ctx.page, *ctx.state, ctx.screen), ctx_(ctx) {
    setObjectName("settings.page.sync");
}

QWidget* SyncPage::build_group() {
    // Built on the declared defaults; reset() shows the stored settings. The backend the process
    // runs on decides which controls there are.
    const sync::SyncConfig cfg;
    // Has to be set before the rows are laid out: the placing of the host controls,
    // paint_host_status() and the branch taken in apply() all depend on it. A till on SQLite or on
    // a mobile platform gets false.
    mysql_host_ = !db::load_db_config().is_sqlite() && !components::is_mobile_platform(ctx_.page);

    column_ = group_column(ctx_.screen, "settings.sync");
    QVBoxLayout* col = column_layout(column_);
    col->addWidget(help_text("settings.sync_help", column_));

    auto* first = new components::ResponsiveRow(column_);
    first->setObjectName("settings.sync.row_mode");
    auto* mode_box = new QWidget;
    auto* mode_layout = new QVBoxLayout(mode_box);
    mode_layout->setContentsMargins(0, 0, 0, 0);
    mode_layout->setSpacing(4);
    mode_layout->addWidget(components::role_label(tr_key("settings.sync_mode"), components::LabelRole::caption,
                                                  "settings.sync.mode.label", mode_box));
    mode_ = new QComboBox(mode_box);
    mode_->setObjectName("settings.sync.mode");
    mode_->addItem(tr_key("settings.sync_mode_standalone"), qs(sync::SyncMode::STANDALONE));
    mode_->addItem(tr_key("settings.sync_mode_terminal"), qs(sync::SyncMode::TERMINAL));
    // findData() gives -1 for a mode that is not in the list, and an index of -1 would leave the
    // box with nothing selected. max(0, -1) picks entry 0 instead, the stand-alone mode, which is
    // why that item is added first.
    mode_->setCurrentIndex(std::max(0, mode_->findData(qs(cfg.mode))));
    mode_->setMinimumHeight(36);
    mode_layout->addWidget(mode_);
    first->add(mode_box, {12, 6});
    host_switch_ = labelled_switch(tr_key("settings.sync_host_enable"), cfg.host_enabled, "settings.sync.host");
    port_ = labelled_field(tr_key(host::LISTEN_PORT.label), QString::number(cfg.listen_port), "settings.sync.port",
                           QString::number(host::LISTEN_PORT.fallback), 120);
    // The hint asks an on-screen keyboard for digits but validates nothing, so other text can
    // still be typed; apply() parses what it finds.
    port_.edit->setInputMethodHints(Qt::ImhDigitsOnly);
    if (mysql_host_) {
        first->add(host_switch_.box, {12, 6});
        first->add(port_.box, {12, 4});
    } else {
        // The switch and the port are built even where they are not offered, since paint_form(),
        // show_saved() and apply() use them without asking. Their boxes come without a parent, so
        // the column takes them over to have them deleted with it, and they are hidden because no
        // layout places them.
        host_switch_.box->setParent(column_);
        port_.box->setParent(column_);
        host_switch_.box->hide();
        port_.box->hide();
    }
    col->addWidget(first);

    host_status_ = components::role_label({}, components::LabelRole::hint, "settings.sync.host_status", column_);
    host_status_->setWordWrap(true);
    host_status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(host_status_);
    // The painters are called during the build as well, so that each label has its text and
    // visibility before the stored settings arrive. Each call has to come after its label is
    // created.
    paint_host_status(cfg.host_enabled);

    auto* second = new components::ResponsiveRow(column_);
    url_ = labelled_field(tr_key("settings.sync_server_url"), qs(cfg.server_url), "settings.sync.url",
                          tr_key("settings.sync_server_url_hint"));
    device_ = labelled_field(tr_key("settings.sync_device_name"), qs(cfg.device_name), "settings.sync.device_name");
    second->add(url_.box, {12, 8});
    second->add(device_.box, {12, 4});
    col->addWidget(second);

    auto* third = new components::ResponsiveRow(column_);
    pin_ = secret_field(tr_key("settings.sync_pair_pin"), "settings.sync.pin", 160);
    // setInputMethodHints() replaces the whole set, so the two hints secret_field() had already
    // given are repeated beside the digits one.
    pin_.edit->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    pair_ = components::button(tr_key("settings.sync_pair"), "settings.sync.pair", Role::outlined,
                               components::ButtonSize::medium, "link");
    now_ = components::button(tr_key("settings.sync_now"), "settings.sync.now", Role::primary,
                              components::ButtonSize::medium, "sync");
    // For a till whose database lost rows it had pushed (put back from a copy with its settings).
    full_ = components::button(tr_key("settings.sync_full_pull"), "settings.sync.full_pull", Role::outlined,
                               components::ButtonSize::medium, "download");
    third->add(pin_.box, {12, 4});
    third->add(row_cell(pair_), {12, 4});
    third->add(row_cell(now_), {12, 4});
    third->add(row_cell(full_), {12, 4});
    col->addWidget(third);

    fingerprint_ = components::role_label({}, components::LabelRole::hint, "settings.sync.fingerprint", column_);
    fingerprint_->setWordWrap(true);
    fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(fingerprint_);
    paint_fingerprint(cfg);

    status_ = components::role_label({}, components::LabelRole::hint, "settings.sync.status", column_);
    status_->setWordWrap(true);
    col->addWidget(status_);
    // The count of 0 is a placeholder until read_and_paint() brings the real one.
    paint_status({cfg, 0});

    save_ = components::button(tr_key("common.save"), "settings.sync.save", Role::outlined,
                               components::ButtonSize::medium, "save");
    components::mark_form_save(save_);  // Ctrl+S, as on every form
    col->addWidget(save_, 0, Qt::AlignLeft);

    for (QWidget* w : {static_cast<QWidget*>(pair_), static_cast<QWidget*>(now_), static_cast<QWidget*>(full_),
                       static_cast<QWidget*>(save_)}) {
        // The PIN field is not among these controls and stays enabled during a slow action, so
        // Return in it still reaches pair(), which tests busy_ itself.
        busy_.add(w);
    }
    // The column is the context object of these connections, so they end when it is destroyed.
    // apply(), pair() and pull_everything() can throw a PermissionError, and Qt does not support
    // exceptions leaving a slot, hence guarded() around each handler.
    QObject::connect(save_, &QPushButton::clicked, column_, components::guarded(column_, [this] { apply(); }));
    QObject::connect(pair_, &QPushButton::clicked, column_, components::guarded(column_, [this] { pair(); }));
    QObject::connect(pin_.edit, &QLineEdit::returnPressed, column_, components::guarded(column_, [this] { pair(); }));
    QObject::connect(now_, &QPushButton::clicked, column_, components::guarded(column_, [this] { run_sync(); }));
    QObject::connect(full_, &QPushButton::clicked, column_, components::guarded(column_, [this] { pull_everything(); }));
    return column_;
}

void SyncPage::read_and_paint() {
    // The first function only reads and touches no widget; the painting is left to the second.
    // When the read fails the form keeps what it showed before and the error goes to the message
    // bar.
    read_then_paint<Status>(
        [] { return read_status(); },
        [this](Status status) {
            paint_form(status.cfg);
            paint_host_status(status.cfg.host_enabled);
            paint_status(status);
            paint_fingerprint(status.cfg);
        },
        [this](std::exception_ptr error) { notify(ctx_, components::error_text(error), true); });
}

// Covers the editable controls only. The host line, the status and the fingerprint have painters
// of their own, so defaults() can refill the form without changing what is reported about the
// running sync.
void SyncPage::paint_form(const sync::SyncConfig& cfg) {
    mode_->setCurrentIndex(std::max(0, mode_->findData(qs(cfg.mode))));
    host_switch_.toggle->setChecked(cfg.host_enabled);
    show_saved(cfg);
}

// Nothing is stored here: the default values become settings when the user saves and apply() reads
// them from the form.
void SyncPage::defaults() { paint_form(sync::SyncConfig{}); }

// Running or stopped, shown on a host of the server backend while its switch is on, while the
// API still runs, and after a save turned it on or off.
void SyncPage::paint_host_status(bool host_on, bool after_save) {
    // Asked of the server itself and not derived from the switch, as the two can differ, for
    // example when the API did not start.
    const bool running = host::is_server_running();
    // A host that was just switched off has host_on false and running false; with after_save true
    // the line still appears and says that the API stopped. The same state on a plain repaint
    // hides it. Where mysql_host_ is false the line stays hidden whatever the other three say.
    host_status_->setVisible(mysql_host_ && (host_on || running || after_save));
    if (running) {
        QString text = tr_key("settings.sync_host_running");
        const std::string sha = host::server_certificate_sha256();
        // Without a certificate hash the text is the running message alone, with no empty
        // fingerprint line under it.
        if (!sha.empty()) {
            text += "\n" + qs(i18n::t("settings.sync_fingerprint", {{"fingerprint", sync::format_fingerprint(sha)}}));
        }
        host_status_->setText(text);
        components::set_role(host_status_, "strong");
    } else {
        host_status_->setText(tr_key("settings.sync_host_stopped"));
        components::set_role(host_status_, "hint");
    }
}

void SyncPage::paint_fingerprint(const sync::SyncConfig& cfg) {
    // Both conditions are needed: a paired till may have no pinned certificate, and then there is
    // nothing to show. The old text stays in the hidden label and is replaced before it is shown
    // again.
    const bool pinned = cfg.is_paired() && !cfg.server_cert_sha256.empty();
    fingerprint_->setVisible(pinned);
    if (pinned) {
        fingerprint_->setText(qs(i18n::t("settings.sync_fingerprint",
                                         {{"fingerprint", sync::format_fingerprint(cfg.server_cert_sha256)}})));
    }
}

void SyncPage::paint_status(const Status& view) {
    // An empty time or error becomes a dash, so the sentence has no gap. A till that has not
    // synced yet, with 3 changes waiting and no error, fills in a dash, 3 and a dash.
    status_->setText(qs(i18n::t("settings.sync_status", {{"last", ss(dash_if_empty(view.cfg.last_sync_at))},
                                                         {"pending", view.pending},
                                                         {"error", ss(dash_if_empty(view.cfg.last_error))}})));
}

// The status line and the fingerprint again, after a cycle (the form keeps what is typed).
void SyncPage::refresh_status() {
    // The column can be destroyed while the worker reads. The QPointer then turns null and the
    // result is dropped before any label is touched.
    QPointer<QWidget> alive(column_);
    components::run_on_worker<Status>(
        this, [] { return read_status(); },
        [this, alive](Status view) {
            if (!alive) return;
            paint_status(view);
            paint_fingerprint(view.cfg);
        });
}

// The sync settings' service checks the signed-in user's right; on a host of the server
// backend it also starts or stops the API, on a worker.
void SyncPage::apply() {
    if (busy_.on()) return;
    const bool host_on = host_switch_.toggle->isChecked();
    const int port = host::LISTEN_PORT.parse(ss(port_.edit->text().trimmed()));
    // With no current item the data is an empty string, which would be stored as the mode;
    // stand-alone is taken instead.
    const std::string mode = mode_->currentData().toString().isEmpty()
                                 ? std::string(sync::SyncMode::STANDALONE)
                                 : ss(mode_->currentData().toString());
    const std::string url = sync::normalize_server_url(ss(url_.edit->text()));
    const std::string device = ss(device_.edit->text().trimmed());
    // Everything is captured by value because on a host the lambda runs on a worker, where widgets
    // must not be read. It sets just these fields and the device id, so it leaves the pinned
    // certificate and the last sync result in the configuration as they were.
    auto edit = [host_on, port, mode, url, device](sync::SyncConfig& c) {
        c.mode = mode;
        c.host_enabled = host_on;
        c.listen_port = port;
        c.server_url = url;
        c.device_name = device;
        c.ensure_device_id();
    };
    const std::optional<domain::SessionUser> actor = acting_user();
    if (!mysql_host_) {
        // Only the settings file: no network, nothing to wait for.
        if (!actor) throw domain::PermissionError(domain::MANAGE_SETTINGS);
        // The form is refilled from what was stored, so the user sees the parsed port and the
        // normalised address in place of the raw input.
        show_saved(host::save_host_settings(*actor, edit, false).saved);
        notify(ctx_, tr_key("common.saved"));
        return;
    }
    busy_.set(true);
    QPointer<QWidget> alive(column_);
    components::run_on_worker<host::HostSettingsSaved>(
        this,
        [actor, edit] {
            // Thrown inside the worker on purpose: it then arrives in the error callback below,
            // which clears busy_. Thrown on the UI thread after busy_.set(true), it would leave
            // the buttons disabled.
            if (!actor) throw domain::PermissionError(domain::MANAGE_SETTINGS);
            return host::save_host_settings(*actor, edit, true);
        },
        [this, alive](host::HostSettingsSaved result) {
            if (!alive) return;
            busy_.set(false);
            show_saved(result.saved);
            // The true asks for the line even when the host was just switched off.
            paint_host_status(result.saved.host_enabled, true);
            // The settings and the running API are two results. With ok false the form still shows
            // the saved values, and only the message tells that the host did not start.
            if (!result.ok) {
                notify(ctx_, tr_key("settings.sync_host_start_failed"), true);
                return;
            }
            notify(ctx_, tr_key("common.saved"));
        },
        [this, alive](std::exception_ptr error) {
            if (!alive) return;
            busy_.set(false);
            // An exception brings no saved configuration, so the switch as it stands on the form
            // serves for the visibility, while running or stopped is asked of the server again.
            paint_host_status(host_switch_.toggle->isChecked());
            log_failure("sync host switch failed", error);
            notify(ctx_, components::error_text(error), true);
        });
}

// Fills the three text fields, whose stored values may differ from what was typed. The mode and
// the switch are left out: after a save they already show what was sent, and paint_form() sets
// them itself when loading.
void SyncPage::show_saved(const sync::SyncConfig& saved) {
    port_.edit->setText(QString::number(saved.listen_port));
    url_.edit->setText(qs(saved.server_url));
    device_.edit->setText(qs(saved.device_name));
}

// Returns a copy, so a worker keeps the user who started the action even if the signed-in user
// changes meanwhile. An empty result means nobody is signed in, and the callers turn it into a
// PermissionError.
std::optional<domain::SessionUser> SyncPage::acting_user() const {
    if (ctx_.state == nullptr) return std::nullopt;
    return ctx_.state->user;
}

// Pairs with the typed host. `accepted` is the certificate the manager confirmed after the
// host showed another than the one pinned; until then nothing is sent to it.
void SyncPage::pair(const std::string& accepted) {
    if (busy_.on()) return;
    const std::string url = sync::normalize_server_url(ss(url_.edit->text()));
    if (url.empty()) {
        notify(ctx_, tr_key("settings.sync_url_required"), true);
        return;
    }
    const std::string pin = ss(pin_.edit->text().trimmed());
    if (pin.empty()) {
        notify(ctx_, tr_key("settings.sync_pair_pin_required"), true);
        return;
    }
    const std::optional<domain::SessionUser> actor = acting_user();
    if (!actor) throw domain::PermissionError(domain::MANAGE_SETTINGS);
    // Saved before the host is asked, whatever it answers.
    const sync::SyncConfig saved = sync::update_sync_config([&](sync::SyncConfig& c) {
        // The id has to exist before the name is chosen, because an empty name falls back on its
        // first 8 characters: an id starting "3f9a1c07-52" gives the name "3f9a1c07". The stored
        // name is then written back into the field.
        c.ensure_device_id();
        c.server_url = url;
        c.mode = std::string(sync::SyncMode::TERMINAL);
        const std::string typed = ss(device_.edit->text().trimmed());
        c.device_name = typed.empty() ? c.device_id.substr(0, 8) : typed;
    });
    url_.edit->setText(qs(url));
    device_.edit->setText(qs(saved.device_name));
    const std::string name = saved.device_name;
    // Remembered before the attempt, so that the question about a changed certificate can show the
    // old fingerprint beside the new one.
    const std::string pinned = saved.server_cert_sha256;

    busy_.set(true);
    pair_->setText(tr_key("settings.sync_pairing"));
    QPointer<QWidget> alive(column_);
    components::run_on_worker<sync::SyncConfig>(
        this, [url, name, actor, pin, accepted] { return sync::pair_terminal(*actor, url, name, pin, accepted); },
        [this, alive](sync::SyncConfig cfg) {
            if (!alive) return;
            // Must come before start_cycle(): this clears busy_ and start_cycle() sets it again.
            // In the reverse order the buttons would be enabled while the first cycle is still
            // running.
            end_pairing();
            mode_->setCurrentIndex(std::max(0, mode_->findData(qs(sync::SyncMode::TERMINAL))));
            pin_.edit->clear();
            paint_fingerprint(cfg);
            notify(ctx_, tr_key("settings.sync_paired"));
            start_cycle();
        },
        [this, alive, pinned](std::exception_ptr error) {
            if (!alive) return;
            end_pairing();
            try {
                // Rethrowing is the way to get at the type held by an exception_ptr. A changed
                // certificate leads to the question and returns, so it is neither logged nor shown
                // as a failure. Everything else, including exceptions of other types, is swallowed
                // here and reported below from the same pointer.
                std::rethrow_exception(error);
            } catch (const sync::SyncClientError& e) {
                if (e.code() == "certificate_changed" && !e.detail().empty()) {
                    confirm_certificate(pinned, e.detail());
                    return;
                }
            } catch (...) {
            }
            log_failure("sync pairing failed", error);
            notify(ctx_, qs(i18n::t("settings.sync_pair_failed", {{"error", ss(first_chars(error, 80))}})), true);
        });
}

// The host shows another certificate than the pinned one: both are shown, and only the
// manager's confirmation pairs with the new one.
void SyncPage::confirm_certificate(const std::string& pinned, const std::string& seen) {
    QWidget* parent = ctx_.page != nullptr ? static_cast<QWidget*>(ctx_.page) : column_->window();
    // Both fingerprints go through the same formatting, so they can be compared group by group.
    const Question q = question_dialog(
        parent, "settings.sync.cert_dialog", tr_key("settings.sync_cert_changed_title"),
        qs(i18n::t("settings.sync_cert_changed_body",
                   {{"pinned", sync::format_fingerprint(pinned)}, {"seen", sync::format_fingerprint(seen)}})),
        360, "settings.sync.cert_cancel", tr_key("settings.sync_cert_accept"), "settings.sync.cert_accept");
    QDialog* dialog = q.dialog;
    QPushButton* cancel = q.cancel;
    QPushButton* accept = q.confirm;
    q.body->setObjectName("settings.sync.cert_body");
    q.body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPointer<QWidget> alive(column_);
    // The message belongs to the button: closing the dialog with Escape also leaves the pinned
    // certificate in place, but without a word. Neither way calls pair().
    QObject::connect(cancel, &QPushButton::clicked, dialog, [this, alive, dialog] {
        dialog->reject();
        if (alive) notify(ctx_, tr_key("settings.sync_cert_kept"), true);
    });
    QObject::connect(accept, &QPushButton::clicked, dialog, [this, alive, dialog, seen] {
        dialog->accept();
        // This connection is not wrapped like those in build_group(), and pair() can throw if the
        // user has signed out while the question was open. The wrapper is therefore made and
        // called on the spot.
        if (alive) components::guarded(column_, [this, seen] { pair(seen); })();
    });
    // Return and the initial focus fall on the cancel button, so a new certificate takes a
    // deliberate click. open() does not wait for the answer; it comes through the two handlers
    // above.
    cancel->setDefault(true);
    dialog->open();
    cancel->setFocus();
}

// Undoes the two changes pair() makes before its worker starts, and runs on both success and
// failure.
void SyncPage::end_pairing() {
    busy_.set(false);
    pair_->setText(tr_key("settings.sync_pair"));
}

void SyncPage::run_sync() {
    // start_cycle() does not test busy_ itself, so each caller has to make sure that no other
    // action is running.
    if (busy_.on()) return;
    start_cycle();
    notify(ctx_, tr_key("settings.sync_started"));
}

// The cycle with a full pull; the service checks the right against the stored user on the
// cycle's thread and the outcome shows when it ends.
void SyncPage::pull_everything() {
    if (busy_.on()) return;
    const std::optional<domain::SessionUser> actor = acting_user();
    if (!actor) throw domain::PermissionError(domain::MANAGE_SETTINGS);
    // Set before the call, as either callback may come at once from the other thread. Both paths
    // clear it: cycle_ended() after a cycle, the second callback after a refusal.
    busy_.set(true);
    QPointer<QWidget> alive(column_);
    // Both are told on the cycle's thread: the page is painted on the loop, if it still exists.
    sync::pull_everything_now(
        *actor,
        [this, alive](const sync::SyncResult& result) {
            // qApp is the receiver because it lives on the UI thread and does not depend on the
            // page; the test of alive then happens on that thread too. The result is captured by
            // value, since the reference may not outlast the callback. The pointer given to
            // cycle_ended() refers to that copy and is valid during the call only.
            QMetaObject::invokeMethod(
                qApp,
                [this, alive, result] {
                    if (alive) cycle_ended(&result);
                },
                Qt::QueuedConnection);
        },
        [this, alive](std::exception_ptr refused) {
            QMetaObject::invokeMethod(
                qApp,
                [this, alive, refused] {
                    if (!alive) return;
                    busy_.set(false);
                    notify(ctx_, components::error_text(refused), true);
                },
                Qt::QueuedConnection);
        });
    notify(ctx_, tr_key("settings.sync_full_pull_started"));
}

// One cycle on the sync worker; the page's sync actions wait until it ends.
void SyncPage::start_cycle() {
    busy_.set(true);
    QPointer<QWidget> alive(column_);
    // The result is ignored: cycle_ended(nullptr) puts nothing in the message bar, and the outcome
    // appears in the status line, which reads the stored time and error again.
    sync::sync_now([this, alive](const sync::SyncResult&) {
        // Told on the cycle's thread: the repaint goes to the loop, if the group still exists.
        QMetaObject::invokeMethod(
            qApp,
            [this, alive] {
                if (alive) cycle_ended(nullptr);
            },
            Qt::QueuedConnection);
    });
}

// The status read again; for a full pull (`full` set) its outcome in the message bar too.
void SyncPage::cycle_ended(const sync::SyncResult* full) {
    // Released before the status is read, so the buttons do not wait for the settings file and the
    // outbox count.
    busy_.set(false);
    refresh_status();
    if (full == nullptr) return;
    // A skipped pull is dealt with first, because its counters describe no work. The reason
    // "already_running" has its own text, and any other reason is shown as not paired. Otherwise 0
    // errors and 120 pulled gives the done message with 120, while 2 errors gives the failed
    // message without a count.
    if (full->skipped) {
        notify(ctx_, tr_key(full->reason == "already_running" ? "settings.sync_running" : "settings.sync_not_paired"),
               true);
    } else if (full->errors != 0) {
        notify(ctx_, tr_key("settings.sync_full_pull_failed"), true);
    } else {
        notify(ctx_, qs(i18n::t("settings.sync_full_pull_done", {{"pulled", full->pulled}})));
    }
}

QWidget* build_sync_group(const SettingsContext& ctx) { return build_alone<SyncPage>(ctx); }

}  // namespace tavrin::ui::views::settings
