/*
 * Turns UTF-8 captions, hints and names into labelled Qt controls; Describe sets the parts that
 * are given on an existing control, while MakeLabel and AddRow create the label that stands beside
 * one.
 */
#include "KwMake.h"

#include <QFormLayout>

namespace kw {

QString AccessText(const char* Caption) {
  return QString::fromUtf8(Caption).remove(QLatin1Char('&')).remove(QLatin1Char(':'));
}

void Describe(QWidget* Control, const TKwCtl& Ctl) {
  if (Ctl.Name) Control->setObjectName(QString::fromUtf8(Ctl.Name));
  if (Ctl.Caption) {
    const QString caption = QString::fromUtf8(Ctl.Caption);
    // A control of another type, such as a line edit, matches none of these and its caption is
    // ignored.
    if (auto* b = qobject_cast<QAbstractButton*>(Control)) b->setText(caption);
    else if (auto* l = qobject_cast<QLabel*>(Control)) l->setText(caption);
    else if (auto* g = qobject_cast<QGroupBox*>(Control)) g->setTitle(caption);
  }
  if (Ctl.Hint) Control->setToolTip(QString::fromUtf8(Ctl.Hint));
  if (Ctl.Access) Control->setAccessibleName(QString::fromUtf8(Ctl.Access));
}

QLabel* MakeLabel(QWidget* Parent, const char* Caption, QWidget* Buddy, const char* Name) {
  auto* l = new QLabel(QString::fromUtf8(Caption), Parent);
  if (Name) l->setObjectName(QString::fromUtf8(Name));
  if (Buddy) l->setBuddy(Buddy);
  return l;
}

QLabel* AddRow(QFormLayout* Form, const char* Caption, QWidget* Field, QWidget* Shown) {
  // Made without a parent, because the form layout gives it one when the row is added.
  QLabel* l = MakeLabel(nullptr, Caption, Field);
  if (Shown && Shown != Field) Field->setAccessibleName(AccessText(Caption));
  Form->addRow(l, Shown ? Shown : Field);
  return l;
}

}  // namespace kw
