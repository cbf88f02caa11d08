/*
 * Draws and drives a set of small Qt widgets (a text panel, flat and symbol buttons, a bar that
 * opens and closes tree levels, captioned frames, radio groups, a colour list) and adds a plain
 * list of integers. Property setters store a value and request a repaint or a new layout; the
 * paint methods then work from those fields. Results reach the owner through callback members such
 * as OnClick and OnChange, which are tested before they are called. The tree bar is assembled from
 * the speed button and the panel, and the radio group extends the captioned frame. Radio buttons
 * enter and remove themselves in their group's list, so the group's loops and its destructor
 * depend on that.
 */
#include "KwMisc.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <functional>

#include "KwUtilQt.h"

namespace kw {

namespace {

int HAlignFlag(TAlignment a) {
  switch (a) {
    case taLeftJustify: return Qt::AlignLeft;
    case taRightJustify: return Qt::AlignRight;
    default: return Qt::AlignHCenter;
  }
}

// Children take their container's enabled state, also those that were disabled one by one.
void PassEnabledToChildren(QWidget* w) {
  // The state is read once and then forced on direct children only; a child container of these
  // classes passes it further down from its own changeEvent.
  const bool on = w->isEnabled();
  // children() also returns layouts and other plain objects, so the type test must come before the
  // static_cast.
  for (QObject* o : w->children())
    if (o->isWidgetType()) static_cast<QWidget*>(o)->setEnabled(on);
}

// True when no ancestor is collapsed. The item's own expansion and the scroll position play no
// part; null gives false, so callers can pass the result of TopItem untested.
bool ItemVisible(QTreeWidgetItem* it) {
  for (QTreeWidgetItem* p = it ? it->parent() : nullptr; p; p = p->parent())
    if (!p->isExpanded()) return false;
  return it != nullptr;
}

// The item drawn at the top of the viewport, or null when nothing is there. The tree methods take
// it before they change the tree and scroll back to it afterwards, so the view does not jump.
QTreeWidgetItem* TopItem(QTreeWidget* t) { return t->itemAt(QPoint(1, 1)); }

void RestoreTop(QTreeWidget* t, QTreeWidgetItem* top) {
  if (top) t->scrollToItem(top, QAbstractItemView::PositionAtTop);
}

// Counts ancestors: a top-level item has level 0, its children level 1.
int ItemLevel(QTreeWidgetItem* it) {
  int l = 0;
  for (QTreeWidgetItem* p = it->parent(); p; p = p->parent()) ++l;
  return l;
}

void ForEachItem(QTreeWidget* t, const std::function<void(QTreeWidgetItem*)>& f) {
  // The walk is held in a std::function because a lambda cannot name itself. A parent is visited
  // before its children.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* it) {
    f(it);
    for (int i = 0; i < it->childCount(); ++i) walk(it->child(i));
  };
  for (int i = 0; i < t->topLevelItemCount(); ++i) walk(t->topLevelItem(i));
}

// The expander's glyphs: a box with a plus or minus mark, doubled for the "all" buttons.
QPixmap ExpandGlyph(bool expand, bool all) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // drawRect with a size of 8 covers 9 pixels, so the strokes at offset 4 fall on the exact
  // centre. The second box of a doubled glyph overlaps the first and hides part of it with its
  // white fill.
  auto box = [&](int x, int y) {
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(Qt::white);
    p.drawRect(x, y, 8, 8);
    p.drawLine(x + 2, y + 4, x + 6, y + 4);
    if (expand) p.drawLine(x + 4, y + 2, x + 4, y + 6);
  };
  if (all) {
    box(1, 1);
    box(6, 6);
  } else {
    box(4, 4);
  }
  return pm;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Panel

TKwPanel::TKwPanel(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("KwPanel"));
  setFrameStyle(QFrame::Panel | QFrame::Raised);
}

void TKwPanel::SetBegColor(const QColor& c) {
  if (c != begColor_) { begColor_ = c; update(); }
}
void TKwPanel::SetEndColor(const QColor& c) {
  if (c != endColor_) { endColor_ = c; update(); }
}
// Clear and gradient exclude each other: turning one on turns the other off, while turning one off
// leaves the other alone. A clear panel also stops Qt from erasing the background before
// paintEvent.
void TKwPanel::SetDrawClear(bool b) {
  if (b == drawClear_) return;
  drawClear_ = b;
  if (b) drawGradient_ = false;
  setAttribute(Qt::WA_NoSystemBackground, b);
  repaint();
}
void TKwPanel::SetDrawGradient(bool b) {
  if (b == drawGradient_) return;
  drawGradient_ = b;
  if (b) drawClear_ = false;
  repaint();
}
void TKwPanel::SetText(const QString& t) {
  if (t == text_) return;
  text_ = t;
  repaint();
}
void TKwPanel::SetLayout(TTextLayout l) {
  if (l != layout_) { layout_ = l; update(); }
}
void TKwPanel::SetMargin(int m) {
  if (m != margin_) { margin_ = m; update(); }
}
void TKwPanel::SetWordWrap(bool w) {
  if (w != wordWrap_) { wordWrap_ = w; update(); }
}
// The caption and the text are separate strings, and both are drawn when set: the caption on one
// line centred in height, the text inside the margin with wrapping and its own vertical layout.
void TKwPanel::SetCaption(const QString& c) {
  caption_ = c;
  update();
}
void TKwPanel::SetAlignment(TAlignment a) {
  alignment_ = a;
  update();
}
void TKwPanel::SetColor(const QColor& c) {
  color_ = c;
  update();
}

// Holds no vertical flag; callers add AlignTop because TextRect does the vertical placing by
// moving the rectangle.
int TKwPanel::TextFlags() const { return (wordWrap_ ? Qt::TextWordWrap : 0) | HAlignFlag(alignment_); }

