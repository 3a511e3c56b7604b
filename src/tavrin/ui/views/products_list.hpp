// The product list of the products screen as a model/view list: the rows are read a page at a
// time on the worker pool as the user scrolls (the catalogue may hold a million products), and
// each row is painted as a tile by the delegate instead of being a widget of its own.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ui::views::products_list {

inline constexpr int PAGE_SIZE = 60;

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
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    const ProductRow* row_at(int row) const;
    bool loading() const { return loading_; }
    bool complete() const { return complete_; }
    // Pages read since the last reset (the first one included).
    int pages_read() const { return pages_read_; }

signals:
    // A page arrived (or failed: `ok` false); `first` for the first page after a reset.
    void page_loaded(bool first, bool ok);

private:
    std::vector<ProductRow> rows_;
    PageReader reader_;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    bool complete_ = true;
    int pages_read_ = 0;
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
