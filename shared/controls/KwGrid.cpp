/*
 * Draws and edits a table of texts whose cells are addressed from 1 outside and from 0 inside,
 * with fixed rows and columns, sorting, column fitting and row buttons. A cell's text starts in
 * the model, passes through an optional handler in DisplayText, and reaches the screen through the
 * delegate. Edits go back through the model's setData, which stores the text and then tells the
 * grid's end-of-edit handler. Moves to another row pass through the selection model, which can
 * refuse them. Fixed areas are extra views laid over the grid and must be synchronised after each
 * change of size, count or scroll position.
 */
#include "KwGrid.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCollator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <charconv>
#include <numeric>
#include <stdexcept>

#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwUtil.h"

namespace kw {

namespace {

// Selection model that asks the grid before the current cell moves to another row.
class TKwSelectionModel : public QItemSelectionModel {
 public:
  // The grid is the parent as well as the one asked, so the selection model is deleted along with
  // it.
  TKwSelectionModel(QAbstractItemModel* m, TKwGridBase* g) : QItemSelectionModel(m, g), grid_(g) {}
  // A refused move returns without a signal, so the current cell and the selection stay where they
  // are. Moves within the row, a first move with no current cell yet and a move to an invalid
  // index are not asked about.
  void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
    const QModelIndex cur = currentIndex();
    if (index.isValid() && cur.isValid() && index.row() != cur.row() && preApproved_ != index.row() &&
        !grid_->AllowRowChange(cur.row(), index.row()))
      return;
    QItemSelectionModel::setCurrentIndex(index, command);
  }
  // Model row that mousePressEvent has already asked about, so that one press does not run the
  // row-changing handler twice. The value -1 matches no row.
  int preApproved_ = -1;

 private:
  TKwGridBase* grid_;
};

// Row bar: row numbers and the current-row indicator at its right edge.
class TKwRowBar : public QHeaderView {
 public:
  explicit TKwRowBar(TKwGridBase* g) : QHeaderView(Qt::Vertical, g), grid_(g) {}

 protected:
  void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override {
    // The base class draws between save and restore, so a pen or font it sets does not leak into
    // the triangle below.
    p->save();
    QHeaderView::paintSection(p, rect, logicalIndex);
    p->restore();
    if (grid_->currentIndex().isValid() && grid_->currentIndex().row() == logicalIndex) {
      // The triangle stands in the middle of the indicator strip at the bar's right edge, the same
      // strip that PlaceRowAct keeps clear of buttons. It spans cx - 2 to cx + 2 and cy - 4 to cy
      // + 4.
      const int cx = rect.right() - TKwGrid::IndicatorWidth / 2 - 1;
      const int cy = rect.center().y();
      QPolygon tri;
      tri << QPoint(cx - 2, cy - 4) << QPoint(cx + 2, cy) << QPoint(cx - 2, cy + 4);
      p->save();
      p->setPen(Qt::NoPen);
      p->setBrush(palette().color(QPalette::WindowText));
      p->drawPolygon(tri);
      p->restore();
    }
  }

 private:
  TKwGridBase* grid_;
};

// Paints the cells and supplies their line editor, taking button type, check box, alignment and
// button position from the grid. The fixed-area views use the same delegate, so a fixed cell looks
// like any other.
class TKwGridDelegate : public QStyledItemDelegate {
 public:
  explicit TKwGridDelegate(TKwGridBase* g) : QStyledItemDelegate(g), grid_(g) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QStringLiteral("CellEditor"));
    // Without a frame the text has the whole height of the cell, which matters in rows only 16
    // pixels high.
    e->setFrame(false);
    return e;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    // The editor starts from a cleaned copy of the text; the cell itself changes only when the
    // edit is committed.
    if (auto* e = qobject_cast<QLineEdit*>(editor))
      e->setText(MoneyEditText(index.data(Qt::EditRole).toString()));
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    // Goes through the model's setData, so a commit also runs the end-of-edit handler. The old and
    // new texts are not compared: committing an unchanged text counts as an edit too.
    if (auto* e = qobject_cast<QLineEdit*>(editor)) model->setData(index, e->text(), Qt::EditRole);
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The cell's background and frame come from the style; the text is drawn with the narrow
    // margin that the column sizing allows for (a tenth of the text), clipped rather than cut
    // short with an ellipsis.
    QStyleOptionViewItem opt = option;
    // Fills text, font and colours from the model's data(), so painting a cell runs the
    // OnCellLoaded handler by way of DisplayText. That handler has to be quick.
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // With the text taken out, the style draws the rest of the cell and the text is not painted
    // twice.
    opt.text.clear();
    grid_->style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, grid_);
    QRect r = opt.rect.adjusted(2, 0, -1, 0);
    const bool button = grid_->ColButtonType(index.column() + 1) == btNormal;
    // The text ends one pixel before the button, so a long text is clipped there instead of
    // running beneath it.
    if (button) r.setRight(grid_->CellButtonRect(option.rect).left() - 1);
    const TKwGridBase::ColAttr& attr = grid_->Attr(index.column());
    if (attr.check) {
      // A box in the middle of the cell, crossed when the cell says "True".
      const int side = std::max(6, std::min(opt.rect.height() - 4, 12));
      // The side is 12 for a cell 16 high (16 - 4) and stays at 6 for one 8 high, where 8 - 4
      // would give only 4.
      const QRect box(opt.rect.center().x() - side / 2, opt.rect.center().y() - side / 2, side, side);
      p->save();
      p->setRenderHint(QPainter::Antialiasing, false);
      p->setPen(opt.palette.color(QPalette::Text));
      p->setBrush(opt.palette.color(QPalette::Base));
      p->drawRect(box);
      // Other texts, a blank one included, show an empty box. ToggleCheck makes the same
      // comparison, so what is drawn and what a click does agree.
      if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) {
        const QRect in = box.adjusted(2, 2, -2, -2);
        p->drawLine(in.topLeft(), in.bottomRight());
        p->drawLine(in.topRight(), in.bottomLeft());
      }
      p->restore();
      // A check column ends here: neither its text nor a cell button is painted.
      return;
    }
    p->save();
    p->setClipRect(r);
    p->setFont(opt.font);
    const QPalette::ColorGroup cg = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    // The black or white that the model picks for a coloured cell arrives here as the palette's
    // Text colour. A selected cell takes HighlightedText instead, since its background is then the
    // highlight.
    p->setPen(opt.palette.color(cg, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    // Only the horizontal part of the column's alignment counts; vertically the text is always
    // centred.
    p->drawText(r, int(attr.align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, text);
    p->restore();
    if (button) {
      QStyleOptionButton b;
      // The button is only a picture. mouseReleaseEvent finds clicks on it with the same
      // CellButtonRect, so both must keep using that method.
      b.rect = grid_->CellButtonRect(option.rect);
      b.state = QStyle::State_Enabled | QStyle::State_Raised;
      b.text = QStringLiteral("...");
      grid_->style()->drawControl(QStyle::CE_PushButton, &b, p, grid_);
    }
  }

 private:
  TKwGridBase* grid_;
};

// A view of a fixed area of the grid. It shares the grid's model and selection, yet shows its own
// rows and columns whatever the current cell is: it never scrolls to a cell itself, and on the
// axis it shares with the grid it stays where the grid is (the heading rows scroll sideways with
// the grid, the fixed columns up and down, the corner never).
class TKwFrozenView : public QTableView {
 public:
  TKwFrozenView(TKwGridBase* grid, bool followX, bool followY)
      : QTableView(grid), grid_(grid), followX_(followX), followY_(followY) {
    // Keeps the view from following the current cell it shares with the grid; the empty scrollTo
    // below covers direct calls.
    setAutoScroll(false);
  }
  void scrollTo(const QModelIndex&, ScrollHint) override {}
  // Brings both scroll bars to where this view belongs.
  void Pin() {
    // An axis that is not followed is held at 0, which keeps the fixed cells at the view's start.
    const int x = followX_ ? grid_->horizontalScrollBar()->value() : 0;
    const int y = followY_ ? grid_->verticalScrollBar()->value() : 0;
    // Setting a bar leads back here through scrollContentsBy. Comparing first ends that loop as
    // soon as the value is right, and a value that the bar's range cuts off causes no further
    // scroll.
    if (horizontalScrollBar()->value() != x) horizontalScrollBar()->setValue(x);
    if (verticalScrollBar()->value() != y) verticalScrollBar()->setValue(y);
  }

 protected:
  // Whatever scrolls this view, for example Qt's own handling of a key or a selection, is undone
  // at once by going back to the grid's position.
  void scrollContentsBy(int dx, int dy) override {
    QTableView::scrollContentsBy(dx, dy);
    Pin();
  }
  // The wheel scrolls the grid, which carries this view along.
  void wheelEvent(QWheelEvent* e) override { QCoreApplication::sendEvent(grid_->viewport(), e); }

 private:
  TKwGridBase* grid_;
  bool followX_, followY_;
};

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97). Accented letters must match exactly, so
// the result does not depend on the user's language.
bool SameIgnoringAsciiCase(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// Model

TKwGridModel::TKwGridModel(TKwGridBase* grid) : QAbstractTableModel(grid), grid_(grid) {}

// A table has no child rows, so a valid parent index gets 0 here and in columnCount.
int TKwGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }
int TKwGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Cols(); }