QRect TKwPanel::TextRect() const {
  QRect r = rect().adjusted(margin_, margin_, -margin_, -margin_);
  if (layout_ != tlTop) {
    // The text is measured with the same flags it is drawn with, otherwise wrapping could give
    // another height. With height 100, margin 4 and a text 20 high, bottom is 24 and d is 76:
    // bottom layout moves the top from 4 to 80, centre layout moves it by 38 to 42. A text too
    // tall for the panel makes d negative and moves the rectangle up.
    const QRect calc = fontMetrics().boundingRect(r, TextFlags() | Qt::AlignTop, text_);
    const int bottom = r.top() + calc.height();  // the measured text's bottom edge
    const int d = height() - bottom;
    r.translate(0, layout_ == tlBottom ? d : d / 2);
  }
  return r;
}

void TKwPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // canvas_ points at a painter on this stack frame, so it is valid only during the paint. The
  // guard object resets it on each way out, including the early returns below.
  canvas_ = &p;
  struct Clear {
    QPainter*& c;
    ~Clear() { c = nullptr; }
  } clear{canvas_};
  // A handler replaces the whole drawing, background and frame included.
  if (OnPaint) {
    OnPaint(this);
    return;
  }
  if (!drawClear_) p.fillRect(rect(), color_.isValid() ? color_ : palette().color(QPalette::Window));
  drawFrame(&p);
  if (!caption_.isEmpty())
    p.drawText(contentsRect(), HAlignFlag(alignment_) | Qt::AlignVCenter | Qt::TextSingleLine, caption_);
  if (!drawClear_ && drawGradient_) {
    kw::DrawGradient(p, contentsRect(), begColor_, endColor_);
  }
  // The text comes last so that it stands on top of the gradient.
  if (text_.isEmpty()) return;
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(TextRect(), TextFlags() | Qt::AlignTop, text_);
}

void TKwPanel::enterEvent(QEnterEvent* e) {
  QFrame::enterEvent(e);
  // mouseInside_ changes only together with a handler call; with no handler, or while the panel is
  // disabled, it keeps its value.
  if (isEnabled() && OnMouseEnter) {
    OnMouseEnter(this);
    mouseInside_ = true;
  }
}

void TKwPanel::leaveEvent(QEvent* e) {
  QFrame::leaveEvent(e);
  if (isEnabled() && OnMouseLeave) {
    OnMouseLeave(this);
    mouseInside_ = false;
  }
}

void TKwPanel::changeEvent(QEvent* e) {
  QFrame::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) {
    update();
    PassEnabledToChildren(this);
  }
}

void TKwPanel::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // Qt sends the release to the widget that was pressed even when the pointer has left it, so the
  // position test lets a user cancel a click by dragging away.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && OnClick) OnClick(this);
}

// ---------------------------------------------------------------------------------------------
// Flat button

TKwFlatBtn* MakeFlatButton(QWidget* Parent, const TKwCtl& Ctl) {
  auto* b = Make<TKwFlatBtn>(Parent, Ctl);
  b->SetFlat(true);
  // Push buttons in a QDialog are auto-default, which would let Enter press this one.
  b->setAutoDefault(false);
  return b;
}

TKwFlatBtn::TKwFlatBtn(QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("KwFlatBtn"));
  setAttribute(Qt::WA_Hover, true);
}

void TKwFlatBtn::SetAlignment(TAlignment a) {
  if (a != alignment_) { alignment_ = a; repaint(); }
}
void TKwFlatBtn::SetColor(const QColor& c) {
  color_ = c;
  update();
}
void TKwFlatBtn::SetFlat(bool f) {
  if (f != flat_) { flat_ = f; repaint(); }
}
void TKwFlatBtn::SetWordWrap(bool w) {
  if (w != wordWrap_) { wordWrap_ = w; repaint(); }
}
void TKwFlatBtn::SetGlyph(const QPixmap& p) {
  glyph_ = p;
  update();
}
QColor TKwFlatBtn::FontColor() const { return palette().color(QPalette::ButtonText); }
// The text colour has no field of its own; it lives in the ButtonText role of the palette, where
// FontColor reads it back.
void TKwFlatBtn::SetFontColor(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::ButtonText, c);
  setPalette(p);
}

void TKwFlatBtn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  QRect r = rect();
  // The whole area is filled first because the frame and face below are inset and would leave the
  // outermost pixels unpainted.
  p.fillRect(r, palette().color(QPalette::Button));
  r.adjust(1, 1, -1, -1);
  const bool pressed = isDown();
  // A flat button shows its frame only while it is hot and enabled. Otherwise it gets just a
  // dividing line on its left, left out when the button sits at the left edge of its parent (x of
  // 0 or 1).
  if (flat_ && (!isEnabled() || !hot_)) {
    framePainted_ = false;
    if (x() > 1) {
      p.setPen(palette().color(QPalette::Mid));
      p.drawLine(r.topLeft(), r.bottomLeft());
    }
  } else {
    framePainted_ = true;
    QStyleOptionButton o;
    o.initFrom(this);
    o.rect = r;
    o.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &o, &p, this);
    r.adjust(2, 2, -2, -2);
    // A pressed face moves one pixel right and down, and the glyph, text and focus frame move with
    // it because they are placed from r.
    if (pressed) r.translate(1, 1);
  }
  // Kept before the glyph and margins cut into r, so the focus frame surrounds the whole face.
  const QRect focusRect = r;
  p.fillRect(r, color_.isValid() ? color_ : palette().color(QPalette::Button));
  if (!glyph_.isNull()) {
    // A glyph needs at least one pixel of margin. The raised value stays in the field, so later
    // paints and the left margin of the text use it too.
    if (margin_ < 1) margin_ = 1;
    // The glyph's width is the free height rounded down to an even number: with r 17 high and
    // margin 1, s goes from 15 to 14 and the glyph is drawn 14 wide and 15 high. On a very low
    // button s can fall to zero or below; nothing is drawn then, and max keeps the text from
    // moving left.
    int s = r.height() - 2 * margin_;
    if (s % 2) --s;
    if (s > 0) p.drawPixmap(QRect(r.left() + margin_, r.top() + margin_, s, r.height() - 2 * margin_), glyph_);
    r.setLeft(r.left() + margin_ + std::max(s, 0) + spacing_);
  }
  int flags = HAlignFlag(alignment_) | Qt::TextShowMnemonic;
  if (alignment_ == taLeftJustify && margin_ > 0) r.setLeft(r.left() + margin_);
  if (wordWrap_) {
    flags |= Qt::TextWordWrap | Qt::AlignTop;
    // Wrapped text is measured first and the rectangle's top lowered by half the spare height to
    // centre the block. Text taller than the face starts at the top, so its first lines stay
    // readable.
    const int h = p.boundingRect(r, flags, text()).height();
    if (h < r.height()) r.setTop(r.top() + (r.height() - h) / 2);
  } else {
    flags |= Qt::AlignVCenter | Qt::TextSingleLine;
  }
  // Disabled text looks engraved: a light copy one pixel down and right, then the dark text over
  // it.
  if (!isEnabled()) {
    p.setPen(palette().color(QPalette::Light));
    p.drawText(r.translated(1, 1), flags, text());
    p.setPen(palette().color(QPalette::Dark));
  } else {
    p.setPen(FontColor());
  }
  p.drawText(r, flags, text());
  if (hasFocus()) {
    QStyleOptionFocusRect f;
    f.initFrom(this);
    f.rect = focusRect.adjusted(1, 1, -1, -1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, &p, this);
  }
}

