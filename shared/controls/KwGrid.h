#pragma once
// The grids of every window: the base grid (column sizing, sorting, row-change veto, Insert-key
// filter), the grid with its row-action panel, and the one-column list editor that keeps its lines
// in a settings list key.
//
// Rows and columns are numbered as the windows number them: data rows 1..Rows (the first
// FixedRowCount of them are fixed rows), columns 1..Cols (the first FixedColCount of them are fixed
// columns); row 0 is the heading and column 0 the row bar. Fixed rows and columns stay in view
// while the rest scrolls. The cells live in our own table model, column by column, so that 65,535
// rows by 47 columns scroll, sort and resize at once; a grid that does not store its data
// (StoreData false) keeps no text per cell and asks OnCellLoaded for every text it shows.
#include <QAbstractTableModel>
#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KwCellText.h"
#include "KwMisc.h"

namespace kw {

class TKwGridBase;
class TKwGrid;

// Events of the grids. DoIt and Allow come in True; a handler clears them to refuse.
using TKwGridEvent = std::function<void(TKwGridBase* Sender, int aRow, bool& DoIt)>;
using TRowChangingEvent = std::function<void(TKwGridBase* Sender, int aCurRow, int aNewRow, bool& Allow)>;
using TKwGridNotifyEvent = std::function<void(TKwGridBase* Sender)>;
using TCellLoadedEvent = std::function<void(TKwGridBase* Sender, int DataCol, int DataRow, QString& Value)>;
using TEndCellEditEvent = std::function<void(TKwGridBase* Sender, int DataCol, int DataRow, bool& Cancel)>;
using TButtonUpEvent = std::function<void(TKwGridBase* Sender, int DataCol, int DataRow)>;
using TStartCellEditEvent = std::function<void(TKwGridBase* Sender, int DataCol, int DataRow, bool& Cancel)>;
using THeadingClickEvent = std::function<void(TKwGridBase* Sender, int DataCol)>;

enum TSortMark { smNone, smUp, smDown };

enum TPaintState { psCurrent = 1, psSelected = 2, psFixed = 4 };
using TPaintCellEvent = std::function<void(TKwGridBase* Sender, int DataCol, int DataRow, const QRect& ARect,
                                           int State, QPainter& Canvas, bool& Cancel)>;

enum TRowBarDisplay { rbdIndicators, rbdDataRow, rbdDisplayRow };
enum TButtonType { btNone, btNormal };

// Cells of a grid, kept column by column. Texts are what the grid shows and sorts; a tag is the
// integer a window keeps with a cell; a colour of 0 is the grid's own background.
class TKwGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TKwGridModel(TKwGridBase* grid);

  // Each cell's index carries a mixed number of its row and column, so that the hash of
  // persistent indexes (kept for every cell a screen reader has read) spreads them instead of
  // piling neighbouring cells into one run, which made every removal of rows take minutes.
  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  int Rows() const { return rows_; }
  int Cols() const { return static_cast<int>(cols_.size()); }
  void SetRows(int n);
  void SetCols(int n);
  void InsertRows(int at, int count);  // 0-based model row
  void DeleteRows(int at, int count);

  // 0-based; empty for every cell of a grid that does not store its data.
  const QString& Text(int c, int r) const {
    static const QString none;
    return size_t(r) < cols_[c].text.size() ? cols_[c].text[r] : none;
  }
  void SetText(int c, int r, const QString& s);
  qintptr Tag(int c, int r) const { return cols_[c].tag.empty() ? 0 : cols_[c].tag[r]; }
  void SetTag(int c, int r, qintptr t);
  QRgb Color(int c, int r) const { return cols_[c].color.empty() ? 0 : cols_[c].color[r]; }
  void SetColor(int c, int r, QRgb rgb);
  const QString& Heading(int c) const { return cols_[c].heading; }
  void SetHeading(int c, const QString& s);
  const std::vector<QString>& ColumnTexts(int c) const { return cols_[c].text; }

  // Reorders the rows from..to (0-based, inclusive) by the texts of column c; see TKwGridBase::Sort.
  void SortRows(int c, int from, int to);
  // Every shown text may have changed (a grid over outside data after its data moved).
  void Refresh();
  // While quiet, changed cells are reported once, as one change of everything, when it ends.
  void SetQuiet(bool quiet);

 private:
  struct Column {
    QString heading;
    std::vector<QString> text;
    std::vector<qintptr> tag;   // empty until a tag is set
    std::vector<QRgb> color;    // empty until a colour is set
  };
  void Changed(int r, int c);
  bool Stored() const;
  TKwGridBase* grid_;
  std::vector<Column> cols_;
  int rows_ = 0;
  bool quiet_ = false;
  bool dirty_ = false;
};