QVariant TKwGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int c = index.column(), r = index.row();
  switch (role) {
    case Qt::DisplayRole:
      return grid_->DisplayText(c, r);
    case Qt::EditRole:
      // The editor gets the stored text, not the one OnCellLoaded may have reworked for display,
      // so a display format is not saved back as data. Without stored texts the handler is the
      // only source.
      return Stored() ? Text(c, r) : grid_->DisplayText(c, r);
    case Qt::BackgroundRole: {
      // A cell's own colour wins over its column's, and that one over the button colour of the
      // fixed rows. The value 0 means no colour; opaque black is not 0, as its alpha byte is set.
      QRgb rgb = Color(c, r);
      if (!rgb) rgb = grid_->Attr(c).color;
      if (rgb) return QColor::fromRgba(rgb);
      if (grid_->IsFixedModelRow(r)) return grid_->palette().color(QPalette::Button);
      return {};
    }
    case Qt::ForegroundRole: {
      // Text on a coloured cell is black or white, whichever reads better on it.
      QRgb rgb = Color(c, r);
      if (!rgb) rgb = grid_->Attr(c).color;
      if (!rgb) return {};
      // Brightness on a scale of 0 to 255 with green weighing most. Pure yellow gives about 237
      // and gets black text; pure blue gives about 18 and gets white.
      const double l = 0.2126 * qRed(rgb) + 0.7152 * qGreen(rgb) + 0.0722 * qBlue(rgb);
      return l < 140 ? QColor(Qt::white) : QColor(Qt::black);
    }
    default:
      return {};
  }
}

// Stores first and reports second, so the end-of-edit handler already reads the new text from the
// cell. With StoreData off nothing is kept here and the handler has to take the text from the
// grid.
bool TKwGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole) return false;
  const QString text = value.toString();
  if (Stored()) SetText(index.column(), index.row(), text);
  grid_->CellCommitted(index.column(), index.row(), text);
  return true;
}

QVariant TKwGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return section < Cols() ? cols_[section].heading : QString();
  // The indicator mode leaves the labels empty, and TKwRowBar still paints its triangle. Otherwise
  // the numbers start at 1 and count the fixed rows as well.
  if (grid_->RowBarDisplayValue() == rbdIndicators) return QString();
  return QString::number(section + 1);
}

Qt::ItemFlags TKwGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Check columns are not editable in Qt's sense, so no line editor opens on them. Their toggling
  // goes through ToggleCheck, which looks at readOnly itself.
  if (!grid_->IsFixedModelRow(index.row()) && !grid_->Attr(index.column()).readOnly && !grid_->Attr(index.column()).check)
    f |= Qt::ItemIsEditable;
  return f;
}

QModelIndex TKwGridModel::index(int row, int column, const QModelIndex& parent) const {
  // A position outside the table gives an invalid index instead of an error; GotoCell relies on
  // this to ignore such cells.
  if (parent.isValid() || row < 0 || column < 0 || row >= rows_ || column >= Cols()) return {};
  // The index's hash adds row * 16 + column to this number: a multiplicative mix of both keeps
  // neighbouring cells apart.
  const quint64 key = (quint64(quint32(row)) << 32) | quint32(column);
  // Qt compares this number when it compares two indexes, so it must depend on row and column
  // alone: the same cell has to give the same number each time. The shift drops the low bits,
  // which the multiplication mixes least.
  return createIndex(row, column, quintptr(key * 0x9E3779B97F4A7C15ull >> 8));
}

// Grows and shrinks at the end only, so the rows that remain keep their texts, tags and colours. A
// negative count is taken as 0.
void TKwGridModel::SetRows(int n) {
  n = std::max(0, n);
  if (n > rows_) {
    InsertRows(rows_, n - rows_);
  } else if (n < rows_) {
    DeleteRows(n, rows_ - n);
  }
}

void TKwGridModel::SetCols(int n) {
  n = std::max(0, n);
  const int old = Cols();
  if (n > old) {
    // Qt needs the begin call before the columns change and the end call after it, with first and
    // last counted inclusively. Going from 2 to 5 columns announces 2 to 4.
    beginInsertColumns({}, old, n - 1);
    cols_.resize(n);
    if (Stored())
      for (int c = old; c < n; ++c) cols_[c].text.resize(rows_);
    endInsertColumns();
  } else if (n < old) {
    beginRemoveColumns({}, n, old - 1);
    cols_.resize(n);
    endRemoveColumns();
  }
}

// Inserts before row at; a position equal to the row count appends. A position outside the table
// is moved to the nearest end, whereas DeleteRows ignores one.
void TKwGridModel::InsertRows(int at, int count) {
  if (count <= 0) return;
  at = std::clamp(at, 0, rows_);
  beginInsertRows({}, at, at + count - 1);
  const bool stored = Stored();
  for (Column& col : cols_) {
    if (stored) col.text.insert(col.text.begin() + at, count, QString());
    // An empty tag or colour list means that the column has none yet, and it stays empty. A filled
    // one must grow with the rows, or its entries would belong to the wrong rows.
    if (!col.tag.empty()) col.tag.insert(col.tag.begin() + at, count, 0);
    if (!col.color.empty()) col.color.insert(col.color.begin() + at, count, 0);
  }
  // The count changes between the begin and end calls, because views ask rowCount() again as soon
  // as the end call signals.
  rows_ += count;
  endInsertRows();
}

void TKwGridModel::DeleteRows(int at, int count) {
  if (at < 0 || at >= rows_ || count <= 0) return;
  // Cuts the range at the last row: 5 rows from row 8 of a table of 10 removes only rows 8 and 9.
  count = std::min(count, rows_ - at);
  beginRemoveRows({}, at, at + count - 1);
  for (Column& col : cols_) {
    if (!col.text.empty()) col.text.erase(col.text.begin() + at, col.text.begin() + at + count);
    if (!col.tag.empty()) col.tag.erase(col.tag.begin() + at, col.tag.begin() + at + count);
    if (!col.color.empty()) col.color.erase(col.color.begin() + at, col.color.begin() + at + count);
  }
  rows_ -= count;
  endRemoveRows();
}

bool TKwGridModel::Stored() const { return grid_->StoreData; }

// Without stored texts the list is empty and the write is dropped, yet the cell is still reported
// as changed so that it is repainted. The caller must pass a valid column.
void TKwGridModel::SetText(int c, int r, const QString& s) {
  if (size_t(r) < cols_[c].text.size()) cols_[c].text[r] = s;
  Changed(r, c);
}

// For data that changed outside the model: every cell is reported as changed. While the model is
// quiet the report waits, as it does for single cells.
void TKwGridModel::Refresh() {
  if (quiet_) {
    dirty_ = true;
    return;
  }
  if (rows_ > 0 && Cols() > 0) emit dataChanged(index(0, 0), index(rows_ - 1, Cols() - 1));
}

void TKwGridModel::Changed(int r, int c) {
  if (quiet_) {
    dirty_ = true;  // told once, when the grid's update ends
    return;
  }
  const QModelIndex i = index(r, c);
  emit dataChanged(i, i);
}

// Leaving the quiet state sends one signal for the whole table in place of those held back, so
// 1000 texts set during an update cause one. Inserted and removed rows are still signalled at
// once.
void TKwGridModel::SetQuiet(bool quiet) {
  quiet_ = quiet;
  if (!quiet && dirty_) {
    dirty_ = false;
    if (rows_ > 0 && Cols() > 0) emit dataChanged(index(0, 0), index(rows_ - 1, Cols() - 1));
  }
}

// The list is made only when a column gets its first tag other than 0, so untagged columns cost no
// memory. No change is signalled, because tags are not drawn. Column and row are checked by
// SetCellTag.
void TKwGridModel::SetTag(int c, int r, qintptr t) {
  if (cols_[c].tag.empty()) {
    if (t == 0) return;
    cols_[c].tag.assign(rows_, 0);
  }
  cols_[c].tag[r] = t;
}

void TKwGridModel::SetColor(int c, int r, QRgb rgb) {
  if (cols_[c].color.empty()) {
    // Clearing a colour in a column that never had one allocates nothing and signals nothing.
    if (rgb == 0) return;
    cols_[c].color.assign(rows_, 0);
  }
  cols_[c].color[r] = rgb;
  Changed(r, c);
}

void TKwGridModel::SetHeading(int c, const QString& s) {
  cols_[c].heading = s;
  emit headerDataChanged(Qt::Horizontal, c, c);
}