void TKwFlatBtn::enterEvent(QEnterEvent* e) {
  QPushButton::enterEvent(e);
  // The button does not turn hot while some widget holds the mouse grab, so dragging across it
  // raises no frame.
  if (!hot_ && isEnabled() && !QWidget::mouseGrabber()) {
    hot_ = true;
    repaint();
  }
}

void TKwFlatBtn::leaveEvent(QEvent* e) {
  QPushButton::leaveEvent(e);
  if (hot_ && isEnabled()) {
    hot_ = false;
    repaint();
  }
}

TKwBitBtn::TKwBitBtn(QWidget* parent) : QPushButton(parent) { setObjectName(QStringLiteral("KwBitBtn")); }

void TKwBitBtn::SetColor(const QColor& c) {
  color_ = c;
  QPalette p = palette();
  p.setColor(QPalette::Button, c);
  setPalette(p);
}

// ---------------------------------------------------------------------------------------------
// Symbol speed button

TKwSpeedButton::TKwSpeedButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("KwSpeedButton"));
  // Without focus, a click leaves the keyboard with the control the user was working in.
  setFocusPolicy(Qt::NoFocus);
  QPalette p = palette();
  p.setColor(QPalette::ButtonText, Qt::black);
  setPalette(p);
  // Taken once from the palette at construction; a later palette change does not alter it.
  color_ = palette().color(QPalette::Button);
  // The handler runs before ModalResult is read, so it can still set the result or clear it to 0,
  // which keeps the dialog open. Outside a QDialog the result has no effect.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (OnClick) OnClick(this);
    if (ModalResult != 0)
      if (auto* d = qobject_cast<QDialog*>(window())) d->done(ModalResult);
  });
}

void TKwSpeedButton::SetStyle(TBtnStyle s) {
  if (s != style_) {
    style_ = s;
    update();
  }
}

QSize TKwSpeedButton::sizeHint() const { return QSize(23, 22); }

void TKwSpeedButton::mouseReleaseEvent(QMouseEvent* e) {
  // Must be stored before the base call, because that call emits clicked and a click handler may
  // want to know which modifiers were held at the release.
  releaseMods_ = e->modifiers();
  QAbstractButton::mouseReleaseEvent(e);
  setDown(false);  // never stays pressed
  update();
}

void TKwSpeedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect all = rect();
  auto paintPlain = [&] {
    QStyleOptionButton o;
    o.initFrom(this);
    o.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    style()->drawPrimitive(QStyle::PE_PanelButtonTool, &o, &p, this);
    QRect r = all.adjusted(2, 2, -2, -2);
    if (!glyph_.isNull()) {
      const QPixmap g = isEnabled() ? glyph_ : QPixmap(style()->generatedIconPixmap(QIcon::Disabled, glyph_, &o));
      // Without text the glyph has the full height; with text one line of the font is kept free
      // below it. The glyph is shrunk to fit but not enlarged: a 16 by 16 glyph on a 23 by 22
      // button has 19 by 18 pixels of room, stays 16 by 16 and lands at (3, 3).
      const int h = text().isEmpty() ? r.height() : std::max(0, r.height() - fontMetrics().height());
      const QSize gs = g.size().scaled(QSize(r.width(), std::max(h, 1)), Qt::KeepAspectRatio).boundedTo(g.size());
      p.drawPixmap(QRect(QPoint(r.center().x() - gs.width() / 2, r.top() + (h - gs.height()) / 2), gs), g);
      r.setTop(r.top() + h);
    }
    if (!text().isEmpty()) {
      p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
      p.drawText(r, Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
  };
  switch (style_) {
    case bsNone:
    case bsInvertText:
      paintPlain();
      return;
    case bsCaption: {
      paintPlain();
      // Both rectangles have the same size; the pressed one lies one pixel further right and down,
      // which moves the face and text when the button goes down.
      const QRect r = isDown() ? QRect(QPoint(2, 2), QPoint(width() - 2, height() - 2))
                               : QRect(QPoint(1, 1), QPoint(width() - 3, height() - 3));
      p.fillRect(r, color_);
      p.setFont(font());
      const int off = std::max(0, (r.height() - fontMetrics().height()) / 2);
      if (isEnabled()) {
        p.setPen(palette().color(QPalette::ButtonText));
        DrawAlignedText(p, text(), 2, r, 0, off);
      } else {
        p.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
        p.drawText(r.translated(1, 1), Qt::AlignCenter | Qt::TextSingleLine, text());
      }
      return;
    }
    default:
      break;
  }
  // Symbols: a button face, then the symbol inside it.
  p.fillRect(all, color_);
  QStyleOptionButton o;
  o.initFrom(this);
  o.rect = all;
  o.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
  style()->drawPrimitive(QStyle::PE_PanelButtonTool, &o, &p, this);
  const int m = SymbolMargin();
  // r with exclusive right and bottom edges, as the drawing below counts them.
  int L = 1 + m, T = 1 + m, R = width() - 1 - m, B = height() - 1 - m;
  // No room is left inside the margin, so the button shows its face only.
  if (R <= L || B <= T) return;
  const QColor ink = isEnabled() ? QColor(Qt::black) : palette().color(QPalette::Disabled, QPalette::Text);
  p.setPen(ink);
  p.setBrush(ink);
  // Finds a centred square with an odd side d, so that it has a middle pixel; limit caps the side,
  // and 0 means no cap. With an area 19 wide and 18 high, d becomes 19; a limit of 7 cuts it to 7,
  // and both x0 and y0 lie 6 pixels in from L and T.
  auto square = [&](int limit, int& x0, int& y0, int& d) {
    const int w = R - L, h = B - T;
    d = std::min(w, h);
    if (d % 2 == 0) ++d;
    if (limit > 0) {
      if (limit % 2 == 0) ++limit;
      if (limit < d) d = limit;
    }
    x0 = L + (w - d + 1) / 2;
    y0 = T + (h - d + 1) / 2;
  };
  int x0, y0, d;
  switch (style_) {
    case bsArrowLf:
    case bsArrowRt: {
      // Arrows keep a fixed size of 10 by 5 pixels whatever the button measures. Only their place
      // follows the button: sideways arrows point at the left or right edge of the area and are
      // centred in height, the others lie near the top or bottom and are centred in width.
      const int mid = T + (B - T) / 2, i = mid - 4;
      QPolygon tri;
      if (style_ == bsArrowLf)
        tri << QPoint(L + 5, i) << QPoint(L, i + 5) << QPoint(L + 5, i + 10);
      else
        tri << QPoint(R - 5, i) << QPoint(R, i + 5) << QPoint(R - 5, i + 10);
      p.drawPolygon(tri);
      break;
    }
    case bsArrowUp:
    case bsArrowDn: {
      const int j = L + (R - L) / 2 - 5;
      QPolygon tri;
      if (style_ == bsArrowUp)
        tri << QPoint(j, T + 6) << QPoint(j + 5, T + 1) << QPoint(j + 10, T + 6);
      else
        tri << QPoint(j, B - 6) << QPoint(j + 5, B - 1) << QPoint(j + 10, B - 6);
      p.drawPolygon(tri);
      break;
    }
    case bsCross: {
      square(7, x0, y0, d);
      // d is odd here, so P is even and the two diagonals meet in the middle row: with d 7, P is 8
      // and at c 4 both strokes paint x0 + 3 and x0 + 4. Each stroke is two pixels wide.
      const int P = d + (d % 2);
      p.setPen(isEnabled() ? palette().color(QPalette::ButtonText) : ink);
      for (int c = 0; c <= P; ++c) {
        const int y = y0 - 1 + c;
        p.drawPoint(x0 + c, y);
        p.drawPoint(x0 + c - 1, y);
        p.drawPoint(x0 + P - c, y);
        p.drawPoint(x0 + P - c - 1, y);
      }
      break;
    }
    case bsMinus:
    case bsPlus: {
      square(13, x0, y0, d);
      // Bars are two pixels thick and centred on their length: with d 13, half is 7, so the bar
      // fills offsets 6 and 7 and runs from offset 1 to 12. The plus adds the same bar upright.
      const int half = (d + 1) / 2;
      p.drawLine(x0 + 1, y0 + half, x0 + d - 1, y0 + half);
      p.drawLine(x0 + 1, y0 + half - 1, x0 + d - 1, y0 + half - 1);
      if (style_ == bsPlus) {
        p.drawLine(x0 + half, y0 + 1, x0 + half, y0 + d - 1);
        p.drawLine(x0 + half - 1, y0 + 1, x0 + half - 1, y0 + d - 1);
      }
      break;
    }
    case bsEllipsis: {
      R -= 1;
      square(13, x0, y0, d);
      // The dots sit near the bottom but do not rise above T. On a 23 by 22 button with margin 1,
      // R drops to 20, c is 11 and the dots start at x 7, 11 and 15, in rows 17 to 19.
      const int y = std::max(T, B - 2 * m);
      const int c = x0 + (d - 1) / 2;
      for (int x : {c - 4, c, c + 4}) p.fillRect(QRect(x, y - 1, 2, 3), ink);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Tree expander

TKwExpand::TKwExpand(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("KwExpand"));
  setGeometry(0, 0, 150, 28);
  // The buttons are children of this widget, so Qt deletes them with it, and the handlers below
  // may hold this for as long as the buttons live.
  auto mk = [this](const char* name, const QPixmap& glyph, const QString& tip) {
    auto* b = new TKwSpeedButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->SetGlyph(glyph);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
  };
  bExpAll = mk("bExpAll", ExpandGlyph(true, true), tr("Expand all"));
  bExp = mk("bExp", ExpandGlyph(true, false), tr("Expand one level"));
  bCol = mk("bCol", ExpandGlyph(false, false), tr("Collapse one level"));
  bColAll = mk("bColAll", ExpandGlyph(false, true), tr("Collapse all"));
  bSpinUp = new TKwSpeedButton(this);
  bSpinUp->setObjectName(QStringLiteral("bSpinUp"));
  bSpinUp->SetStyle(bsArrowUp);
  bSpinUp->SetMargin(1);
  bSpinUp->setAccessibleName(tr("Raise the level"));
  bSpinDown = new TKwSpeedButton(this);
  bSpinDown->setObjectName(QStringLiteral("bSpinDown"));
  bSpinDown->SetStyle(bsArrowDn);
  bSpinDown->SetMargin(1);
  bSpinDown->setAccessibleName(tr("Lower the level"));
  pLevel = new TKwPanel(this);
  pLevel->setObjectName(QStringLiteral("pLevel"));
  pLevel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  pLevel->setLineWidth(2);
  // The caption is the only place the level is stored: Level parses it and SpinClick writes it
  // back.
  pLevel->SetCaption(QStringLiteral("3"));
  pLevel->setToolTip(tr("Expand to this level"));
  bExpAll->OnClick = [this](QObject*) { ExpandAll(); };
  bExp->OnClick = [this](QObject*) { ExpandLevel(); };
  bCol->OnClick = [this](QObject*) { CollapseLevel(); };
  bColAll->OnClick = [this](QObject*) { CollapseAll(); };
  bSpinUp->OnClick = [this](QObject*) { SpinClick(true); };
  bSpinDown->OnClick = [this](QObject*) { SpinClick(false); };
  pLevel->OnClick = [this](QObject*) { ExpandToLevel(); };
  LayoutChildren();
}

void TKwExpand::LayoutChildren() {
  // Widths are whole pixels and the level panel takes what is left over. At 153 by 28, a is 30 and
  // h is 26: four buttons of 30, the spin buttons at 120 with width 15 and height 13, and the
  // panel from 135 with 18 pixels.
  const int a = width() / 5, h = height() - 2;
  TKwSpeedButton* bs[4] = {bExpAll, bExp, bCol, bColAll};
  for (int i = 0; i < 4; ++i) bs[i]->setGeometry(i * a, 0, a, h);
  const int sw = a / 2;
  bSpinUp->setGeometry(4 * a, 0, sw, h / 2);
  bSpinDown->setGeometry(4 * a, h / 2, sw, h - h / 2);
  pLevel->setGeometry(4 * a + sw, 0, width() - (4 * a + sw), h);
  for (QObject* o : children())
    if (o->isWidgetType()) static_cast<QWidget*>(o)->update();
}

void TKwExpand::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  LayoutChildren();
}

int TKwExpand::Level() const {
  // Text that is not a whole number counts as level 3, the same as the starting caption.
  bool ok = false;
  const int n = pLevel->Caption().trimmed().toInt(&ok);
  return ok ? n : 3;
}

void TKwExpand::SetLevelText(const QString& s) { pLevel->SetCaption(s); }
QString TKwExpand::LevelText() const { return pLevel->Caption(); }

void TKwExpand::ExpandAll() {
  if (!tree_) return;
  QTreeWidgetItem* top = TopItem(tree_);
  tree_->expandAll();
  // Opened nodes push rows down, so the item that was on top is scrolled back there.
  RestoreTop(tree_, top);
}

void TKwExpand::CollapseAll() {
  if (!tree_) return;
  QTreeWidgetItem* top = TopItem(tree_);
  tree_->collapseAll();
  // Scrolling to an item under a collapsed parent makes QTreeView expand that parent again, which
  // would undo the collapse; hence the test.
  if (ItemVisible(top)) RestoreTop(tree_, top);
}

void TKwExpand::ExpandLevel() {
  if (!tree_) return;
  QTreeWidgetItem* top = TopItem(tree_);
  // Walks down through open nodes and opens the first closed one on each branch, without going
  // into it. Branches of different depth therefore each advance by one level per call; leaves are
  // skipped.
  std::function<void(QTreeWidgetItem*)> step = [&](QTreeWidgetItem* it) {
    if (it->childCount() == 0) return;
    if (it->isExpanded()) {
      for (int i = 0; i < it->childCount(); ++i) step(it->child(i));
    } else {
      it->setExpanded(true);
    }
  };
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) step(tree_->topLevelItem(i));
  RestoreTop(tree_, top);
}

void TKwExpand::CollapseLevel() {
  if (!tree_) return;
  QTreeWidgetItem* top = TopItem(tree_);
  // A node is closed when it is collapsed or has no children; an open node closes once all its
  // children are closed, so each call closes the deepest open level only.
  std::function<bool(QTreeWidgetItem*)> closed = [&](QTreeWidgetItem* it) {
    if (!it->isExpanded() || it->childCount() == 0) return true;
    // The loop does not stop at the first open child, because every child branch has to fold its
    // own deepest level in the same call.
    bool all = true;
    for (int i = 0; i < it->childCount(); ++i)
      if (!closed(it->child(i))) all = false;
    if (all) it->setExpanded(false);
    // A node closed just now still reports open, which keeps its parent open until the next call.
    // With a root, a child A and a leaf below A, the first call closes A and the second closes the
    // root.
    return false;
  };
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) closed(tree_->topLevelItem(i));
  if (top) {
    if (ItemVisible(top))
      RestoreTop(tree_, top);
    else if (top->parent()) {
      // The old top item is hidden now, so the nearest ancestor still showing takes its place. The
      // climb ends at a top-level item at the latest, since that has no parent to hide it.
      QTreeWidgetItem* p = top->parent();
      while (p && !ItemVisible(p)) p = p->parent();
      RestoreTop(tree_, p);
    }
  }
}

