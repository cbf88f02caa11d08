/*
 * Builds a navigation bar of ten buttons, shares its width among the shown ones and reports
 * presses through OnBtnClick. One index ties everything together: it picks a button's name and
 * glyph, its bit in visible_ and the value handed to the handler. ComputeSize adjusts a wanted
 * size and LayoutButtons then places the buttons, so callers run them in that order. Mouse clicks
 * and the Space key both end in ButtonClick, while focused_ remembers which button carries the
 * focus frame.
 */
#include "KwNav.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include <algorithm>

namespace kw {

namespace {

// Indexed by TNavigateBtn value, so the order must match the cases in NavGlyph. The texts also
// form the object names and tooltips.
const char* const kShortNames[10] = {"First", "Prev", "Next", "Last", "Ins", "Del", "Edit", "Post", "Canx", "Refr"};
// What a screen reader says for each button.
const char* const kSpokenNames[10] = {"First", "Prior", "Next", "Last", "Insert", "Delete", "Edit", "Post", "Cancel", "Refresh"};

// The buttons' pictures: arrows with bars, plus, minus, a pencil tip, a tick, a cross, a circle.
QPixmap NavGlyph(int index) {
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor ink(0, 0, 0x80);
  p.setPen(ink);
  p.setBrush(ink);
  auto triLeft = [&](int x) { p.drawPolygon(QPolygon({QPoint(x + 4, 2), QPoint(x, 6), QPoint(x + 4, 10)})); };
  auto triRight = [&](int x) { p.drawPolygon(QPolygon({QPoint(x, 2), QPoint(x + 4, 6), QPoint(x, 10)})); };
  switch (index) {
    case nbFirst: p.fillRect(2, 2, 2, 9, ink); triLeft(5); break;
    case nbPrior: triLeft(4); break;
    case nbNext: triRight(4); break;
    case nbLast: triRight(3); p.fillRect(8, 2, 2, 9, ink); break;
    case nbInsert: p.fillRect(2, 5, 8, 2, ink); p.fillRect(5, 2, 2, 8, ink); break;
    case nbDelete: p.fillRect(2, 5, 8, 2, ink); break;
    case nbEdit: p.drawPolygon(QPolygon({QPoint(2, 10), QPoint(3, 7), QPoint(8, 2), QPoint(10, 4), QPoint(5, 9)})); break;
    case nbPost: p.setBrush(Qt::NoBrush); p.drawPolyline(QPolygon({QPoint(2, 6), QPoint(5, 9), QPoint(10, 3)})); break;
    case nbCancel: p.drawLine(2, 2, 9, 9); p.drawLine(9, 2, 2, 9); break;
    // Qt counts arc angles in sixteenths of a degree: the arc starts at 30 and spans 300 degrees,
    // leaving a 60 degree gap on the right.
    default: p.setBrush(Qt::NoBrush); p.drawArc(2, 2, 8, 8, 30 * 16, 300 * 16); break;
  }
  return pm;
}

}  // namespace

TNavButton::TNavButton(TKwNav* nav, int index) : TKwSpeedButton(nav), nav_(nav), index_(index) {
  setObjectName(QStringLiteral("nb") + QString::fromLatin1(kShortNames[index]));
  SetGlyph(NavGlyph(index));
  setToolTip(QString::fromLatin1(kShortNames[index]));
  setAccessibleName(QString::fromLatin1(kSpokenNames[index]));
  connect(this, &QAbstractButton::clicked, this, [this] { nav_->ButtonClick(index_); });
}

void TNavButton::mousePressEvent(QMouseEvent* e) {
  nav_->ButtonMouseDown(index_);
  TKwSpeedButton::mousePressEvent(e);
}

void TNavButton::paintEvent(QPaintEvent* e) {
  TKwSpeedButton::paintEvent(e);
  // The frame goes on after the base painting, which would otherwise cover it. It depends on the
  // bar's focus, not the button's own.
  if (nav_->hasFocus() && nav_->focused_ == index_) {
    QPainter p(this);
    QStyleOptionFocusRect f;
    f.initFrom(this);
    f.rect = rect().adjusted(3, 3, -3, -3);
    if (isDown()) f.rect.translate(1, 1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, &p, this);
  }
}

const char* TKwNav::ShortName(TNavigateBtn b) { return kShortNames[b]; }

TKwNav::TKwNav(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("KwNav"));
  setFocusPolicy(Qt::NoFocus);
  resize(160, 32);
  // Qt holds back the resize event of a widget not yet shown, so resizeEvent has not set this
  // height when ComputeSize needs it below.
  btnHeight_ = 32;
  for (int i = 0; i < 10; ++i) {
    auto* b = new TNavButton(this, i);
    b->setGeometry(i * 20, 0, 20, height());
    buttons_[i] = b;
  }
  int W = width(), H = height();
  ComputeSize(W, H);
  resize(W, H);
  LayoutButtons(width());
}