// Sorts the rows from and to inclusive, counted from 0, by the texts of column c. It first works
// out the new order from the keys, then moves the data of all columns. It does nothing for fewer
// than two rows, a bad range or texts that are not stored.
void TKwGridModel::SortRows(int c, int from, int to) {
  if (c < 0 || c >= Cols() || from < 0 || to >= rows_ || to - from < 1 || !Stored()) return;
  const int n = to - from + 1;
  const std::vector<QString>& texts = cols_[c].text;
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);

  // The column's type decides the order: when every filled cell holds a number the rows sort by
  // value, otherwise by text in the user's language, ignoring case. Each key is computed once.
  std::vector<double> numbers(n);
  // Becomes true only once a number has been read, so a column of blanks is sorted as text. The
  // values 10, 9 and a blank sort as blank, 9, 10; a single cell such as "n/a" turns the whole
  // column to text order, where "10" stands before "9".
  bool numeric = false;
  for (int i = 0; i < n; ++i) {
    const QString& t = texts[from + i];
    if (t.trimmed().isEmpty()) {
      numbers[i] = -HUGE_VAL;  // blanks first, as in a text sort
      continue;
    }
    if (!ParseGridNumber(t, numbers[i])) {
      numeric = false;
      break;
    }
    numeric = true;
  }
  if (numeric) {
    // A stable sort keeps equal rows in their former order, so sorting by one column and then by
    // another leaves the first order inside each group.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return numbers[a] < numbers[b]; });
  } else {
    // The user's language decides; without one (the C locale) a neutral language order is used,
    // so accented letters still sort beside their plain letters.
    QLocale loc = QLocale::system();
    if (loc.language() == QLocale::C) loc = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator coll(loc);
    coll.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(n);
    // Comparing ready-made keys is much cheaper than collating two strings at every comparison of
    // the sort.
    for (int i = 0; i < n; ++i) keys.push_back(coll.sortKey(texts[from + i].toCaseFolded()));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a].compare(keys[b]) < 0; });
  }

  // Whole rows move: texts, tags and colours together.
  auto permute = [&](auto& v) {
    // Lists that were never filled, such as the tags of an untagged column, have nothing to move.
    if (v.empty()) return;
    using T = typename std::decay_t<decltype(v)>::value_type;
    std::vector<T> tmp;
    tmp.reserve(n);
    // order[i] is the old offset of the row that goes to place i: with from = 1 and order 2, 0, 1,
    // row 3 moves to row 1. The detour through tmp is needed because moving in place would
    // overwrite rows still to be read.
    for (int i = 0; i < n; ++i) tmp.push_back(std::move(v[from + order[i]]));
    std::move(tmp.begin(), tmp.end(), v.begin() + from);
  };
  for (Column& col : cols_) {
    permute(col.text);
    permute(col.tag);
    permute(col.color);
  }
  // The rows are reported as changed, not as moved, so the current cell keeps its row number while
  // other content appears in it. Sort sets the current cell afterwards.
  emit dataChanged(index(from, 0), index(to, Cols() - 1));
}

// ---------------------------------------------------------------------------------------------
// Columns

QString TKwGridColumn::Heading() const { return grid_->Model()->Heading(col_ - 1); }
void TKwGridColumn::SetHeading(const QString& s) { grid_->Model()->SetHeading(col_ - 1, s); }
// A hidden column keeps the width it had, to show it again with.
int TKwGridColumn::Width() const {
  return grid_->isColumnHidden(col_ - 1) ? grid_->Attr(col_ - 1).hiddenWidth : grid_->columnWidth(col_ - 1);
}
// While the column is hidden the new width is only noted; SetVisible applies it when the column is
// shown again.
void TKwGridColumn::SetWidth(int w) {
  if (grid_->isColumnHidden(col_ - 1))
    grid_->AttrRef(col_ - 1).hiddenWidth = w;
  else
    grid_->setColumnWidth(col_ - 1, w);
}
TButtonType TKwGridColumn::ButtonType() const { return grid_->ColButtonType(col_); }
void TKwGridColumn::SetButtonType(TButtonType t) { grid_->SetColButtonType(col_, t); }
bool TKwGridColumn::Visible() const { return !grid_->isColumnHidden(col_ - 1); }
void TKwGridColumn::SetVisible(bool v) {
  if (v == Visible()) return;
  if (!v) {
    // The width must be read before hiding, since Qt reports 0 for a hidden column.
    grid_->AttrRef(col_ - 1).hiddenWidth = grid_->columnWidth(col_ - 1);
    grid_->setColumnHidden(col_ - 1, true);
  } else {
    grid_->setColumnHidden(col_ - 1, false);
    const int w = grid_->Attr(col_ - 1).hiddenWidth;
    // A noted width of 0 is not applied, as the column would then be shown without any room.
    if (w > 0) grid_->setColumnWidth(col_ - 1, w);
  }
}
bool TKwGridColumn::ReadOnly() const { return grid_->Attr(col_ - 1).readOnly; }
void TKwGridColumn::SetReadOnly(bool r) { grid_->AttrRef(col_ - 1).readOnly = r; }
bool TKwGridColumn::CheckBox() const { return grid_->Attr(col_ - 1).check; }
void TKwGridColumn::SetCheckBox(bool c) {
  grid_->AttrRef(col_ - 1).check = c;
  grid_->viewport()->update();
}
QColor TKwGridColumn::Color() const {
  const QRgb c = grid_->Attr(col_ - 1).color;
  return c ? QColor::fromRgba(c) : QColor();
}
void TKwGridColumn::SetColor(const QColor& c) {
  // An invalid colour is stored as 0, which the model's data() reads as no colour.
  grid_->AttrRef(col_ - 1).color = c.isValid() ? c.rgba() : 0;
  grid_->viewport()->update();
}
Qt::Alignment TKwGridColumn::Alignment() const { return grid_->Attr(col_ - 1).align; }
void TKwGridColumn::SetAlignment(Qt::Alignment a) {
  grid_->AttrRef(col_ - 1).align = a;
  grid_->viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Grid base

TKwGridBase::TKwGridBase(QWidget* parent) : QTableView(parent) {
  setObjectName(QStringLiteral("KwGrid"));
  model_ = new TKwGridModel(this);
  setVerticalHeader(new TKwRowBar(this));
  // setModel also creates a plain selection model. It is replaced just below and deleted by hand,
  // because the view does not delete a selection model that it lets go.
  setModel(model_);
  auto* sel = new TKwSelectionModel(model_, this);
  QItemSelectionModel* old = selectionModel();
  setSelectionModel(sel);
  delete old;
  // Kept so that mousePressEvent can reach preApproved_; its cast relies on this object being a
  // TKwSelectionModel.
  sel_ = sel;
  setItemDelegate(new TKwGridDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setDragDropMode(QAbstractItemView::NoDragDrop);  // dragging is started by the windows only
  setWordWrap(false);
  setTabKeyNavigation(false);  // Tab leaves the grid; the arrows move inside it
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(8);
  verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  horizontalHeader()->setMinimumSectionSize(4);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultSectionSize(defaultColWidth_);
  SetDefaultRowHeight(16);
  SetRowBarWidth(rowBarWidth_);
  SetColor(QColor(0xFF, 0xFF, 0xE1));  // the tooltip yellow of the house style
  setMouseTracking(true);
  // Texts are measured and drawn without kerning, as the column sizing assumes.
  QFont f = font();
  f.setKerning(false);
  setFont(f);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
    // Handlers count columns and rows from 1, Qt from 0; the conversion is made at each such call.
    if (OnHeadingClick) OnHeadingClick(this, section + 1);
  });
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { SyncFrozen(); });
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) {
    if (i.isValid() && OnClickCell) OnClickCell(this, i.column() + 1, i.row() + 1);
  });
}

// The views exist only once something has been fixed; until then the pointers are null and
// deleting them does nothing.
TKwGridBase::~TKwGridBase() {
  // The fixed-area views ask this grid about their cells: they go while it is still whole.
  delete frozenTop_;
  delete frozenLeft_;
  delete frozenCorner_;
}

void TKwGridBase::SetCols(int n) {
  model_->SetCols(n);
  // The lists change after the model has signalled the new columns, so painting or measuring in
  // between may ask for a column that has no entry yet. Attr and ColButtonType answer with
  // defaults then.
  buttonTypes_.resize(std::max(0, n), btNone);
  attrs_.resize(std::max(0, n));
  // Needed here because MakeFrozenViews listens for inserted columns but not for removed ones.
  SyncFrozen();
}

const TKwGridBase::ColAttr& TKwGridBase::Attr(int c) const {
  static const ColAttr plain;
  // A negative column turns into a huge number in the cast and so gets the default attributes as
  // well.
  return size_t(c) < attrs_.size() ? attrs_[size_t(c)] : plain;
}

// Unlike Attr this makes a missing entry. The reference holds only until the list grows again, so
// use it at once and do not keep it.
TKwGridBase::ColAttr& TKwGridBase::AttrRef(int c) {
  if (size_t(c) >= attrs_.size()) attrs_.resize(size_t(c) + 1);
  return attrs_[size_t(c)];
}

void TKwGridBase::SetRows(int n) { model_->SetRows(n); }

void TKwGridBase::SetFixedRowCount(int n) {
  // The count may be larger than the number of rows. SyncFrozen cuts it to what exists, and rows
  // added later become fixed by themselves.
  fixedRows_ = std::max(0, n);
  SyncFrozen();
  viewport()->update();
}

void TKwGridBase::SetFixedColCount(int n) {
  fixedCols_ = std::max(0, n);
  SyncFrozen();
  viewport()->update();
}

