/*
 * Runs one bulk sending in a modal window: the list entries marked SEND form a queue, and several
 * connections of the mail engine work through it side by side. CallQmSmtp shows the window,
 * FormShow builds queue and message, and bSendClick logs on and gives each connection its first
 * address. From there the engine's events drive the run: OnPrepare merges the message, OnProcessed
 * and OnDisplay judge the replies, and SendNextMsg records a result and starts the next address.
 * One timer redraws the lists from plain data; another enforces the time limit and ends the run
 * through SmtpServerFinished.
 */
#include "QmSmtp.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QFormLayout>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QStyledItemDelegate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QTableView>
#include <QScrollBar>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmSmtpHo.h"
#include "QmUtil.h"

using kw::email::TEmailServer;

// When set, Logon calls this after its own settings are made, so it can override what Logon chose,
// the host and port included.
std::function<void(TEmailServer&)> QmSmtpEngineSetup;

std::string QmSmtp_HtmlStr;
// These two hold entry numbers of MailList, not workbook rows. CallQmSmtp empties them before it
// shows the window and leaves them filled for its caller.
std::vector<int> QmSmtp_SentRows;
std::vector<int> QmSmtp_FailedRows;

namespace {

const char* const kNoDnsServer =
    "No DNS server is known on this computer, and Bulk Email needs one to find the members' mail servers. "
    "Check the computer's network settings, then send again.";

TfQmSmtp* fQmSmtp = nullptr;
// Takes the sent count when a run ends. CallQmSmtp sets it to 0 first, so a window closed without
// sending reports 0.
int ResultCount = 0;

// The grid's columns. colAbort must stay first and colCount last, because xNbrConnectionsChange
// makes text cells from colName up to colCount and puts a button into colAbort.
enum { colAbort = 0, colName, colAddr, colStatus, colLast, colCount };

using kw::Q;
using kw::S;
const char* TF(bool b) { return b ? "T" : "F"; }

template <typename... A>
std::string Fmt(const char* f, A... a) {
  // Most texts fit the buffer: those are formatted once.
  char buf[128];
  // snprintf returns the length the whole text needs, even when it had to cut it: 127 characters
  // still fit the buffer beside the closing zero, 128 are formatted a second time into a string of
  // that size.
  const int n = std::snprintf(buf, sizeof buf, f, a...);
  if (n <= 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n), '\0');
  std::snprintf(s.data(), s.size() + 1, f, a...);
  return s;
}

// A longer text is kept whole, so a long address pushes what follows to the right and is not cut.
std::string PadTo(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string NowText() { return S(QDateTime::currentDateTime().toString("yyyy/MM/dd hh:mm")); }
std::string ReportTime(const QDateTime& t) { return S(QLocale::c().toString(t, "hh:mm:ss ddd MMM dd, yyyy ")); }

// The decimal digits at the start of the trimmed text; 0 when there are none.
int LeadingNumber(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::strchr(" \t\n\v\f\r", text[at]) && text[at] != '\0') ++at;
  long v = 0;
  size_t i = 0;
  // At most nine digits are read, which keeps the value within an int. "554 5.7.1" gives 554,
  // "250-OK" gives 250 and "[note" gives 0.
  for (; at + i < text.size() && i < 9 && text[at + i] >= '0' && text[at + i] <= '9'; ++i)
    v = v * 10 + (text[at + i] - '0');
  return i == 0 ? 0 : int(v);
}

bool IsIPv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  // The test includes the end of the text so that a trailing dot starts one more pass, which finds
  // no digit and refuses the text.
  while (i <= text.size()) {
    size_t j = i;
    int v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 3) v = v * 10 + (text[j++] - '0');
    if (j == i || v > 255) return false;
    ++parts;
    if (j == text.size()) return parts == 4;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

void ShowMsg(const std::string& text) { kw::ShowMessage(text); }

}  // namespace

// ---------------- report lines ----------------

std::string SmtpCode6(int Code) { return Fmt("%.6d", Code); }

// The label is padded or cut to exactly 15 characters so that the values line up: "Recommended
// Limit" appears as "Recommended Lim".
std::string SmtpReportLine(const std::string& Label, const std::string& Value) {
  return Fmt("%-15.15s %s", Label.c_str(), Value.c_str());
}

// Returns an empty line, the heading and then all lines joined into one entry, so that a list of
// thousands reaches the report in one call.
std::vector<std::string> SmtpReportList(const std::string& Title, const std::vector<std::string>& Lines) {
  std::vector<std::string> out{""};
  if (Lines.empty()) {
    out.push_back("========== " + Title + " (empty) ==========");
    return out;
  }
  out.push_back("========== " + Title + " ==========");
  std::string all;
  for (size_t i = 0; i < Lines.size(); ++i) all += (i ? "\n" : "") + Lines[i];
  out.push_back(all);
  return out;
}

std::vector<std::string> SmtpErrorSummary(const std::map<std::string, int>& Hits) {
  std::vector<std::string> out{" ", "========== Error Summary =========="};
  if (Hits.empty()) {
    out.push_back(SmtpReportLine("(no errors)", ""));
    return out;
  }
  int total = 0;
  // The total is the base of the percentages below: three hits of one code and one of another show
  // 75.0% and 25.0%. An empty map has returned already, so codes counted by CountErrorCode never
  // give a total of 0.
  for (const auto& h : Hits) total += h.second;
  out.push_back(Fmt("%-5s %-4s %6s %s", "Error", "Hits", "      ", "Meaning"));
  out.push_back(Fmt("%-5s %-4s %6s %s", "-----", "----", "------", "---------------"));
  for (const auto& h : Hits) {  // the map keeps the codes sorted by text
    // The key is the code padded with zeros; "000554" becomes 554 again for the table and for the
    // lookup of its meaning.
    int code = std::atoi(h.first.c_str());
    out.push_back(Fmt("%5d %4d %5.1f%% %s", code, h.second, h.second * 100.0 / total,
                      kw::email::SmtpResultText(code).c_str()));
  }
  return out;
}

// ---------------- the window ----------------

// Draws a cell whose text is printable ASCII and fits its cell as one run of glyphs, placed by
// the font's own advances: no shaping and no line layout, which are most of what drawing a line
// otherwise costs, and the window redraws its lists and its grid ten times a second while it
// sends. Selection, focus and a cell's own background are drawn by the style as before; any other
// cell (other characters, a check box or icon, a text wider than its cell, right to left) is drawn
// entirely by the style.
class PlainLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Each way back to the style's own painting comes before the first drawing call, so a cell is
  // drawn whole by one of the two and never partly by both. A new condition for falling back has
  // to stay above the drawing too.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    // Fills in the cell's text, font and brushes from the model, which the tests below need. The
    // fallbacks pass on the untouched option, since the base class does this step itself.
    initStyleOption(&o, index);
    const QWidget* w = o.widget;
    constexpr auto kOwnParts = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration;
    if (!w || o.direction != Qt::LeftToRight || (o.features & kOwnParts) || o.text.isEmpty())
      return QStyledItemDelegate::paint(p, option, index);
    const Glyphs& g = GlyphsOf(o.font);
    if (!g.font.isValid()) return QStyledItemDelegate::paint(p, option, index);
    indexes_.clear();
    positions_.clear();
    qreal x = 0;
    for (const QChar ch : o.text) {
      const char16_t u = ch.unicode();
      // Index 0 is a font's glyph for a missing character. The style's text layout can take such a
      // character from another font; a glyph run with one raw font cannot.
      if (u < 0x20 || u >= 0x7F || g.glyph[u - 0x20] == 0) return QStyledItemDelegate::paint(p, option, index);
      indexes_.push_back(g.glyph[u - 0x20]);
      positions_.push_back(QPointF(x, 0));
      x += g.advance[u - 0x20];
    }
    QStyle* style = w->style();
    // The style insets an item's text by this margin on both sides. With the same inset, a line
    // stays in place whichever way it is painted.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
    const QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &o, w).adjusted(margin, 0, -margin, 0);
    if (x > r.width()) return QStyledItemDelegate::paint(p, option, index);  // the style elides it
    constexpr auto kStyled = QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver;
    if ((o.state & kStyled) || o.backgroundBrush.style() != Qt::NoBrush) {
      QStyleOptionViewItem bare(o);
      // Without its text the style paints just the background, the selection and the focus mark;
      // the glyphs are laid over them afterwards.
      bare.text.clear();
      style->drawControl(QStyle::CE_ItemViewItem, &bare, p, w);
    }
    QPalette::ColorGroup group = (o.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(o.state & QStyle::State_Active)) group = QPalette::Inactive;
    const QPalette::ColorRole role = (o.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    // Placed where the style places a line: its size rounded, aligned in the text's rectangle.
    const QRect placed = QStyle::alignedRect(o.direction, o.displayAlignment, QSize(qRound(x), qRound(g.height)), r);
    QGlyphRun run;
    run.setRawFont(g.font);
    run.setGlyphIndexes(indexes_);
    run.setPositions(positions_);
    p->save();
    p->setPen(o.palette.color(group, role));
    // A glyph run is positioned by its baseline, not by its top, hence the ascent added to the top
    // of the rectangle.
    p->drawGlyphRun(QPointF(placed.left(), placed.top() + g.ascent), run);
    p->restore();
  }

 private:
  struct Glyphs {
    QFont of;
    QRawFont font;
    quint32 glyph[0x7F - 0x20] = {};
    qreal advance[0x7F - 0x20] = {};
    qreal ascent = 0, height = 0;
  };
  // The glyphs of the printable ASCII characters, looked up once per font.
  const Glyphs& GlyphsOf(const QFont& font) const {
    // Only the last font is remembered. Another font replaces the entry, so the reference returned
    // here is good only until the next call.
    if (glyphs_ && glyphs_->of == font) return *glyphs_;
    glyphs_ = std::make_unique<Glyphs>();
    glyphs_->of = font;
    glyphs_->font = QRawFont::fromFont(font);
    // A font without a usable raw font is remembered as well, so it is not looked up again for
    // each cell; paint sees that it is invalid and leaves the cell to the style.
    if (!glyphs_->font.isValid()) return *glyphs_;
    QString all;
    for (char16_t c = 0x20; c < 0x7F; ++c) all += QChar(c);
    const QList<quint32> indexes = glyphs_->font.glyphIndexesForString(all);
    const QList<QPointF> advances = glyphs_->font.advancesForGlyphIndexes(indexes);
    // Bounded by both lengths. A character that gets no index here keeps glyph 0, and paint then
    // hands texts containing it to the style.
    for (qsizetype k = 0; k < indexes.size() && k < qsizetype(std::size(glyphs_->glyph)); ++k) {
      glyphs_->glyph[k] = indexes[k];
      glyphs_->advance[k] = advances[k].x();
    }
    const QFontMetricsF fm(font);
    glyphs_->ascent = fm.ascent();
    glyphs_->height = fm.ascent() + fm.descent();
    return *glyphs_;
  }
  // These are mutable because Qt declares paint const, while the cache and the buffers change as
  // cells are drawn.
  mutable std::unique_ptr<Glyphs> glyphs_;
  mutable QList<quint32> indexes_;  // kept between cells, so that a cell allocates nothing
  mutable QList<QPointF> positions_;
};

