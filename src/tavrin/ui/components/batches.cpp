/*
 * Builds a list by scheduling itself again after each batch, with the next start index as its only
 * progress.
 */
#include "tavrin/ui/components/batches.hpp"

#include "tavrin/ui/components/kit.hpp"

#include <QBoxLayout>
#include <QPointer>

#include <algorithm>

namespace tavrin::ui::components {

void add_rows_in_passes(QObject* context, QWidget* before, std::size_t from, std::size_t count, std::size_t per_pass,
                        std::function<QWidget*(std::size_t)> make, std::function<bool()> current,
                        std::function<void()> done) {
    QPointer<QWidget> marker(before);
    run_later(context, [=] {
        if (!marker || !current()) return;
        auto* column = qobject_cast<QBoxLayout*>(marker->parentWidget() ? marker->parentWidget()->layout() : nullptr);
        if (!column) return;
        // At least one row a pass, or a per_pass of 0 would never advance; 50 rows at 20 a pass
        // stop at 20, 40, 50.
        const std::size_t to = std::min(count, from + std::max<std::size_t>(1, per_pass));
        // The marker's index is looked up again because each insertion pushes it down.
        for (std::size_t i = from; i < to; ++i) column->insertWidget(column->indexOf(marker.data()), make(i));
        if (to < count)
            add_rows_in_passes(context, marker.data(), to, count, per_pass, make, current, done);
        else if (done)
            done();
    });
}

}  // namespace tavrin::ui::components
