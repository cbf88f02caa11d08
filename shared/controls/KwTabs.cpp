/*
 * Implements a tab widget with a self-painted tab bar whose page changes by mouse and keyboard go
 * through one check, CanChange. That check commits an open cell editor, refuses disabled pages and
 * then asks OnChanging; only afterwards is the current index moved. The bar reads sizes, colours
 * and tab position from its owning TKwTabs. User changes reach OnChange through Qt's
 * currentChanged signal, while SetActivePage silences that signal and reports the change itself.
 */
#include "KwTabs.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionTab>

#include <stdexcept>

#include "KwGrid.h"

namespace kw {

TKwTabBar::TKwTabBar(TKwTabs* tabs) : QTabBar(tabs), tabs_(tabs) {
  setObjectName(QStringLiteral("KwTabBar"));
  setDrawBase(true);
  // Without this Qt may stretch the tabs beyond the sizes tabSizeHint returns.
  setExpanding(false);
  setElideMode(Qt::ElideNone);
  setUsesScrollButtons(true);
}

// Works in along and across the bar, then maps back to width and height, so tabWidth_ is always
// the length along the bar. With tabs on the right, tabWidth_ 80 and tabHeight_ 24 give QSize(24,
// 80). A value of 0 or less keeps the natural size.
QSize TKwTabBar::tabSizeHint(int index) const {
  QSize s = QTabBar::tabSizeHint(index);
  const bool vertical = tabs_->tabPos_ == tpRight;
  int along = vertical ? s.height() : s.width();
  int across = vertical ? s.width() : s.height();
  if (vertical) along = fontMetrics().horizontalAdvance(tabText(index)) + 16;  // the caption runs downwards
  if (tabs_->tabWidth_ > 0) along = tabs_->tabWidth_;
  if (tabs_->tabHeight_ > 0) across = tabs_->tabHeight_;
  return vertical ? QSize(across, along) : QSize(along, across);
}

void TKwTabBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor face = palette().color(QPalette::Button);
  for (int i = 0; i < count(); ++i) {
    if (i < 0 || i >= tabs_->count()) throw std::logic_error("aTabIndex=" + std::to_string(i));
    const bool active = i == currentIndex();
    const bool enabled = tabs_->PageEnabled(i);
    QRect r = tabRect(i);
    switch (tabs_->tabPos_) {
      // The active tab keeps its full height and the others start 2 pixels lower, so it stands
      // out; the 3 pixels cut from the right form the gap between tabs.
      case tpTop: r.adjust(0, active ? 0 : 2, -3, 0); break;
      case tpBottom: r.adjust(0, 0, -3, active ? 0 : -2); break;
      case tpRight: r.adjust(0, 0, active ? 0 : -2, -2); break;
      default: throw std::logic_error("Unknown TabPosition=" + std::to_string(tabs_->tabPos_));
    }
    const bool strong = active && enabled;
    p.fillRect(r, strong ? tabs_->activeTabColor_ : face);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    const QString caption = tabText(i);
    if (tabs_->tabPos_ == tpRight) {
      // Caption written downwards, clipped to the tab.
      p.save();
      p.setClipRect(r);
      // After the move to the tab's top right corner and the quarter turn, x runs down the tab and
      // y runs to the left. That is why the text rectangle below takes its width from r.height()
      // and its height from r.width().
      p.translate(r.right() - 2, r.top() + 6);
      p.rotate(90);
      p.setPen(strong ? tabs_->activeFontColor_ : palette().color(enabled ? QPalette::Active : QPalette::Disabled,
                                                                    QPalette::ButtonText));
      p.drawText(QRect(0, 0, r.height() - 6, r.width() - 2), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 caption);
      p.restore();
      continue;
    }
    const int flags = Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
    if (!enabled) {
      // A light copy one pixel down and right under the dark text gives the engraved look of a
      // disabled caption.
      p.setPen(palette().color(QPalette::Light));
      p.drawText(r.translated(1, 1), flags, caption);
      p.setPen(palette().color(QPalette::Dark));
    } else {
      p.setPen(strong ? tabs_->activeFontColor_ : palette().color(QPalette::ButtonText));
    }
    p.drawText(r, flags, caption);
  }
}

// The check must come before the base handler, which performs the selection. A refused press is
// accepted and dropped; a press on the current tab changes no page but still commits an open edit.
void TKwTabBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    const int i = tabAt(e->position().toPoint());
    if (i >= 0 && i != currentIndex()) {
      if (!tabs_->CanChange(tabs_->widget(i))) {
        e->accept();
        return;
      }
    } else if (i >= 0) {
      tabs_->CommitPendingEdit();
    }
  }
  QTabBar::mousePressEvent(e);
}

void TKwTabBar::keyPressEvent(QKeyEvent* e) {
  const bool vertical = tabs_->tabPos_ == tpRight;
  const int back = vertical ? Qt::Key_Up : Qt::Key_Left;
  const int fwd = vertical ? Qt::Key_Down : Qt::Key_Right;
  if (e->key() == back || e->key() == fwd) {
    // The arrow keys stop at a disabled neighbour.
    const int target = currentIndex() + (e->key() == fwd ? 1 : -1);
    if (target < 0 || target >= count()) {
      e->accept();
      return;
    }
    // The order matters: a disabled neighbour is rejected before CanChange can commit an edit or
    // call OnChanging.
    if (!tabs_->PageEnabled(target) || !tabs_->CanChange(tabs_->widget(target))) {
      e->accept();
      return;
    }
    setCurrentIndex(target);
    e->accept();
    return;
  }
  QTabBar::keyPressEvent(e);
}

