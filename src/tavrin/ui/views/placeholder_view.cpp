/*
 * Puts a heading with the given title over the shared empty state, wraps that list in a subpage
 * host and returns it; page and state go unused.
 */
#include "tavrin/ui/views/placeholder_view.hpp"

#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrin::ui::views {

QWidget* build_placeholder_view(components::Page*, AppState&, const QString& title) {
    auto* list = components::page_list_view({components::section_title(title), components::empty_state()});
    auto* host = new components::SubpageHost(list);
    host->setObjectName("view.placeholder");
    return host;
}

}  // namespace tavrin::ui::views
