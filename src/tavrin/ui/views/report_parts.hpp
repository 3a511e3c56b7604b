// What the dashboard and the reports screen share: the instant they count from, the figures'
// texts, the data table or compact list of a report, the busy line and the divider.
#pragma once

#include "tavrin/db/driver.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/decimal.hpp"

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::ui::views::report_parts {

// The current instant (UTC) the screens count from: the system clock unless a test fixed it.
db::DateTime now();
void set_clock(std::function<db::DateTime()> clock);  // none: the system clock again

// A change figure as a card shows it: empty for none; "+" above 0, the figure rounded half to
// even to a whole number and "%" (+12%, -5%, 0%).
QString pct_label(const std::optional<utils::Decimal>& pct);
// MUTED for none or 0, SUCCESS above 0, DANGER below.
components::Tone pct_tone(const std::optional<utils::Decimal>& pct);

// A label of a role and an optional tone, word-wrapped.
QLabel* text(const QString& text, std::optional<components::LabelRole> role = std::nullopt, const QString& name = {},
             components::Tone tone = components::Tone::plain);

// The download button ("<name>") of an export menu ("<name>.menu") with one item per (label key,
// format), each "<name>.<format>"; choosing one calls `chosen` with its format, guarded.
QWidget* export_menu(const QString& name, const std::vector<std::pair<const char*, const char*>>& items,
                     QWidget* where, std::function<void(const std::string&)> chosen);

// The screen's heading with a control at the right end of its row (cells xs 10 and 2).
QWidget* heading_row(const QString& title, QWidget* control, const QString& name);

// A 1-pixel SURFACE_ALT rule.
QFrame* divider();

// The line a screen shows while it reads ("<name>", hidden until shown).
QWidget* busy_line(const QString& name);

// A report's rows under its headers: "common.none" without rows; on compact layouts a column of
// dense rows (the first header and cell as the first line, then one line per other column);
// otherwise a data table that scrolls sideways. Object name `name`.
QWidget* report_table(const QStringList& headers, const std::vector<QStringList>& rows, bool compact,
                      const QString& name);

// Logs a failed read or export (logger tavrin.ui) and returns what the screen shows for it:
// "common.error" for a read, "common.error: <its text>" for an export.
QString failure_message(const std::exception_ptr& error, const char* what, bool with_text);

// Deletes what `holder` shows and shows `content` in its place (holder from holder()).
QWidget* holder(const QString& name = {});
void replace_content(QWidget* holder, QWidget* content);

// A screen of figures that reads off the loop, one read at a time: while one runs, the root's
// "busy" property is true and the busy line shows; a refresh asked for meanwhile runs once after
// it. A read that fails is logged and shows "common.error"; what the screen shows stays.
class FiguresScreen : public QObject, public components::Screen {
protected:
    FiguresScreen(components::Page* page, QWidget* root) : QObject(root), Screen(this), page_(page), root_(root) {}

    template <class R>
    void read(const char* what, std::function<R()> reader, std::function<void(R)> paint,
              std::function<void()> failed = {}) {
        if (busy_) {
            again_ = true;
            return;
        }
        set_busy(true);
        read_then_paint<R>(
            std::move(reader),
            [this, paint](R result) {
                set_busy(false);
                paint(std::move(result));
                follow_up();
            },
            [this, what, failed](std::exception_ptr error) {
                set_busy(false);
                if (failed) failed();
                components::snack(page_, failure_message(error, what, false), true);
                follow_up();
            });
    }

    components::Page* page_;
    QWidget* root_;
    QWidget* busy_line_ = nullptr;  // the screen's busy_line

private:
    void set_busy(bool on) {
        busy_ = on;
        root_->setProperty("busy", on);
        if (busy_line_) busy_line_->setVisible(on);
    }
    void follow_up() {
        if (!again_) return;
        again_ = false;
        refresh();
    }

    bool busy_ = false;
    bool again_ = false;
};

}  // namespace tavrin::ui::views::report_parts
