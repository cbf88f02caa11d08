/*
 * Declares a button bar and the button type it is made of. The bar keeps its buttons in a fixed
 * array, and a button holds a pointer back to the bar plus its own index, which together identify
 * a press. Friendship lets the buttons reach the bar's private handlers, and the host is told
 * through the OnBtnClick callback.
 */
#pragma once
// Record navigator bound to no data source: a bar of up to ten buttons (first, previous, next,
// last, insert, delete, edit, post, cancel, refresh) that only reports which one was pressed.
#include <QFrame>

#include <array>
#include <functional>

#include "KwMisc.h"

namespace kw {

// The values index buttons_ and are the bit positions in TButtonSet, so reordering or inserting
// one shifts both.
enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };
using TButtonSet = unsigned;  // bit set of 1 << TNavigateBtn
// Duplicates do no harm because the bits are ORed: {nbFirst, nbNext, nbNext} gives 1 | 4 = 5.
constexpr TButtonSet NavButtons(std::initializer_list<TNavigateBtn> l) {
  TButtonSet s = 0;
  for (TNavigateBtn b : l) s |= 1u << b;
  return s;
}
// The ten low bits, 1023; the 10 has to match the number of enumerators and the size of buttons_.
constexpr TButtonSet AllNavButtons = (1u << 10) - 1;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

class TKwNav;
using TNavClick = std::function<void(TKwNav* Sender, TNavigateBtn Button)>;

class TNavButton : public TKwSpeedButton {
  Q_OBJECT
 public:
  TNavButton(TKwNav* nav, int index);
  int Index() const { return index_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  TKwNav* nav_;
  int index_;
};

class TKwNav : public QFrame {
  Q_OBJECT
 public:
  explicit TKwNav(QWidget* parent = nullptr);

  // There is no range check, so b must be one of the ten enumerators.
  TNavButton* GetButton(TNavigateBtn b) const { return buttons_[b]; }
  static const char* ShortName(TNavigateBtn b);

  TButtonSet VisibleButtons() const { return visible_; }
  void SetVisibleButtons(TButtonSet s);
  bool Flat() const { return flat_; }
  void SetFlat(bool f);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout l);
  int Margin() const { return margin_; }
  void SetMargin(int m);
  int Spacing() const { return spacing_; }
  void SetSpacing(int s);
  bool UseCaptions() const { return useCaptions_; }
  void SetUseCaptions(bool u);
  TAlign Align() const { return align_; }
  // Only records the value; nothing is moved or resized here.
  void SetAlign(TAlign a) { align_ = a; }
  bool TabStop() const { return focusPolicy() != Qt::NoFocus; }
  // The focus policy is itself the stored state, so TabStop() also reflects a policy set directly
  // on the widget.
  void SetTabStop(bool t) { setFocusPolicy(t ? Qt::StrongFocus : Qt::NoFocus); }
  int FocusedButton() const { return focused_; }

  // Places the bar; the width and height first go through the button-size rules.
  void SetBounds(int x, int y, int w, int h);

  TNavClick OnBtnClick;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class TNavButton;
  void ComputeSize(int& W, int& H);
  void LayoutButtons(int W);
  void ButtonClick(int index);
  void ButtonMouseDown(int index);
  std::array<TNavButton*, 10> buttons_{};
  TButtonSet visible_ = AllNavButtons;
  bool flat_ = false;
  TButtonLayout layout_ = blGlyphTop;
  int margin_ = -1;
  int spacing_ = -1;
  bool useCaptions_ = false;
  TAlign align_ = alNone;
  int focused_ = 0;
  int btnWidth_ = 20;
  int btnHeight_ = 32;
};

}  // namespace kw
