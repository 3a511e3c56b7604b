/*
 * Supplies the brand pictures, the window's boot and launch look, and the splash with the
 * container that outlives it. Picture lookups test the file first and end in a fallback or an
 * empty result when it is missing. boot_splash_root makes a SplashRoot and puts
 * boot_splash_content in it; later set_content calls swap what it holds while the root stays. The
 * splash parts meet through object names: set_progress searches for "splash.image" and
 * "splash.progress", so renaming either breaks that link.
 */
#include "tavrin/ui/components/brand.hpp"

#include "tavrin/config.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdlib>

namespace tavrin::ui::components {

namespace fs = std::filesystem;

bool is_mobile_platform(const Page* page) { return page && theme::is_mobile_platform(page->platform()); }

// A null page does not count as mobile, so it gets true here.
bool supports_shop_hardware(const Page* page) { return !is_mobile_platform(page); }

// With the breakpoint at 720, a width of 719 is compact and 720 is not; 0 or less counts as not
// compact.
bool is_compact_width(int width, int breakpoint) { return width > 0 && width < breakpoint; }

bool is_compact_ui(const Page* page, int breakpoint) {
    if (!page) return false;
    if (is_mobile_platform(page)) return true;
    return is_compact_width(page->width(), breakpoint);
}

fs::path brand_dir() { return config::brand_dir(); }

QString assets_dir_str() { return QString::fromStdString(fs::absolute(config::assets_dir()).string()); }

std::optional<fs::path> window_icon_file() {
    const fs::path file = brand_dir() / "tavrin.svg";
    std::error_code ec;
    // The error_code overload makes a failed lookup read as a missing file instead of throwing.
    if (fs::is_regular_file(file, ec)) return fs::absolute(file);
    return std::nullopt;
}

QIcon program_icon() {
    if (auto file = window_icon_file()) {
        QIcon icon(QString::fromStdString(file->string()));
        if (!icon.isNull()) return icon;
    }
    return QIcon::fromTheme(qs(APP_ID));
}

void apply_application_identity() {
    QGuiApplication::setDesktopFileName(qs(APP_ID));
    QGuiApplication::setWindowIcon(program_icon());
}

void apply_window_branding(Page* page) {
    if (!page) return;
    page->setWindowIcon(program_icon());
    page->setWindowTitle(qs(config::APP_NAME));
}

namespace {

// Returns null for a missing or unloadable file, leaving the fallback to the caller. A width of 0
// means that height alone decides: a 200 x 100 picture at height 140 becomes 280 x 140, while in a
// 72 x 72 box it becomes 72 x 36.
QLabel* image_label(const fs::path& file, int width, int height, QWidget* parent) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return nullptr;
    QPixmap pixmap(QString::fromStdString(file.string()));
    if (pixmap.isNull()) return nullptr;
    auto* label = new QLabel(parent);
    const QPixmap scaled = width > 0 ? pixmap.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                     : pixmap.scaledToHeight(height, Qt::SmoothTransformation);
    label->setPixmap(scaled);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

QLabel* mark_image(int size, bool mono, QWidget* parent, std::optional<std::string_view> fallback_color) {
    QLabel* label = image_label(brand_dir() / (mono ? "logo-mark-mono.png" : "logo-mark.png"), size, size, parent);
    if (!label) label = icon_label("point_of_sale", fallback_color.value_or(tokens().ink), size, parent);
    // A picture that is not square scales to less than the box on one side; the fixed size keeps
    // the same footprint for it and for the icon.
    label->setFixedSize(size, size);
    label->setObjectName("brand.mark");
    return label;
}

QLabel* empty_state_image(int height, QWidget* parent) {
    QLabel* label = image_label(brand_dir() / "empty-state.png", 0, height, parent);
    if (label) label->setObjectName("brand.empty_state_image");
    return label;
}

void apply_boot_window(Page* page) {
    if (!page) return;
    // Kept inline: the boot window shows before the palette is read and the application style
    // sheet exists, and its colour follows no palette.
    page->setStyleSheet(QString("QMainWindow#page { background: %1; }").arg(qs(theme::BOOT_COLOR)));
    // Only the presence of the variable counts, so even an empty value keeps the window from being
    // maximised. The OR leaves the other state flags as they are.
    if (!std::getenv("TAVRIN_WINDOW_NORMAL")) page->setWindowState(page->windowState() | Qt::WindowMaximized);
}

void clear_boot_window(Page* page) {
    // This empties the page's whole own style sheet, so a rule set there by anything else goes
    // too.
    if (page) page->setStyleSheet({});
}

void apply_launch_window(Page* page) {
    if (!page) return;
    page->set_close_intercepted(true);
    // Masks out the full-screen flag alone; a maximised window stays maximised.
    page->setWindowState(page->windowState() & ~Qt::WindowFullScreen);
    page->setMinimumSize(900, 600);
    page->resize(1280, 800);
    if (!std::getenv("TAVRIN_WINDOW_NORMAL")) page->setWindowState(page->windowState() | Qt::WindowMaximized);
}

namespace {
// The splash's own lines, inline: the splash shows before the application style sheet exists.
constexpr const char* SPLASH_LINE_STYLE = "color: rgba(255, 255, 255, 191); font-size: 14px; background: transparent;";
}  // namespace

// Builds one of two layouts. The message appears only in the one without the picture.
QWidget* boot_splash_content(const QString& message, QWidget* parent) {
    auto* content = new QWidget(parent);
    content->setObjectName("splash.content");
    const fs::path image = brand_dir() / "splash-desktop.png";
    std::error_code ec;
    if (fs::is_regular_file(image, ec)) {
        // The picture fills the box (cover); the loader sits 28 above the bottom edge.
        class Cover : public QWidget {
        public:
            Cover(QPixmap p, QWidget* parent) : QWidget(parent), pixmap_(std::move(p)) {}

        protected:
            void paintEvent(QPaintEvent*) override {
                QPainter painter(this);
                // Scaled at paint time to the current size, so the picture follows a resize. A
                // 1600 x 800 picture in a 1000 x 1000 box becomes 2000 x 1000 and is drawn at x =
                // -500, which cuts 500 off both sides.
                const QPixmap scaled =
                    pixmap_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
            }

        private:
            QPixmap pixmap_;
        };
        QPixmap pixmap(QString::fromStdString(image.string()));
        // The layout is created only after this test, so a file that exists but does not load
        // leaves content bare for the fallback layout below.
        if (!pixmap.isNull()) {
            auto* layout = new QVBoxLayout(content);
            layout->setContentsMargins(0, 0, 0, 28);
            auto* cover = new Cover(pixmap, content);
            cover->setObjectName("splash.image");
            layout->addWidget(cover, 1);
            // This layout belongs to the picture widget, so the loader is drawn over the picture,
            // and set_progress later adds its line here.
            auto* overlay = new QVBoxLayout(cover);
            overlay->addStretch(1);
            // Made without a parent; adding it to the layout gives it one, and with it an owner.
            overlay->addWidget(boot_splash_loader(std::nullopt, 40), 0, Qt::AlignHCenter);
            return content;
        }
    }
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(16);
    layout->addStretch(1);
    // White if the icon stands in for the logo, because the boot background is dark.
    layout->addWidget(mark_image(72, false, content, "#FFFFFF"), 0, Qt::AlignHCenter);
    auto* name = plain_label(qs(config::APP_NAME), content, "splash.name");
    // Kept inline (both texts): the splash shows before the application style sheet exists.
    name->setStyleSheet("color: #FFFFFF; font-size: 22px; font-weight: bold; background: transparent;");
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(boot_splash_loader(std::nullopt, 48), 0, Qt::AlignHCenter);
    auto* text = plain_label(message, content, "splash.message");
    text->setStyleSheet(SPLASH_LINE_STYLE);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return content;
}

SplashRoot::SplashRoot(QWidget* parent) : QWidget(parent) {
    setObjectName("splash.root");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// Takes over the new content and may be given null, which leaves the root empty. Never pass the
// widget already held: it is scheduled for deletion first.
void SplashRoot::set_content(QWidget* content) {
    if (content_) {
        // Deletion waits for the event loop, so code running inside the old content can finish;
        // hiding it now keeps both contents from showing together meanwhile.
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        layout()->addWidget(content);
        content->show();
    }
}

void SplashRoot::set_boot_background(bool on) {
    boot_background_ = on;
    update();
}

void SplashRoot::set_progress(const QString& text) {
    if (!content_) return;
    // Found by name, so the line is created once and later calls change only its text. It is a
    // descendant of the content and goes when that is replaced.
    auto* line = content_->findChild<QLabel*>("splash.progress");
    if (line == nullptr) {
        QWidget* host = content_->findChild<QWidget*>("splash.image");
        if (host == nullptr) host = content_;
        line = plain_label(text, host, "splash.progress");
        line->setStyleSheet(SPLASH_LINE_STYLE);
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignHCenter);
        // Appended last: under the loader on the picture, but after the closing stretch, at the
        // bottom, in the layout without one.
        if (auto* layout = qobject_cast<QBoxLayout*>(host->layout())) layout->addWidget(line, 0, Qt::AlignHCenter);
        line->show();
    }
    line->setText(text);
}

void SplashRoot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is chosen anew at each paint, so set_boot_background needs only to store the flag
    // and ask for a repaint.
    painter.fillRect(rect(), color(boot_background_ ? theme::BOOT_COLOR : tokens().surface));
}

SplashRoot* boot_splash_root(const QString& message, QWidget* parent) {
    auto* root = new SplashRoot(parent);
    // The root is the content's parent, so deleting the root deletes the splash as well.
    root->set_content(boot_splash_content(message, root));
    return root;
}

}  // namespace tavrin::ui::components