// Besides adjusting W and H in place, this pushes margin, caption and visibility to each button;
// some setters call it only for that and drop the sizes.
void TKwNav::ComputeSize(int& W, int& H) {
  int n = 0;
  for (int i = 0; i < 10; ++i) {
    TNavButton* b = buttons_[i];
    b->SetMargin(margin_);
    b->setText(useCaptions_ ? QString::fromLatin1(kShortNames[i]) : QString());
    const bool vis = visible_ & (1u << i);
    b->setVisible(vis);
    if (vis) ++n;
  }
  // An empty button set counts as one, which keeps the division below valid.
  n = std::max(n, 1);
  W = std::max(W, n * btnWidth_);
  H = std::min(H, btnHeight_);
  const int b = W / n;
  // Rounds down to equal buttons: 3 shown in a width of 100 give 99.
  if (align_ == alNone) W = n * b;
}

void TKwNav::LayoutButtons(int W) {
  int n = 0;
  for (int i = 0; i < 10; ++i)
    if (visible_ & (1u << i)) ++n;
  n = std::max(n, 1);
  const int b = W / n;
  // Spreads the R leftover pixels evenly instead of giving them to the last buttons. With W = 103
  // and ten shown, b is 10, R is 3 and t starts at 5; t drops below zero at the second, sixth and
  // ninth buttons, which become 11 wide, so the row fills W exactly.
  int R = W - n * b;
  int t = n / 2;
  int x = 0;
  for (int i = 0; i < 10; ++i) {
    if (visible_ & (1u << i)) {
      int extra = 0;
      if (R != 0) {
        t -= R;
        if (t < 0) {
          t += n;
          extra = 1;
        }
      }
      buttons_[i]->setGeometry(x, 0, b + extra, height());
      x += b + extra;
    } else {
      // Hidden buttons are parked just past the right edge.
      buttons_[i]->setGeometry(width() + 1, 0, b, height());
    }
  }
}

void TKwNav::SetBounds(int x, int y, int w, int h) {
  ComputeSize(w, h);
  // Must precede LayoutButtons, which reads the widget's current height.
  setGeometry(x, y, w, h);
  LayoutButtons(w);
}

void TKwNav::SetVisibleButtons(TButtonSet s) {
  visible_ = s & AllNavButtons;
  int W = width(), H = height();
  ComputeSize(W, H);
  if (W != width() || H != height()) resize(W, H);
  // Needed even when the size stays the same, since no resize event follows then.
  LayoutButtons(W);
  update();
}

void TKwNav::SetFlat(bool f) {
  flat_ = f;
  int W = width(), H = height();
  ComputeSize(W, H);
  LayoutButtons(width());
}
void TKwNav::SetLayout(TButtonLayout l) {
  layout_ = l;
  LayoutButtons(width());
}
void TKwNav::SetMargin(int m) {
  margin_ = m;
  int W = width(), H = height();
  ComputeSize(W, H);
  LayoutButtons(width());
}
void TKwNav::SetSpacing(int s) {
  spacing_ = s;
  LayoutButtons(width());
}
void TKwNav::SetUseCaptions(bool u) {
  useCaptions_ = u;
  int W = width(), H = height();
  ComputeSize(W, H);
  LayoutButtons(width());
}

void TKwNav::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  btnWidth_ = 20;
  btnHeight_ = height();
  LayoutButtons(width());
}

void TKwNav::changeEvent(QEvent* e) {
  QFrame::changeEvent(e);
  // Overwrites each button's own state, so one disabled singly comes back enabled with the bar.
  if (e->type() == QEvent::EnabledChange)
    for (TNavButton* b : buttons_) b->setEnabled(isEnabled());
}

void TKwNav::focusInEvent(QFocusEvent* e) {
  QFrame::focusInEvent(e);
  buttons_[focused_]->update();
}

void TKwNav::focusOutEvent(QFocusEvent* e) {
  QFrame::focusOutEvent(e);
  buttons_[focused_]->update();
}

void TKwNav::keyPressEvent(QKeyEvent* e) {
  // The arrow keys move the focus frame among the shown buttons; Space presses the framed one.
  const int key = e->key();
  if (key == Qt::Key_Left || key == Qt::Key_Right) {
    const int step = key == Qt::Key_Right ? 1 : -1;
    // Skips hidden buttons and stops at either end without wrapping; with nothing further to show,
    // focused_ stays put.
    for (int i = focused_ + step; i >= 0 && i < 10; i += step)
      if (visible_ & (1u << i)) {
        const int old = focused_;
        focused_ = i;
        buttons_[old]->update();
        buttons_[i]->update();
        break;
      }
    e->accept();
    return;
  }
  if (key == Qt::Key_Space) {
    ButtonClick(focused_);
    e->accept();
    return;
  }
  QFrame::keyPressEvent(e);
}

void TKwNav::ButtonClick(int index) {
  TNavButton* b = buttons_[index];
  // Space gets here without passing through the button, so its enabled state is checked again.
  if (!OnBtnClick || !b->isEnabled()) return;
  OnBtnClick(this, TNavigateBtn(index));
}

void TKwNav::ButtonMouseDown(int index) {
  const int old = focused_;
  // Set before setFocus so that focusInEvent repaints the newly pressed button. If the bar already
  // has focus, no such event comes, and both the old and new buttons are repainted here.
  focused_ = index;
  if (TabStop() && !hasFocus() && isEnabled()) {
    setFocus(Qt::MouseFocusReason);
  } else if (TabStop() && hasFocus() && old != index) {
    buttons_[old]->update();
    buttons_[index]->update();
  }
}

}  // namespace kw
