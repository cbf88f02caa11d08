#pragma once
// The page control of every tabbed window: tabs drawn by the control (the active tab in a strong
// colour, disabled pages greyed and never selectable by mouse or arrow keys), equal tab widths
// unless RaggedRight is set, a pending grid edit committed before the page changes, and a change
// event also for pages selected by program code.
#include <QTabBar>
#include <QTabWidget>

#include <functional>

namespace kw {

class TKwTabs;

enum TTabPosition { tpTop, tpBottom, tpLeft, tpRight };

using TTabChangingEvent = std::function<void(TKwTabs* Sender, bool& AllowChange)>;
using TTabNotifyEvent = std::function<void(TKwTabs* Sender)>;

class TKwTabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit TKwTabBar(TKwTabs* tabs);

 protected:
  QSize tabSizeHint(int index) const override;
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  TKwTabs* tabs_;
};

class TKwTabs : public QTabWidget {
  Q_OBJECT
 public:
  explicit TKwTabs(QWidget* parent = nullptr);

  // Pages are the widgets added with AddPage; a disabled page (setEnabled(false)) cannot be chosen.
  int AddPage(QWidget* page, const QString& caption);
  QWidget* ActivePage() const { return currentWidget(); }
  QWidget* GetActivePage() const { return currentWidget(); }
  void SetActivePage(QWidget* page);
  int TabIndex() const { return currentIndex(); }
  bool PageEnabled(int i) const;

  QColor ActiveTabColor() const { return activeTabColor_; }
  void SetActiveTabColor(const QColor& c) { activeTabColor_ = c; }
  QColor ActiveFontColor() const { return activeFontColor_; }
  void SetActiveFontColor(const QColor& c) { activeFontColor_ = c; }
  bool RaggedRight() const { return raggedRight_; }
  void SetRaggedRight(bool b);
  int TabWidth() const { return tabWidth_; }
  void SetTabWidth(int w);
  int TabHeight() const { return tabHeight_; }
  void SetTabHeight(int h);
  TTabPosition TabPosition() const { return tabPos_; }
  void SetTabPosition(TTabPosition p);

  // True while the window builds itself: then setting ActivePage fires nothing.
  bool Loading = false;

  TTabChangingEvent OnChanging;
  TTabNotifyEvent OnChange;

  // The check made before every change of page (commits a pending grid edit first).
  bool CanChange(QWidget* target);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class TKwTabBar;
  void FitTabWidths();
  void CommitPendingEdit();
  TKwTabBar* bar_;
  QColor activeTabColor_{0, 0, 255};
  QColor activeFontColor_{255, 255, 255};
  bool raggedRight_ = false;
  int tabWidth_ = 0;
  int tabHeight_ = 0;
  TTabPosition tabPos_ = tpTop;
  bool fromCode_ = false;
};

}  // namespace kw
