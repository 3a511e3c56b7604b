// Loading indicators: the piano-wave spinner (animated bars), the progress ring that stands in
// for it, the loading column of the shell's page loader and the splash's white loader.
#pragma once

#include "tavrin/ui/components/kit.hpp"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <string_view>

class QTimer;

namespace tavrin::ui::components {

// Animated bars rising and falling in a wave; `size` square.
class PianoWave : public QWidget {
    Q_OBJECT
public:
    PianoWave(QColor tint, int size, int item_count, QWidget* parent = nullptr);
    int item_count() const { return item_count_; }
    QColor tint() const { return tint_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor tint_;
    int size_;
    int item_count_;
    int phase_ = 0;
    QTimer* timer_;
};

// A turning arc, stroke max(2, size / 16).
class RingLoader : public QWidget {
    Q_OBJECT
public:
    RingLoader(QColor tint, int size, QWidget* parent = nullptr);
    int stroke_width() const;
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor tint_;
    int size_;
    int angle_ = 0;
    QTimer* timer_;
};

// The wave spinner tinted `color`, else the fixed loader tint "#1A8A7A".
QWidget* piano_wave(std::optional<std::string_view> color = std::nullopt, int size = 48, int item_count = 7,
                    QWidget* parent = nullptr);
// The stand-in ring with the same tint rule.
QWidget* ring_loader(std::optional<std::string_view> color = std::nullopt, int size = 48, QWidget* parent = nullptr);
// A centred column (spacing 16): the spinner over the message (size 14, INK or the tone's colour).
QWidget* loading_column(const QString& message, std::optional<std::string_view> color = std::nullopt, int size = 48,
                        Tone message_tone = Tone::plain, QWidget* parent = nullptr);
// The splash's spinner with 7 bars, white unless told.
QWidget* boot_splash_loader(std::optional<std::string_view> color = std::nullopt, int size = 48,
                            QWidget* parent = nullptr);

}  // namespace tavrin::ui::components
