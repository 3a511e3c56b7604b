// Small layout pieces the stock and data screens share: a caption over a control, and a control
// at the foot of its cell so that it sits level with the captioned fields beside it.
#pragma once

#include "tavrin/ui/components/kit.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace tavrin::ui::views {

inline QWidget* captioned(const QString& caption, QWidget* control) {
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(components::role_label(caption, components::LabelRole::caption));
    col->addWidget(control);
    return box;
}

inline QWidget* at_bottom(QWidget* control, Qt::Alignment align = {}) {
    auto* cell = new QWidget;
    auto* col = new QVBoxLayout(cell);
    col->setContentsMargins(0, 0, 0, 0);
    col->addStretch(1);
    col->addWidget(control, 0, align);
    return cell;
}

}  // namespace tavrin::ui::views
