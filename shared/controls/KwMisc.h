#pragma once
// The small controls of every window: the gradient panel with its own text, the flat hot-tracking
// button, the symbol speed button, the tree expander bar, group boxes with free caption places,
// radio groups, the integer list and the colour combo box.
#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <functional>
#include <string>

#include "KwMake.h"
#include <unordered_map>
#include <vector>

namespace kw {

using TNotifyEvent = std::function<void(QObject* Sender)>;

enum TTextLayout { tlTop, tlCenter, tlBottom };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// Panel with an optional gradient or transparent background and a second text of its own.
class TKwPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TKwPanel(QWidget* parent = nullptr);

  QColor BegColor() const { return begColor_; }
  void SetBegColor(const QColor& c);
  QColor EndColor() const { return endColor_; }
  void SetEndColor(const QColor& c);
  bool DrawClear() const { return drawClear_; }
  void SetDrawClear(bool b);
  bool DrawGradient() const { return drawGradient_; }
  void SetDrawGradient(bool b);
  QString Text() const { return text_; }
  void SetText(const QString& t);
  TTextLayout Layout() const { return layout_; }
  void SetLayout(TTextLayout l);
  int Margin() const { return margin_; }
  void SetMargin(int m);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool w);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);
  // The painter of the running paint, for OnPaint handlers; null outside painting.
  QPainter* Canvas() const { return canvas_; }
  bool MouseInside() const { return mouseInside_; }
  // The rectangle Text is drawn into (after layout), for the current size.
  QRect TextRect() const;

  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TNotifyEvent OnPaint;
  TNotifyEvent OnClick;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void changeEvent(QEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  int TextFlags() const;

 private:
  QColor begColor_{0, 255, 255};
  QColor endColor_{0, 0, 255};
  bool drawClear_ = false;
  bool drawGradient_ = false;
  QString text_;
  TTextLayout layout_ = tlCenter;
  int margin_ = 0;
  bool wordWrap_ = false;
  QString caption_;
  TAlignment alignment_ = taCenter;
  QColor color_;
  QPainter* canvas_ = nullptr;
  bool mouseInside_ = false;
};

// Button drawn by itself: flat (frame only under the mouse) or raised, with a stretched glyph.
class TKwFlatBtn : public QPushButton {
  Q_OBJECT
 public:
  explicit TKwFlatBtn(QWidget* parent = nullptr);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);
  bool Flat() const { return flat_; }
  void SetFlat(bool f);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool w);
  QPixmap Glyph() const { return glyph_; }
  void SetGlyph(const QPixmap& p);
  int Margin() const { return margin_; }
  void SetMargin(int m) { margin_ = m; update(); }
  int Spacing() const { return spacing_; }
  void SetSpacing(int s) { spacing_ = s; update(); }
  QColor FontColor() const;
  void SetFontColor(const QColor& c);
  bool Hot() const { return hot_; }
  // Whether the last painting drew the button's frame.
  bool FramePainted() const { return framePainted_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  TAlignment alignment_ = taCenter;
  QColor color_;
  bool flat_ = false;
  bool wordWrap_ = false;
  QPixmap glyph_;
  int margin_ = -1;
  int spacing_ = 4;
  bool hot_ = false;
  bool framePainted_ = false;
};

// A flat button that is never the default one, named, captioned and hinted in one call.
TKwFlatBtn* MakeFlatButton(QWidget* Parent, const TKwCtl& Ctl);

// The plain bitmap button with a face colour.
class TKwBitBtn : public QPushButton {
  Q_OBJECT
 public:
  explicit TKwBitBtn(QWidget* parent = nullptr);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);

 private:
  QColor color_;
};

enum TBtnStyle { bsNone, bsCaption, bsArrowLf, bsArrowRt, bsArrowUp, bsArrowDn, bsCross, bsMinus, bsPlus,
                 bsEllipsis, bsInvertText };

// Speed button that draws a symbol (arrows, cross, minus, plus, ellipsis) or a centred caption,
// never stays pressed, and closes its dialog with its ModalResult.
class TKwSpeedButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TKwSpeedButton(QWidget* parent = nullptr);
  TBtnStyle Style() const { return style_; }
  void SetStyle(TBtnStyle s);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c) { color_ = c; update(); }
  int ModalResult = 0;
  int Margin() const { return margin_; }
  void SetMargin(int m) { margin_ = m; update(); }
  // Margin the symbol is drawn with: Margin, or 2 when Margin is below 1.
  int SymbolMargin() const { return margin_ < 1 ? 2 : margin_; }
  QPixmap Glyph() const { return glyph_; }
  void SetGlyph(const QPixmap& p) { glyph_ = p; update(); }
  // Modifier keys held when the button was last released.
  Qt::KeyboardModifiers ReleaseModifiers() const { return releaseMods_; }
  QSize sizeHint() const override;

  TNotifyEvent OnClick;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  TBtnStyle style_ = bsNone;
  QColor color_;
  int margin_ = -1;
  QPixmap glyph_;
  Qt::KeyboardModifiers releaseMods_;
};

// Bar under a tree: expand all, expand one level, collapse one level, collapse all, and a level
// box with a spinner that expands the tree to the shown depth.
class TKwExpand : public QFrame {
  Q_OBJECT
 public:
  explicit TKwExpand(QWidget* parent = nullptr);
  QTreeWidget* Tree() const { return tree_; }
  void SetTree(QTreeWidget* t) { tree_ = t; }