// A column as the windows see it: its heading and width, and whether it shows a cell button.
class TKwGridColumn {
 public:
  TKwGridColumn(TKwGridBase* grid, int col) : grid_(grid), col_(col) {}
  int DataCol() const { return col_; }
  QString Heading() const;
  void SetHeading(const QString& s);
  int Width() const;
  void SetWidth(int w);
  TButtonType ButtonType() const;
  void SetButtonType(TButtonType t);
  bool Visible() const;
  void SetVisible(bool v);
  // Cells of a read-only column are never edited; a check-box column shows "True" as a cross and
  // toggles between "True" and "False"; a column colour of 0 is the grid's own.
  bool ReadOnly() const;
  void SetReadOnly(bool r);
  bool CheckBox() const;
  void SetCheckBox(bool c);
  QColor Color() const;
  void SetColor(const QColor& c);
  Qt::Alignment Alignment() const;
  void SetAlignment(Qt::Alignment a);

 private:
  TKwGridBase* grid_;
  int col_;
};

class TKwGridBase : public QTableView {
  Q_OBJECT
 public:
  explicit TKwGridBase(QWidget* parent = nullptr);
  ~TKwGridBase() override;

  // Size and cells.
  int Cols() const { return model_->Cols(); }
  void SetCols(int n);
  int Rows() const { return model_->Rows(); }
  void SetRows(int n);
  int FixedRowCount() const { return fixedRows_; }
  void SetFixedRowCount(int n);
  int FixedColCount() const { return fixedCols_; }
  void SetFixedColCount(int n);
  QString Cell(int DataCol, int DataRow) const;
  void SetCell(int DataCol, int DataRow, const QString& Text);
  qintptr CellTag(int DataCol, int DataRow) const;
  void SetCellTag(int DataCol, int DataRow, qintptr Tag);
  QColor CellColor(int DataCol, int DataRow) const;  // invalid when the cell has the grid's colour
  void SetCellColor(int DataCol, int DataRow, const QColor& Color);
  TKwGridColumn* Col(int DataCol);  // 1..Cols, null outside
  TKwGridModel* Model() const { return model_; }

  // Layout.
  int DefaultColWidth() const { return defaultColWidth_; }
  void SetDefaultColWidth(int w);
  int DefaultRowHeight() const { return defaultRowHeight_; }
  void SetDefaultRowHeight(int h);
  int HeadingHeight() const;
  void SetHeadingHeight(int h);
  bool HeadingOn() const;
  void SetHeadingOn(bool on);
  int RowBarWidth() const { return rowBarWidth_; }
  void SetRowBarWidth(int w);
  bool RowBarOn() const;
  void SetRowBarOn(bool on);
  TRowBarDisplay RowBarDisplayValue() const { return rowBarDisplay_; }
  QColor Color() const;
  void SetColor(const QColor& c);
  bool StoreData = true;  // set before the first rows are made
  // The text of the edit being committed (OnEndCellEdit reads it; a grid that stores its data
  // has already put it into the cell).
  const QString& EditText() const { return editText_; }

  // Current cell, data numbering.
  int CurrentDataRow() const;
  int CurrentDataCol() const;
  void GotoCell(int DataCol, int DataRow);
  void InvalidateRow(int DataRow);

  // Painting suspended between BeginUpdate and EndUpdate (nested).
  void BeginUpdate();
  void EndUpdate();

  TKwGridColumn* FindColumnByHeading(const QString& Text);
  // The first scrolling column (right of the fixed ones) that shows, 0 when none does; and
  // scrolling so that a shown column is that first one.
  int LeftCol() const;
  void SetLeftCol(int DataCol);
  void AutoSizeColumns();
  void AutoSizeColumn(int DataCol);
  // Width of a text as the column sizing measures it: the text extent plus a tenth of it.
  int MeasuredWidth(const QString& Text) const;
  void Sort(int DataCol);
  // The mark a heading shows (one column at a time); DataCol 0 or smNone removes it.
  TSortMark SortMark(int DataCol) const { return DataCol == sortMarkCol_ ? sortMark_ : smNone; }
  void SetSortMark(int DataCol, TSortMark Mark);
  // Every shown text may have changed: the grid asks OnCellLoaded again.
  void RefreshCells();
  // Toggles a check-box cell as a click does (OnStartCellEdit may refuse).
  void ToggleCheck(int DataCol, int DataRow);

  // Events.
  TKwGridEvent On_CanDeleteRow;
  TKwGridEvent On_CanEditRow;
  TKwGridEvent On_CanInsertRow;
  TKwGridNotifyEvent On_MouseEnter;
  TKwGridNotifyEvent On_MouseLeave;
  TRowChangingEvent On_RowChanging;
  TCellLoadedEvent OnCellLoaded;      // asks for the text of a cell as it is shown
  TEndCellEditEvent OnEndCellEdit;    // a cell edit was committed
  TButtonUpEvent OnButtonUp;          // the button of a button column was released
  TStartCellEditEvent OnStartCellEdit;  // an edit of a check-box cell is about to start
  THeadingClickEvent OnHeadingClick;    // a column heading was clicked
  TButtonUpEvent OnClickCell;           // a cell was clicked (fixed cells included)