// The fixed rows and columns are drawn by three views over the same model and selection laid on
// top of the grid's own: one for the heading and the fixed rows (it scrolls sideways with the
// grid), one for the fixed columns (it scrolls up and down with the grid) and one for the corner
// where they meet. Each is cut to its area by its size; the grid below still holds every cell.
void TKwGridBase::MakeFrozenViews() {
  if (frozenTop_) return;
  auto make = [this](const char* name, const char* accName, bool followX, bool followY) {
    auto* v = new TKwFrozenView(this, followX, followY);
    v->setObjectName(QString::fromLatin1(name));
    v->setAccessibleName(QString::fromLatin1(accName));
    v->setModel(model_);
    // One shared selection model keeps the current cell the same in all views and puts a click on
    // a fixed cell through the same question before a row change.
    v->setSelectionModel(selectionModel());
    v->setItemDelegate(itemDelegate());
    // The keyboard stays with the grid, so its key handling also covers the fixed cells.
    v->setFocusPolicy(Qt::NoFocus);
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setFrameShape(QFrame::NoFrame);
    v->setSelectionBehavior(selectionBehavior());
    v->setSelectionMode(selectionMode());
    v->setEditTriggers(editTriggers());
    v->setWordWrap(false);
    v->setPalette(palette());
    v->setFont(font());
    v->setShowGrid(showGrid());
    v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    v->verticalHeader()->setMinimumSectionSize(verticalHeader()->minimumSectionSize());
    v->verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize());
    v->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    v->verticalHeader()->setHighlightSections(false);
    v->horizontalHeader()->setHighlightSections(false);
    v->horizontalHeader()->setMinimumSectionSize(horizontalHeader()->minimumSectionSize());
    v->horizontalHeader()->setDefaultAlignment(horizontalHeader()->defaultAlignment());
    connect(v->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
      if (OnHeadingClick) OnHeadingClick(this, section + 1);
    });
    connect(v, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) {
      // The grid's own edit(), which toggles check boxes, is not called for clicks in these views,
      // so the toggle is made here. ToggleCheck refuses the fixed rows, which leaves the fixed
      // columns beside ordinary rows.
      if (i.isValid() && Attr(i.column()).check) ToggleCheck(i.column() + 1, i.row() + 1);
      setFocus();
      if (i.isValid() && OnClickCell) OnClickCell(this, i.column() + 1, i.row() + 1);
    });
    // A double click on a fixed cell is one on the grid.
    connect(v, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) { emit doubleClicked(i); });
    v->hide();
    return v;
  };
  frozenTop_ = make("FixedRows", "Fixed rows", true, false);
  frozenLeft_ = make("FixedCols", "Fixed columns", false, true);
  frozenCorner_ = make("FixedCorner", "Fixed corner", false, false);
  // Each view decides for itself which axis it follows, so both scroll bars can call the same
  // function.
  auto pin = [this] {
    for (QTableView* v : {frozenTop_, frozenLeft_, frozenCorner_}) static_cast<TKwFrozenView*>(v)->Pin();
  };
  connect(horizontalScrollBar(), &QAbstractSlider::valueChanged, this, pin);
  connect(verticalScrollBar(), &QAbstractSlider::valueChanged, this, pin);
  connect(verticalHeader(), &QHeaderView::sectionResized, this, [this] { SyncFrozen(); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { SyncFrozen(); });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { SyncFrozen(); });
  connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] { SyncFrozen(); });
  connect(model_, &QAbstractItemModel::columnsInserted, this, [this] { SyncFrozen(); });
  connect(horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this] { SyncFrozen(); });
}

// Brings the fixed views in line with the grid: headings, column widths, sort mark, position and
// size. It works from the present state alone, so it may be called at any time and as often as
// needed; without fixed cells it only hides the views.
void TKwGridBase::SyncFrozen() {
  const int fr = std::min(fixedRows_, Rows()), fc = std::min(fixedCols_, Cols());
  if (fr == 0 && fc == 0) {
    if (frozenTop_) {
      frozenTop_->hide();
      frozenLeft_->hide();
      frozenCorner_->hide();
    }
    return;
  }
  MakeFrozenViews();
  const int fw = frameWidth();
  const int headH = HeadingOn() ? horizontalHeader()->height() : 0;
  const int barW = RowBarOn() ? verticalHeader()->width() : 0;
  int rowsH = 0, colsW = 0;
  for (int r = 0; r < fr; ++r) rowsH += rowHeight(r);
  for (int c = 0; c < fc; ++c)
    if (!isColumnHidden(c)) colsW += columnWidth(c);
  for (QTableView* v : {frozenTop_, frozenLeft_, frozenCorner_}) {
    // Scroll positions are handed over as they are: both count in the same steps.
    v->setHorizontalScrollMode(horizontalScrollMode());
    v->setVerticalScrollMode(verticalScrollMode());
    v->horizontalHeader()->setVisible(HeadingOn());
    v->verticalHeader()->setVisible(RowBarOn());
    if (HeadingOn()) v->horizontalHeader()->setFixedHeight(horizontalHeader()->height());
    if (RowBarOn()) v->verticalHeader()->setFixedWidth(verticalHeader()->width());
    v->verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize());
    v->horizontalHeader()->setSortIndicatorShown(horizontalHeader()->isSortIndicatorShown());
    v->horizontalHeader()->setSortIndicator(horizontalHeader()->sortIndicatorSection(),
                                            horizontalHeader()->sortIndicatorOrder());
    for (int c = 0; c < Cols(); ++c) {
      // Widths and hidden columns are compared first, so that a call with nothing to change does
      // not lay out every column again.
      if (v->isColumnHidden(c) != isColumnHidden(c)) v->setColumnHidden(c, isColumnHidden(c));
      if (v->columnWidth(c) != columnWidth(c)) v->setColumnWidth(c, columnWidth(c));
    }
  }
  const int vpW = viewport()->width(), vpH = viewport()->height();
  if (fr > 0) {
    // With a heading 18 high and two fixed rows of 16, the view is 18 + 32 = 50 high and covers
    // exactly the heading and those rows. It starts inside the grid's frame.
    frozenTop_->setGeometry(fw, fw, barW + vpW, headH + rowsH);
    static_cast<TKwFrozenView*>(frozenTop_)->Pin();
    frozenTop_->show();
    frozenTop_->raise();
  } else {
    frozenTop_->hide();
  }
  if (fc > 0) {
    frozenLeft_->setGeometry(fw, fw, barW + colsW, headH + vpH);
    static_cast<TKwFrozenView*>(frozenLeft_)->Pin();
    frozenLeft_->show();
    frozenLeft_->raise();
  } else {
    frozenLeft_->hide();
  }
  if (fr > 0 && fc > 0) {
    frozenCorner_->setGeometry(fw, fw, barW + colsW, headH + rowsH);
    static_cast<TKwFrozenView*>(frozenCorner_)->Pin();
    frozenCorner_->show();
    // Raised last: the other two views overlap in the corner, and only this one shows the right
    // cells there at every scroll position.
    frozenCorner_->raise();
  } else {
    frozenCorner_->hide();
  }
}

void TKwGridBase::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  SyncFrozen();
}

void TKwGridBase::scrollTo(const QModelIndex& index, ScrollHint hint) {
  // A cell under the fixed rows or columns is brought out from under them.
  QTableView::scrollTo(index, hint);
  if (!index.isValid()) return;
  // A fixed cell needs no correction, since its view shows it wherever the grid is scrolled to.
  if (index.column() >= fixedCols_ && fixedCols_ > 0) {
    int colsW = 0;
    for (int c = 0; c < fixedCols_ && c < Cols(); ++c)
      if (!isColumnHidden(c)) colsW += columnWidth(c);
    const int x = columnViewportPosition(index.column());
    if (x < colsW) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - (colsW - x));
  }
  if (index.row() >= fixedRows_ && fixedRows_ > 0) {
    int rowsH = 0;
    for (int r = 0; r < fixedRows_ && r < Rows(); ++r) rowsH += rowHeight(r);
    const int y = rowViewportPosition(index.row());
    if (y < rowsH) verticalScrollBar()->setValue(verticalScrollBar()->value() - (rowsH - y));
  }
}

namespace {
// The room taken by the fixed columns that are shown; a count beyond the existing columns is cut
// off.
int FixedColsWidth(const QTableView* v, int fixedCols, int cols) {
  int w = 0;
  for (int c = 0; c < fixedCols && c < cols; ++c)
    if (!v->isColumnHidden(c)) w += v->columnWidth(c);
  return w;
}
}  // namespace

// Returns the first column right of the fixed ones, counted from 1, or 0 when there is no column
// at that place.
int TKwGridBase::LeftCol() const {
  const int x = FixedColsWidth(this, fixedCols_, Cols());
  int c = columnAt(x);
  if (c < 0) return 0;
  // A column cut by the fixed ones counts only when nothing whole follows it.
  if (columnViewportPosition(c) < x) {
    // With 80 pixels of fixed columns, a column from 50 to 110 is partly covered. The next shown
    // one starts at 110 and is returned if the viewport is wider than that; otherwise the covered
    // column stands.
    int next = c + 1;
    while (next < Cols() && isColumnHidden(next)) ++next;
    if (next < Cols() && columnViewportPosition(next) < viewport()->width()) c = next;
  }
  return c + 1;
}