// A list of text lines that stays cheap however long it grows: a one-column table without headers
// or grid whose rows all have one fixed height. A list view lays every row out again whenever rows
// come or go, so that each redraw of a list of tens of thousands of lines cost in proportion to its
// length; the table places rows by their fixed height alone. The column is as wide as the widest
// line shown (measured once per line, as it comes) or the list, whichever is wider.
class LineList : public QTableView {
 public:
  explicit LineList(QWidget* parent) : QTableView(parent) {
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);  // Tab leaves the list, as it leaves any other list
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // By pixels: by items, a one-column list cannot scroll within its only column, and the end of
    // a line wider than the list (a failure's reason) could never be brought into view.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(new PlainLineDelegate(this));
    // The advance table has no initial values, so it has to be marked unknown before the first
    // line is measured.
    ForgetAdvances();
    FitRows();
  }
  void setModel(QAbstractItemModel* model) override {
    // The old model is disconnected first; otherwise lines added to it later would make this list
    // measure rows of the new one.
    for (const auto& c : watching_) disconnect(c);
    watching_.clear();
    // The base class has to hold the new model before Measure runs, since Measure reads its texts
    // through model(). A null model is allowed: the window's destructor passes one.
    QTableView::setModel(model);
    widest_ = 0;
    if (!model) return;
    // With an empty model the last row is -1, so nothing is measured and the column is merely
    // fitted to the list.
    Measure(0, model->rowCount() - 1);
    // Removed rows are not watched. The width stays at the widest line seen, so the column does
    // not jitter as the queue drains from the front.
    watching_.push_back(connect(model, &QAbstractItemModel::rowsInserted, this,
                                [this](const QModelIndex&, int first, int last) { Measure(first, last); }));
    watching_.push_back(connect(model, &QAbstractItemModel::modelReset, this, [this] {
      widest_ = 0;
      Measure(0, this->model()->rowCount() - 1);
    }));
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QTableView::resizeEvent(e);
    FitColumn();
  }
  void changeEvent(QEvent* e) override {
    QTableView::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
      FitRows();
      // The stored advances belong to the old font and must go before the lines are measured
      // again; the widest line is then found anew.
      ForgetAdvances();
      widest_ = 0;
      if (model()) Measure(0, model()->rowCount() - 1);
    }
  }

 private:
  void FitRows() { verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2); }
  // Hundreds of lines can come between two redraws: a plain ASCII line is measured as the sum of
  // its characters' advances (each looked up once per font), any other line as laid out.
  void Measure(int first, int last) {
    const QFontMetricsF fm(font());
    for (int r = first; r <= last; ++r) {
      const QString text = model()->index(r, 0).data().toString();
      qreal width = 0;
      for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x20 || u >= 0x7F) {
          // A negative width marks a line with a character outside printable ASCII, whose partial
          // sum is dropped in favour of measuring the whole text.
          width = -1;
          break;
        }
        qreal& w = advance_[u - 0x20];
        if (w < 0) w = fm.horizontalAdvance(ch);
        width += w;
      }
      if (width < 0) width = fm.horizontalAdvance(text);
      // Rounded up with 8 pixels to spare, as the delegate insets the text on both sides: a line
      // of 100.2 pixels asks for a column of 109.
      widest_ = std::max(widest_, int(std::ceil(width)) + 8);
    }
    FitColumn();
  }
  void ForgetAdvances() { std::fill(std::begin(advance_), std::end(advance_), -1); }
  void FitColumn() {
    // Never narrower than the visible area, so that a selected short line is highlighted across
    // the whole list.
    if (model() && model()->columnCount() > 0) setColumnWidth(0, std::max(widest_, viewport()->width()));
  }
  int widest_ = 0;
  qreal advance_[0x7F - 0x20];  // of the printable ASCII characters in the list's font; -1 unknown
  std::vector<QMetaObject::Connection> watching_;
};

// The "To Be Sent" list's rows: a view of the window's queue that follows it when Follow is called.
// Rows leave only from the front while sending, so that is one removal however long the list.
class TfQmSmtp::ToSendModel : public QAbstractListModel {
 public:
  // Keeps a reference to the window's queue, not a copy, so the queue has to outlive any use of
  // this model by a view.
  ToSendModel(const std::vector<Pending>& queue, QObject* parent) : QAbstractListModel(parent), queue_(queue) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    // Counts the rows last announced to the view, not what the queue holds now. Qt needs both to
    // agree, so changes of the queue show only after Follow.
    return parent.isValid() ? 0 : int(end_ - first_);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= end_ - first_) return {};
    const Pending& p = queue_[first_ + size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(p.address);
    // The number of the row's entry in MailList, for code that needs more than the address.
    if (role == Qt::UserRole) return p.entry;
    return {};
  }
  // Shows queue_[first, queue_.size()).
  void Follow(size_t first) {
    const size_t end = queue_.size();
    if (end == end_ && first == first_) return;
    // The usual case while sending: the end is unchanged and the front has moved on. Going from 2
    // to 5 removes rows 0 to 2. first_ changes between the begin and end calls, because Qt expects
    // the old row count before and the new one after.
    if (end == end_ && first > first_) {
      beginRemoveRows(QModelIndex(), 0, int(first - first_) - 1);
      first_ = first;
      endRemoveRows();
      return;
    }
    // A queue that was refilled, cut at its end or rewound is announced as a whole new list.
    beginResetModel();
    first_ = first;
    end_ = end;
    endResetModel();
  }

 private:
  const std::vector<Pending>& queue_;
  size_t first_ = 0, end_ = 0;
};

// The Sent and Rejected lists: the window's own lines, shown up to the count last drawn, so that
// a line is measured and drawn only when it scrolls into view.
class TfQmSmtp::LinesModel : public QAbstractListModel {
 public:
  LinesModel(const std::vector<std::string>& lines, QObject* parent) : QAbstractListModel(parent), lines_(lines) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : int(shown_);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Tested against the count shown, not the lines there are: lines added since the last Follow
    // do not exist for the view yet.
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= shown_) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(lines_[size_t(index.row())]);
    return {};
  }
  // Shows every line there is; true when lines were added.
  bool Follow() {
    if (lines_.size() == shown_) return false;
    // Fewer lines than shown cannot be told as an insertion, so the list is reset.
    if (lines_.size() < shown_) {
      beginResetModel();
      shown_ = lines_.size();
      endResetModel();
      return true;
    }
    // With 5 lines shown and 8 there, rows 5 to 7 are announced.
    beginInsertRows(QModelIndex(), int(shown_), int(lines_.size()) - 1);
    shown_ = lines_.size();
    endInsertRows();
    return true;
  }

 private:
  const std::vector<std::string>& lines_;
  size_t shown_ = 0;
};

