#include "tavrin/ui/components/kit.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QToolTip>
#include <QWidget>

namespace tavrin::ui::components {

QString tr_key(std::string_view key) { return qs(i18n::t(key)); }

theme::Tokens tokens() { return theme::tokens(); }

QColor color(std::string_view hex) { return QColor(qs(hex)); }

QString css(std::string_view hex, std::string_view alpha) {
    if (alpha.empty()) return qs(hex);
    // Style sheets read "#AARRGGBB".
    return "#" + qs(alpha) + qs(hex).mid(1);
}

QLabel* plain_label(const QString& text, QWidget* parent, const QString& object_name) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

void set_tip(QWidget* widget, const QString& text) { widget->setToolTip(text.toHtmlEscaped()); }

void run_later(QObject* context, std::function<void()> fn, int ms) {
    QTimer::singleShot(ms, context, std::move(fn));
}

void report_handler_error(QWidget* where, const std::exception* error) {
    logging_setup::get_logger("tavrin.ui")->error("handler failed: {}", error ? error->what() : "unknown error");
    if (where && where->window()) {
        try {
            snack(where->window(), tr_key("common.error"), true);
        } catch (...) {
            // Showing the message must not throw out of the handler either.
        }
    }
}

}  // namespace tavrin::ui::components