// A fixed, hidden or nonexistent column is ignored and the grid stays where it is.
void TKwGridBase::SetLeftCol(int DataCol) {
  const int c = DataCol - 1;
  if (c < fixedCols_ || c >= Cols() || isColumnHidden(c)) return;
  QScrollBar* sb = horizontalScrollBar();
  if (horizontalScrollMode() == QAbstractItemView::ScrollPerPixel) {
    // The column's place in the heading less the fixed width puts it directly beside the fixed
    // columns instead of beneath them.
    sb->setValue(horizontalHeader()->sectionPosition(c) - FixedColsWidth(this, fixedCols_, Cols()));
  } else {
    // One step per shown column: the shown scrolling columns before it.
    int steps = 0;
    for (int i = fixedCols_; i < c; ++i)
      if (!isColumnHidden(i)) ++steps;
    // With two fixed columns and index 5 as the target, indexes 2, 3 and 4 lie before it; if 3 is
    // hidden, the value is 2.
    sb->setValue(steps);
  }
}

// Sets only the mark in the heading and does not sort. A column outside the grid clears the mark,
// just as smNone does.
void TKwGridBase::SetSortMark(int DataCol, TSortMark Mark) {
  if (DataCol < 1 || DataCol > Cols() || Mark == smNone) {
    sortMarkCol_ = 0;
    sortMark_ = smNone;
    horizontalHeader()->setSortIndicatorShown(false);
  } else {
    sortMarkCol_ = DataCol;
    sortMark_ = Mark;
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setSortIndicator(DataCol - 1, Mark == smUp ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
  // Switching the mark off does not signal a changed sort indicator, so the views' headings are
  // brought up to date directly.
  SyncFrozen();
}

void TKwGridBase::RefreshCells() {
  model_->Refresh();
  viewport()->update();
  if (frozenTop_)
    for (QTableView* v : {frozenTop_, frozenLeft_, frozenCorner_}) v->viewport()->update();
}

// Toggles a check cell as if it had been edited: the start handler may refuse, then setData stores
// the text and runs the end handler. Read-only columns and fixed rows stay unchanged.
void TKwGridBase::ToggleCheck(int DataCol, int DataRow) {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return;
  if (!Attr(DataCol - 1).check || Attr(DataCol - 1).readOnly || DataRow <= fixedRows_) return;
  bool Cancel = false;
  if (OnStartCellEdit) OnStartCellEdit(this, DataCol, DataRow, Cancel);
  if (Cancel) return;
  // A blank cell does not count as checked, so the first toggle makes it "True".
  const bool on = DisplayText(DataCol - 1, DataRow - 1).compare(QLatin1String("True"), Qt::CaseInsensitive) == 0;
  model_->setData(model_->index(DataRow - 1, DataCol - 1), on ? QStringLiteral("False") : QStringLiteral("True"),
                  Qt::EditRole);
}

// Gives the stored text without the changes OnCellLoaded makes for display; only a grid without
// stored texts asks the handler. A cell outside the grid reads as empty, whereas SetCell throws
// for it.
QString TKwGridBase::Cell(int DataCol, int DataRow) const {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return {};
  if (!StoreData) return DisplayText(DataCol - 1, DataRow - 1);
  return model_->Text(DataCol - 1, DataRow - 1);
}

void TKwGridBase::SetCell(int DataCol, int DataRow, const QString& Text) {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows())
    throw std::out_of_range("KwGrid.Cell: no cell at column " + std::to_string(DataCol) + ", row " +
                            std::to_string(DataRow));
  model_->SetText(DataCol - 1, DataRow - 1, Text);
}

qintptr TKwGridBase::CellTag(int DataCol, int DataRow) const {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return 0;
  return model_->Tag(DataCol - 1, DataRow - 1);
}

void TKwGridBase::SetCellTag(int DataCol, int DataRow, qintptr Tag) {
  // Tags and colours for a cell outside the grid are dropped silently, unlike texts.
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return;
  model_->SetTag(DataCol - 1, DataRow - 1, Tag);
}

QColor TKwGridBase::CellColor(int DataCol, int DataRow) const {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return {};
  const QRgb rgb = model_->Color(DataCol - 1, DataRow - 1);
  return rgb ? QColor::fromRgba(rgb) : QColor();
}

void TKwGridBase::SetCellColor(int DataCol, int DataRow, const QColor& Color) {
  if (DataCol < 1 || DataCol > Cols() || DataRow < 1 || DataRow > Rows()) return;
  model_->SetColor(DataCol - 1, DataRow - 1, Color.isValid() ? Color.rgba() : 0);
}

// The column object is made on first request and belongs to the grid. Growing the list moves only
// the owning pointers, so a pointer handed out earlier stays good. The result is null for a column
// outside the grid.
TKwGridColumn* TKwGridBase::Col(int DataCol) {
  if (DataCol < 1 || DataCol > Cols()) return nullptr;
  if (static_cast<int>(columns_.size()) < Cols()) columns_.resize(Cols());
  if (!columns_[DataCol - 1]) columns_[DataCol - 1] = std::make_unique<TKwGridColumn>(this, DataCol);
  return columns_[DataCol - 1].get();
}

void TKwGridBase::SetDefaultColWidth(int w) {
  defaultColWidth_ = w;
  horizontalHeader()->setDefaultSectionSize(w);
}

void TKwGridBase::SetDefaultRowHeight(int h) {
  defaultRowHeight_ = h;
  // A height below 8 lowers the smallest allowed size too: 6 gives a minimum of 6, while 16 leaves
  // it at 8.
  verticalHeader()->setMinimumSectionSize(std::min(8, h));
  verticalHeader()->setDefaultSectionSize(h);
}

int TKwGridBase::HeadingHeight() const { return horizontalHeader()->height(); }
void TKwGridBase::SetHeadingHeight(int h) { horizontalHeader()->setFixedHeight(h); }
// Asks whether the heading was hidden, not whether it is on screen, so the answer is right before
// the window is first shown.
bool TKwGridBase::HeadingOn() const { return !horizontalHeader()->isHidden(); }
void TKwGridBase::SetHeadingOn(bool on) { horizontalHeader()->setVisible(on); }

void TKwGridBase::SetRowBarWidth(int w) {
  rowBarWidth_ = w;
  verticalHeader()->setFixedWidth(w);
}

bool TKwGridBase::RowBarOn() const { return rowBarOn_; }
void TKwGridBase::SetRowBarOn(bool on) {
  rowBarOn_ = on;
  verticalHeader()->setVisible(on);
}

// Changes only the labels. TKwGrid::SetRowBarDisplay also fits the bar's width to them.
void TKwGridBase::SetRowBarDisplayRaw(TRowBarDisplay d) {
  rowBarDisplay_ = d;
  if (Rows() > 0) emit model_->headerDataChanged(Qt::Vertical, 0, Rows() - 1);
}

QColor TKwGridBase::Color() const { return palette().color(QPalette::Base); }
void TKwGridBase::SetColor(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::Base, c);
  setPalette(p);
}

int TKwGridBase::CurrentDataRow() const {
  const QModelIndex i = currentIndex();
  return i.isValid() ? i.row() + 1 : 0;
}

int TKwGridBase::CurrentDataCol() const {
  const QModelIndex i = currentIndex();
  return i.isValid() ? i.column() + 1 : 0;
}

// A cell outside the grid is ignored. The move goes through the selection model, so the
// row-changing handler can refuse it; callers must not assume that the cell was reached.
void TKwGridBase::GotoCell(int DataCol, int DataRow) {
  const QModelIndex i = model_->index(DataRow - 1, DataCol - 1);
  if (i.isValid()) setCurrentIndex(i);
}

// Only repaints the row and its part of the row bar; the model signals nothing.
void TKwGridBase::InvalidateRow(int DataRow) {
  if (DataRow < 1 || DataRow > Rows()) return;
  const int r = DataRow - 1;
  const int y = rowViewportPosition(r);
  viewport()->update(QRect(0, y, viewport()->width(), rowHeight(r)));
  if (RowBarOn()) verticalHeader()->viewport()->update(QRect(0, y, verticalHeader()->width(), rowHeight(r)));
}

// Calls may be nested, and only the outermost pair switches painting and signals. Every call needs
// its EndUpdate, also when an exception passes, or the grid stays frozen.
void TKwGridBase::BeginUpdate() {
  if (updateCount_++ == 0) {
    setUpdatesEnabled(false);
    model_->SetQuiet(true);
  }
}

void TKwGridBase::EndUpdate() {
  if (updateCount_ > 0 && --updateCount_ == 0) {
    // The collected signal goes out while painting is still off, so the views take it in before
    // the single repaint. An EndUpdate without a BeginUpdate is ignored.
    model_->SetQuiet(false);
    setUpdatesEnabled(true);
    viewport()->update();
  }
}

bool TKwGridBase::AllowRowChange(int fromModelRow, int toModelRow) {
  // Without a handler, or if the handler leaves Allow alone, the move is allowed.
  bool Allow = true;
  if (On_RowChanging && fromModelRow != toModelRow) On_RowChanging(this, fromModelRow + 1, toModelRow + 1, Allow);
  return Allow;
}

// The one place where a cell's shown text is made: the handler gets the stored text and may
// replace it. Painting, measuring and toggling all come here, so the handler runs often and should
// not change the grid.
QString TKwGridBase::DisplayText(int c, int r) const {
  if (!OnCellLoaded) return model_->Text(c, r);
  QString v = model_->Text(c, r);
  OnCellLoaded(const_cast<TKwGridBase*>(this), c + 1, r + 1, v);
  return v;
}

