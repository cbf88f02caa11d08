#pragma once
// Controls made in one call: the objectName (the name tests and a user's tools find a control by),
// the caption with its & access key, the hint and the accessible name together; and the label that
// names a field and carries its access key. Long runs of fields become tables of TKwCtl walked by
// a loop.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QWidget>

class QFormLayout;

namespace kw {

// What a control is called and says. A part left null stays as Qt makes it: a button without an
// accessible name is named by its caption, a field by the label whose buddy it is.
struct TKwCtl {
  const char* Name = nullptr;     // objectName
  const char* Caption = nullptr;  // text of a button, label or group box: "&Save", "Save && &Close"
  const char* Hint = nullptr;     // tooltip
  const char* Access = nullptr;   // accessible name
};

// A caption as a screen reader says it: the access-key marks and the colons dropped
// ("Sender &name:" -> "Sender name").
QString AccessText(const char* Caption);

// Names, captions, hints and names for access the control; a caption is the text of a button,
// label or group box (other controls take theirs from a label: see AddRow).
void Describe(QWidget* Control, const TKwCtl& Ctl);

// A new control of class W on Parent, described by Ctl.
template <class W>
W* Make(QWidget* Parent, const TKwCtl& Ctl) {
  W* w = new W(Parent);
  Describe(w, Ctl);
  return w;
}

template <class W>
W* Make(QWidget* Parent, const char* Name, const char* Caption = nullptr, const char* Hint = nullptr,
        const char* Access = nullptr) {
  return Make<W>(Parent, TKwCtl{Name, Caption, Hint, Access});
}

// A label showing Caption that hands its access key to Buddy.
QLabel* MakeLabel(QWidget* Parent, const char* Caption, QWidget* Buddy, const char* Name = nullptr);

// A form row: a label showing Caption, its buddy Field, beside Shown (the field itself when null,
// else the row widget that holds the field). A field shown inside such a row widget is not named
// by the label for a screen reader, so it takes AccessText(Caption) as its accessible name.
// Returns the label.
QLabel* AddRow(QFormLayout* Form, const char* Caption, QWidget* Field, QWidget* Shown = nullptr);

}  // namespace kw
