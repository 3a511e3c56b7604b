// The product list of the products screen as a model/view list: the rows are read a page at a
// time on the worker pool as the user scrolls (the catalogue may hold a million products), and
// each row is painted as a tile by the delegate instead of being a widget of its own. Only a
// window of pages keeps its rows: a page scrolled far out of sight keeps only where it starts,
// and is read again when it comes back into view, so scrolling to the end of a million products
// holds about as much memory as its first pages did.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ui::views::products_list {

inline constexpr int PAGE_SIZE = 60;
// Pages that keep their rows at once (the ones used last); others are read again when shown.
inline constexpr int RESIDENT_PAGES = 24;

// One shown product, copied out of the reading unit of work.
struct ProductRow {
    std::int64_t id = 0;
    std::string name;
    std::string subtitle;  // SKU · barcode · category [· expiry]
    std::string price;     // formatted in the product's currency
};

// Reads the rows after `offset` (the page's first row); `last` is the row before it, so a reader
// can continue after it instead of counting rows again. Runs on the worker pool.
using PageReader = std::function<std::vector<ProductRow>(std::int64_t offset, const ProductRow* last, int limit)>;

class ProductListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { IdRole = Qt::UserRole + 1, SubtitleRole, PriceRole };
    explicit ProductListModel(QObject* parent = nullptr);

    // Forgets the rows and reads the first page with the reader.
    void reset(PageReader reader);
    int rowCount(const QModelIndex& parent = {}) const override;
    // A row of a page out of the window gives no data until its page is read again.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // The row when its page holds its rows (a page out of the window is asked for again).
    const ProductRow* row_at(int row) const;
    // A page is being added at the end.
    bool loading() const { return loading_; }
    bool complete() const { return complete_; }
    // Pages added since the last reset (the first one included); pages read again are not counted.
    int pages_read() const { return pages_read_; }
    // Pages read again after they had left the window, since the last reset.
    int pages_reread() const { return pages_reread_; }
    // Pages that hold their rows now.
    int resident_pages() const { return static_cast<int>(window_.size()); }

signals:
    // A page arrived (or failed: `ok` false); `first` for the first page after a reset.
    void page_loaded(bool first, bool ok);

private:
    // A page of the list: where it starts (the row before it, by name and id, for a reader that
    // continues after it) and, while it is in the window, its rows.
    struct Page {
        std::string before_name;
        std::int64_t before_id = 0;
        int count = 0;
        std::vector<ProductRow> rows;  // empty while out of the window
        std::uint64_t used = 0;        // when its rows were last asked for
        bool rereading = false;
    };
    const ProductRow* resident_row(int row) const;
    void reread(std::size_t page);
    void keep_window(std::size_t keep);

    std::vector<Page> pages_;
    std::vector<std::size_t> window_;  // the pages that hold their rows
    int rows_ = 0;
    PageReader reader_;
    std::uint64_t generation_ = 0;
    // The newest generation, for reads on the workers: an older one still queued is skipped.
    std::shared_ptr<std::atomic<std::uint64_t>> latest_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    mutable std::uint64_t clock_ = 0;
    bool loading_ = false;
    bool complete_ = true;
    int pages_read_ = 0;
    int pages_reread_ = 0;
};

// Paints a row as a card: the name over the subtitle, the price at the right and, on desktops,
// the edit and delete icons; on compact layouts a "more" icon instead of the two.
class ProductTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Zone { none, body, edit, remove, more };
    explicit ProductTileDelegate(bool compact, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    Zone zone_at(const QRect& item, const QPoint& at) const;

private:
    bool compact_;
};

// The list: Enter edits the current product, Delete asks to delete it; a click on an icon does
// the same, a click on the "more" icon opens its menu.
class ProductListView : public QListView {
    Q_OBJECT
public:
    explicit ProductListView(bool compact, QWidget* parent = nullptr);
    std::function<void(int row)> on_edit;
    std::function<void(int row)> on_delete;
    std::function<void(int row, const QPoint& global)> on_more;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ProductTileDelegate* delegate_;
};

}  // namespace tavrin::ui::views::products_list