TButtonType TKwGridBase::ColButtonType(int DataCol) const {
  if (DataCol < 1 || DataCol > static_cast<int>(buttonTypes_.size())) return btNone;
  return buttonTypes_[DataCol - 1];
}

void TKwGridBase::SetColButtonType(int DataCol, TButtonType t) {
  if (DataCol < 1 || DataCol > Cols()) return;
  buttonTypes_.resize(Cols(), btNone);
  buttonTypes_[DataCol - 1] = t;
  viewport()->update();
}

QRect TKwGridBase::CellButtonRect(const QRect& cell) const {
  const int w = std::min(cell.width(), 16);
  // QRect's right edge is the last pixel inside, hence the + 1: a cell from 0 to 99 has its button
  // from 84 to 99. A cell narrower than 16 is all button.
  return QRect(cell.right() - w + 1, cell.top(), w, cell.height());
}

void TKwGridBase::CellCommitted(int c, int r, const QString& text) {
  // Set before the handler runs, so that the handler can read the new text even where the grid
  // stores none.
  editText_ = text;
  if (OnEndCellEdit) {
    bool Cancel = false;
    OnEndCellEdit(this, c + 1, r + 1, Cancel);
  }
}

// When several columns have the same heading, the leftmost is returned.
TKwGridColumn* TKwGridBase::FindColumnByHeading(const QString& Text) {
  for (int c = 1; c <= Cols(); ++c)
    if (SameIgnoringAsciiCase(model_->Heading(c - 1), Text)) return Col(c);
  return nullptr;
}

int TKwGridBase::MeasuredWidth(const QString& Text) const {
  if (Text.isEmpty()) return 0;
  const int cx = QFontMetrics(font()).horizontalAdvance(Text);
  // A tenth is added as a margin in whole pixels: a text 57 wide gets 57 + 5 = 62.
  return cx + cx / 10;
}

void TKwGridBase::AutoSizeColumns() {
  for (int c = 1; c <= Cols(); ++c) AutoSizeColumn(c);
}

namespace {
constexpr int kFitSampleRows = 8192;
}

// The result is the largest of the default width, the heading with its margin and the widest cell
// text with its margin. It can therefore also make a column narrower than it is now.
void TKwGridBase::AutoSizeColumn(int DataCol) {
  if (DataCol < 1 || DataCol > Cols()) return;
  const QFontMetrics fm(font());
  int w = MeasuredWidth(model_->Heading(DataCol - 1));
  if (w < defaultColWidth_) w = defaultColWidth_;

  // The widest text decides. Measuring every text is slow for large lists, so each text of simple
  // script first gets its width as the sum of its characters' advances (the grid draws without
  // kerning, so shaping can only make a text narrower, by a ligature); the text of the largest sum
  // is measured, then only the texts whose sum can still beat the widest measured width.
  const std::vector<QString>& texts = model_->ColumnTexts(DataCol - 1);
  const int rows = Rows();
  std::vector<float>& advance = advance_;
  if (advance.empty() || advanceFont_ != font()) {
    // The value -1 marks a character that has not been measured. The table is kept between columns
    // and calls and starts afresh only when the font changes, as the advances belong to one font.
    advance.assign(0x0483, -1.0f);
    advanceFont_ = font();
  }
  const QFontMetricsF fmf(font());
  int widest = 0;
  struct Cand {
    float approx;
    int row;
  };
  std::vector<Cand> cands;
  cands.reserve(size_t(rows));
  auto consider = [&](const QString& t, int row) {
    if (t.isEmpty()) return;
    float approx = 0;
    for (QChar ch : t) {
      const char16_t u = ch.unicode();
      // Combining marks, Greek and everything past Cyrillic are shaped: measured as a whole.
      if ((u >= 0x0300 && u < 0x0400) || u >= static_cast<char16_t>(advance.size()) || u < 0x20) {
        // A negative sum sends the whole text to the exact measurement below.
        approx = -1;
        break;
      }
      float& a = advance[u];
      if (a < 0) a = static_cast<float>(fmf.horizontalAdvance(ch));
      approx += a;
    }
    if (approx < 0)
      widest = std::max(widest, fm.horizontalAdvance(t));
    else
      cands.push_back({approx, row});
  };
  // A grid over outside data measures a sample of its rows: the first screenfuls and rows spread
  // evenly over the rest, enough to find the widest text of a column of names or addresses.
  const bool stored = StoreData && !OnCellLoaded;
  // For 100000 rows the step is 100000 / 4096 = 24: the first 4096 rows are all read, then every
  // 24th, about 8100 in all. A wider text between the sampled rows is clipped when it is drawn.
  const int step = (stored || rows <= kFitSampleRows) ? 1 : rows / (kFitSampleRows / 2);
  for (int r = 0; r < rows; r += (r < kFitSampleRows / 2 ? 1 : step)) {
    if (stored)
      consider(texts[size_t(r)], r);
    else
      consider(DisplayText(DataCol - 1, r), r);
  }
  auto measure = [&](int row) {
    // The candidates hold only row numbers, so thousands of texts need not be copied; the few that
    // are measured are fetched again.
    const QString t = stored ? texts[size_t(row)] : DisplayText(DataCol - 1, row);
    widest = std::max(widest, fm.horizontalAdvance(t));
  };
  const auto top = std::max_element(cands.begin(), cands.end(),
                                    [](const Cand& x, const Cand& y) { return x.approx < y.approx; });
  if (top != cands.end()) {
    // Measuring the likeliest row first rules out most others. If its sum of 80.4 measures 79, a
    // row with a sum of 79.2 rounds to 79, cannot be wider and is skipped. The small 0.01 guards
    // against rounding errors in the sum.
    measure(top->row);
    for (const Cand& c : cands)
      if (qRound(c.approx + 0.01f) > widest && c.row != top->row) measure(c.row);
  }
  const int cells = widest + widest / 10;
  if (cells > w) w = cells;
  setColumnWidth(DataCol - 1, w);
}

// Sorts the rows below the fixed ones by the given column and then moves the current cell to the
// first of them.
void TKwGridBase::Sort(int DataCol) {
  if (Rows() < 2) return;
  BeginUpdate();
  // The destructor does the closing work, so the update also ends when sorting throws. In a grid
  // of two or more columns the current cell first goes to column 2 and then, keeping that column,
  // to the first row below the fixed ones.
  struct Restore {
    TKwGridBase* g;
    ~Restore() {
      if (g->Cols() >= 2) g->GotoCell(2, std::max(1, g->CurrentDataRow()));
      g->GotoCell(std::max(1, g->CurrentDataCol()), g->FixedRowCount() + 1);
      g->EndUpdate();
    }
  } restore{this};
  // The number of fixed rows is also the index, from 0, of the first row below them. If there are
  // fewer than two such rows, SortRows leaves everything as it is.
  model_->SortRows(DataCol - 1, fixedRows_, Rows() - 1);
}

void TKwGridBase::keyPressEvent(QKeyEvent* e) {
  // The Insert key never reaches the grid (no copy by Ctrl+Insert, no insert mode).
  if (e->key() == Qt::Key_Insert) {
    // Accepting the event also keeps it from travelling on to the parent widget.
    e->accept();
    return;
  }
  // Ctrl+Tab and Ctrl+Shift+Tab belong to the window (the next tab page), never to a cell.
  if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && (e->modifiers() & Qt::ControlModifier)) {
    // Ignoring does the opposite: Qt passes the key on to the parent widget.
    e->ignore();
    return;
  }
  // Space on a cell that is neither edited nor a check box acts as a click on it.
  const QModelIndex cur = currentIndex();
  if (e->key() == Qt::Key_Space && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && cur.isValid() &&
      Attr(cur.column()).readOnly && !Attr(cur.column()).check && OnClickCell) {
    e->accept();
    OnClickCell(this, cur.column() + 1, cur.row() + 1);
    return;
  }
  QTableView::keyPressEvent(e);
}

void TKwGridBase::enterEvent(QEnterEvent* e) {
  QTableView::enterEvent(e);
  if (On_MouseEnter) On_MouseEnter(this);
}

void TKwGridBase::leaveEvent(QEvent* e) {
  QTableView::leaveEvent(e);
  if (On_MouseLeave) On_MouseLeave(this);
}

void TKwGridBase::mousePressEvent(QMouseEvent* e) {
  // A press on another row asks first; a refused press does nothing at all.
  const QModelIndex i = indexAt(e->position().toPoint());
  const QModelIndex cur = currentIndex();
  if (i.isValid() && cur.isValid() && i.row() != cur.row()) {
    if (!AllowRowChange(cur.row(), i.row())) {
      e->accept();
      return;
    }
    auto* sel = static_cast<TKwSelectionModel*>(sel_);
    // The base class is about to set the current cell, which would ask about the same row again.
    // The mark is taken back straight afterwards, so that the next move by key or code is asked
    // about.
    sel->preApproved_ = i.row();
    QTableView::mousePressEvent(e);
    sel->preApproved_ = -1;
    return;
  }
  QTableView::mousePressEvent(e);
}

void TKwGridBase::mouseMoveEvent(QMouseEvent* e) {
  // Dragging with a button held never carries the current cell into another row.
  if (e->buttons() != Qt::NoButton) {
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid() && currentIndex().isValid() && i.row() != currentIndex().row()) {
      // The event is swallowed before the base class can select along the drag.
      e->accept();
      return;
    }
  }
  QTableView::mouseMoveEvent(e);
}

