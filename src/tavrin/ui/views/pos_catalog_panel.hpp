// The till's catalogue panel: the search field with its suggestions (which a scanner types into),
// the category chips and the pages of products as tiles (desktop) or rows (compact). It reads
// pages and resolves codes, and tells the till what the cashier picked through its signals; the
// cart is not its business.
//
// Large reads (a typed search, a page read again after a change notice) run off the event loop
// and paint on return; every read carries the panel's generation, and a read that returns after
// a newer one started (a scan's Enter, another keystroke, a pick) is dropped, so a stale page
// never replaces a newer one and a scan is never taken twice. The suggestions of each keystroke
// are read off the loop too, the newest text's answer winning; codes ended by Enter queue up and
// are resolved off the loop one after the other, so fast scans each add once and in order.
#pragma once

#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"

#include <QFrame>
#include <QString>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCompleter;
class QHBoxLayout;
class QLayout;
class QLineEdit;
class QScrollArea;
class QStandardItemModel;
class QTimer;
class QVBoxLayout;

namespace tavrin::db {
class Session;
}

namespace tavrin::ui::views {

// A code resolved to a product: the item and, for a weighed-goods label, its grams.
using ScanHit = std::pair<pos::CatalogItem, std::optional<std::int64_t>>;

class CatalogPanel : public QFrame {
    Q_OBJECT
public:
    CatalogPanel(AppState& state, pos::CatalogCache& cache, QWidget* parent = nullptr);

    QLineEdit* search_field() const { return search_; }
    QCompleter* completer() const { return completer_; }
    QStandardItemModel* suggestions() const { return suggestions_; }
    int change_gen() const { return change_gen_; }
    bool has_more() const { return has_more_; }
    bool read_in_flight() const { return in_flight_ > 0; }
    const std::vector<std::int64_t>& shown_ids() const { return shown_ids_; }
    // The search text, trimmed.
    std::string query() const;

    // Tiles (desktop) or rows (compact); the next page paint rebuilds the surface.
    void set_compact(bool compact);

    // ---- on the loop, in the caller's unit of work ----
    void refresh_suggestions(db::Session& s, const std::string& q);
    void set_search_text_silently(const QString& text);
    void show_error();
    // Starts a newer generation: reads in flight and a search waiting for its pause are dropped.
    int bump_gen() { return ++change_gen_; }
    void set_last_query(std::string q) { last_q_ = std::move(q); }
    static std::vector<pos::CatalogItem> read_suggestions(db::Session& s, std::int64_t org, const std::string& q);
    // Paints suggestions read off the loop for the empty query, unless a text was typed meanwhile.
    void paint_first_suggestions(const std::vector<pos::CatalogItem>& items);

    // ---- off the loop ----
    struct Chip {
        std::string key;
        QString label;
    };
    struct PageRead {
        std::vector<pos::CatalogItem> items;
        std::vector<QString> prices;
        std::vector<pos::CatalogItem> cart_items;  // cart products missing from the cache
        bool has_more = false;
        std::int64_t next_offset = 0;
    };
    // What a read off the loop found, painted by paint_read on return.
    struct Read {
        std::string query;     // the text the page was read for
        std::string category;  // the chip it was read under
        std::optional<std::vector<Chip>> chips;
        std::optional<ScanHit> scanned;
        PageRead page;
        std::optional<std::vector<pos::CatalogItem>> suggestions;
        std::string expiry_policy = "warn";  // read with a scan, for the add that follows
        bool append = false;                 // the next page, added to the one shown
    };
    // A read to run on a worker (it touches no widget), of the panel's generation `gen`.
    struct Job {
        int gen = 0;
        std::function<Read()> read;
    };
    // Chips, the page of the search text and its suggestions, read again (a change notice); the
    // text is never taken for a code here.
    Job reread_job();
    // The search after the typing pause: a code is resolved (and then the unfiltered page read),
    // else the page is filtered by the text.
    Job search_job(const std::string& q);
    // The organisation's expiry policy for sales, normalised.
    static std::string read_expiry_policy(db::Session& s);
    // The full refresh's catalogue: chips, a code in `q` resolved first (not for the next
    // page), then the page; newer than any read in flight.
    Job full_job(const std::string& q, bool append);
    // Paints a job's read, unless a newer generation started meanwhile.
    void paint_read(int gen, const Read& read);
    void read_failed(std::exception_ptr error);

