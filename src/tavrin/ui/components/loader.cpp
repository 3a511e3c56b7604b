/*
 * Paints two animated loading indicators and offers factory functions around them. Each indicator
 * owns a timer that advances a small counter and requests a repaint, and paintEvent derives the
 * whole picture from that counter. The timers start on show and stop on hide, so a hidden loader
 * causes no repaints. The factories turn an optional tint string into a colour and fall back to a
 * fixed one.
 */
#include "tavrin/ui/components/loader.hpp"

#include "tavrin/ui/components/kit.hpp"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavrin::ui::components {

// At least one bar is forced because paintEvent divides by the count.
PianoWave::PianoWave(QColor tint, int size, int item_count, QWidget* parent)
    : QWidget(parent), tint_(tint), size_(size), item_count_(std::max(1, item_count)), timer_(new QTimer(this)) {
    setObjectName("loader.wave");
    setFixedSize(size, size);
    timer_->setInterval(60);
    connect(timer_, &QTimer::timeout, this, [this] {
        // 24 steps of 60 ms make a wave of 1.44 s. Step 24 would be the same angle as step 0, so
        // the wrap does not show.
        phase_ = (phase_ + 1) % 24;
        update();
    });
}

void PianoWave::showEvent(QShowEvent*) { timer_->start(); }
void PianoWave::hideEvent(QHideEvent*) { timer_->stop(); }

void PianoWave::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double gap = size_ / (item_count_ * 3.0);
    // Bars and gaps together fill the width exactly: size 48 with 7 bars gives gaps of about 2.29
    // and bars of about 4.90.
    const double bar = (size_ - gap * (item_count_ - 1)) / item_count_;
    for (int i = 0; i < item_count_; ++i) {
        // The wave runs from 0 to 1 and each bar trails its left neighbour by 0.7 radians. Heights
        // therefore range from 30 to 100 percent of the size, 14.4 to 48 for size 48.
        const double wave = 0.5 + 0.5 * std::sin((phase_ / 24.0) * 2 * M_PI - i * 0.7);
        const double h = size_ * (0.3 + 0.7 * wave);
        p.setPen(Qt::NoPen);
        p.setBrush(tint_);
        p.drawRoundedRect(QRectF(i * (bar + gap), (size_ - h) / 2, bar, h), bar / 2, bar / 2);
    }
}

RingLoader::RingLoader(QColor tint, int size, QWidget* parent)
    : QWidget(parent), tint_(tint), size_(size), timer_(new QTimer(this)) {
    setObjectName("loader.ring");
    setFixedSize(size, size);
    timer_->setInterval(30);
    connect(timer_, &QTimer::timeout, this, [this] {
        // 12 degrees every 30 ms is a full turn in 0.9 s.
        angle_ = (angle_ + 12) % 360;
        update();
    });
}

int RingLoader::stroke_width() const { return std::max(2, size_ / 16); }
void RingLoader::showEvent(QShowEvent*) { timer_->start(); }
void RingLoader::hideEvent(QHideEvent*) { timer_->stop(); }

void RingLoader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = stroke_width();
    p.setPen(QPen(tint_, w, Qt::SolidLine, Qt::RoundCap));
    // The rectangle is inset by half the stroke so the pen stays inside the widget. drawArc counts
    // in sixteenths of a degree and counter-clockwise, so the negated angle turns the arc
    // clockwise.
    p.drawArc(QRectF(w / 2.0, w / 2.0, size_ - w, size_ - w), -angle_ * 16, 270 * 16);
}

QWidget* piano_wave(std::optional<std::string_view> tint, int size, int item_count, QWidget* parent) {
    return new PianoWave(color(tint.value_or(theme::LOADER_TINT)), size, item_count, parent);
}

QWidget* ring_loader(std::optional<std::string_view> tint, int size, QWidget* parent) {
    return new RingLoader(color(tint.value_or(theme::LOADER_TINT)), size, parent);
}

QWidget* loading_column(const QString& message, std::optional<std::string_view> tint, int size,
                        Tone message_tone, QWidget* parent) {
    auto* column = new QWidget(parent);
    column->setObjectName("loader.column");
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignCenter);
    // The spinner is made without a parent; adding it to the installed layout hands it to the
    // column.
    layout->addWidget(piano_wave(tint, size), 0, Qt::AlignHCenter);
    auto* text = plain_label(message, column, "loader.message");
    text->setProperty("role", "loader_text");
    if (message_tone != Tone::plain) text->setProperty("tone", qs(tone_name(message_tone)));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    return column;
}

QWidget* boot_splash_loader(std::optional<std::string_view> tint, int size, QWidget* parent) {
    return new PianoWave(color(tint.value_or("#FFFFFF")), size, 7, parent);
}

}  // namespace tavrin::ui::components