// Makes the widgets, then gives the engine its fixed settings and handlers, then fills the fields,
// and connects the fields' signals last so that filling them does not run the handlers that save
// settings. The queue and the message are not made until FormShow.
TfQmSmtp::TfQmSmtp(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmSmtp");
  setWindowTitle(CalledSubject.empty() ? QString("Bulk Email") : Q(CalledSubject));
  auto* top = new QVBoxLayout(this);

  // Settings of the run.
  auto* form = new QGridLayout();
  top->addLayout(form);
  auto label = [&](const char* text, QWidget* buddy, int row, int col) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    buddy->setAccessibleName(QString(text).remove('&'));
    form->addWidget(l, row, col);
  };
  xFr = new QLineEdit(this);
  xFr->setObjectName("xFr");
  xTo = new QLineEdit(this);
  xTo->setObjectName("xTo");
  for (QLineEdit* e : {xFr, xTo}) {
    // Six digits keep the numbers well within an int when bSendClick converts them.
    e->setMaxLength(6);
    e->setMaximumWidth(80);
  }
  xNbrConnections = new QSpinBox(this);
  xNbrConnections->setObjectName("xNbrConnections");
  xNbrConnections->setRange(0, 16);
  xRetries = new QSpinBox(this);
  xRetries->setObjectName("xRetries");
  xRetries->setRange(1, 10);
  xTimeout = new QSpinBox(this);
  xTimeout->setObjectName("xTimeout");
  xTimeout->setRange(2, 600);
  xTimeout->setSuffix(" secs");
  xFrom = new QLineEdit(this);
  xFrom->setObjectName("xFrom");
  xSubject = new QLineEdit(this);
  xSubject->setObjectName("xSubject");
  xSubject->setMinimumWidth(xSubject->fontMetrics().averageCharWidth() * 36);  // a subject reads whole
  xUseSmtpHost = new QCheckBox("&Use External SMTP Host", this);
  xUseSmtpHost->setObjectName("xUseSmtpHost");
  xSmtpHost = new QLineEdit(this);
  xSmtpHost->setObjectName("xSmtpHost");
  xSmtpHost->setReadOnly(true);
  xSmtpHost->setAccessibleName("SMTP Host");

  label("&Process", xFr, 0, 0);
  auto* range = new QHBoxLayout();
  range->addWidget(xFr);
  auto* lto = new QLabel("t&o", this);
  lto->setBuddy(xTo);
  xTo->setAccessibleName("To");
  range->addWidget(lto);
  range->addWidget(xTo);
  range->addStretch();
  form->addLayout(range, 0, 1);
  label("Co&nnections", xNbrConnections, 0, 2);
  form->addWidget(xNbrConnections, 0, 3);
  label("&Retries", xRetries, 0, 4);
  form->addWidget(xRetries, 0, 5);
  label("&Timeout", xTimeout, 0, 6);
  form->addWidget(xTimeout, 0, 7);
  label("&From", xFrom, 1, 0);
  form->addWidget(xFrom, 1, 1, 1, 3);
  label("Su&bject", xSubject, 1, 4);
  form->addWidget(xSubject, 1, 5, 1, 3);
  form->addWidget(xUseSmtpHost, 2, 0, 1, 2);
  form->addWidget(xSmtpHost, 2, 2, 1, 6);

  auto* buttons = new QHBoxLayout();
  top->addLayout(buttons);
  bSend = kw::Make<QPushButton>(this, "bSend", "&Send", "Start sending the Email messages");
  bSend->setStyleSheet("QPushButton:enabled { background-color: #00ff00; color: black; }");
  bAbort = kw::Make<QPushButton>(this, "bAbort", "&Abort");
  bAbort->setEnabled(false);
  bExit = kw::Make<QPushButton>(this, "bExit", "&Close");
  buttons->addWidget(bSend);
  buttons->addWidget(bAbort);
  buttons->addStretch();
  buttons->addWidget(bExit);

  ConnGrid = new QTableWidget(0, colCount, this);
  ConnGrid->setObjectName("ConnGrid");
  ConnGrid->setAccessibleName("Connections");
  ConnGrid->setHorizontalHeaderLabels({"Abort", "Name", "Address", "Status", "Active"});
  ConnGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ConnGrid->setItemDelegate(new PlainLineDelegate(ConnGrid));
  ConnGrid->horizontalHeader()->setSectionResizeMode(colName, QHeaderView::Stretch);
  ConnGrid->horizontalHeader()->setSectionResizeMode(colAddr, QHeaderView::Stretch);
  ConnGrid->setColumnWidth(colAbort, 60);
  ConnGrid->setColumnWidth(colStatus, 130);
  ConnGrid->setColumnWidth(colLast, 70);
  top->addWidget(ConnGrid, 2);

  auto* lists = new QHBoxLayout();
  top->addLayout(lists, 3);
  auto column = [&](QLabel*& head, const char* name, const char* text, QWidget* w) {
    auto* v = new QVBoxLayout();
    head = new QLabel(text, this);
    head->setObjectName(name);
    head->setBuddy(w);
    v->addWidget(head);
    v->addWidget(w);
    lists->addLayout(v);
  };
  ToSendView = new LineList(this);
  ToSendView->setObjectName("ToSendView");
  ToSendView->setAccessibleName("To Be Sent");
  ToSendView->setSelectionMode(QAbstractItemView::SingleSelection);
  toSendModel_ = new ToSendModel(toSend_, this);
  ToSendView->setModel(toSendModel_);
  xMemoSent = new LineList(this);
  xMemoSent->setObjectName("xMemoSent");
  xMemoSent->setAccessibleName("Sent");
  sentModel_ = new LinesModel(sentLines_, this);
  xMemoSent->setModel(sentModel_);
  xMemoRejected = new LineList(this);
  xMemoRejected->setObjectName("xMemoRejected");
  xMemoRejected->setAccessibleName("Rejected");
  rejectedModel_ = new LinesModel(rejectedLines_, this);
  xMemoRejected->setModel(rejectedModel_);
  for (QTableView* m : {xMemoSent, xMemoRejected}) {
    m->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The lines are laid out in columns with padded fields, and these line up only in a font of
    // fixed width.
    QFont f = m->font();
    f.setFamily("monospace");
    f.setStyleHint(QFont::Monospace);
    m->setFont(f);
  }
  column(pHeaderToSend, "pHeaderToSend", "To Be Sent", ToSendView);
  column(pSent, "pSent", "Sent", xMemoSent);
  column(pHeaderRejected, "pHeaderRejected", "Rejected", xMemoRejected);
  setMinimumSize(820, 560);

  MyTimer = new QTimer(this);
  MyTimer->setInterval(1000);
  // Fires once for each start. MyTimerTimer starts it again as its last step, so passes cannot
  // pile up when one is slow, and a run that ended leaves it stopped.
  MyTimer->setSingleShot(true);
  connect(MyTimer, &QTimer::timeout, this, [this] { MyTimerTimer(); });
  // Messages come faster than anyone reads: what they change is drawn at this pace, not after each.
  RedrawTimer = new QTimer(this);
  RedrawTimer->setInterval(100);
  connect(RedrawTimer, &QTimer::timeout, this, [this] { Redraw(); });

  // The engine as this window drives it.
  SmtpServer.SetConnections(1);
  SmtpServer.SetTimeOut(3600);
  SmtpServer.SetTimeOutEnable(true);
  SmtpServer.RequestReadReceipt = false;
  SmtpServer.CharSet = "iso-8859-1";
  SmtpServer.XMailer = "Quillmast";
  SmtpServer.ContentType = kw::email::ctMultiPart;
  SmtpServer.SetServerAction(kw::email::SendMail);
  SmtpServer.SetSendStyle(kw::email::Selective);
  SmtpServer.SetHostType(kw::email::htInternal);
  SmtpServer.Port = "smtp";
  SmtpServer.SetAuthType(kw::email::atAuthNone);
  SmtpServer.SetPriority(kw::email::ptNormal);
  // This handler and those below capture the window, which is why the destructor takes them off
  // the engine.
  SmtpServer.OnEMailProcessed = [this](TEmailServer*, int i, const std::string& r, int code, int mx, int rc) {
    OnProcessed(i, r, code, mx, rc);
  };
  SmtpServer.OnFinished = [this](TEmailServer*, bool aborted) { SmtpServerFinished(aborted); };
  // Only the connection, the body and the multipart header are handed on; the engine's other
  // arguments stay as they came.
  SmtpServer.OnPrepareData = [this](TEmailServer*, int i, std::string&, std::string&, std::string& mph,
                                    std::vector<std::string>& body, kw::email::TContentType&,
                                    std::vector<std::string>&, std::vector<std::string>&) {
    OnPrepare(i, body, mph);
  };
  SmtpServer.OnDisplayMsg = [this](TEmailServer*, int i, const std::string& m) { OnDisplay(i, m); };
  SmtpServer.OnSendRetry = [this](TEmailServer*, int i, const std::string& k) { OnRetry(i, k); };
  SmtpMime.Charset = "iso-8859-1";
  SmtpMime.TextEncoding = ctMIME::etQuotedPrintable;

  // Create.
  xSubject->setText(Q(CalledSubject));
  xFrom->setText(Q(kw::Usr->GetEmailAddress()));
  xSmtpHost->setText(Q(kw::Sys->SmtpHostAddress));
  kw::SetCheckedQuiet(xUseSmtpHost, kw::Sys->GetUseExternalSmtpHost());

  connect(xNbrConnections, qOverload<int>(&QSpinBox::valueChanged), this, [this] { xNbrConnectionsChange(true); });
  // Any change the user makes (mouse, Space, a screen reader's toggle) asks for the host alike.
  connect(xUseSmtpHost, &QCheckBox::toggled, this, [this] { xUseSmtpHostClick(); });
  connect(xSubject, &QLineEdit::editingFinished, this, [this] { xSubjectExit(); });
  connect(bSend, &QPushButton::clicked, this, [this] { bSendClick(); });
  connect(bAbort, &QPushButton::clicked, this, [this] { bAbortClick(); });
  connect(bExit, &QPushButton::clicked, this, [this] {
    if (!Sending) accept();
  });
  kw::SetTabChain({xFr, xTo, xNbrConnections, xRetries, xTimeout, xFrom, xSubject, xUseSmtpHost, bSend, bAbort, bExit});
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

