// The about page (route "about"): the product, its version, contacts, links and the terms of use.
// It reads nothing from the database, so it builds without a connection. The contacts and links
// are the installation's own, from "about.json" in the data folder:
//   {"contacts": [{"label": "Support", "value": "+258 84 000 0000"}],
//    "links": [{"label": "User guide", "url": "https://…/guide.pdf", "kind": "guide"}]}
// Without that file the page lists no contact and no link.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui::views {

inline constexpr std::string_view ABOUT_FILE_NAME = "about.json";
inline constexpr std::size_t ABOUT_MAX_ENTRIES = 12;  // of each list; the rest is left out

struct AboutContact {
    std::string label;
    std::string value;
};
struct AboutLink {
    std::string label;
    std::string url;
    std::string kind;  // "guide" shows a book; otherwise the address's scheme picks the icon
};
struct AboutContacts {
    std::vector<AboutContact> contacts;
    std::vector<AboutLink> links;
};

// Whether a link's address may be handed to the desktop's opener: http(s) with a host, mailto
// or tel with something after the colon; a mailto only with the message's own fields (subject,
// body, cc, bcc, to: never attach= and the like), a tel without query.
bool about_link_allowed(std::string_view address);

// The page's root (a scrolling list named "view.about").
QWidget* build_about_view(components::Page* page, AppState& state);

// What opens a link's address (the desktop's URL handler unless replaced; tests replace it). Its
// answer and any failure are ignored.
using UrlLauncher = std::function<bool(const QString&)>;
void set_about_url_launcher(UrlLauncher launcher);

}  // namespace tavrin::ui::views