void TKwGridBase::mouseReleaseEvent(QMouseEvent* e) {
  const QModelIndex i = indexAt(e->position().toPoint());
  QTableView::mouseReleaseEvent(e);
  // The left button must be released on the cell's button. The base class has sent its clicked
  // signal by then, so OnClickCell runs before OnButtonUp.
  if (OnButtonUp && i.isValid() && e->button() == Qt::LeftButton && ColButtonType(i.column() + 1) == btNormal &&
      CellButtonRect(visualRect(i)).contains(e->position().toPoint()))
    OnButtonUp(this, i.column() + 1, i.row() + 1);
}

bool TKwGridBase::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  // A press on a cell's button is the button's, not an edit.
  if (index.isValid() && Attr(index.column()).check) {
    // A check box toggles on a click or the space bar; it never opens an editor.
    if (event && (event->type() == QEvent::MouseButtonRelease ||
                  (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space))) {
      ToggleCheck(index.column() + 1, index.row() + 1);
      return false;
    }
    // Other ways to start an edit, such as a double click, the edit key or a typed letter, have no
    // effect on a check box.
    return false;
  }
  // Only the mouse is checked, so the edit key still opens the editor in a column with buttons.
  if (index.isValid() && event && ColButtonType(index.column() + 1) == btNormal &&
      (event->type() == QEvent::MouseButtonDblClick || event->type() == QEvent::MouseButtonPress)) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (CellButtonRect(visualRect(index)).contains(me->position().toPoint())) return false;
  }
  return QTableView::edit(index, trigger, event);
}

// ---------------------------------------------------------------------------------------------
// Row-action panel

TKwRowAct::TKwRowAct(TKwGrid* Grid) : QWidget(Grid), grid_(Grid) {
  setObjectName(QStringLiteral("RowAct"));
  // The panel has no width until RebuildButtons gives it some, and PlaceRowAct keeps a panel
  // without width hidden.
  setGeometry(0, 0, 0, 0);
  hide();
}

void TKwRowAct::RebuildButtons() {
  if (!grid_) throw std::logic_error("KwRowAct.RebuildButtons: Grid is nil");
  // The three tables are indexed by the TRowAct value, so their order must stay that of the
  // enumeration.
  static const TBtnStyle styles[3] = {bsPlus, bsMinus, bsEllipsis};
  static const char* names[3] = {"bIns", "bDel", "bEdt"};
  static const char* spoken[3] = {"Insert a row (Ctrl+Ins)", "Delete the row (Ctrl+Del)", "Edit the row"};
  int count = 0;
  for (int a = riIns; a <= riEdt; ++a) {
    // Each action is one bit of the mask, at the place given by its enumeration value.
    if (grid_->RowActions() & (1u << a)) {
      ++count;
      // A button that is still wanted is kept and reused; only those of withdrawn actions are
      // deleted. A cleared pointer means that the action is not offered, which keyPressEvent and
      // RunAction rely on.
      if (!buttons_[a]) {
        auto* b = new TKwSpeedButton(this);
        b->setObjectName(QString::fromLatin1(names[a]));
        b->setAccessibleName(QString::fromLatin1(spoken[a]));
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QAbstractButton::clicked, this, [this, a, b] { RunAction(TRowAct(a), b->ReleaseModifiers()); });
        buttons_[a] = b;
      }
      buttons_[a]->SetStyle(styles[a]);
      buttons_[a]->show();
    } else if (buttons_[a]) {
      delete buttons_[a];
      buttons_[a] = nullptr;
    }
  }
  const int h = grid_->DefaultRowHeight();
  // Each button is a square of the default row height: three actions at 16 give a panel of 48 by
  // 16.
  resize(h * count, h);
  SetActState(grid_->CurrentDataRow());
  // Called directly, because a resize to the same size, or one while the panel is hidden, need not
  // bring a resize event at once.
  LayoutButtons();
}

// Asks the grid's permission handlers for this row. Row 0 means no current row: deleting and
// editing are then disabled, while inserting is left to its handler.
void TKwRowAct::SetActState(int Row) {
  if (!grid_) throw std::logic_error("KwRowAct.SetActState: Grid is nil");
  if (buttons_[riDel]) buttons_[riDel]->setEnabled(grid_->CanDeleteRow(Row));
  if (buttons_[riEdt]) buttons_[riEdt]->setEnabled(grid_->CanEditRow(Row));
  if (buttons_[riIns]) buttons_[riIns]->setEnabled(grid_->CanInsertRow(Row));
}

void TKwRowAct::LayoutButtons() {
  std::vector<TKwSpeedButton*> bs;
  for (TKwSpeedButton* b : buttons_)
    if (b) bs.push_back(b);
  const int n = static_cast<int>(bs.size());
  if (n == 0) return;
  const int W = width();
  const int w = W / n;
  // The pixels left over from the division go to the first buttons, one each, so the row has no
  // gap: 50 pixels for three buttons become 17, 17 and 16.
  const int extra = W - n * w;
  int x = 0;
  for (int i = 0; i < n; ++i) {
    const int bw = w + (i < extra ? 1 : 0);
    bs[i]->setGeometry(x, 0, bw, height());
    x += bw;
  }
  update();
}

void TKwRowAct::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayoutButtons();
}

void TKwRowAct::RunAction(TRowAct a, Qt::KeyboardModifiers mods) {
  TKwSpeedButton* b = buttons_[a];
  if (!b) return;
  // While an action runs the panel takes no clicks, so a handler that opens a dialog cannot be
  // entered a second time. The object below enables it again on every way out, also after an
  // exception.
  setEnabled(false);
  struct ReEnable {
    TKwRowAct* p;
    ~ReEnable() {
      p->setEnabled(true);
      p->update();
    }
  } reEnable{this};
  // The panel itself is disabled at this point, so isEnabled() would always say no. This asks only
  // about the button's own state.
  if (!b->isEnabledTo(this)) return;
  TKwGrid* g = grid_;
  // A handler that does the work itself, or refuses it, sets this to false, and the grid then does
  // nothing more for the action.
  bool DoIt = true;
  switch (a) {
    case riEdt:
      if (g->On_EditRow) g->On_EditRow(g, g->CurrentDataRow(), DoIt);
      if (DoIt) g->edit(g->currentIndex());
      break;
    case riDel: {
      g->BeginUpdate();
      // Ends the update when this block is left, also after an exception and before PlaceRowAct
      // runs. DelRow's own update nests inside this one.
      struct End {
        TKwGrid* g;
        ~End() { g->EndUpdate(); }
      } end{g};
      if (g->On_DeleteRow) g->On_DeleteRow(g, g->CurrentDataRow(), DoIt);
      // The current row is read again, because the handler may have moved it.
      if (DoIt) g->DelRow(g->CurrentDataRow());
      g->setFocus();
      SetActState(g->CurrentDataRow());
      update();
      break;
    }
    case riIns: {
      if (g->On_InsertRow) g->On_InsertRow(g, g->CurrentDataRow(), DoIt);
      if (DoIt) {
        // The row goes above the current one unless InsertAfter is set or Shift, Ctrl or Alt is
        // held, at the release or right now. The keyboard passes Ctrl, so Ctrl+Ins always inserts
        // below.
        const bool After = g->InsertAfter ||
                           ((mods | QGuiApplication::queryKeyboardModifiers()) &
                            (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
        g->InsRow(After);
        g->setFocus();
        SetActState(g->CurrentDataRow());
        update();
      }
      break;
    }
  }
  g->PlaceRowAct();
}

// ---------------------------------------------------------------------------------------------
// Grid with row actions

TKwGrid::TKwGrid(QWidget* parent) : TKwGridBase(parent) {
  SetRowBarOn(true);
  rowBarDisplay_ = rbdDataRow;
  SetRowBarWidth(36);
  rowAct_ = new TKwRowAct(this);
  // The panel is a child of the grid that floats over the row bar and does not scroll along, so
  // whatever can move the current row has to place it again.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { PlaceRowAct(); });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { PlaceRowAct(); });
  connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] { PlaceRowAct(); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { PlaceRowAct(); });
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { PlaceRowAct(); });
  // Finds the table's own corner button: the row buttons are children of the panel and a search
  // among direct children does not see them. The filter lets eventFilter paint the corner.
  if (auto* corner = findChild<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
    corner->installEventFilter(this);
}

TKwGrid::~TKwGrid() = default;

void TKwGrid::keyPressEvent(QKeyEvent* e) {
  // The row actions from the keyboard: Ctrl+Del deletes the current row, Ctrl+Ins inserts one
  // after it; each only where the grid offers the action and allows it on this row.
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier && (e->key() == Qt::Key_Delete || e->key() == Qt::Key_Insert)) {
    // The combination ends here even when the action is not offered, so that neither the base
    // class nor the parent acts on it.
    e->accept();
    const TRowAct a = e->key() == Qt::Key_Delete ? riDel : riIns;
    if (TKwSpeedButton* b = rowAct_->Button(a)) {
      // Asks for permission afresh, because the answer may have changed since the panel was last
      // placed.
      rowAct_->SetActState(CurrentDataRow());
      if (b->isEnabled()) rowAct_->RunAction(a, Qt::ControlModifier);
    }
    return;
  }
  TKwGridBase::keyPressEvent(e);
}