void TKwExpand::ExpandToLevel() {
  if (!tree_) return;
  const int n = Level();
  QTreeWidgetItem* top = TopItem(tree_);
  // Everything is closed first, or nodes deeper than the wanted level would stay open from before.
  tree_->collapseAll();
  ForEachItem(tree_, [&](QTreeWidgetItem* it) {
    // Nodes above level n are opened, so items down to level n show: with n 2, levels 0 and 1 open
    // and level 2 becomes visible. With n 0 only the top-level items remain.
    if (ItemLevel(it) < n && it->childCount() > 0) it->setExpanded(true);
  });
  if (ItemVisible(top)) RestoreTop(tree_, top);
}

void TKwExpand::SpinClick(bool up) {
  int n = Level();
  // The level stops at 0 going down and has no upper bound; a number beyond the tree's depth just
  // opens everything. The tree follows at once, without a click on the panel.
  n = up ? n + 1 : n - 1;
  if (n < 0) n = 0;
  SetLevelText(QString::number(n));
  ExpandToLevel();
}

// ---------------------------------------------------------------------------------------------
// Group boxes

TGroupBoxOptions::TGroupBoxOptions() : captionFont_(QApplication::font()) {}

void TGroupBoxOptions::SetCaptionSpaces(bool b) {
  if (b != captionSpaces_) { captionSpaces_ = b; Changed(); }
}
void TGroupBoxOptions::SetShowBorder(bool b) {
  if (b != showBorder_) { showBorder_ = b; Changed(); }
}
void TGroupBoxOptions::SetCaptionPos(TGroupBoxCaptionPos p) {
  if (p != captionPos_) { captionPos_ = p; Changed(); }
}
void TGroupBoxOptions::SetCaptionFont(const QFont& f) {
  captionFont_ = f;
  Changed();
}

