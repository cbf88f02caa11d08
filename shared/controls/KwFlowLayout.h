#pragma once
// A tool-bar layout that wraps: its items stand left to right in the order they were added, as a
// horizontal box would place them, and go on in a further row when the width runs out. Rules it
// keeps:
//  - the order of the items is never changed, so reading order and tab order stay the same;
//  - an item is never given less than its minimum width (nor, when there is room, less than its
//    size hint): a caption is never squeezed, the bar grows a row instead;
//  - spacing and stretch items work as in a box layout within one row; a spacing or stretch item
//    that would begin or end a row is dropped there;
//  - the height follows the width (height for width), so the window above gives the bar the rows
//    it needs.
#include <QLayout>
#include <QList>

namespace kw {

class TKwFlowLayout : public QLayout {
 public:
  explicit TKwFlowLayout(QWidget* parent = nullptr);
  ~TKwFlowLayout() override;

  // A widget; with a stretch factor above 0 it takes a share of a row's free width.
  void addWidget(QWidget* w, int stretch = 0);
  // Fixed room between two items of a row.
  void addSpacing(int size);
  // A stretch item: takes a share of its row's free width.
  void addStretch(int stretch = 1);
  // The number of rows of the last placing (0 when it holds nothing to show).
  int RowCount() const { return rows_; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    int stretch;
    bool spacer;
  };
  // Places the items in rect (only computes when place is false); returns the height used.
  int Arrange(const QRect& rect, bool place) const;
  int Spacing() const;
  QList<Entry> entries_;
  mutable int rows_ = 0;
};

}  // namespace kw
