#include "KwFlowLayout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace kw {

TKwFlowLayout::TKwFlowLayout(QWidget* parent) : QLayout(parent) {}

TKwFlowLayout::~TKwFlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void TKwFlowLayout::addWidget(QWidget* w, int stretch) {
  if (!w) return;
  addChildWidget(w);
  entries_.append({new QWidgetItem(w), std::max(0, stretch), false});
  invalidate();
}

void TKwFlowLayout::addSpacing(int size) {
  entries_.append({new QSpacerItem(std::max(0, size), 0, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, true});
  invalidate();
}

void TKwFlowLayout::addStretch(int stretch) {
  entries_.append({new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), std::max(1, stretch), true});
  invalidate();
}

void TKwFlowLayout::addItem(QLayoutItem* item) { entries_.append({item, 0, item->spacerItem() != nullptr}); }

int TKwFlowLayout::count() const { return int(entries_.size()); }

QLayoutItem* TKwFlowLayout::itemAt(int index) const {
  return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

QLayoutItem* TKwFlowLayout::takeAt(int index) {
  if (index < 0 || index >= entries_.size()) return nullptr;
  QLayoutItem* item = entries_.takeAt(index).item;
  invalidate();
  return item;
}

Qt::Orientations TKwFlowLayout::expandingDirections() const { return Qt::Horizontal; }

int TKwFlowLayout::Spacing() const {
  const int s = spacing();
  if (s >= 0) return s;
  if (QWidget* w = parentWidget()) return w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w);
  return 6;
}

int TKwFlowLayout::heightForWidth(int width) const { return Arrange(QRect(0, 0, width, 0), false); }

QSize TKwFlowLayout::minimumSize() const {
  // As narrow as the widest item, as high as the rows that width needs.
  int w = 0;
  for (const Entry& e : entries_)
    if (!e.spacer && !e.item->isEmpty()) w = std::max(w, e.item->minimumSize().width());
  const QMargins m = contentsMargins();
  w += m.left() + m.right();
  return {w, heightForWidth(w)};
}

QSize TKwFlowLayout::sizeHint() const {
  // Everything in one row.
  int w = 0, h = 0, n = 0;
  for (const Entry& e : entries_) {
    if (e.item->isEmpty() && !e.spacer) continue;
    w += e.item->sizeHint().width();
    if (!e.spacer) h = std::max(h, e.item->sizeHint().height());
    ++n;
  }
  if (n > 1) w += (n - 1) * Spacing();
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void TKwFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  Arrange(rect, true);
}

int TKwFlowLayout::Arrange(const QRect& rect, bool place) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  const int avail = std::max(0, area.width());
  const int gap = Spacing();

  struct Cell {
    const Entry* e;
    int width;
  };
  std::vector<std::vector<Cell>> rows(1);
  int used = 0;
  // Drops the room at a row's end. When the row holds a stretch, the items that go on in the next
  // row stood right of it: that row begins with the stretch too, so they keep to the right.
  auto trimEnd = [](std::vector<Cell>& row) {
    const Entry* carried = nullptr;
    for (const Cell& c : row)
      if (c.e->spacer && c.e->stretch > 0) carried = c.e;
    while (!row.empty() && row.back().e->spacer) row.pop_back();
    return carried;
  };
  for (const Entry& e : entries_) {
    if (!e.spacer && e.item->isEmpty()) continue;  // a hidden widget takes no room
    const int w = e.spacer ? e.item->sizeHint().width()
                           : std::max(e.item->sizeHint().width(), e.item->minimumSize().width());
    if (!rows.back().empty() && !e.spacer && used + gap + w > avail) {
      const Entry* carried = trimEnd(rows.back());
      if (!rows.back().empty()) rows.emplace_back();
      used = 0;
      if (carried) rows.back().push_back({carried, 0});
    }
    std::vector<Cell>& cur = rows.back();
    if (e.spacer && e.stretch == 0 && (cur.empty() || cur.back().e->spacer)) continue;  // no row begins with room
    used += (cur.empty() ? 0 : gap) + w;
    cur.push_back({&e, w});
  }
  trimEnd(rows.back());
  if (rows.back().empty()) rows.pop_back();
  if (place) rows_ = int(rows.size());

  int y = area.top();
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<Cell>& row = rows[r];
    int width = 0, height = 0, stretch = 0;
    for (const Cell& c : row) {
      width += c.width;
      if (!c.e->spacer) height = std::max(height, c.e->item->sizeHint().height());
      stretch += c.e->stretch;
    }
    width += int(row.size() - 1) * gap;
    // The row's free width goes to its stretching items, a widget up to its maximum width.
    int extra = avail - width;
    if (extra > 0 && stretch > 0) {
      int left = extra;
      for (Cell& c : row) {
        if (c.e->stretch == 0) continue;
        int add = int(qint64(extra) * c.e->stretch / stretch);
        if (!c.e->spacer) add = std::min(add, std::max(0, c.e->item->maximumSize().width() - c.width));
        add = std::min(add, left);
        c.width += add;
        left -= add;
      }
    }
    if (place) {
      int x = area.left();
      for (const Cell& c : row) {
        if (!c.e->spacer) {
          QLayoutItem* item = c.e->item;
          // As high as the row where the item may grow (its maximum follows its size policy).
          const int ih = std::max(item->minimumSize().height(), std::min(height, item->maximumSize().height()));
          item->setGeometry(QRect(x, y + (height - ih) / 2, c.width, ih));
        }
        x += c.width + gap;
      }
    }
    y += height + (r + 1 < rows.size() ? gap : 0);
  }
  return y - area.top() + m.top() + m.bottom();
}

}  // namespace kw
