// Brand images with a fallback for each missing file, the platform tests (desktop or phone,
// compact or wide, shop hardware), the boot chrome with its splash, and the launch window size.
// Brand files live in the "brand" folder of the assets folder and are all optional.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string_view>

class QLabel;

namespace tavrin::ui::components {

class Page;

inline constexpr int COMPACT_BREAKPOINT = 720;
// The desktop id: the menu entry's file name (without ".desktop"), the icon theme's name for the
// program's icon and the AppStream id (packaging/ names its files after it).
inline constexpr std::string_view APP_ID = "org.tavrin.Tavrin";

// Phones and tablets only; a desktop window never is one.
bool is_mobile_platform(const Page* page);
// False on a phone or tablet, true on a desktop window.
bool supports_shop_hardware(const Page* page);
// True on a phone, or when the page is wider than 0 and narrower than the breakpoint.
bool is_compact_ui(const Page* page, int breakpoint = COMPACT_BREAKPOINT);
bool is_compact_width(int width, int breakpoint = COMPACT_BREAKPOINT);

std::filesystem::path brand_dir();
QString assets_dir_str();
// The program's icon, "tavrin.svg" in the brand folder (the menu entry's icon is the same
// file), when it exists.
std::optional<std::filesystem::path> window_icon_file();
// That icon, else the icon theme's icon of the desktop id, else a null icon.
QIcon program_icon();
// The application's desktop id (which ties its windows to the menu entry) and its icon, for
// every window, dialogs included. Call once the QApplication exists.
void apply_application_identity();

// Window icon (when a file exists) and the title "TAVRIN".
void apply_window_branding(Page* page);
// "logo-mark.png" ("logo-mark-mono.png" when mono) scaled into size x size, else the
// point-of-sale icon at that size in `fallback_color` (INK unless told).
QLabel* mark_image(int size = 48, bool mono = false, QWidget* parent = nullptr,
                   std::optional<std::string_view> fallback_color = std::nullopt);
// "empty-state.png" at that height, or none when the file is missing.
QLabel* empty_state_image(int height = 140, QWidget* parent = nullptr);

// Boot chrome: the window background "#0F2C3D" and the window maximised.
void apply_boot_window(Page* page);
// Resets the window background left by the boot chrome.
void clear_boot_window(Page* page);
// Desktop window set-up: close intercepted, not full screen, 1280 x 800, at least 900 x 600,
// maximised (unless TAVRIN_WINDOW_NORMAL asks for a plain window, as the tests do).
void apply_launch_window(Page* page);

// The splash: "splash-desktop.png" filling the box with a white loader near the bottom, else
// the brand mark at 72, "TAVRIN", a white loader and the message.
QWidget* boot_splash_content(const QString& message = QString::fromUtf8("Loading\u2026"), QWidget* parent = nullptr);

// The window's root container for its whole life: "#0F2C3D" behind the splash, and later the
// holder of the sign-in screen or the shell (set_content replaces only what it holds).
class SplashRoot : public QWidget {
    Q_OBJECT
public:
    explicit SplashRoot(QWidget* parent = nullptr);
    // Replaces the content; the old content is deleted.
    void set_content(QWidget* content);
    QWidget* content() const { return content_; }
    // The boot colour behind the content (the splash) or the SURFACE token (screens).
    void set_boot_background(bool on);
    // A line under the splash's loader ("splash.progress") telling what the start-up waits for.
    void set_progress(const QString& text);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* content_ = nullptr;
    bool boot_background_ = true;
};

SplashRoot* boot_splash_root(const QString& message = QString::fromUtf8("Loading\u2026"), QWidget* parent = nullptr);

}  // namespace tavrin::ui::components
