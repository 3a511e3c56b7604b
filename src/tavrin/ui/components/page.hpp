// The page: the program's main window. It holds the root content, an app bar slot above it, the
// keyboard and resize handlers of the screen currently shown, the close interception and the
// repaint guard.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <string>

class QKeyEvent;

namespace tavrin::ui::components {

class Page : public QMainWindow {
    Q_OBJECT
public:
    using KeyHandler = std::function<bool(QKeyEvent*)>;  // true: the key was used
    using ResizeHandler = std::function<void()>;

    explicit Page(QWidget* parent = nullptr);
    ~Page() override;

    // The platform of the page ("linux", "windows", "macos"); never a phone here.
    std::string platform() const;

    // The screen's keyboard handler: function keys, Escape and keys with Ctrl or Alt reach it
    // (and only it) before the focused control; none detaches it.
    void set_key_handler(KeyHandler handler) { key_handler_ = std::move(handler); }
    const KeyHandler& key_handler() const { return key_handler_; }
    void set_resize_handler(ResizeHandler handler) { resize_handler_ = std::move(handler); }
    const ResizeHandler& resize_handler() const { return resize_handler_; }

    // The app bar above the content; none removes it. The page owns it.
    void set_app_bar(QWidget* bar);
    QWidget* app_bar() const { return app_bar_.data(); }

    // update() of the whole window unless a repaint guard is open.
    void request_repaint();
    bool repaint_suppressed() const { return suppress_depth_ > 0; }

    // Called instead of closing when closing is intercepted.
    void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
    void set_close_intercepted(bool on) { close_intercepted_ = on; }
    // Closes for real (the shut-down sequence).
    void force_close();

    // Called when the desktop's colour scheme may have changed.
    void set_brightness_handler(std::function<void()> handler) { brightness_handler_ = std::move(handler); }
    void notify_brightness_changed();

    // Called once after the next paint of the window.
    void set_first_paint_handler(std::function<void()> handler) {
        first_paint_handler_ = std::move(handler);
        first_painted_ = false;
    }

    // The root content below the app bar (the splash root for the life of the window).
    void set_root(QWidget* root);
    QWidget* root() const { return root_.data(); }

    int logical_width() const { return width(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class RepaintGuard;
    KeyHandler key_handler_;
    ResizeHandler resize_handler_;
    std::function<void()> close_handler_;
    std::function<void()> brightness_handler_;
    std::function<void()> first_paint_handler_;
    QPointer<QWidget> app_bar_;
    QPointer<QWidget> root_;
    QWidget* column_ = nullptr;
    int suppress_depth_ = 0;
    bool close_intercepted_ = false;
    bool closing_for_real_ = false;
    bool first_painted_ = false;
};

// "suppress_page_updates": while at least one guard is open on the page, repaint requests are
// dropped and the window does not paint. Guards nest; the outermost one restores painting (also
// when the guarded block throws) without repainting: the caller repaints once afterwards.
class RepaintGuard {
public:
    explicit RepaintGuard(Page* page);
    ~RepaintGuard();
    RepaintGuard(const RepaintGuard&) = delete;
    RepaintGuard& operator=(const RepaintGuard&) = delete;

private:
    QPointer<Page> page_;
};

// The page that holds `widget`, or none.
Page* page_of(QWidget* widget);

}  // namespace tavrin::ui::components