bool TKwGrid::CanDeleteRow(int Row) {
  // Also covers row 0, which stands for no current row.
  if (Row <= fixedRows_) return false;
  bool DoIt = true;
  if (On_CanDeleteRow) On_CanDeleteRow(this, Row, DoIt);
  return DoIt;
}

bool TKwGrid::CanEditRow(int Row) {
  if (Row <= fixedRows_) return false;
  bool DoIt = true;
  if (On_CanEditRow) On_CanEditRow(this, Row, DoIt);
  return DoIt;
}

// There is no test for fixed rows here, so a row can be inserted into an empty grid or while a
// fixed row is current.
bool TKwGrid::CanInsertRow(int Row) {
  bool DoIt = true;
  if (On_CanInsertRow) On_CanInsertRow(this, Row, DoIt);
  return DoIt;
}

// Deletes without asking CanDeleteRow or the handlers; that is up to the caller. DeleteRows
// ignores a row outside the grid.
void TKwGrid::DelRow(int Row) {
  BeginUpdate();
  try {
    model_->DeleteRows(Row - 1, 1);
  } catch (...) {
    // The update is ended before the message, so that the grid can paint again while it is shown.
    EndUpdate();
    FatalPrompt("KwGridEv.DelRow: ABORT");
    throw;
  }
  EndUpdate();
  viewport()->update();
}

// Inserts an empty row and makes it current. With row 5 current the new row is 6 when After is set
// and otherwise 5, which pushes the old row 5 down.
bool TKwGrid::InsRow(bool After) {
  BeginUpdate();
  try {
    int newRow;
    if (Rows() <= fixedRows_) {
      // With nothing below the fixed rows the new row goes to the end: row 1 in an empty grid, row
      // 2 when one fixed row exists.
      newRow = std::min(Rows(), fixedRows_) + 1;
    } else {
      const int cur = CurrentDataRow();
      // Without a current row the new one is appended.
      newRow = cur < 1 ? Rows() + 1 : (After ? cur + 1 : cur);
    }
    model_->InsertRows(newRow - 1, 1);
    GotoCell(std::max(1, CurrentDataCol()), newRow);
  } catch (const std::exception& e) {
    viewport()->update();
    EndUpdate();
    throw std::runtime_error(std::string("KwGrid.InsRow: Err=") + e.what());
  }
  viewport()->update();
  EndUpdate();
  return true;
}

void TKwGrid::SetRowActions(TRowActions a) {
  rowActions_ = a;
  if (rowAct_) {
    rowAct_->RebuildButtons();
    // Leaves room for the panel or for the numbers, whichever is wider, plus 12: two buttons of 16
    // give 32 + 12 = 44, and numbers without buttons give 24 + 12 = 36.
    SetRowBarWidth(std::max(rowAct_->width(), ShowRowNumbers() ? 24 : 0) + 12);
    PlaceRowAct();
  }
}

void TKwGrid::SetRowBarDisplay(TRowBarDisplay d) {
  SetRowBarDisplayRaw(d);
  // Setting the same actions again recomputes the bar's width, which depends on whether numbers
  // are shown.
  SetRowActions(rowActions_);
}

// Lays the panel over the current row's part of the row bar, or hides it when there is no current
// row, no button or no bar. It may be called at any time, also before the panel exists.
void TKwGrid::PlaceRowAct() {
  if (!rowAct_) return;
  const int r = currentIndex().isValid() ? currentIndex().row() : -1;
  QHeaderView* vh = verticalHeader();
  bool show = RowBarOn() && r >= 0 && rowAct_->width() > 0 && vh->isVisibleTo(this);
  int y = 0, h = 0;
  if (show) {
    y = vh->sectionViewportPosition(r);
    h = vh->sectionSize(r);
    // Hides the panel when the row is scrolled wholly out of view; a row that is partly visible
    // keeps it.
    show = h > 0 && y + h > 0 && y < vh->viewport()->height();
  }
  if (!show) {
    rowAct_->hide();
    return;
  }
  const QPoint origin = vh->viewport()->mapTo(this, QPoint(0, y));
  const int right = vh->width() - 1;  // the cell's right edge, inside the grid line
  // The buttons end just left of the indicator strip, so the triangle stays visible. In a bar too
  // narrow for both they start at its left edge.
  const int x = std::max(0, right - IndicatorWidth - 2 - rowAct_->width());
  rowAct_->setGeometry(origin.x() + x, origin.y(), rowAct_->width(), std::min(h, rowAct_->height()));
  rowAct_->show();
  rowAct_->raise();
  rowAct_->SetActState(r + 1);
}

void TKwGrid::resizeEvent(QResizeEvent* e) {
  TKwGridBase::resizeEvent(e);
  PlaceRowAct();
}

void TKwGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  TKwGridBase::currentChanged(current, previous);
  // The whole bar is repainted, because the old row has to lose its triangle and the new one has
  // to get it.
  verticalHeader()->viewport()->update();
  PlaceRowAct();
}

bool TKwGrid::eventFilter(QObject* o, QEvent* e) {
  // The corner is painted here only with a handler set and at least one row; otherwise the button
  // paints itself.
  if (e->type() == QEvent::Paint && On_PaintTopLeftCell && Rows() >= 1 && o->isWidgetType()) {
    auto* w = static_cast<QWidget*>(o);
    if (w->parentWidget() == this) {
      QPainter p(w);
      p.fillRect(w->rect(), palette().color(QPalette::Button));
      bool Cancel = false;
      On_PaintTopLeftCell(this, 0, 0, w->rect(), psFixed, p, Cancel);
      // Returning true keeps the button's own painting from covering what the handler drew. Column
      // 0 and row 0 in the call stand for the corner.
      return true;
    }
  }
  return TKwGridBase::eventFilter(o, e);
}

// ---------------------------------------------------------------------------------------------
// List editor grid

TKwGridListReg::TKwGridListReg(QWidget* parent) : TKwGrid(parent) {
  setObjectName(QStringLiteral("KwGridListReg"));
  On_DeleteRow = [this](TKwGridBase*, int aRow, bool& DoIt) {
    // Without this RunAction would delete one more row after the handler returns.
    DoIt = false;  // the grid deletes the row itself and saves at once
    DelRow(aRow);
    SaveList();
  };
  On_InsertRow = [](TKwGridBase*, int, bool& DoIt) { DoIt = true; };
  // Every committed edit saves, also one that empties a line: the emptied line leaves the list
  // and the settings key at once instead of coming back at the next start.
  OnEndCellEdit = [this](TKwGridBase*, int, int, bool& Cancel) {
    Cancel = false;
    SaveList();
  };
  // Must come before SetCols and SetRows, since the model makes room for texts only while storing
  // is on.
  StoreData = true;
  SetCols(1);
  SetRows(0);
  SetRowActions(RowActs({riIns, riDel}));
  SetHeadingHeight(18);
  horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  FitColumn();
}

void TKwGridListReg::SetHeading(const QString& h) {
  heading_ = h;
  if (Cols() >= 1) Col(1)->SetHeading(h);
}

// Keeps the caller's pointer, and SaveList writes through it, so the list must live as long as the
// grid uses it; loading null ends the link. Filling the cells uses SetCell, which does not run the
// end-of-edit handler, so loading does not save.
void TKwGridListReg::LoadList(std::vector<std::string>* List, const std::string& Key) {
  list_ = List;
  key_ = Key;
  const int n = List ? static_cast<int>(List->size()) : 0;
  // Emptying the grid first drops the old rows together with their tags and colours, instead of
  // reusing them for the new lines.
  SetRows(0);
  SetRows(n);
  for (int i = 0; i < n; ++i) SetCell(1, i + 1, QString::fromStdString((*List)[i]));
}

// Rebuilds the caller's list from the rows, then writes the settings and last tells the listener,
// who thus finds both up to date. Blank lines are left out of the list but stay as rows in the
// grid, so list positions and row numbers can differ.
void TKwGridListReg::SaveList() {
  if (!list_) return;
  list_->clear();
  for (int r = 1; r <= Rows(); ++r) {
    const QString t = Cell(1, r);
    // Trimming serves only the test for blank lines; the text is kept with its spaces.
    if (!t.trimmed().isEmpty()) list_->push_back(t.toStdString());
  }
  // Without a key the list lives only in memory and nothing goes to the settings.
  if (!key_.empty()) {
    TRegIntegerList items;
    items.reserve(list_->size());
    for (const std::string& line : *list_) items.push_back({line, 0});
    PutRegIntegerList(key_, items);
  }
  if (OnListChanged) OnListChanged(this);
}

// Gives the single column the width left beside the row bar and a visible scroll bar, with 4
// pixels to spare. A grid 200 wide with a bar of 44 gets 152; a very narrow grid still gets 8.
void TKwGridListReg::FitColumn() {
  if (Cols() < 1) return;
  int w = width() - RowBarWidth() - 4;
  if (verticalScrollBar()->isVisible()) w -= verticalScrollBar()->width();
  setColumnWidth(0, std::max(w, 8));
}

void TKwGridListReg::resizeEvent(QResizeEvent* e) {
  TKwGrid::resizeEvent(e);
  FitColumn();
}

}  // namespace kw
