// The customer-facing display: a window of a second process of the program ("--customer-display")
// that mirrors the till's cart (lines with pictures, totals, a thank-you banner after a sale).
// It learns everything from the snapshot file the till publishes through the display bus, polled
// every 0.35 s and rebuilt only when the file's text changed. Amounts use the stored symbol and
// decimal places of the snapshot's currency, read (once per currency) from the database the
// process was started on; nothing is ever written there.
#pragma once

#include "tavrin/services/customer_display_bus.hpp"

#include <QString>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QScreen;
class QScrollArea;
class QTimer;

namespace tavrin::ui::components {
class Page;
}

namespace tavrin::ui::views {

inline constexpr int DISPLAY_POLL_MS = 350;
inline constexpr int DISPLAY_SCROLL_MS = 280;
inline constexpr std::string_view DISPLAY_SWITCH = "--customer-display";

// The display's content for a snapshot; switches the process's interface language to the
// snapshot's, so every label is in the language of the till that wrote it. Object names:
// "display.shop", "display.thank_you", "display.waiting", "display.lines", "disp-<product id>"
// per line card, "display.subtotal", "display.tax", "display.total".
QWidget* build_customer_display_content(const services::customer_display_bus::DisplayState& state,
                                        QWidget* parent = nullptr);

// The display's one-strip form, for the till's own screen: the focused (else the newest) line with
// its amount, and the total ("display.compact"; the thank-you or waiting text in the line's place).
// Its amounts keep their whole text at any width of DISPLAY_STRIP_LEAST_WIDTH or more; the name
// gives way.
QWidget* build_compact_display_content(const services::customer_display_bus::DisplayState& state,
                                       QWidget* parent = nullptr);

inline constexpr int DISPLAY_STRIP_LEAST_WIDTH = 320;
inline constexpr int DISPLAY_STRIP_MOST_WIDTH = 560;

// The height the one-strip form needs, in this process's style (the till leaves a strip this tall).
int compact_display_height();

// The strip of the till's screen the till leaves free for the display, in screen coordinates:
// written by the till while it leaves one, read by the display process at every poll.
std::filesystem::path display_dock_path();
void write_display_dock(const std::optional<QRect>& strip);
std::optional<QRect> read_display_dock();

// The window's place in the strip: its left part, as wide as the form wants within the strip.
QRect docked_display_geometry(const QRect& strip);

// The root of the display process: holds the content, polls the snapshot file and rebuilds the
// content when its text changes, scrolling a focused line into view.
class CustomerDisplayRoot : public QWidget {
    Q_OBJECT
public:
    explicit CustomerDisplayRoot(QWidget* parent = nullptr);
    // One pass of the poll loop; true when the content was rebuilt.
    bool poll();
    QWidget* content() const { return content_; }

private:
    void rebuild(const services::customer_display_bus::DisplayState& state);
    void write_probe(const std::string& path) const;
    void resizeEvent(QResizeEvent* event) override;
    // Docked in the till's strip: the window follows the strip and shows the one-strip form.
    void follow_dock();
    QWidget* content_ = nullptr;
    std::string last_text_;
    services::customer_display_bus::DisplayState state_;
    std::optional<QRect> dock_;
    QTimer* timer_;
};

// The screen the display window takes when the machine has more than one: the first that is not
// the primary screen; none on a one-screen machine.
QScreen* customer_display_screen();

// Sets up and shows the page of the display process: branding, title "TAVRIN — Display",
// background; full screen on customer_display_screen() when there is one, else a small window
// kept above the till that does not take the focus from it: in the till's free strip when the
// till leaves one (read_display_dock; no frame, the one-strip form), else where
// display_window_geometry puts it. Closing ends the process with status 0.
void run_customer_display(components::Page* page);

// Where the display window goes on the till's own screen (`available`: the screen's free area):
// the bottom-left corner, clear of the till's search along the top and of the cart on the right;
// where the cashier moved it (`moved_to`, its top left) when it still fits there; never smaller
// than `least` (the content's minimum) while the screen holds it.
QRect display_window_geometry(const QRect& available, const QSize& least = {},
                              const std::optional<QPoint>& moved_to = std::nullopt);

// Starts the display process (the program's own executable, or `program`, with the single switch
// "--customer-display", its folder as working directory, the same data directory, no inherited
// handles) without waiting. One at a time: while the one started before is running, it is left
// as it is and false comes back.
bool open_customer_display_process(const std::optional<QString>& program = std::nullopt);

// Asks the display process this process started, while it runs, to come forward (keeping the
// keyboard with the till); true when it was asked.
bool bring_customer_display_forward();

// The pid of the display process this process started, while it runs.
std::optional<std::int64_t> running_customer_display_pid();

}  // namespace tavrin::ui::views