// Ignoring the event passes it to the parent and keeps QTabBar from switching pages by wheel,
// which would bypass CanChange.
void TKwTabBar::wheelEvent(QWheelEvent* e) { e->ignore(); }

TKwTabs::TKwTabs(QWidget* parent) : QTabWidget(parent) {
  setObjectName(QStringLiteral("KwTabs"));
  bar_ = new TKwTabBar(this);
  // Qt requires the custom bar to be installed before the first page is added.
  setTabBar(bar_);
  connect(this, &QTabWidget::currentChanged, this, [this](int) {
    if (!fromCode_ && !Loading && OnChange) OnChange(this);
  });
}

// The width is refitted because each added page reduces the share of the others. Adding the first
// page makes it current, so OnChange fires then unless Loading is set.
int TKwTabs::AddPage(QWidget* page, const QString& caption) {
  const int i = addTab(page, caption);
  FitTabWidths();
  return i;
}

// isEnabledTo stops below the tab control, so the result describes the page itself, not whether
// the whole control is disabled. An index out of range gives a null widget and false.
bool TKwTabs::PageEnabled(int i) const {
  QWidget* w = widget(i);
  return w && w->isEnabledTo(const_cast<TKwTabs*>(this)) && !w->testAttribute(Qt::WA_ForceDisabled);
}

// Does not ask CanChange. The flag mutes the signal handler so that OnChange fires once, from
// here, even if the page was already current. A widget that is not a page leaves currentWidget()
// different and fires nothing.
void TKwTabs::SetActivePage(QWidget* page) {
  fromCode_ = true;
  setCurrentWidget(page);
  fromCode_ = false;
  if (!Loading && page && currentWidget() == page && OnChange) OnChange(this);
}

void TKwTabs::SetRaggedRight(bool b) {
  raggedRight_ = b;
  FitTabWidths();
  bar_->updateGeometry();
  bar_->update();
}

void TKwTabs::SetTabWidth(int w) {
  tabWidth_ = w;
  bar_->setIconSize(bar_->iconSize());  // makes the bar recompute its tab sizes
  bar_->updateGeometry();
  bar_->update();
}

void TKwTabs::SetTabHeight(int h) {
  tabHeight_ = h;
  bar_->setIconSize(bar_->iconSize());
  bar_->updateGeometry();
  bar_->update();
}

void TKwTabs::SetTabPosition(TTabPosition p) {
  switch (p) {
    case tpTop: setTabPosition(QTabWidget::North); break;
    case tpBottom: setTabPosition(QTabWidget::South); break;
    case tpRight: setTabPosition(QTabWidget::East); break;
    default: throw std::logic_error("???");  // tabs on the left are not drawn
  }
  tabPos_ = p;
}

// Climbs from the focus widget to the nearest item view and stops there. Only a focus widget
// inside the viewport counts as an editor; focus on the view itself means there is nothing to
// commit.
void TKwTabs::CommitPendingEdit() {
  // A grid editing a cell when the page changes keeps the edited text.
  QWidget* fw = QApplication::focusWidget();
  for (QWidget* w = fw; w; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      if (fw != view && view->viewport()->isAncestorOf(fw)) {
        // Called by name because these slots are protected in QAbstractItemView. Committing comes
        // first, since closing with NoHint does not save the text.
        QMetaObject::invokeMethod(view, "commitData", Q_ARG(QWidget*, fw));
        QMetaObject::invokeMethod(view, "closeEditor", Q_ARG(QWidget*, fw),
                                  Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
      }
      return;
    }
  }
}

// The edit is committed even if the change is then refused. A handler that leaves AllowChange
// alone permits the change.
bool TKwTabs::CanChange(QWidget* target) {
  CommitPendingEdit();
  if (target && indexOf(target) >= 0 && !PageEnabled(indexOf(target))) return false;
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  return allow;
}

// Shares the width equally, less 2 pixels per tab: 400 pixels and 4 pages give 98. Ragged or
// right-hand tabs return early and leave tabWidth_ unchanged.
void TKwTabs::FitTabWidths() {
  if (raggedRight_ || tabPos_ == tpRight) return;
  const int n = count();
  if (n > 0 && n < width()) SetTabWidth(width() / n - 2);
}

void TKwTabs::resizeEvent(QResizeEvent* e) {
  FitTabWidths();
  QTabWidget::resizeEvent(e);
}

void TKwTabs::changeEvent(QEvent* e) {
  QTabWidget::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) {
    // PageEnabled leaves out the control's own state, so the pages must carry the flag themselves
    // for their tabs to be drawn greyed.
    for (int i = 0; i < count(); ++i) widget(i)->setEnabled(isEnabled());
    update();
  }
}

// Ctrl+Tab moves one page and stops at either end or at a disabled page. The event is accepted
// even when nothing moves, so that the base class does not do its own switching without CanChange.
void TKwTabs::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && (e->modifiers() & Qt::ControlModifier)) {
    const bool back = e->key() == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
    const int target = currentIndex() + (back ? -1 : 1);
    if (target >= 0 && target < count() && PageEnabled(target) && CanChange(widget(target))) setCurrentIndex(target);
    e->accept();
    return;
  }
  QTabWidget::keyPressEvent(e);
}

}  // namespace kw