    // Runs `read` on a worker and `paint` with its result on the loop (the till counts it as one
    // of its reads); without one the read runs on the loop.
    using Offload = std::function<void(std::function<Read()> read, std::function<void(Read)> paint,
                                       std::function<void(std::exception_ptr)> failed)>;
    void set_offload(Offload offload) { offload_ = std::move(offload); }

    // Enter in the field (a scanner ends its code with one) or the search button: the text joins
    // the queue of codes to resolve; the empty text refreshes the screen (submitted).
    void submit_text();
    // Codes entered and not yet resolved.
    std::size_t scans_pending() const { return pending_scans_.size(); }
    // Empties the field and forgets the last query; its suggestions are read again off the loop.
    void clear_search();

    // Picks the suggestion at `row`, as a click in the list does.
    void pick_suggestion(int row);

signals:
    // A tile clicked or a suggestion picked.
    void product_picked(qint64 product_id);
    // Enter in the field or the search button: the till resolves the text (a scan) and refreshes.
    void submitted();
    // A chip chosen.
    void category_chosen();
    // The next page asked for, of the query shown.
    void more_requested(const QString& query);
    // A typed text that names a product, resolved after the typing pause (grams for a label).
    void scanned(const pos::CatalogItem& item, std::optional<std::int64_t> grams, const QString& expiry_policy);
    // An entered code named no product: the text stays as the filter, selected.
    void scan_missed(const QString& code, bool page_empty);
    // An entered code could not be looked up (the database failed); `message` says why.
    void scan_failed(const QString& code, const QString& message);
    // The typing paused on this text: the till runs search_job off the loop.
    void search_paused(const QString& query);

private:
    // What a read needs, taken on the loop.
    struct ReadInput {
        std::int64_t org = 0;
        std::string language;
        std::string category;
        std::int64_t offset = 0;
        std::set<std::int64_t> missing_cart_ids;
    };

    ReadInput read_input(bool append) const;
    static std::vector<Chip> read_chips(db::Session& s, std::int64_t org);
    static PageRead read_page(db::Session& s, const ReadInput& in, const std::string& q);
    static std::optional<ScanHit> read_scan(db::Session& s, std::int64_t org, const std::string& code);

    void run(std::function<Read()> read, std::function<void(Read)> paint, std::function<void(std::exception_ptr)> failed);
    void request_suggestions(const std::string& q);
    void start_suggestions();
    void pump_scans();

    void paint_chips(const std::vector<Chip>& chips);
    void paint_suggestions(const std::vector<pos::CatalogItem>& items);
    // Shows the suggestion list for the text typed, once the typing has paused and the
    // suggestions of that text are painted.
    void show_suggestions_when_paused();
    void paint_page(const PageRead& page, const std::string& q, bool append);
    QWidget* product_tile(const pos::CatalogItem& item, const QString& price, bool row);
    void remember(const pos::CatalogItem& item);
    void on_text_edited(const QString& text);
    void on_select(const QString& key);
    QScrollArea* shown_list() const;

    AppState& state_;
    pos::CatalogCache& cache_;
    bool compact_ = false;
    bool selecting_ = false;  // the field's text is being set by the panel, not typed
    bool busy_ = false;       // the suggestions are being read again
    int change_gen_ = 0;
    int in_flight_ = 0;
    std::optional<std::string> last_q_;
    std::string selected_category_ = "all";
    std::int64_t offset_ = 0;
    bool has_more_ = false;
    std::vector<std::int64_t> shown_ids_;  // the surface's products, to skip rebuilding the same page
    std::string shown_signature_;
    std::string chips_signature_;

    Offload offload_;
    std::optional<std::string> wanted_suggestions_;  // the newest text whose suggestions are wanted
    bool suggestions_in_flight_ = false;
    // A code submitted, with the keys typed into the field by then: a code typed on while it
    // is resolved (the same one scanned again) is the next scan's, never emptied by this one's answer.
    struct PendingScan {
        std::string code;
        int edits = 0;
    };
    std::deque<PendingScan> pending_scans_;  // front: the code being resolved
    int edits_ = 0;  // keys typed into the search field (not text the program set)
    bool scan_in_flight_ = false;

    QLineEdit* search_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStandardItemModel* suggestions_ = nullptr;
    QTimer* suggestion_pause_ = nullptr;
    QHBoxLayout* chip_layout_ = nullptr;
    QScrollArea* grid_scroll_ = nullptr;
    QLayout* grid_layout_ = nullptr;
    QScrollArea* list_scroll_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
};

}  // namespace tavrin::ui::views