TKwCustomGroupBox::TKwCustomGroupBox(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("KwGroupBox"));
  // Changing an option from outside thus reaches the box without a further call by the owner.
  Options.OnChange = [this] { OptionsChanged(); };
}

void TKwCustomGroupBox::SetCaption(const QString& c) {
  caption_ = c;
  OptionsChanged();
}

QColor TKwCustomGroupBox::Color() const { return palette().color(QPalette::Window); }
void TKwCustomGroupBox::SetColor(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  // A plain child QWidget does not paint its palette's Window colour unless this is on.
  setAutoFillBackground(true);
}

void TKwCustomGroupBox::OptionsChanged() { update(); }

void TKwCustomGroupBox::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) {
    update();
    PassEnabledToChildren(this);
  }
}

void TKwCustomGroupBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont cf = Options.CaptionFont();
  p.setFont(cf);
  const QFontMetrics fm(cf);
  // Half the caption's height: the frame is pulled in by H on the caption's side, so its line runs
  // through the middle of the caption.
  const int H = fm.height() / 2;
  // The comparisons and the modulo below rely on the order of the enum: top, bottom, left and
  // right positions in that order, three of each. Inserting or reordering values would break both.
  const TGroupBoxCaptionPos pos = Options.CaptionPos();
  const int w = width(), h = height();
  QRect R;  // exclusive right and bottom as (left, top, right, bottom)
  if (pos <= gbTopRight)
    R = QRect(QPoint(0, H), QPoint(w, h));
  else if (pos <= gbBottomRight)
    R = QRect(QPoint(0, 0), QPoint(w, h - H));
  else if (pos <= gbLeftBottom)
    R = QRect(QPoint(H, 0), QPoint(w, h));
  else
    R = QRect(QPoint(0, 0), QPoint(w - H, h));
  auto frame = [&](const QRect& r, const QColor& c) {
    p.setPen(c);
    p.setBrush(Qt::NoBrush);
    // R holds w and h as its right and bottom, and drawRect paints one pixel past the rectangle's
    // size. Subtracting 2 makes up for both: at width 100 the outline covers columns 0 to 99.
    p.drawRect(QRect(r.topLeft(), QPoint(r.right() - 2, r.bottom() - 2)));
  };
  QColor frameColor;
  if (Ctl3D) {
    // The light frame goes first, one pixel off, so that the dark one drawn over it leaves an
    // etched edge.
    if (Options.ShowBorder()) frame(R.translated(1, 1), palette().color(QPalette::Light));
    frameColor = palette().color(QPalette::Dark);
  } else {
    frameColor = palette().color(QPalette::Shadow);
  }
  // etchedLine_, frameRect_ and captionRect_ record what this paint drew. They are reset on each
  // paint, so nothing remains from an earlier caption or border.
  etchedLine_ = false;
  frameRect_ = Options.ShowBorder() ? R : QRect();
  if (Options.ShowBorder()) {
    frame(R, frameColor);
  } else if (!caption_.isEmpty()) {
    p.setPen(QColor(Qt::gray));
    p.drawLine(0, H, w, H);
    p.setPen(QColor(Qt::white));
    p.drawLine(0, H + 1, w, H + 1);
    etchedLine_ = true;
  }

  captionRect_ = QRect();
  if (caption_.isEmpty()) return;
  QString t = caption_;
  if (Options.CaptionSpaces()) {
    t = QLatin1Char(' ') + t + QLatin1Char(' ');
    if (pos == gbLeftTop || pos == gbRightBottom) t += QLatin1Char(' ');
  }
  const int tw = fm.horizontalAdvance(t), th = fm.height();
  const QColor shadow = isEnabled() ? palette().color(QPalette::WindowText) : palette().color(QPalette::Dark);
  auto draw = [&](const std::function<void(const QColor&, int)>& textAt) {
    if (!isEnabled()) textAt(palette().color(QPalette::Light), 1);  // engraved
    textAt(shadow, 0);
  };
  if (pos <= gbBottomRight) {
    QRect r(6, 0, w - 6, th + 1);
    if (pos >= gbBottomLeft) r.translate(0, h - th);
    const int col = (pos % 3);
    const int align = col == 0 ? Qt::AlignLeft : col == 1 ? Qt::AlignHCenter : Qt::AlignRight;
    // alignedRect mirrors left and right in a right-to-left layout. The width is capped at the
    // room available, so an overlong caption is cut at its end and not at both sides.
    const QRect box = QStyle::alignedRect(layoutDirection(), Qt::Alignment(align | Qt::AlignVCenter),
                                          QSize(std::min(tw, r.width()), th), r);
    // Covers the frame line behind the caption, which leaves the gap the text stands in.
    p.fillRect(box, palette().color(QPalette::Window));
    draw([&](const QColor& c, int off) {
      p.setPen(c);
      p.drawText(box.translated(off, off), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, t);
    });
    captionRect_ = box;
    return;
  }
  // Sides: the caption runs up the left side or down the right side, when the font can turn.
  if (!QFontDatabase::isScalable(QFontInfo(cf).family(), QFontInfo(cf).styleName())) return;
  const bool left = pos <= gbLeftBottom;
  // y is where the turned text starts: its lower end on the left side, where it runs up, and its
  // upper end on the right, where it runs down. With h 200 and tw 60 the left values are 68, 130
  // and 184; subtracting tw gives 8, 70 and 124 on the right, so both sides cover the same spans
  // (8 to 68, 70 to 130, 124 to 184).
  int y;
  const int which = (pos - gbLeftTop) % 3;
  if (which == 0)
    y = tw + 8;
  else if (which == 1)
    y = (h - tw) / 2 + tw;
  else
    y = h - 16;
  if (!left) y -= tw;
  const int x = left ? 0 : w;
  const QRect local(0, 0, tw, th);
  draw([&](const QColor& c, int off) {
    p.save();
    p.translate(x + off, y + off);
    p.rotate(left ? -90 : 90);
    if (off == 0) p.fillRect(local, palette().color(QPalette::Window));
    p.setPen(c);
    p.drawText(local, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, t);
    p.restore();
  });
  captionRect_ = left ? QRect(0, y - tw, th, tw) : QRect(w - th, y, th, tw);
}

