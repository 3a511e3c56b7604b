#include "tavrin/ui/components/form_input.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QWheelEvent>

#include <algorithm>

namespace tavrin::ui::components {

namespace {

// A control whose value the wheel would change.
bool takes_wheel_value(const QWidget* w) {
    if (qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
    return qobject_cast<const QAbstractSlider*>(w) && !qobject_cast<const QScrollBar*>(w);
}

// The control a field's inner editor belongs to (the line edit of a spin box or an editable
// drop-down), else the widget itself.
QWidget* field_of(QWidget* w) {
    QWidget* parent = w ? w->parentWidget() : nullptr;
    if (parent && (qobject_cast<QAbstractSpinBox*>(parent) || qobject_cast<QComboBox*>(parent))) return parent;
    return w;
}

bool is_input(const QWidget* w) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
        qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
        qobject_cast<const QTextEdit*>(w))
        return true;
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    return button && button->isCheckable();  // a switch or a check box
}

bool is_multi_line(const QWidget* w) { return qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w); }

bool is_input(const QWidget* w);

// The form a save button belongs to: its sub-page, else the nearest group around it that holds
// an input (a settings group among others on one page), else its window.
QWidget* form_of(QWidget* button) {
    for (QWidget* w = button->parentWidget(); w; w = w->parentWidget()) {
        if (w->objectName() == "subpage" || w->property(FORM_GROUP_PROPERTY).toBool()) return w;
    }
    for (QWidget* w = button->parentWidget(); w && w != button->window(); w = w->parentWidget()) {
        const auto children = w->findChildren<QWidget*>();
        if (std::any_of(children.begin(), children.end(), [](const QWidget* c) { return is_input(c); })) return w;
    }
    return button->window();
}

// The last input of the form in the Tab order, or none.
QWidget* last_input(QWidget* form) {
    QWidget* last = nullptr;
    for (QWidget* w = form->nextInFocusChain(); w && w != form; w = w->nextInFocusChain()) {
        if (!form->isAncestorOf(w)) continue;
        if (field_of(w) != w) continue;  // an inner editor: its control counts
        if (!is_input(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
        last = w;
    }
    return last;
}

// What every widget gets when it is first polished (and those there before the filter).
void polish(QWidget* w) {
    // The wheel never gives a drop-down or spin box the keyboard: it would then change it.
    if (takes_wheel_value(w) && w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
    // Tab leaves a table that cannot be edited instead of walking its cells for ever.
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->editTriggers() == QAbstractItemView::NoEditTriggers)
        view->setTabKeyNavigation(false);    // Tab leaves a multi-line text for the next field: no form here wants a Tab character.
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) plain->setTabChangesFocus(true);
    if (auto* rich = qobject_cast<QTextEdit*>(w)) rich->setTabChangesFocus(true);
}

class FormInput : public QObject {
public:
    explicit FormInput(QObject* parent) : QObject(parent) { setObjectName("tavrin.form_input"); }

    void mark(QAbstractButton* button) {
        saves_.removeAll(nullptr);
        if (!saves_.contains(button)) saves_.append(button);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Polish:
            if (auto* w = qobject_cast<QWidget*>(watched)) polish(w);
            break;
        case QEvent::Wheel:
            if (auto* w = qobject_cast<QWidget*>(watched); w && takes_wheel_value(w) && !w->hasFocus())
                return scroll_instead(w, static_cast<QWheelEvent*>(event));
            break;
        case QEvent::KeyPress:
            if (watched == QApplication::focusWidget()) return form_key(static_cast<QKeyEvent*>(event));
            break;
        default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // The wheel goes to the nearest scroller around the control; the control keeps its value.
    static bool scroll_instead(QWidget* control, QWheelEvent* wheel) {
        for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(w);
            if (!area || !area->viewport()) continue;
            QWidget* viewport = area->viewport();
            QWheelEvent moved(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                              wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                              wheel->phase(), wheel->inverted(), wheel->source());
            QCoreApplication::sendEvent(viewport, &moved);
            break;
        }
        wheel->accept();  // used: not offered to the control's parents as well
        return true;
    }

    QAbstractButton* save_for(QWidget* focus) {
        saves_.removeAll(nullptr);
        for (const QPointer<QAbstractButton>& b : saves_) {
            if (!b || !b->isVisible() || !b->isEnabled()) continue;
            QWidget* form = form_of(b);
            if (form == focus || form->isAncestorOf(focus)) return b;
        }
        return nullptr;
    }

    bool form_key(QKeyEvent* key) {
        const int k = key->key();
        const bool enter = k == Qt::Key_Return || k == Qt::Key_Enter;
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool ctrl_save = mods == Qt::ControlModifier && (k == Qt::Key_S || enter);
        const bool plain_enter = enter && mods == Qt::NoModifier;
        if (!ctrl_save && !plain_enter) return false;
        if (QApplication::activePopupWidget()) return false;  // a suggestion list or menu takes Enter
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return false;
        QAbstractButton* save = save_for(focus);
        if (!save) return false;
        if (plain_enter) {
            // In a grid Enter is the grid's own (the next row, as Tab), never the form's save.
            for (QWidget* w = focus; w; w = w->parentWidget())
                if (qobject_cast<QAbstractItemView*>(w)) return false;
            QWidget* field = field_of(focus);
            if (is_multi_line(field) || field != last_input(form_of(save))) return false;
        }
        if (key->isAutoRepeat()) return true;
        save->click();
        return true;
    }

    QList<QPointer<QAbstractButton>> saves_;
};

FormInput* form_input() {
    if (!qApp) return nullptr;
    if (auto* found = qApp->findChild<FormInput*>("tavrin.form_input", Qt::FindDirectChildrenOnly)) return found;
    auto* made = new FormInput(qApp);
    qApp->installEventFilter(made);
    // Controls polished before the filter was there.
    for (QWidget* w : QApplication::allWidgets()) polish(w);
    return made;
}

}  // namespace

void install_form_input() { (void)form_input(); }

void mark_form_save(QAbstractButton* button, QWidget* form) {
    if (!button) return;
    if (form) form->setProperty(FORM_GROUP_PROPERTY, true);
    button->setProperty(FORM_SAVE_PROPERTY, true);
    if (FormInput* input = form_input()) input->mark(button);
}

void set_shown(QWidget* widget, bool shown) {
    if (!widget) return;
    if (widget->parentWidget()) {
        widget->setVisible(shown);
        return;
    }
    if (!shown) {
        widget->hide();  // kept hidden when placed
        return;
    }
    // Not hidden on purpose any more: it shows with the page it is placed in.
    if (widget->isHidden()) widget->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
}

}  // namespace tavrin::ui::components
