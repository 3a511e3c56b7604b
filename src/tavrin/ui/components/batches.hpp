// Long lists built a batch per pass of the event loop, so their first screenful shows without
// waiting for the widgets of the rest.
#pragma once

#include <QObject>
#include <QWidget>

#include <cstddef>
#include <functional>

namespace tavrin::ui::components {

// Rows [from, count) are built by `make` and put before `before` in its parent's layout,
// `per_pass` at a time, while `current` holds (the list was not painted again meanwhile); `done`
// runs after the last. Stops when `context` or `before` goes.
void add_rows_in_passes(QObject* context, QWidget* before, std::size_t from, std::size_t count, std::size_t per_pass,
                        std::function<QWidget*(std::size_t)> make, std::function<bool()> current,
                        std::function<void()> done);

}  // namespace tavrin::ui::components