// ---------------------------------------------------------------------------------------------
// Radio groups

TGroupButton::TGroupButton(TKwCustomRadioGroup* group) : QRadioButton(group), group_(group) {
  setAutoExclusive(false);  // the group keeps exactly its ItemIndex checked
  // Stays hidden until ArrangeButtons has given it a place.
  hide();
  setEnabled(group->isEnabled());
  // The button registers itself, so creating one already raises ButtonCount; callers must not add
  // it again.
  group->buttons_.push_back(this);
  connect(this, &QAbstractButton::clicked, this, [this] { group_->ButtonClicked(this); });
}

TGroupButton::~TGroupButton() {
  // Deleting a button shortens the group's list, which is what lets the delete loops over
  // buttons_.back() end.
  auto& v = group_->buttons_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TGroupButton::keyPressEvent(QKeyEvent* e) {
  // The group's handler sees the key before the radio button acts on it.
  if (group_->OnKeyDown) group_->OnKeyDown(group_, e);
  QRadioButton::keyPressEvent(e);
}

TKwCustomRadioGroup::TKwCustomRadioGroup(QWidget* parent) : TKwCustomGroupBox(parent) {
  setObjectName(QStringLiteral("KwRadioGroup"));
}

TKwCustomRadioGroup::~TKwCustomRadioGroup() {
  // The buttons must go here: each one's destructor touches buttons_, which would already be
  // destroyed if they were left to QWidget's deletion of children.
  updating_ = true;
  while (!buttons_.empty()) delete buttons_.back();
}

void TKwCustomRadioGroup::SetColumns(int n) {
  n = std::clamp(n, 1, 16);
  if (n != columns_) {
    columns_ = n;
    ArrangeButtons();
    update();
  }
}

void TKwCustomRadioGroup::SetItemIndex(int i) {
  // -1 means no selection, and in an empty group any index becomes -1.
  i = std::clamp(i, -1, ButtonCount() - 1);
  if (i == itemIndex_) return;
  updating_ = true;
  // With auto-exclusion off, Qt does not release the old button, so it is unchecked by hand.
  // Neither OnChange nor OnClick runs for an index set from code.
  if (itemIndex_ >= 0 && itemIndex_ < ButtonCount()) buttons_[itemIndex_]->setChecked(false);
  itemIndex_ = i;
  if (i >= 0) buttons_[i]->setChecked(true);
  updating_ = false;
}

void TKwCustomRadioGroup::SetItems(const QStringList& items) {
  items_ = items;
  // A selection past the end of a shorter list moves to its last item: index 4 with three items
  // becomes 2, and with no items -1.
  if (itemIndex_ >= items_.size()) itemIndex_ = static_cast<int>(items_.size()) - 1;
  UpdateButtons();
}

void TKwCustomRadioGroup::ButtonClicked(TGroupButton* b) {
  if (updating_) return;
  const auto it = std::find(buttons_.begin(), buttons_.end(), b);
  if (it == buttons_.end()) return;
  const int i = static_cast<int>(it - buttons_.begin());
  if (i == itemIndex_) {
    b->setChecked(true);  // a click on the checked button keeps it checked
  } else {
    SetItemIndex(i);
  }
  // Both callbacks run on each user click, also when the selected button was clicked again and the
  // index stayed the same.
  if (OnChange) OnChange(this);
  if (OnClick) OnClick(this);
}

void TKwCustomRadioGroup::UpdateButtons() {
  updating_ = true;
  while (ButtonCount() < items_.size()) {
    auto* b = new TGroupButton(this);
    // The constructor has already counted the new button, hence the minus 1: the first is named
    // with suffix _0. Names are given at creation and do not follow a later rename of the group.
    b->setObjectName((objectName().isEmpty() ? QStringLiteral("Item") : objectName()) + QStringLiteral("_") +
                     QString::number(ButtonCount() - 1));
  }
  while (ButtonCount() > items_.size()) delete buttons_.back();
  for (int i = 0; i < ButtonCount(); ++i) {
    buttons_[i]->setText(items_[i]);
    buttons_[i]->setChecked(i == itemIndex_);
  }
  updating_ = false;
  ArrangeButtons();
  update();
}

void TKwCustomRadioGroup::ArrangeButtons() {
  const int n = ButtonCount();
  // Without this return, perCol would be 0 and the division below would fail.
  if (n == 0) return;
  const QFontMetrics fm(font());
  // Rounded up, and filled column by column: 7 buttons in 3 columns give perCol 3 and columns of
  // 3, 3 and 1. Button 4 lands in column 1, row 1.
  const int perCol = (n + columns_ - 1) / columns_;
  const int bw = (width() - 10) / columns_;
  int A = height();
  const bool framed = Options.ShowBorder() || !Caption().isEmpty();
  // Room for the caption line is taken off. With height 120 and a font 15 high, A is 100; three
  // rows get 33 each and start at 16. Half of the pixels left by the division go above the first
  // row.
  if (framed) A -= fm.height() + 5;
  const int bh = A / perCol;
  const int top = framed ? (A % perCol) / 2 + fm.height() + 1 : 2;
  for (int i = 0; i < n; ++i) {
    TGroupButton* b = buttons_[i];
    b->setLayoutDirection(layoutDirection());
    int left = (i / perCol) * bw + 8;
    // Mirrors the column: with width 310 and three columns, bw is 100 and the first column moves
    // from 8 to 202.
    if (layoutDirection() == Qt::RightToLeft) left = width() - left - bw;
    b->setGeometry(left, (i % perCol) * bh + top, bw, bh);
    b->show();
  }
}

void TKwCustomRadioGroup::resizeEvent(QResizeEvent* e) {
  TKwCustomGroupBox::resizeEvent(e);
  ArrangeButtons();
}

void TKwCustomRadioGroup::changeEvent(QEvent* e) {
  TKwCustomGroupBox::changeEvent(e);
  // Row heights and the top offset come from the font's height.
  if (e->type() == QEvent::FontChange) ArrangeButtons();
}

void TKwCustomRadioGroup::OptionsChanged() {
  // A border or caption changes the room left for the buttons, so a repaint alone would not do.
  ArrangeButtons();
  update();
}

// ---------------------------------------------------------------------------------------------
// Integer list

int TKwIntegerList::Add(int Value) {
  // counts_ holds how often each value occurs, which answers this without scanning the list. A
  // refused duplicate returns -1 and changes nothing.
  if (!AllowDuplicates && counts_.count(Value)) return -1;
  items_.push_back(Value);
  ++counts_[Value];
  return static_cast<int>(items_.size()) - 1;
}

int TKwIntegerList::IndexOf(int Value) const {
  // Absent values are settled by counts_, so the search below is sure to find one; duplicates give
  // the first position.
  if (!counts_.count(Value)) return -1;
  const auto it = std::find(items_.begin(), items_.end(), Value);
  return static_cast<int>(it - items_.begin());
}

int TKwIntegerList::GetItem(int i) const {
  // An index out of range yields -1, which a stored -1 looks the same as; compare with Count where
  // that matters.
  if (i < 0 || i >= Count()) return -1;
  return items_[i];
}

void TKwIntegerList::Delete(int i) {
  if (i < 0 || i >= Count()) return;
  const int v = items_[i];
  items_.erase(items_.begin() + i);
  // Add and IndexOf test only whether a key exists, so an entry that reaches zero has to be
  // erased. From 5, 7, 5, deleting the first 5 leaves a count of 1; only deleting the other lets
  // Add take a 5 again with duplicates off.
  if (--counts_[v] == 0) counts_.erase(v);
}

void TKwIntegerList::Clear() {
  items_.clear();
  counts_.clear();
}

// ---------------------------------------------------------------------------------------------
// Colour combo box

const std::vector<std::pair<const char*, QRgb>>& StandardColors() {
  static const std::vector<std::pair<const char*, QRgb>> colors = {
      {"Black", 0xFF000000},   {"Maroon", 0xFF800000}, {"Green", 0xFF008000},  {"Olive", 0xFF808000},
      {"Navy", 0xFF000080},    {"Purple", 0xFF800080}, {"Teal", 0xFF008080},   {"Gray", 0xFF808080},
      {"Silver", 0xFFC0C0C0},  {"Red", 0xFFFF0000},    {"Lime", 0xFF00FF00},   {"Yellow", 0xFFFFFF00},
      {"Blue", 0xFF0000FF},    {"Fuchsia", 0xFFFF00FF}, {"Aqua", 0xFF00FFFF},  {"White", 0xFFFFFFFF},
      {"Money Green", 0xFFC0DCC0}, {"Sky Blue", 0xFFA6CAF0}, {"Cream", 0xFFFFFBF0}, {"Medium Gray", 0xFFA0A0A4},
  };
  return colors;
}

TKwColorCombo::TKwColorCombo(QWidget* parent) : QComboBox(parent) {
  setObjectName(QStringLiteral("KwColorCombo"));
  for (const auto& [name, rgb] : StandardColors()) {
    QPixmap sw(14, 14);
    sw.fill(QColor::fromRgba(rgb));
    // The temporary painter ends with this statement, before the pixmap is copied into the icon. A
    // size of 13 draws the outline exactly on the border of the 14 by 14 swatch.
    QPainter(&sw).drawRect(0, 0, 13, 13);
    // The colour travels as the item's user data, where ItemColor reads it; the name is only the
    // label.
    addItem(QIcon(sw), QString::fromLatin1(name), QColor::fromRgba(rgb));
  }
  // Connected after the list is filled, so adding the first item, which selects it, is not
  // reported. Later changes are reported whether the user or code makes them.
  connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
    if (OnChange) OnChange(this);
  });
}

void TKwColorCombo::SetText(const QString& name) {
  // Matches the whole name regardless of case; an unknown name leaves the selection as it is.
  const int i = findText(name.trimmed(), Qt::MatchFixedString);
  if (i >= 0) setCurrentIndex(i);
}

QColor TKwColorCombo::ItemColor(int i) const { return itemData(i).value<QColor>(); }

// Gives an invalid colour when nothing is selected.
QColor TKwColorCombo::SelectedColor() const { return currentIndex() >= 0 ? ItemColor(currentIndex()) : QColor(); }

void TKwColorCombo::SetSelectedColor(const QColor& c) {
  for (int i = 0; i < count(); ++i)
    if (ItemColor(i).rgb() == c.rgb()) {
      setCurrentIndex(i);
      return;
    }
  QPixmap sw(14, 14);
  sw.fill(c);
  // A colour not in the list is added under its hex name and stays there, so choosing it again
  // finds this item and adds no second one.
  addItem(QIcon(sw), c.name(), c);
  setCurrentIndex(count() - 1);
}

}  // namespace kw
