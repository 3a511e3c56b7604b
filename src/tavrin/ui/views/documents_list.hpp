// The rows of the documents screen's tabs as a model/view list: a tab's rows (at most a page of
// the list's limit) are read off the loop into the model, and the delegate paints each as a card
// (title over its subtitle, the total and the due at the right) instead of a widget of its own,
// so a tab of 200 rows builds nothing per row and paints only the rows in sight.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::ui::views::documents {

// One shown row: a document, or a debtor (id a customer's, `name` theirs).
struct RowView {
    std::int64_t id = 0;
    QString title;
    QString subtitle;
    QString right;      // the total
    QString right_due;  // the due under the total (invoice rows), or the debtor's balance
    std::string name;   // a debtor's name
};

class RowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { IdRole = Qt::UserRole + 1, SubtitleRole, TotalRole, DueRole };
    explicit RowModel(QObject* parent = nullptr);

    // Replaces the rows (a tab read again).
    void set_rows(std::vector<RowView> rows);
    const RowView* row_at(int row) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<RowView> rows_;
};

// Paints a row as a card; its height follows the subtitle wrapped at the list's width.
class RowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit RowDelegate(QListView* view);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The card of the row drawn in `item` (the gap around it is no part of it).
    QRect card_of(const QRect& item) const;

private:
    struct Layout;
    Layout layout(const QStyleOptionViewItem& option, const QModelIndex& index, int width) const;
    QListView* view_;
};

// The list of a tab: a click on a card, Enter or Space on the current row opens it.
class RowList : public QListView {
    Q_OBJECT
public:
    explicit RowList(QWidget* parent = nullptr);
    RowModel* rows() const { return model_; }
    std::function<void(int row)> on_open;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    RowModel* model_;
    RowDelegate* delegate_;
};

}  // namespace tavrin::ui::views::documents