// The members of this class are destroyed before the child widgets and models, which Qt deletes in
// a base class's destructor. The timers, the queue's view and the engine's handlers are therefore
// detached here, while the members they use still exist.
TfQmSmtp::~TfQmSmtp() {
  MyTimer->stop();
  RedrawTimer->stop();
  Sending = false;
  ToSendView->setModel(nullptr);  // the model shows a queue that goes before the view
  toSend_.clear();
  // Brings the model's row count down to the emptied queue, so that it no longer refers to entries
  // that are gone.
  toSendModel_->Follow(0);
  SmtpServer.OnEMailProcessed = nullptr;
  SmtpServer.OnFinished = nullptr;
  SmtpServer.OnPrepareData = nullptr;
  SmtpServer.OnDisplayMsg = nullptr;
  SmtpServer.OnSendRetry = nullptr;
}

void TfQmSmtp::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can get several show events, for instance after being hidden. FormShow must run once
  // only, as it would refill the queue and reset the fields.
  if (shown_) return;
  shown_ = true;
  FormShow();
  kw::FormShown(this);
}

void TfQmSmtp::closeEvent(QCloseEvent* e) {
  // Closing in the middle of a run would destroy the connections' state under the engine; the run
  // has to be ended first, with Abort or by itself.
  if (Sending) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

// Escape arrives here without a close event, so it needs the same test. A window left this way is
// accepted, and CallQmSmtp tells the outcome by its count, not by the dialog's result.
void TfQmSmtp::reject() {
  if (Sending) return;
  accept();
}

// The order counts: the queue comes first because the range fields and the number of connections
// depend on its length, and the timeout last because it is worked out from MsgSize, which building
// the message sets.
void TfQmSmtp::FormShow() {
  if (QmSmtp_HtmlStr.empty()) throw EQmAssertion("QmSmtp.FormShow: QmSmtp_HtmlStr should NOT be empty");
  toSend_.clear();
  toSendNext_ = 0;
  for (int i = 1; MailList && i < MailList->Count(); ++i) {
    if (S(Q(MailList->GetCell(0, i)).toUpper()) != "SEND") continue;
    // Keeps the entry's number beside its address: results are written back to MailList by that
    // number for the rest of the run.
    toSend_.push_back(Pending{i, MailList->GetCell(vcEmail, i)});
  }
  toSendModel_->Follow(toSendNext_);
  const int n = ToSendCount();
  // With an empty queue the upper limit is held at 1, so the range is never upside down.
  auto* v = new QIntValidator(1, std::max(1, n), this);
  xFr->setValidator(v);
  xTo->setValidator(v);
  xFr->setText("1");
  xTo->setText(QString::number(n));
  ShowCounts();
  // The saved number is the user's choice; a smaller queue lowers only this run's number.
  {
    QSignalBlocker quiet(xNbrConnections);
    xNbrConnections->setValue(std::clamp(int(kw::Usr->GetEmailNbrConnections()), 1, 16));
  }
  // Called by hand because the signal was blocked above: it makes the grid's rows for this queue,
  // and false keeps the reduced number from being saved as the user's setting.
  xNbrConnectionsChange(false);
  xNbrConnections->setMinimum(1);
  xRetries->setValue(std::max(1, int(kw::Usr->GetEmailNbrRetries())));
  BuildHtmlMsg(QmSmtp_HtmlStr);
  HtmlStr = QmSmtp_HtmlStr;
  hasVars_ = !VarList.SeqList.empty();
  if (!hasVars_) {
    // Without variables each recipient gets the same text, so the body that BuildHtmlMsg gave the
    // engine serves the whole run and no merging is asked for.
    SmtpServer.OnPrepareData = nullptr;
  } else {
    // OnPrepare writes every line of each recipient's message (the engine asks for them before
    // each one), so the engine's own body only gives the message's shape: blank lines, which the
    // engine copies for every message at next to no cost and whose strings keep their room.
    SmtpServer.SetBody(std::vector<std::string>(messageLines_.size()));
  }
  // Allows at least one second for each 1000 characters: a message of 90000 gets 90 seconds even
  // when 60 are saved. The field then holds the result within 2 to 600.
  int t = std::max(MsgSize / 1000, int(kw::Usr->GetEmailTimeoutSecs()));
  xTimeout->setValue(std::clamp(t, 2, 600));
}

void TfQmSmtp::xNbrConnectionsChange(bool ByUser) {
  // Setting the spin box below raises its changed signal and so calls this method again; the flag
  // makes that inner call return.
  if (changingConnections_) return;
  changingConnections_ = true;
  try {
    const int chosen = xNbrConnections->value();
    // More connections than addresses would have nothing to do: 16 chosen with 5 queued gives 5,
    // and an empty queue still gives 1.
    int v = std::min(xNbrConnections->value(), ToSendCount());
    v = std::max(v, 1);
    xNbrConnections->setValue(v);
    SmtpServer.SetConnections(v);
    // The number the user set is kept as the setting, also when this run uses fewer.
    if (ByUser && chosen >= 1) kw::Usr->SetEmailNbrConnections(chosen);
    // The grid's rows, conns_ and drawn_ are all indexed by connection number, so their sizes have
    // to change together.
    ConnGrid->setRowCount(v);
    conns_.resize(size_t(v));
    drawn_.assign(size_t(v), Drawn{});
    for (int r = 0; r < v; ++r) {
      for (int c = colName; c < colCount; ++c)
        if (!ConnGrid->item(r, c)) ConnGrid->setItem(r, c, new QTableWidgetItem());
      // A row that already has its button keeps it. The button's handler captures the row number,
      // which stays right because rows are added and removed at the end.
      if (!ConnGrid->cellWidget(r, colAbort)) {
        auto* b = new QPushButton(QString::number(r + 1), ConnGrid);
        b->setObjectName(QString("ConnAbort%1").arg(r + 1));
        b->setAccessibleName(QString("Abort connection %1").arg(r + 1));
        connect(b, &QPushButton::clicked, this, [this, r] { ConnGridButtonUp(r); });
        ConnGrid->setCellWidget(r, colAbort, b);
      }
    }
  } catch (const std::exception& e) {
    // A running engine refuses a new number of lanes: the grid keeps its rows.
    xNbrConnections->setValue(ConnGrid->rowCount());
    changingConnections_ = false;
    ShowMsg(e.what());
    return;
  }
  changingConnections_ = false;
}

void TfQmSmtp::xUseSmtpHostClick() {
  if (xUseSmtpHost->isChecked()) {
    // Ticking the box without ending up with a host address unticks it again, and the line after
    // this block then saves the setting as off.
    if (ShowSmtpHost() && !kw::Sys->SmtpHostAddress.empty()) xSmtpHost->setText(Q(kw::Sys->SmtpHostAddress));
    else kw::SetCheckedQuiet(xUseSmtpHost, false);
  }
  kw::Sys->SetUseExternalSmtpHost(xUseSmtpHost->isChecked());
}

void TfQmSmtp::xSubjectExit() {
  std::string s = S(xSubject->text());
  // A blank text is not taken over: CalledSubject keeps the last subject that was not blank, and
  // that is the one the run uses.
  if (!kw::TrimmedText(s).empty()) CalledSubject = s;
  else ShowMsg("Subject is blank");
}

// The steps depend on each other. The pictures must be in SmtpMime before FillBody encodes it, the
// header block is read after that encoding, and MergedBody is built last, from the finished parts
// and the variables just parsed.
void TfQmSmtp::BuildHtmlMsg(const std::string& Html) {
  SmtpMime.Clear();
  SmtpServer.SetBody({});
  SmtpServer.SetAttachments({});
  SmtpServer.SetHtmlGraphicFiles({});
  VarList.ReparseVars(Html);
  // The pictures are encoded here, once for the whole run; each recipient's message only
  // re-encodes its text parts.
  for (int i = 0; i < EmbedList.Count(); ++i)
    SmtpMime.AddPart(EmbedList.MemStream(i), EmbedList.Strings(i), EmbedList.Strings(i), true, ctMIME::etBase64, "");
  FillBody(messageLines_, Html);
  SmtpServer.SetBody(messageLines_);
  SmtpServer.SetMultiPartHeader(SmtpMime.HeaderBlock());
  // Most recipients' messages differ from this one only in the lines holding variables.
  MergedBody.Build(Html, SmtpMime, VarList);
}

// Encodes Text as the plain and the HTML part together with the pictures already added, notes the
// encoded size in MsgSize and splits the result into lines.
void TfQmSmtp::FillBody(std::vector<std::string>& Lines, const std::string& Text) {
  SmtpMime.SetTextPlain(Text);
  SmtpMime.SetTextHtml(Text);
  SmtpMime.Encode();
  const std::string& enc = SmtpMime.EncodedStream;
  MsgSize = int(enc.size());
  // The lines are written into the strings already there (the engine hands in the lines of its
  // own body, whose strings keep their room), so that a message of the same shape allocates
  // nothing new.
  size_t count = 0;
  size_t p = 0;
  while (p < enc.size()) {
    size_t e = enc.find("\r\n", p);
    // The last line may lack its line break. "a", break, break, "b" gives the three lines "a", an
    // empty one and "b".
    if (e == std::string::npos) e = enc.size();
    if (count < Lines.size()) Lines[count].assign(enc, p, e - p);
    else Lines.emplace_back(enc, p, e - p);
    ++count;
    p = e + 2;
  }
  // Drops lines left over from a longer message that used the same strings before.
  Lines.resize(count);
}

// If the run had already begun, SmtpServerFinished closes it with results for the rows in flight.
// If the failure came earlier, Sending is still false, so that call only aborts the engine and the
// window stays open.
void TfQmSmtp::StartFailed(const std::string& Msg) {
  kw::Log("QmSmtp.bSend", "Err=" + Msg);
  ShowMsg("Bulk Email could not start sending: " + Msg);
  SmtpServerFinished(true);
}

void TfQmSmtp::bSendClick() {
  xFrom->setText(Q(kw::TrimmedText(xFrom->text())));
  if (kw::TrimmedText(CalledSubject).empty()) return ShowMsg("'Subject' is blank.");
  if (!kw::IsValidEmail(S(xFrom->text()))) return ShowMsg("'From' Email address is not valid.");
  // An empty field reads as 0. An empty first number starts at the front of the queue, and with
  // both empty the whole queue is taken.
  const int fr = xFr->text().toInt(), to = xTo->text().toInt();
  if (fr > to) return ShowMsg("Process From=" + std::to_string(fr) + " cannot be larger than To=" + std::to_string(to));
  if (kw::Sys->GetUseExternalSmtpHost() && kw::Sys->SmtpHostAddress.empty()) {
    ShowMsg("SMTP Host is blank.");
    if (ShowSmtpHost() && !kw::Sys->SmtpHostAddress.empty()) xSmtpHost->setText(Q(kw::Sys->SmtpHostAddress));
    return;
  }
  bSend->setEnabled(false);
  try {
    kw::Usr->SetEmailAddress(S(xFrom->text()));
    const int count = ToSendCount();
    // Both numbers count from the present front of the queue, so the tail is cut before the front
    // moves. With 10 addresses and a range of 3 to 7, the queue is cut to 7 and its start moves to
    // 2, which leaves 5.
    if (to >= 1 && to < count) {
      toSend_.resize(toSendNext_ + size_t(to));
      kw::Log("QmSmtp.bSend", "Skipped from " + std::to_string(to + 1) + " through " + std::to_string(count));
    }
    if (fr >= 2) {
      toSendNext_ = std::min(toSend_.size(), toSendNext_ + size_t(fr - 1));
      kw::Log("QmSmtp.bSend", "Skipped from 1 through " + std::to_string(fr - 1));
    }
    toSendModel_->Follow(toSendNext_);
    ShowCounts();
    RecommendedTimeOut = MsgSize / 1000;
    if (xTimeout->value() < RecommendedTimeOut) {
      std::string q = "MsgSize=" + std::to_string(MsgSize) + "\rNbr Connections=" +
                      std::to_string(ConnGrid->rowCount()) + "\rTimeOut=" + std::to_string(xTimeout->value()) +
                      "\r\rRecommended TimeOut=" + std::to_string(RecommendedTimeOut) +
                      "\r\rUse the Recommended TimeOut?";
      if (kw::ConfirmIf(q, true)) xTimeout->setValue(RecommendedTimeOut);
    }
    kw::Usr->SetEmailNbrRetries(xRetries->value());
    kw::Usr->SetEmailTimeoutSecs(xTimeout->value());
    LogList.clear();
    // Read once for the run: the detail log is written many times for every message.
    showDetails_ = kw::Usr->GetEmailShowSmtpDetails();
    // One log for each connection. With details off the list stays empty, and the index tests in
    // SmtpLog, OnProcessed and AddFailedDetails then skip the logging.
    if (showDetails_) LogList.resize(size_t(ConnGrid->rowCount()));
    if (!fQmData || fQmData->DnsServer.empty()) {
      kw::Log("QmSmtp.bSend", "DNS Server is blank");
      return ShowMsg(kNoDnsServer);
    }
    if (!Logon()) return;
    std::vector<std::string> recipients;
    // A recipient's place in this list is its connection's number. When the queue is shorter than
    // the grid, the remaining connections get an empty address and are marked as done.
    for (int i = 0; i < ConnGrid->rowCount(); ++i) recipients.push_back(InitConn(i, "INIT"));
    SmtpServer.SetRecipients(recipients);
    StartTime = QDateTime::currentDateTime();
    // Must come before doConnect: the engine's events may arrive during that call, and the
    // handlers drop them while Sending is false.
    SetSending(true);
    Redraw();
    SmtpServer.doConnect();
    ShowConnectInfo();
    // The run can be over by now if the engine finished or failed while connecting; the timer must
    // not start for it then.
    if (Sending) MyTimer->start();
  } catch (const std::exception& e) {
    StartFailed(e.what());
  }
}

// Prepares the engine for one run. It returns false after telling the user what is missing, and
// throws when no DNS server is found; bSendClick passes that exception to StartFailed.
bool TfQmSmtp::Logon() {
  const char* tag = "QmSmtp.Logon";
  kw::LogEnter(tag);
  SmtpServer.Abort();
  SmtpServer.SetSubject(CalledSubject);
  // The data module's server was checked when it was found; the system's servers are the fallback.
  std::string dns = fQmData ? fQmData->DnsServer : std::string();
  kw::Log(tag, "fQmData.DnsServer=" + dns);
  if (dns.empty()) {
    dns = SmtpServer.GetTheDNS(1);
    kw::Log(tag, "SmtpServer.GetTheDNS(1)=" + dns);
    if (dns.empty()) {
      dns = SmtpServer.GetTheDNS(2);
      kw::Log(tag, "SmtpServer.GetTheDNS(2)=" + dns);
    }
  }
  if (dns.empty()) {
    kw::Log(tag, "Primary and Secondary DNS are blank.");
    throw kw::email::TEmailServerException(kNoDnsServer);
  }
  if (!IsIPv4(dns)) {
    ShowMsg("QmSmtp.Logon: The DNS server \"" + dns +
            "\" is not an IPv4 address. Bulk Email needs the IPv4 address of a DNS server.");
    kw::LogExit(tag, "bad DNS server");
    return false;
  }
  SmtpServer.SetDns(dns);
  const bool external = kw::Sys->GetUseExternalSmtpHost();
  if (external) {
    if (kw::Sys->SmtpHostAddress.empty()) {
      ShowMsg("QmSmtp.Logon: SMTP Host is blank.");
      kw::LogExit(tag, "no host");
      return false;
    }
    SmtpServer.Host = kw::Sys->SmtpHostAddress;
    SmtpServer.SetHostType(kw::email::htExternal);
    // A relay as providers run it: the login's port (587 for a login), STARTTLS, then AUTH.
    const std::string user = SmtpHostUser();
    std::string port = SmtpHostPort();
    if (port.empty()) port = user.empty() ? "smtp" : "587";
    SmtpServer.Port = port;
    SmtpServer.Username = user;
    // The password and the login mode are reset before the lookup, so that a lookup that fails
    // leaves nothing of an earlier try in the engine.
    SmtpServer.Password.clear();
    SmtpServer.SetAuthType(kw::email::atAuthNone);
    if (!user.empty()) {
      std::optional<std::string> password;
      try {
        // The password is looked up by host and user together, so a change of either asks for
        // another entry.
        password = SmtpSecretLookup(SmtpHostSecretKey(SmtpServer.Host, user));
      } catch (const std::exception& e) {
        ShowMsg(std::string("QmSmtp.Logon: The relay password cannot be read: ") + e.what());
        kw::LogExit(tag, "no secret store");
        return false;
      }
      if (!password || password->empty()) {
        ShowMsg("QmSmtp.Logon: No password is stored for the SMTP user \"" + user +
                "\". Enter it in the SMTP host window.");
        kw::LogExit(tag, "no password");
        return false;
      }
      SmtpServer.Password = *password;
      SmtpServer.SetAuthType(kw::email::atAuthPlain);
    }
  } else {
    // The same engine object may have been set up for a relay by an earlier try, so each setting
    // made in the other branch is put back here.
    SmtpServer.Host.clear();
    SmtpServer.SetHostType(kw::email::htInternal);
    SmtpServer.Port = "smtp";
    SmtpServer.Username.clear();
    SmtpServer.Password.clear();
    SmtpServer.SetAuthType(kw::email::atAuthNone);
  }
  kw::Log(tag, "SmtpServer.DNS=" + dns + " SmtpServer.Host=" + SmtpServer.Host + " Internal=" + TF(!external));
  SmtpServer.SetSendStyle(kw::email::Selective);
  SmtpServer.SetServerAction(kw::email::SendMail);
  SmtpServer.ContentType = kw::email::ctMultiPart;
  SmtpServer.SetTimeOut(200);
  SmtpServer.From = S(xFrom->text());
  SmtpServer.HeaderFrom = SmtpServer.From;
  if (QmSmtpEngineSetup) QmSmtpEngineSetup(SmtpServer);
  kw::LogExit(tag);
  return true;
}

// Takes the next address from the queue for connection i and returns it, or an empty string when
// the queue is used up. The engine is not told here: the caller puts the address into its
// recipient list.
std::string TfQmSmtp::InitConn(int i, const std::string& Status) {
  Conn& c = conns_.at(size_t(i));
  if (toSendNext_ >= toSend_.size()) {
    SetConnDone(i);
    return {};
  }
  // The queue is consumed by moving its start, not by erasing, so a step costs the same however
  // long the list is, and the reference stays valid.
  const Pending& next = toSend_[toSendNext_++];
  const int entry = next.entry;
  // Starts from a blank state, so that the reconnect count and the accepted flag of the previous
  // address cannot decide anything about this one.
  c = Conn{};
  c.entry = entry;
  c.address = next.address;  // the row's address as the queue read it (the window is modal)
  MailList->SetCell(vcLastSent, entry, nowText_.Text());
  // Marks the row as begun but without a result. SendNextMsg or SmtpServerFinished overwrites both
  // cells when the address is dealt with.
  MailList->SetCell(vcBulkError, entry, "999999");
  static const std::string notYetSent = "(Initialized, but not yet sent)";
  MailList->SetCell(vcBulkInfo, entry, notYetSent);
  // Comes after the address is set, since SetStatusConn ignores a connection without one.
  SetStatusConn(i, Status);
  if (showDetails_)
    SmtpLog("QmSmtp.Init-Conn", i,
            Fmt("Status=%-10s Addr=%-25s Name=%-25s", Status.c_str(), c.address.c_str(), NameOf(entry).c_str()));
  return c.address;
}

std::string TfQmSmtp::NameOf(int entry) const {
  // An entry of 0 means that the connection has no address, so it has no name either.
  if (entry <= 0 || !MailList) return {};
  std::string name = MailList->DisplayName(entry);
  return name.empty() ? MailList->GetCell(vcName, entry) : name;
}

const std::string& TfQmSmtp::NowTextCache::Text() {
  const std::time_t now = std::time(nullptr);
  // The text shows minutes, but the clock is compared by the second, so it is formatted at most
  // once a second. The test for an empty text covers the first call.
  if (now != made_ || text_.empty()) {
    text_ = NowText();
    made_ = now;
  }
  return text_;
}

void TfQmSmtp::SetStatusConn(int i, const std::string& Word) {
  Conn& c = conns_.at(size_t(i));
  if (c.address.empty()) return;
  if (showDetails_) SmtpLog(Fmt("SetStatusConn %-8s->%s", c.status.c_str(), Word.c_str()), i, "Addr=" + c.address);
  c.status = Word;
}

// Clears the connection's address and entry, which is how the other methods recognise an idle one.
// The status is set directly because SetStatusConn would ignore it without an address.
void TfQmSmtp::SetConnDone(int i) {
  Conn& c = conns_.at(size_t(i));
  c = Conn{};
  c.status = "DONE";
}

void TfQmSmtp::DrawConns() {
  for (int i = 0; i < int(conns_.size()) && i < ConnGrid->rowCount(); ++i) {
    const Conn& c = conns_[size_t(i)];
    Drawn& d = drawn_[size_t(i)];
    // Comparing the entry number is enough to notice a new address, because an entry stands in the
    // queue once.
    if (d.entry != c.entry) {
      // Another row (or none) on this connection: its seconds start again.
      ConnGrid->item(i, colName)->setText(Q(NameOf(c.entry)));
      ConnGrid->item(i, colAddr)->setText(Q(c.address));
      ConnGrid->item(i, colAddr)->setData(Qt::UserRole, c.entry);
      ConnGrid->item(i, colLast)->setText("");
      // An idle connection must not keep the red mark of its last, slow message.
      if (c.entry == 0) ConnGrid->item(i, colLast)->setBackground(QBrush());
      d.entry = c.entry;
    }
    if (d.status != c.status) {
      ConnGrid->item(i, colStatus)->setText(Q(c.status));
      d.status = c.status;
    }
  }
}

void TfQmSmtp::Redraw() {
  DrawConns();
  toSendModel_->Follow(toSendNext_);
  // New lines keep a list scrolled to its end when it was there.
  auto follow = [](LinesModel* model, QTableView* view) {
    const QScrollBar* bar = view->verticalScrollBar();
    // Read before the new lines are added: they raise the scroll bar's maximum, and a list at its
    // end would no longer look so.
    const bool atEnd = bar->value() >= bar->maximum();
    if (model->Follow() && atEnd) view->scrollToBottom();
  };
  follow(sentModel_, xMemoSent);
  follow(rejectedModel_, xMemoRejected);
  ShowCounts();
}

void TfQmSmtp::OnPrepare(int i, std::vector<std::string>& Body, std::string& MultiPartHeader) {
  if (!Sending || i < 0 || i >= int(conns_.size()) || conns_[size_t(i)].entry <= 0) {
    Body = messageLines_;  // nobody to merge for: the message as it stands
    return;
  }
  const Conn& c = conns_[size_t(i)];
  const int entry = c.entry;
  // The engine asks once a message as it connects (twice for a connection's first one): the lines
  // are merged straight into the engine's own, whose strings keep their room from one message to
  // the next.
  size_t bytes = 0;
  // Fill writes only the merged lines into the engine's body. When it declines, the message is
  // merged as a whole and encoded anew, which gives the body by the slower way.
  if (MergedBody.Fill(Body, [entry](int col) { return MailList->GetCell(col, entry); }, bytes)) {
    // MsgSize follows the message prepared last, so the slow mark in MyTimerTimer and the length
    // in the report refer to that one.
    MsgSize = int(bytes);
    MultiPartHeader = MergedBody.Header();
  } else {
    FillBody(Body, ReplaceVars(HtmlStr, c.entry));
    MultiPartHeader = SmtpMime.HeaderBlock();
  }
  if (showDetails_)
    SmtpLog("QmSmtp.PrepareData Ndx=" + std::to_string(i) + " Row=" + std::to_string(c.entry), i,
            Fmt("Name=%-12.12s Header=%-10.10s Subj=%-10.10s", MailList->DisplayName(c.entry).c_str(),
                c.address.c_str(), CalledSubject.c_str()));
}

// Turns the engine's codes into status words, retries and results. Negative codes are progress: a
// message counts as sent at -140, but its connection normally goes on to the next address only at
// -150. A code of 0 or more is judged below as a failure, a retry or an event to ignore.
void TfQmSmtp::OnProcessed(int i, const std::string& Recipient, int Code, int MXIndex, int RCIndex) {
  // An event that arrives after the run has ended must not touch connections already cleared.
  if (!Sending || i < 0 || i >= int(conns_.size())) return;
  Conn& c = conns_[size_t(i)];
  if (showDetails_)
    SmtpLog("Processed  " + c.address, i,
            Fmt("%3d RcIndex=%3d MxIndex=%3d  Msg=%s", Code, RCIndex, MXIndex,
                kw::email::SmtpResultText(Code).c_str()));
  if (Recipient != c.address) SmtpLog("Processed  " + c.address, i, "Recipient=" + Recipient);
  switch (Code) {
    case -100: return SetStatusConn(i, "Open OK");
    case -110: return SetStatusConn(i, "Connected OK");
    case -120: return SetStatusConn(i, "MailFrom OK");
    case -130: return SetStatusConn(i, "EMail Valid");
    case -140: {
      SetStatusConn(i, "Sent OK");
      // From here on the address cannot fail or be tried again. A retry after this point would
      // mail the member twice.
      c.dataAccepted = true;
      const int s = SmtpServer.LaneSeconds(i);
      if (c.entry > 0) {
        MailList->SetCell(vcSecs, c.entry, Fmt("%6d", s));
        // An intermediate value, "-000140". When the connection finishes with the address,
        // SendNextMsg called with code 0 blanks the cell.
        MailList->SetCell(vcBulkError, c.entry, SmtpCode6(-140));
      }
      TotalSecs += s;
      LongestSecs = std::max(LongestSecs, s);
      AddSent(Fmt("%6d %s", s, c.address.c_str()));
      if (c.entry > 0) QmSmtp_SentRows.push_back(c.entry);
      // The kept lines serve only the report's details of failures, so those of a delivered
      // message are dropped.
      if (i < int(LogList.size())) LogList[size_t(i)].clear();
      return;
    }
    case -150:
      SetStatusConn(i, "Quit");
      if (i < int(LogList.size())) LogList[size_t(i)].clear();
      return SendNextMsg(i, false, "", 0);
    default:
      break;
  }
  // Any other progress code changes nothing.
  if (Code < 0) return;
  // This code does not end the address: it stays on its connection, where a later event or the
  // time limit decides about it.
  if (Code == 10004) {
    SmtpLog("Processed  BYPASS 10004 ", i, c.address);
    return;
  }
  if (c.dataAccepted) {
    // The server took the message: whatever fails afterwards (QUIT, the line) is only logged.
    SmtpLog("Processed  AFTER DATA", i, Fmt("%d %s", Code, kw::email::SmtpResultText(Code).c_str()));
    return SendNextMsg(i, false, "", 0);
  }
  // With a relay password set, this code gets a text of its own. Without one it falls through to
  // the general case, fails as a code below 10001 and gets the engine's text.
  if (Code == 538 && !SmtpServer.Password.empty()) {
    SetStatusConn(i, "ERROR");
    return SendNextMsg(i, true, "The relay offers no STARTTLS: the password was not sent", Code);
  }
  // Final at once although it lies above 10000, where other codes are retried.
  if (Code == 10061) {
    SetStatusConn(i, "ERROR");
    return SendNextMsg(i, true, "", Code);
  }
  // Uses the higher of the engine's count and the window's own. With a limit of 3 and the engine's
  // count lower, failures at 0, 1 and 2 reconnects are tried again and the next one is final.
  // Codes below 10001, such as a server's reply 550, are final at the first failure.
  const int tries = std::max(RCIndex, c.reconnects);
  if (tries >= xRetries->value() || Code < 10001 || c.address.empty()) {
    SetStatusConn(i, "ERROR");
    return SendNextMsg(i, true, "", Code);
  }
  // A socket error with retries left: the same address again on the same connection.
  // The lane is sent again once the engine has finished with the failed line (from the event
  // loop): restarting it inside the engine's own report would let that clean-up hit the new try.
  ++c.reconnects;
  SetStatusConn(i, "Reconnect");
  const std::string address = c.address;
  const int attempt = c.reconnects;
  QTimer::singleShot(0, this, [this, i, address, attempt] {
    if (!Sending || i >= int(conns_.size())) return;
    const Conn& now = conns_[size_t(i)];
    // Before the event loop gets here, the user or the timer may have moved the connection to
    // another address, or a further retry may have been set. The address and attempt noted above
    // must both still match, or this call would restart the wrong message.
    if (now.address != address || now.reconnects != attempt) return;
    SmtpServer.TouchLane(i);
    SmtpServer.Resend(i);
  });
}

void TfQmSmtp::OnDisplay(int i, const std::string& Text) {
  if (!Sending || i < 0 || i >= int(conns_.size())) return;
  const Conn& c = conns_[size_t(i)];
  // Every line of every session passes here: its log line is made only when details are shown.
  if (!Text.empty() && Text[0] == '[') {
    if (showDetails_) SmtpLog(".... " + c.address, i, Text.substr(0, 73));
    return;
  }
  const int n = LeadingNumber(Text);
  // These two replies end the address right here, without waiting for a result from OnProcessed,
  // and the server's own line is recorded as the reason. Once the message was accepted they are
  // treated like any other line.
  if ((n == 554 || n == 571) && !c.address.empty() && !c.dataAccepted) {
    SmtpLog(n == 554 ? "ABORTING 554 - Transaction failed" : "ABORTING 571 - We do not relay", i, c.address);
    SetStatusConn(i, "ERROR");
    return SendNextMsg(i, true, kw::TrimmedText(Text), n);
  }
  if (showDetails_) SmtpLog(".... " + c.address, i, Text.substr(0, 73));
}

void TfQmSmtp::OnRetry(int i, const std::string& Kind) {
  if (!Sending || i < 0 || i >= int(conns_.size()) || conns_[size_t(i)].address.empty()) return;
  SetStatusConn(i, Kind == "MX" ? "Retrying next MX" : "Sending");
  // Every message passes here: its log line is made only when details are shown.
  if (showDetails_)
    SmtpLog("Send/Retry", i, "Addr=" + conns_[size_t(i)].address + " ReSendType=" + Kind + " Msg=" + conns_[size_t(i)].status);
}

// Finishes the address on connection i and starts the next one there. Failed puts it on the
// rejected list and counts the code; false with code 0 leaves both result cells blank. The results
// are written first, because InitConn and SetConnDone wipe the connection's state.
void TfQmSmtp::SendNextMsg(int i, bool Failed, const std::string& Text, int Code) {
  Conn& c = conns_.at(size_t(i));
  // The caller's text comes first, then the engine's meaning of the code; code 0 without a text
  // gives an empty one.
  const std::string text = !Text.empty() ? Text : (Code ? kw::email::SmtpResultText(Code) : std::string());
  // Every message passes here: the log's texts are made only when the log is on.
  if (kw::LogIsOn())
    kw::Log(std::string("Send-Next-Msg Abort=") + TF(Failed),
            Fmt("[%d] Addr=%s Err=%d=%s", i, c.address.c_str(), Code, text.c_str()));
  // Read before the lane is aborted and reset, so that the time recorded is that of the finished
  // message.
  const int secs = SmtpServer.LaneSeconds(i);
  if (c.entry > 0) {
    MailList->SetCell(vcBulkError, c.entry, Code ? SmtpCode6(Code) : std::string());
    MailList->SetCell(vcBulkInfo, c.entry, text);
  }
  SmtpServer.AbortLane(i);
  SmtpServer.ResetIndex(i);
  if (Failed && !c.address.empty()) {
    kw::Log("Send-Next-Msg ABORT -=-=-=-=-=-=", c.address);
    if (showDetails_) AddFailedDetails(i);
    if (c.entry > 0) {
      MailList->SetCell(vcSecs, c.entry, Fmt("%3d", secs));
      QmSmtp_FailedRows.push_back(c.entry);
    }
    // After 12 seconds and code 550 the line starts with " 12 " and the address, padded to 40
    // characters, followed by "000550" and the reason in brackets.
    AddRejected(PadTo(Fmt("%3d ", secs) + c.address, 40) + SmtpCode6(Code) + " [" + text + "]");
    CountErrorCode(Code);
  }
  if (!Sending) {
    SmtpLog("Send-Next-Msg BYPASS", i, "NOT Sending");
    SetConnDone(i);
  } else if (toSendNext_ < toSend_.size()) {
    const std::string next = InitConn(i, "Started");
    auto& r = SmtpServer.Recipients();
    // The list is indexed by connection and may be shorter than this one needs. The new address
    // has to be in place before Resend starts the lane.
    if (int(r.size()) <= i) r.resize(size_t(i) + 1);
    r[size_t(i)] = next;
    SmtpServer.Resend(i);
  } else {
    SmtpLog("Send-Next-Msg <>DONE<>", i, "No more addresses to do.");
    // The connection stays idle from now on. MyTimerTimer ends the run when it finds all of them
    // so.
    SetConnDone(i);
  }
}

// Runs about once a second during a run: shows how long each connection has been active, ends
// those over the limit and closes the run when none has an address left.
void TfQmSmtp::MyTimerTimer() {
  if (!Sending) return;
  bool busy = false;
  for (int i = 0; i < int(conns_.size()); ++i) {
    QTableWidgetItem* cell = ConnGrid->item(i, colLast);
    cell->setBackground(QBrush());
    cell->setForeground(QBrush());
    if (conns_[size_t(i)].address.empty()) continue;
    busy = true;
    const int s = SmtpServer.LaneSeconds(i);
    cell->setText(Q(Fmt("%6d", s)));
    // Only a warning: at one second for 1000 characters, a message of 5000 turns red once more
    // than 5 seconds have passed. The address is given up at the user's limit below.
    if (s > MsgSize / 1000) {
      cell->setBackground(QColor(255, 0, 0));
      cell->setForeground(QColor(255, 255, 255));
    }
    if (s > xTimeout->value()) {
      Conn& c = conns_[size_t(i)];
      SmtpLog("TIMER ABORT Status=" + c.status, i,
              Fmt("Addr=%s active %6d seconds. ABORTING the connection", c.address.c_str(), s));
      // The server has the message already and only the end of the session is late, so the address
      // is released as sent, not as timed out.
      if (c.dataAccepted) {
        SendNextMsg(i, false, "", 0);
      } else {
        SetStatusConn(i, "Timed out");
        SendNextMsg(i, true, Fmt("Active %d sec. %s", s, "Timed out"), 999);
      }
      // Stopping a lane can make the engine report the end of the run, after which the connections
      // are cleared and this pass must not go on.
      if (!Sending) return;
    }
  }
  if (!busy) {
    kw::Log("TIMER", "All connections have been processed. Call Server-Finished");
    SmtpServerFinished(false);
    return;
  }
  MyTimer->start();
}

void TfQmSmtp::ConnGridButtonUp(int i) {
  // Before a run the engine has no lanes: the button does nothing then.
  if (!Sending || i < 0 || i >= int(conns_.size()) || conns_[size_t(i)].address.empty()) return;
  // An accepted message cannot be called back, so the button then just frees the connection for
  // the next address.
  if (conns_[size_t(i)].dataAccepted) return SendNextMsg(i, false, "", 0);
  SendNextMsg(i, true, "Abort Button", 998);
}

void TfQmSmtp::bAbortClick() {
  if (Sending) SmtpServerFinished(true);
}

// Ends a run exactly once, whether the timer, the Abort button, a failed start or the engine asks
// for it. A further call finds Sending false and only aborts the engine. It records the rows in
// flight, stops the engine, writes the report and closes the window.
void TfQmSmtp::SmtpServerFinished(bool Aborted) {
  MyTimer->stop();
  if (!Sending) {
    SmtpServer.Abort();
    return;
  }
  kw::Log("QmSmtp.SmtpServer-Finished", std::string("Sending=T Aborted=") + TF(Aborted) + " Set Sending=False");
  AbortedRun = Aborted;
  // Every row still in flight gets its own result; the rows never reached are not touched.
  for (int i = 0; i < int(conns_.size()); ++i) {
    Conn& c = conns_[size_t(i)];
    if (c.address.empty() || c.entry <= 0) continue;
    // Such a message is on the sent list already; blanking the cells removes the intermediate code
    // that OnProcessed wrote.
    if (c.dataAccepted) {
      MailList->SetCell(vcBulkError, c.entry, "");
      MailList->SetCell(vcBulkInfo, c.entry, "");
      continue;
    }
    const std::string text = "Aborted before the server accepted the message";
    MailList->SetCell(vcSecs, c.entry, Fmt("%3d", SmtpServer.LaneSeconds(i)));
    MailList->SetCell(vcBulkError, c.entry, SmtpCode6(998));
    MailList->SetCell(vcBulkInfo, c.entry, text);
    QmSmtp_FailedRows.push_back(c.entry);
    if (showDetails_) AddFailedDetails(i);
    AddRejected(PadTo(Fmt("%3d ", SmtpServer.LaneSeconds(i)) + c.address, 40) + SmtpCode6(998) + " [" + text + "]");
    CountErrorCode(998);
  }
  NotTried.clear();
  // Taken from the start of the unused part of the queue, so addresses that a connection had begun
  // are not listed here.
  for (size_t k = toSendNext_; k < toSend_.size(); ++k) NotTried.push_back(toSend_[k].address);
  // Comes after the loop, because it clears the connections the loop reads, and before Abort, so
  // that the handlers ignore what the engine reports while it stops.
  SetSending(false);
  SmtpServer.Abort();
  // SetSending has stopped the redraw timer, so the last changes are drawn here.
  Redraw();
  kw::Log("END (Finished)", Fmt(" ToBeSent=%4d Failed=%4d Sent=%4d", ToSendCount(), RejectedCount(), SentCount()));
  kw::ProgSetSubject(CalledSubject);
  ShowResults();
  Finished = true;
  ResultCount = SentCount();
  accept();
}

void TfQmSmtp::SetSending(bool On) {
  kw::Log("QmSmtp.SetSending", std::string("To=") + TF(On) + " _+_+_+_+_+_+_+_+_+_+_+_+_+_+_+");
  Sending = On;
  if (On) {
    bSend->setEnabled(false);
    bExit->setEnabled(false);
    bAbort->setEnabled(true);
    bAbort->setStyleSheet("QPushButton:enabled { background-color: #ff0000; color: white; }");
    xFr->setEnabled(false);
    xTo->setEnabled(false);
    RedrawTimer->start();
    return;
  }
  MyTimer->stop();
  RedrawTimer->stop();
  // Send stays off after a run as well: a window serves one run, and a further one needs a new
  // window with a new queue.
  bSend->setEnabled(false);
  bExit->setEnabled(true);
  bExit->setStyleSheet("QPushButton:enabled { background-color: #00ff00; color: black; }");
  bAbort->setEnabled(false);
  bAbort->setStyleSheet("");
  for (QWidget* w : std::initializer_list<QWidget*>{xFrom, xNbrConnections, xSubject, xUseSmtpHost})
    w->setEnabled(false);
  // Leaves no connection with an address, so a click on a connection's button or a late retry
  // finds nothing to act on.
  for (int i = 0; i < int(conns_.size()); ++i) SetConnDone(i);
}

int TfQmSmtp::SentCount() const { return int(sentLines_.size()); }
int TfQmSmtp::RejectedCount() const { return int(rejectedLines_.size()); }
// Both sizes are unsigned. The smaller one is subtracted so that a start beyond the end gives 0
// and does not wrap round.
int TfQmSmtp::ToSendCount() const { return int(toSend_.size() - std::min(toSendNext_, toSend_.size())); }
std::vector<std::string> TfQmSmtp::SentLines() const { return sentLines_; }
std::vector<std::string> TfQmSmtp::RejectedLines() const { return rejectedLines_; }

void TfQmSmtp::AddSent(std::string Line) { sentLines_.push_back(std::move(Line)); }

void TfQmSmtp::AddRejected(std::string Line) { rejectedLines_.push_back(std::move(Line)); }

void TfQmSmtp::ShowCounts() {
  pHeaderToSend->setText(QString("To Be Sent  (%1)").arg(ToSendCount()));
  pHeaderRejected->setText(QString("Failed    (%1)").arg(RejectedCount()));
  pSent->setText(QString("Sent  (%1)").arg(SentCount()));
}

// ---------------- detail logs and the report ----------------

void TfQmSmtp::SmtpLog(const std::string& Tag, int i, const std::string& Msg) {
  if (!showDetails_) return;
  if (i < 0 || i >= int(LogList.size())) return;
  std::string m = Msg;
  // The connection's number is put in front unless the text already begins with a bracket.
  if (!m.empty() && m[0] != '[') m = Fmt("[%d] %s", i, Msg.c_str());
  // Joined with a bar, at which AddFailedDetails later splits the entry into its two columns.
  LogList[size_t(i)].push_back(Tag + "|" + m);
  kw::Log(Tag, m);
}

void TfQmSmtp::AddFailedDetails(int i) {
  if (i < 0 || i >= int(LogList.size())) return;
  FailedDetails.push_back(" ");
  FailedDetails.push_back(PadTo(".######### Index=" + std::to_string(i) + " #########", 40) + "Failed");
  for (const std::string& e : LogList[size_t(i)]) {
    const size_t bar = e.find('|');
    const std::string tag = bar == std::string::npos ? std::string() : e.substr(0, bar);
    const std::string rest = bar == std::string::npos ? e : e.substr(bar + 1);
    if (!tag.empty() || !rest.empty()) FailedDetails.push_back(PadTo(tag, 40) + rest);
  }
  // The lines now belong to the report. The next address on this connection starts with an empty
  // log, so its failure does not repeat them.
  LogList[size_t(i)].clear();
}

// Counts under the six-digit text, which lets the map sort ordinary codes by value: "000554" comes
// before "010061", while "10061" would come before "554".
void TfQmSmtp::CountErrorCode(int Code) { ++ErrorHits[SmtpCode6(Code)]; }

void TfQmSmtp::Report(const std::string& Line) {
  if (QmProgress.Msg) QmProgress.Msg(Line);
}

void TfQmSmtp::ReportLines(const std::vector<std::string>& Lines) {
  for (const auto& l : Lines) Report(l);
}

void TfQmSmtp::ShowErrorSummary() { ReportLines(SmtpErrorSummary(ErrorHits)); }

void TfQmSmtp::ShowResults() {
  const QDateTime now = QDateTime::currentDateTime();
  const int sent = SentCount();
  Report(" ");
  Report("========== Bulk Email Results ==========");
  Report(SmtpReportLine(AbortedRun ? "Aborted" : "Finished", ReportTime(now)));
  Report(SmtpReportLine("Started", ReportTime(StartTime)));
  // If the computer's clock was set back during the run, the difference is negative and is shown
  // as zero.
  const qint64 el = std::max<qint64>(0, StartTime.secsTo(now));
  // Split into hours, minutes and seconds: 3725 seconds give 01:02:05.
  Report(SmtpReportLine("Elapsed", Fmt("%02lld:%02lld:%02lld", el / 3600, (el / 60) % 60, el % 60) + " mins:secs"));
  Report(SmtpReportLine(" ", ""));
  Report(SmtpReportLine("From", kw::Usr->GetEmailAddress()));
  Report(SmtpReportLine("Subject", CalledSubject));
  Report(SmtpReportLine("", ""));
  Report(SmtpReportLine("#Connections", Fmt("%6d", xNbrConnections->value())));
  Report(SmtpReportLine("#Retries", Fmt("%6d", xRetries->value())));
  Report(SmtpReportLine("", ""));
  Report(SmtpReportLine("Message length", Fmt("%6d characters", MsgSize)));
  Report(SmtpReportLine("Recommended Limit", Fmt("%6d secs", RecommendedTimeOut)));
  Report(SmtpReportLine("TimeOut Limit", Fmt("%6d secs", xTimeout->value())));
  Report(SmtpReportLine("", ""));
  Report(SmtpReportLine("Message Times", Fmt("for %d successful message(s)", sent)));
  Report(SmtpReportLine("Total Time", Fmt("%6d secs", TotalSecs)));
  Report(SmtpReportLine("Longest Time", Fmt("%6d secs", LongestSecs)));
  // Left out when nothing was sent, which also avoids dividing by zero.
  if (sent > 0) Report(SmtpReportLine("Average Time", Fmt("%9.2f sec/message", double(TotalSecs) / sent)));
  Report(SmtpReportLine("", ""));
  Report(SmtpReportLine("#ToBeSent", Fmt("%6d", MailList ? int(MailList->ToBeSent) : 0)));
  Report(SmtpReportLine("#Sent", Fmt("%6d", sent)));
  Report(SmtpReportLine("#Failed", Fmt("%6d", RejectedCount())));
  if (AbortedRun) Report(SmtpReportLine("#Not Tried", Fmt("%6d", int(NotTried.size()))));
  ReportLines(SmtpReportList("Sent", SentLines()));
  ShowErrorSummary();
  ReportLines(SmtpReportList("Failed Summary", RejectedLines()));
  if (AbortedRun) ReportLines(SmtpReportList("Not Tried", NotTried));
  if (kw::Usr->GetEmailShowSmtpDetails()) ReportLines(SmtpReportList("Failed Details", FailedDetails));
  Report(SmtpReportLine("", ""));
}

void TfQmSmtp::ShowConnectInfo() {
  const char* tag = "Show-Connect-Info";
  kw::LogEnter(tag);
  kw::Log(".", "Connections=" + std::to_string(SmtpServer.Connections()));
  kw::Log(".", "TimeOut=" + std::to_string(SmtpServer.TimeOut()));
  kw::Log(".", "Signon=" + SmtpServer.Signon);
  kw::Log(".", "From=" + SmtpServer.From);
  kw::Log(".", "HeaderFrom=" + SmtpServer.HeaderFrom);
  kw::Log(".", "Username=" + SmtpServer.Username);  // never the password
  kw::Log(".", "Subject=" + SmtpServer.Subject());
  kw::Log(".", "XMailer=" + SmtpServer.XMailer);
  kw::Log(".", "Dns=" + SmtpServer.Dns());
  kw::Log(".", "Host=" + SmtpServer.Host);
  kw::Log(".", "Port=" + SmtpServer.Port);
  kw::LogExit(tag);
}

// ---------------- launcher ----------------

int CallQmSmtp(const std::string& Subject, const std::string& Html) {
  // A subject already held in CalledSubject wins; the argument only fills an empty one.
  if (CalledSubject.empty()) CalledSubject = Subject;
  // Must be set before the window is shown, since FormShow throws when it is empty. It is cleared
  // on both ways out, so no later window can pick up this message.
  QmSmtp_HtmlStr = Html;
  QmSmtp_SentRows.clear();
  QmSmtp_FailedRows.clear();
  ResultCount = 0;
  try {
    kw::ShowFormModal(fQmSmtp);
  } catch (...) {
    QmSmtp_HtmlStr.clear();
    throw;
  }
  QmSmtp_HtmlStr.clear();
  // The number of messages the servers accepted in this run.
  return ResultCount;
}