  // Used by the model and the selection model.
  bool AllowRowChange(int fromModelRow, int toModelRow);
  QString DisplayText(int c, int r) const;  // 0-based, through OnCellLoaded
  bool IsFixedModelRow(int r) const { return r < fixedRows_; }
  TButtonType ColButtonType(int DataCol) const;
  void SetColButtonType(int DataCol, TButtonType t);
  void CellCommitted(int c, int r, const QString& text);
  struct ColAttr {
    bool readOnly = false;
    bool check = false;
    QRgb color = 0;
    Qt::Alignment align = Qt::AlignLeft;
    int hiddenWidth = 0;
  };
  const ColAttr& Attr(int c) const;  // 0-based
  ColAttr& AttrRef(int c);
  QRect CellButtonRect(const QRect& cell) const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 public:
  using QTableView::edit;

 protected:
  void SetRowBarDisplayRaw(TRowBarDisplay d);

  TKwGridModel* model_;
  QItemSelectionModel* sel_ = nullptr;
  void SyncFrozen();
  void MakeFrozenViews();
  int fixedRows_ = 0;
  int fixedCols_ = 0;
  QTableView* frozenTop_ = nullptr;     // the heading and the fixed rows
  QTableView* frozenLeft_ = nullptr;    // the fixed columns
  QTableView* frozenCorner_ = nullptr;  // where the two meet
  std::vector<ColAttr> attrs_;
  QString editText_;
  int sortMarkCol_ = 0;
  TSortMark sortMark_ = smNone;
  int defaultColWidth_ = 64;
  int defaultRowHeight_ = 16;
  int rowBarWidth_ = 12;
  bool rowBarOn_ = true;
  TRowBarDisplay rowBarDisplay_ = rbdIndicators;
  int updateCount_ = 0;
  std::vector<std::unique_ptr<TKwGridColumn>> columns_;
  std::vector<TButtonType> buttonTypes_;
  std::vector<float> advance_;  // the column sizing's character advances for advanceFont_
  QFont advanceFont_;
};

enum TRowAct { riIns, riDel, riEdt };
using TRowActions = unsigned;  // bit set of 1 << TRowAct
constexpr TRowActions RowActs(std::initializer_list<TRowAct> l) {
  TRowActions s = 0;
  for (TRowAct a : l) s |= 1u << a;
  return s;
}

// The panel of row-action buttons that rides in the row bar of the current row.
class TKwRowAct : public QWidget {
  Q_OBJECT
 public:
  explicit TKwRowAct(TKwGrid* Grid);
  void RebuildButtons();
  void SetActState(int Row);
  TKwSpeedButton* Button(TRowAct a) const { return buttons_[a]; }
  void LayoutButtons();
  // What a press of the button of action a does (with modifiers held, an insert goes after the
  // current row); the grid's keys run the actions through here too.
  void RunAction(TRowAct a, Qt::KeyboardModifiers mods);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  TKwGrid* grid_;
  TKwSpeedButton* buttons_[3] = {nullptr, nullptr, nullptr};
};

class TKwGrid : public TKwGridBase {
  Q_OBJECT
 public:
  explicit TKwGrid(QWidget* parent = nullptr);
  ~TKwGrid() override;

  virtual bool CanDeleteRow(int Row);
  virtual bool CanEditRow(int Row);
  virtual bool CanInsertRow(int Row);
  virtual void DelRow(int Row);
  virtual bool InsRow(bool After);

  TRowActions RowActions() const { return rowActions_; }
  void SetRowActions(TRowActions a);
  TRowBarDisplay RowBarDisplay() const { return rowBarDisplay_; }
  void SetRowBarDisplay(TRowBarDisplay d);
  bool ShowRowNumbers() const { return rowBarDisplay_ != rbdIndicators; }
  TKwRowAct* RowAct() const { return rowAct_; }

  bool InsertAfter = false;
  TKwGridEvent On_EditRow;
  TKwGridEvent On_DeleteRow;
  TKwGridEvent On_InsertRow;
  TPaintCellEvent On_PaintTopLeftCell;

  // Places the row-action panel in the row bar of the current row (or hides it).
  void PlaceRowAct();
  // Width the row bar keeps right of the panel for the current-row indicator.
  static constexpr int IndicatorWidth = 8;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  TRowActions rowActions_ = 0;
  TKwRowAct* rowAct_ = nullptr;
};

// A one-column list editor; every change is written back to the list and to the settings key.
class TKwGridListReg : public TKwGrid {
  Q_OBJECT
 public:
  explicit TKwGridListReg(QWidget* parent = nullptr);
  QString Heading() const { return heading_; }
  void SetHeading(const QString& h);
  // Shows the lines of List (not owned; it must outlive the grid's use of it) and remembers the
  // settings key (empty: the list is not kept in the settings).
  void LoadList(std::vector<std::string>* List, const std::string& Key);
  void SaveList();
  // After every save: the list holds the grid's non-blank lines.
  std::function<void(TKwGridListReg* Sender)> OnListChanged;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void FitColumn();
  QString heading_;
  std::vector<std::string>* list_ = nullptr;
  std::string key_;
};

}  // namespace kw
