// What the lists painted by a delegate share: the card a row is drawn on, the view's settings,
// and a read that only its newest answer may paint (a search typed faster than it reads).
#pragma once

#include "tavrin/ui/components/kit.hpp"

#include <QRectF>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QListView;
class QPainter;

namespace tavrin::ui::components {

// The card of one row: filled with the card colour, its edge in `edge`, or a wider primary edge
// on the current row.
void paint_row_card(QPainter* painter, const QRectF& card, bool current, std::string_view edge, qreal radius = 8);

// A list of painted cards: no frame, one current row, scrolled by pixels and by touch.
void setup_card_list(QListView* view);

// Reads of which only the newest may paint: each start() makes every earlier read stale; a stale
// read still queued on the workers is not made, and a stale answer is dropped on the loop.
class NewestRead {
public:
    template <class R>
    void start(QObject* context, std::function<R()> work, std::function<void(R)> done,
               std::function<void(std::exception_ptr)> failed = {}) {
        const std::uint64_t mine = latest_->fetch_add(1) + 1;
        auto latest = latest_;
        run_on_worker<std::optional<R>>(
            context,
            [latest, mine, work = std::move(work)]() -> std::optional<R> {
                if (latest->load() != mine) return std::nullopt;
                return work();
            },
            [latest, mine, done = std::move(done)](std::optional<R> result) {
                if (latest->load() == mine && result && done) done(std::move(*result));
            },
            [latest, mine, failed = std::move(failed)](std::exception_ptr error) {
                if (latest->load() == mine && failed) failed(error);
            });
    }
    // Makes every read on its way stale.
    void drop() { latest_->fetch_add(1); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> latest_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavrin::ui::components