  void ExpandAll();
  void CollapseAll();
  void ExpandLevel();
  void CollapseLevel();
  void ExpandToLevel();     // to the level shown in the level box
  void SpinClick(bool up);  // the spinner's up or down press
  int Level() const;        // the level box as a number (3 when it is not one)
  void SetLevelText(const QString& s);
  QString LevelText() const;

  TKwSpeedButton* bExpAll;
  TKwSpeedButton* bExp;
  TKwSpeedButton* bCol;
  TKwSpeedButton* bColAll;
  TKwSpeedButton* bSpinUp;
  TKwSpeedButton* bSpinDown;
  TKwPanel* pLevel;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void LayoutChildren();
  QPointer<QTreeWidget> tree_;
};

enum TGroupBoxCaptionPos { gbTopLeft, gbTopMiddle, gbTopRight, gbBottomLeft, gbBottomMiddle, gbBottomRight,
                           gbLeftTop, gbLeftMiddle, gbLeftBottom, gbRightTop, gbRightMiddle, gbRightBottom };

class TGroupBoxOptions {
 public:
  TGroupBoxOptions();
  std::function<void()> OnChange;
  bool CaptionSpaces() const { return captionSpaces_; }
  void SetCaptionSpaces(bool b);
  bool ShowBorder() const { return showBorder_; }
  void SetShowBorder(bool b);
  TGroupBoxCaptionPos CaptionPos() const { return captionPos_; }
  void SetCaptionPos(TGroupBoxCaptionPos p);
  QFont CaptionFont() const { return captionFont_; }
  void SetCaptionFont(const QFont& f);

 private:
  void Changed() { if (OnChange) OnChange(); }
  bool captionSpaces_ = true;
  bool showBorder_ = true;
  TGroupBoxCaptionPos captionPos_ = gbTopLeft;
  QFont captionFont_;
};

// Framed group whose caption may sit at any of twelve places around the frame.
class TKwCustomGroupBox : public QWidget {
  Q_OBJECT
 public:
  explicit TKwCustomGroupBox(QWidget* parent = nullptr);
  TGroupBoxOptions Options;
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  QColor Color() const;
  void SetColor(const QColor& c);
  bool Ctl3D = true;
  // Where the last painting put the caption (empty when none was drawn) and the frame.
  QRect CaptionRect() const { return captionRect_; }
  QRect FrameRect() const { return frameRect_; }
  bool EtchedLineDrawn() const { return etchedLine_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  virtual void OptionsChanged();

 private:
  QString caption_;
  QRect captionRect_;
  QRect frameRect_;
  bool etchedLine_ = false;
};

class TKwGroupBox : public TKwCustomGroupBox {
  Q_OBJECT
 public:
  using TKwCustomGroupBox::TKwCustomGroupBox;
};

class TKwCustomRadioGroup;

class TGroupButton : public QRadioButton {
  Q_OBJECT
 public:
  explicit TGroupButton(TKwCustomRadioGroup* group);
  ~TGroupButton() override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  TKwCustomRadioGroup* group_;
};

class TKwCustomRadioGroup : public TKwCustomGroupBox {
  Q_OBJECT
 public:
  explicit TKwCustomRadioGroup(QWidget* parent = nullptr);
  ~TKwCustomRadioGroup() override;
  int Columns() const { return columns_; }
  void SetColumns(int n);
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int i);
  const QStringList& Items() const { return items_; }
  void SetItems(const QStringList& items);
  int ButtonCount() const { return static_cast<int>(buttons_.size()); }
  TGroupButton* Button(int i) const { return buttons_[i]; }
  virtual bool CanModify() { return true; }

  TNotifyEvent OnClick;
  TNotifyEvent OnChange;
  // Keys pressed on any of the group's buttons reach the group too.
  std::function<void(QObject* Sender, QKeyEvent* Key)> OnKeyDown;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void OptionsChanged() override;

 private:
  friend class TGroupButton;
  void ButtonClicked(TGroupButton* b);
  void UpdateButtons();
  void ArrangeButtons();
  std::vector<TGroupButton*> buttons_;
  QStringList items_;
  int itemIndex_ = -1;
  int columns_ = 1;
  bool updating_ = false;
};

class TKwRadioGroup : public TKwCustomRadioGroup {
  Q_OBJECT
 public:
  using TKwCustomRadioGroup::TKwCustomRadioGroup;
};

// A list of integers that can refuse values it already holds.
class TKwIntegerList {
 public:
  bool AllowDuplicates = false;
  int Add(int Value);
  int IndexOf(int Value) const;
  int GetItem(int i) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Delete(int i);
  void Clear();

 private:
  std::vector<int> items_;
  std::unordered_map<int, int> counts_;  // value -> how often it is in the list
};

// Combo box of named colours; each item carries its colour, and Text is the selected name.
class TKwColorCombo : public QComboBox {
  Q_OBJECT
 public:
  explicit TKwColorCombo(QWidget* parent = nullptr);
  QString Text() const { return currentText(); }
  void SetText(const QString& name);  // selects the colour of that name (ignoring case)
  QColor SelectedColor() const;
  void SetSelectedColor(const QColor& c);  // selects it, adding it under its #rrggbb name if new
  QColor ItemColor(int i) const;
  TNotifyEvent OnChange;
};

// The standard colour names of the colour combo box, in its order.
const std::vector<std::pair<const char*, QRgb>>& StandardColors();

}  // namespace kw
