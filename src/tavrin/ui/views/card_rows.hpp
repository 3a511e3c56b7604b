// The card lists of the customers and users screens as model/view lists: each row is painted by
// the delegate as a card (title over subtitle, a figure at the right with its caption, a badge and
// the row's action icons) instead of being widgets of its own, so a refresh replaces the rows of
// the model and nothing else.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui::views::card_rows {

// An icon at the right of a row, the first one rightmost. A row's action that is not clickable is
// only shown (the lock of a built-in user).
struct Action {
    std::string name;  // what the view reports: "edit", "delete", ...
    std::string icon;
    std::string tone;  // "primary", "danger", "muted", "success"
    bool clickable = true;
};

struct Row {
    std::int64_t id = 0;
    QString key;  // what a row is found by (an id or a user name as text)
    QString title;
    QString subtitle;
    QString caption;          // small text over the figure; empty: none
    QString figure;           // the figure at the right; empty: none
    std::string figure_tone;  // "alert", "muted" or "ink"
    QString badge;            // hint text left of the figure (a user's role); empty: none
    std::vector<Action> actions;
};

class CardRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { IdRole = Qt::UserRole + 1, KeyRole, SubtitleRole, CaptionRole, FigureRole, FigureToneRole, BadgeRole };
    explicit CardRowModel(QObject* parent = nullptr);

    // Replaces every row (one reset of the view).
    void set_rows(std::vector<Row> rows);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    const Row* row_at(int row) const;
    // The row with this key; -1 when none.
    int row_of(const QString& key) const;

private:
    std::vector<Row> rows_;
};

class CardRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CardRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the row's action of this index is drawn in the item's rectangle.
    static QRect action_rect(const QRect& item, std::size_t slot);
};

// The list: a click on the card's body or Enter activates the row, a click on a clickable icon
// does its action; F2 does "edit" and Delete "delete" when the row has them.
class CardRowView : public QListView {
    Q_OBJECT
public:
    explicit CardRowView(QWidget* parent = nullptr);
    CardRowModel* rows() const { return model_; }
    std::function<void(const Row&)> on_activate;
    std::function<void(const Row&, const std::string& action, const QPoint& global)> on_action;
    // Where the action of the row is drawn, in the viewport; an empty rectangle when it has none.
    QRect action_rect(int row, std::string_view action) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void act(int row, std::string_view action, const QPoint& global);
    CardRowModel* model_;
};

}  // namespace tavrin::ui::views::card_rows
