/*
 * Edits one person of the mail list in a modal dialog and adds new ones. CallQmName makes the
 * form, hands it a sheet row and runs it; showing the form loads that row into the widgets, or
 * clears them for a new person. Saving copies the widgets back into the row and then writes the
 * workbook. The row number fDictRow ties this together: 0 means a person who has no row yet, and
 * ChangeEmailAddr is what assigns one. While loading_ is set, changes made by the program do not
 * count as edits in modified_. Closing goes through done, which needs CloseQuery to agree.
 */
#include "QmName.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QTabWidget>
#include <QVBoxLayout>

#include <vector>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmFind.h"
#include "QmSendList.h"
#include "QmUtil.h"

// Set while CallQmName runs the dialog; that function deletes the form and nulls this again on
// both its normal and its exception path.
TfQmName* fQmName = nullptr;

std::string QmWebsiteLink(const std::string& Site) {
  QString text = QString::fromStdString(Site).trimmed();
  if (text.isEmpty()) return "";
  // A scheme is letters, digits, "+", "-" or "." before the first ":"; none means a plain host.
  static const QRegularExpression scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
  if (!scheme.match(text).hasMatch()) text = "http://" + text;
  const QUrl url(text, QUrl::TolerantMode);
  const QString s = url.scheme().toLower();
  if (!url.isValid() || (s != "http" && s != "https") || url.host().isEmpty()) return "";
  return url.toEncoded(QUrl::FullyEncoded).toStdString();
}

namespace {

// Columns of the mail-list workbook.
enum : int {
  // The numbers are positions in the stored sheet, so renumbering them would mix up existing data.
  // Runs of like columns have a name for the first one alone: the four groups are cGroup1 + 0 to 3
  // (29 to 32) and the three values cValue1 + 0 to 2 (35 to 37).
  cEmail = 1, cName = 2, cPrefix = 3, cFirst = 4, cMiddle = 5, cLast = 6, cSuffix = 7, cGender = 8,
  cSpouse = 10, cHomeAddr1 = 11, cHomeAddr2 = 12, cHomeCity = 13, cHomeState = 14, cHomeZip = 15,
  cHomePhone = 16, cOrganization = 17, cTitle = 18, cWorkAddr1 = 19, cWorkAddr2 = 20, cWorkCity = 21,
  cWorkState = 22, cWorkZip = 23, cWorkPhone = 24, cWorkFax = 25, cWorkWebsite = 26, cMemberClass = 27,
  cPlayerClass = 28, cGroup1 = 29, cId = 33, cIdType = 34, cValue1 = 35, cNotes = 38, cOptOut = 39,
  cLastSent = 40, cSecs = 41, cBulkError = 42, cBulkInfo = 43, cReceived = 44, cSubject = 45, cSource = 46
};

// Offered as suggestions in the two state lists; those are editable, so a code absent here can
// still be typed and stored.
const char* const kStates[] = {"AL", "AK", "AR", "AZ", "CA", "CO", "CT", "DC", "DE", "FL", "GA", "HI", "IA",
                               "ID", "IL", "IN", "KS", "KY", "LA", "MA", "MD", "ME", "MI", "MN", "MO", "MS",
                               "MT", "NC", "ND", "NE", "NH", "NJ", "NM", "NV", "NY", "OH", "OK", "OR", "PA",
                               "RI", "SC", "SD", "TN", "TX", "UT", "VA", "VT", "WA", "WI", "WV", "WY"};

using kw::Q;
using kw::S;
using kw::SameText;

// Shows Text in a list. A list of fixed items still shows (and so writes back) a value it does
// not know: it is added as an extra item, kept as it was stored.
void ShowInList(QComboBox* box, const std::string& text) {
  const QString t = Q(text);
  // An editable list takes any text in its edit line, so the items need no change.
  if (box->isEditable()) {
    box->setCurrentText(t);
    return;
  }
  // The match respects case, so a stored "female" does not select "Female" but becomes an item of
  // its own. In the gender list of three items (0 to 2) it lands at index 3, and saving the person
  // writes "female" back unchanged.
  int i = box->findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (i < 0) {
    box->addItem(t);
    i = box->count() - 1;
  }
  box->setCurrentIndex(i);
}

// A field of the editor: the member it fills, its objectName and the caption of the label that
// names it (a check box shows its caption itself). A typed field takes up to MaxLen characters; a
// list offers Items, and takes any other value typed unless it is Fixed.
struct TNameField {
  kw::TKwCtl Ctl;
  // One of these three pointers is set in each entry, by the maker functions below. The fill
  // lambda tests Edit, then List, and takes whatever is left for a check box, so an entry with
  // none of them set would write through a null member pointer.
  QLineEdit* TfQmName::*Edit = nullptr;
  QComboBox* TfQmName::*List = nullptr;
  QCheckBox* TfQmName::*Check = nullptr;
  // Applies to typed fields; fill caps the edit line of an editable list at 100 whatever stands
  // here.
  int MaxLen = 100;
  bool ReadOnly = false;
  QStringList Items = {};
  bool Fixed = false;
};

// The makers return members as pointers to members, so that the tables in the constructor can name
// a widget before it exists and fill can store it through `this`.
TNameField EditField(QLineEdit* TfQmName::*Edit, const char* Name, const char* Caption, int MaxLen = 100) {
  return {{Name, Caption}, Edit, nullptr, nullptr, MaxLen};
}
// Read-only for the user, yet StoreNameFields still writes the text back, so what is loaded into
// such a field must be the full cell value.
TNameField ShownField(QLineEdit* TfQmName::*Edit, const char* Name, const char* Caption) {
  return {{Name, Caption}, Edit, nullptr, nullptr, 100, true};
}
// Items should start with an empty entry, as all the lists here do: ClearNameFields selects index
// 0 to blank a list.
TNameField ListField(QComboBox* TfQmName::*List, const char* Name, const char* Caption, QStringList Items,
                     bool Fixed = false) {
  return {{Name, Caption}, nullptr, List, nullptr, 100, false, std::move(Items), Fixed};
}
TNameField CheckField(QCheckBox* TfQmName::*Check, const char* Name, const char* Caption) {
  return {{Name, Caption}, nullptr, nullptr, Check};
}

struct TNameButton {
  QPushButton* TfQmName::*Field;
  kw::TKwCtl Ctl;
};

}  // namespace

// Builds all widgets from tables, then connects them. No person is loaded here, because CallQmName
// sets InitialRow after the form has been made; showEvent does the loading.
TfQmName::TfQmName(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmName");
  setWindowTitle("Name");
  setMinimumWidth(640);
  kw::LogEnter("QmName.Form-Create", "DictRow=" + std::to_string(InitialRow));
  auto* top = new QVBoxLayout(this);

  // Tool bar.
  auto* bar = new QHBoxLayout;
  const TNameButton buttons[] = {
      {&TfQmName::bPerCancel, {"bPerCancel", "Ca&ncel", "Abandon any changes and close the Name Form"}},
      {&TfQmName::bPerAdd, {"bPerAdd", "&Add Name", "Add a Name to the NameFile"}},
      {&TfQmName::bPerExit, {"bPerExit", "Save && &Close", "Save changes and Close the Name Form"}},
      {&TfQmName::bSave, {"bSave", "&Save Name", "Save changes"}},
      {&TfQmName::bFind, {"bFind", "&Find", "Locate a Name or Email Address"}},
  };
  for (const auto& [field, ctl] : buttons) {
    QPushButton* b = this->*field = kw::Make<QPushButton>(this, ctl);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one of them. Here Enter is meant to move between fields, see keyPressEvent.
    b->setAutoDefault(false);
    bar->addWidget(b);
  }
  top->addLayout(bar);
  auto* idLine = new QHBoxLayout;
  pName = kw::Make<QLabel>(this, "pName");
  pName->setFrameShape(QFrame::Panel);
  pName->setFrameShadow(QFrame::Sunken);
  QFont nf = pName->font();
  nf.setBold(true);
  pName->setFont(nf);
  idLine->addWidget(pName, 1);
  auto* emailLabel = new QLabel("&Email", this);
  // The text _@_ stands for "no address": SaveName and WorkEmailAfterExit replace it with a
  // generated placeholder, so that the person still has a key of their own in the list.
  xPerWorkEmail = kw::Make<QLineEdit>(this, "xPerWorkEmail", nullptr, "Type  _@_  if no Email Address");
  xPerWorkEmail->setMaxLength(100);
  xPerWorkEmail->setMinimumWidth(260);
  emailLabel->setBuddy(xPerWorkEmail);
  idLine->addWidget(emailLabel);
  idLine->addWidget(xPerWorkEmail, 1);
  top->addLayout(idLine);

  // Each field of a box, top to bottom, beside the label that names it.
  auto fill = [this](QWidget* box, const std::vector<TNameField>& fields) {
    auto* f = qobject_cast<QFormLayout*>(box->layout());
    if (!f) f = new QFormLayout(box);
    for (const TNameField& d : fields) {
      QWidget* w = nullptr;
      if (d.Edit) {
        auto* e = this->*d.Edit = kw::Make<QLineEdit>(box, d.Ctl.Name);
        e->setMaxLength(d.MaxLen);
        e->setReadOnly(d.ReadOnly);
        // textEdited reports typing and not setText, whereas the signals used for lists and check
        // boxes below also fire when the program sets a value. Those two depend on loading_, or
        // loading a person would already mark it as modified.
        connect(e, &QLineEdit::textEdited, this, [this] { if (!loading_) modified_ = true; });
        w = e;
      } else if (d.List) {
        auto* c = this->*d.List = kw::Make<QComboBox>(box, d.Ctl.Name);
        c->setEditable(!d.Fixed);
        c->addItems(d.Items);
        // A fixed list is not editable and has no edit line, hence the test for null.
        if (c->lineEdit()) c->lineEdit()->setMaxLength(100);
        connect(c, &QComboBox::currentTextChanged, this, [this] { if (!loading_) modified_ = true; });
        w = c;
      } else {
        auto* b = this->*d.Check = kw::Make<QCheckBox>(box, d.Ctl);
        connect(b, &QCheckBox::toggled, this, [this] { if (!loading_) modified_ = true; });
        // The check box carries its own caption, so it goes in the field column beside an empty
        // label and skips the AddRow below.
        f->addRow(QString(), b);
        continue;
      }
      kw::AddRow(f, d.Ctl.Caption, w);
    }
  };

  pTabs = new QTabWidget(this);
  top->addWidget(pTabs, 1);

  // Page "Name": the person, home and work.
  auto* pgName = new QWidget(pTabs);
  auto* nameGrid = new QGridLayout(pgName);
  auto* personBox = new QGroupBox("Name", pgName);
  fill(personBox, {
      ListField(&TfQmName::xPerPrefix, "xPerPrefix", "&Prefix", {"", "Dr", "Miss", "Mr", "Mrs", "Ms", "Prof", "Rev"}),
      EditField(&TfQmName::xPerFirst, "xPerFirst", "F&irst Name"),
      EditField(&TfQmName::xPerMid, "xPerMid", "&Middle Name"),
      EditField(&TfQmName::xPerLast, "xPerLast", "&Last Name"),
      ListField(&TfQmName::xPerSuffix, "xPerSuffix", "Suffi&x", {"", "III", "JD", "Jr", "MD", "PhD", "Sr"}),
      ListField(&TfQmName::xPerGender, "xPerGender", "&Gender", {"", "Female", "Male"}, true),
      EditField(&TfQmName::xPerSpouseName, "xPerSpouseName", "Spouse"),
      CheckField(&TfQmName::xOptOut, "xOptOut", "&OptOut"),
      EditField(&TfQmName::xPerNotes, "xPerNotes", "Notes"),
  });
  nameGrid->addWidget(personBox, 0, 0, 2, 1);

  // The state lists offer the US codes and take any other region as typed.
  QStringList states{""};
  // The codes follow an empty first entry, which is what a cleared person shows.
  for (const char* s : kStates) states << s;
  auto* homeBox = new QGroupBox("Home", pgName);
  fill(homeBox, {
      EditField(&TfQmName::xPerHomeAddress1, "xPerHomeAddress1", "Street 1"),
      EditField(&TfQmName::xPerHomeAddress2, "xPerHomeAddress2", "Street 2"),
      EditField(&TfQmName::xPerHomeCity, "xPerHomeCity", "City"),
      ListField(&TfQmName::xPerHomeState, "xPerHomeState", "State", states),
      EditField(&TfQmName::xPerHomeZip, "xPerHomeZip", "Zip"),
      EditField(&TfQmName::xPerHomePhone, "xPerHomePhone", "Phone"),
  });
  nameGrid->addWidget(homeBox, 0, 1);

  auto* workBox = new QGroupBox("Work", pgName);
  fill(workBox, {
      EditField(&TfQmName::xPerWorkCompany, "xPerWorkCompany", "OrgName"),
      EditField(&TfQmName::xPerWorkTitle, "xPerWorkTitle", "Title"),
      EditField(&TfQmName::xPerWorkAddress1, "xPerWorkAddress1", "Street 1"),
      EditField(&TfQmName::xPerWorkAddress2, "xPerWorkAddress2", "Street 2"),
      EditField(&TfQmName::xPerWorkCity, "xPerWorkCity", "City"),
      ListField(&TfQmName::xPerWorkState, "xPerWorkState", "State", states),
      EditField(&TfQmName::xPerWorkZip, "xPerWorkZip", "Zip"),
      EditField(&TfQmName::xPerWorkPhone, "xPerWorkPhone", "Phone"),
      EditField(&TfQmName::xPerWorkFax, "xPerWorkFax", "Fax"),
      EditField(&TfQmName::xPerWorkWebsite, "xPerWorkWebsite", "Website"),
  });
  // The cast holds because fill has just given workBox a QFormLayout; this must stay after that
  // call.
  auto* wf = static_cast<QFormLayout*>(workBox->layout());
  pEmailAddr = kw::Make<QLabel>(workBox, "pEmailAddr");
  pEmailAddr->setFrameShape(QFrame::Panel);
  pEmailAddr->setFrameShadow(QFrame::Sunken);
  kw::AddRow(wf, "EMail", pEmailAddr);
  wf->addRow(new QLabel("Double-click to send an Email", workBox));
  wf->addRow(new QLabel("Double-click to visit the Website", workBox));
  nameGrid->addWidget(workBox, 1, 1);
  pTabs->addTab(pgName, "&Name");

  // Page "Misc".
  auto* pgMisc = new QWidget(pTabs);
  auto* ml = new QHBoxLayout(pgMisc);
  auto* valueBox = new QGroupBox("Value", pgMisc);
  auto* vf = new QFormLayout(valueBox);
  // These arrays run in parallel: index i is the same value in each, shown as Value i + 1 and kept
  // in column cValue1 + i.
  QLineEdit* TfQmName::*values[3] = {&TfQmName::xValue1, &TfQmName::xValue2, &TfQmName::xValue3};
  QLabel* TfQmName::*valueLabels[3] = {&TfQmName::Value1_L, &TfQmName::Value2_L, &TfQmName::Value3_L};
  const char* valueNames[3] = {"xValue1", "xValue2", "xValue3"};
  const char* valueLabelNames[3] = {"Value1_L", "Value2_L", "Value3_L"};
  const char* valueCaptions[3] = {"Value 1", "Value 2", "Value 3"};
  const std::string captions[3] = {kw::Usr->GetMailerValue1Caption(), kw::Usr->GetMailerValue2Caption(),
                                   kw::Usr->GetMailerValue3Caption()};
  for (int i = 0; i < 3; ++i) {
    auto* e = this->*values[i] = kw::Make<QLineEdit>(valueBox, valueNames[i]);
    e->setMaxLength(100);
    connect(e, &QLineEdit::textEdited, this, [this] { if (!loading_) modified_ = true; });
  }
  for (int i = 0; i < 3; ++i) {
    QLabel* l = this->*valueLabels[i] = kw::AddRow(vf, valueCaptions[i], this->*values[i]);
    kw::Describe(l, {valueLabelNames[i], nullptr, "Double-click to change the heading"});
    // The fixed caption passed to AddRow gives way to the heading from the user's settings, which
    // ValueLabelDblClick can change.
    l->setText(Q(captions[i]));
    // QLabel has no double-click signal, so eventFilter has to watch for the event.
    l->installEventFilter(this);
  }
  auto* groupBox = new QGroupBox("Group", pgMisc);
  auto* gl = new QVBoxLayout(groupBox);
  // Pointers to the members themselves, so the loop can store the new boxes in them. Box i belongs
  // to column cGroup1 + i in LoadNameFields and StoreNameFields.
  QCheckBox** groups[4] = {&xGroup1, &xGroup2, &xGroup3, &xGroup4};
  for (int i = 0; i < 4; ++i) {
    *groups[i] = new QCheckBox(QString("in Group %1").arg(i + 1), groupBox);
    (*groups[i])->setObjectName(QString("xGroup%1").arg(i + 1));
    connect(*groups[i], &QCheckBox::toggled, this, [this] { if (!loading_) modified_ = true; });
    gl->addWidget(*groups[i]);
  }
  gl->addStretch(1);
  auto* idBox = new QGroupBox("Member", pgMisc);
  fill(idBox, {
      EditField(&TfQmName::xPerMemId, "xPerMemId", "Id", 40),
      EditField(&TfQmName::xPerMemIdType, "xPerMemIdType", "Id Type", 40),
      EditField(&TfQmName::xMemberClass, "xMemberClass", "Member Class"),
      ListField(&TfQmName::xPlayerClass, "xPlayerClass", "Player Class", {"", "1", "2", "3", "4", "5"}, true),
  });
  ml->addWidget(valueBox, 2);
  ml->addWidget(groupBox, 1);
  ml->addWidget(idBox, 2);
  pTabs->addTab(pgMisc, "Mis&c");

  // Page "Status": what the sending and the inbox scan wrote; only the bulk error is typed over.
  auto* pgStatus = new QWidget(pTabs);
  fill(pgStatus, {
      ShownField(&TfQmName::xSubject, "xSubject", "Subject"),
      ShownField(&TfQmName::xSource, "xSource", "Source"),
      ShownField(&TfQmName::xReceived, "xReceived", "Received"),
      ShownField(&TfQmName::xSendDate, "xSendDate", "Last Sent"),
      EditField(&TfQmName::xErrorCode, "xErrorCode", "Bulk Error"),
      ShownField(&TfQmName::xErrorInfo, "xErrorInfo", "Error Info"),
      ShownField(&TfQmName::xNbrSecs, "xNbrSecs", "# Seconds"),
  });
  pTabs->addTab(pgStatus, "S&tatus");

  // Upper-case first letter of the name-like fields.
  for (QLineEdit* e : {xPerFirst, xPerMid, xPerLast, xPerSpouseName, xPerWorkCompany, xPerWorkTitle, xReceived,
                       xNbrSecs}) {
    // A mark that eventFilter reads, so that a field joins the upper-case rule by being in this
    // list and no test by name is needed there.
    e->setProperty("upcaseFirst", true);
    e->installEventFilter(this);
  }
  // The address field needs the filter for its double-click and also for focus changes, which
  // start and end the check of an edited address.
  xPerWorkEmail->installEventFilter(this);
  pEmailAddr->installEventFilter(this);
  xPerWorkWebsite->installEventFilter(this);
  for (QLineEdit* e : {xPerFirst, xPerMid, xPerLast})
    connect(e, &QLineEdit::editingFinished, this, &TfQmName::RefreshCaption);
  for (QComboBox* c : {xPerPrefix, xPerSuffix})
    connect(c, &QComboBox::currentTextChanged, this, &TfQmName::RefreshCaption);
  connect(xPerPrefix, &QComboBox::currentTextChanged, this, &TfQmName::xPerPrefixChange);
  // This field is made outside fill and so needs its own connection to mark edits.
  connect(xPerWorkEmail, &QLineEdit::textEdited, this, [this] { if (!loading_) modified_ = true; });

  connect(bPerCancel, &QPushButton::clicked, this, [this] {
    kw::Log("QmName.bPer-Cancel", "");
    // Qt's Rejected is 0, so this sends 100, a code that neither Escape nor the close box
    // produces. CloseQuery recognises it, skips the save and turns it back into plain Rejected.
    done(QDialog::Rejected + 100);  // abandon: no save
  });
  connect(bPerExit, &QPushButton::clicked, this, [this] {
    kw::Log("QmName.bPer-Exit", "");
    done(QDialog::Accepted);
  });
  connect(bPerAdd, &QPushButton::clicked, this, [this] { AddName(); });
  connect(bSave, &QPushButton::clicked, this, [this] { SaveName(); });
  connect(bFind, &QPushButton::clicked, this, [] { CallQmFindNa(); });

  // The book handed to the caller: row 0 holds the headings, and StoreNameFields appends a row
  // with address and sort name at each save.
  Result = std::make_unique<kw::xls::TXLSBook>();
  auto& s = Result->Sheets().Items(0);
  s.SetAsInteger(0, 0, 0);
  s.SetAsString(1, 0, "Email");
  s.SetAsString(2, 0, "Last");
  s.FixedRows = 1;
  kw::LogExit("QmName.Form-Create");
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

TfQmName::~TfQmName() = default;

// Chooses between an existing person and a new one by InitialRow, which must be set before the
// form is shown. A negative row is allowed, since EditName drops the sign.
void TfQmName::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (InitialRow != 0) EditName(InitialRow);
  else AddName();
  InitialRow = 0;
}

// Handles double-clicks, focus changes of the address field and the first letter of name-like
// fields. Returning false lets the widget go on to treat the event as usual; true swallows it.
bool TfQmName::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::MouseButtonDblClick) {
    if (o == Value1_L) ValueLabelDblClick(1);
    else if (o == Value2_L) ValueLabelDblClick(2);
    else if (o == Value3_L) ValueLabelDblClick(3);
    else if (o == xPerWorkWebsite) {
      const std::string site = kw::TrimWhite(S(xPerWorkWebsite->text()));
      // Asks for a dot after the first character, so "a.b" goes on to QmWebsiteLink while ".org"
      // or a single word is ignored without a message.
      if (site.size() > 1 && site.find('.', 1) != std::string::npos) {
        HideFind();
        const std::string link = QmWebsiteLink(site);
        std::string error;
        if (link.empty()) kw::ShowMessage("\"" + site + "\" is not a web address.");
        else if (!kw::ShellOpen(link, error)) kw::ShowMessage("Unable to start web browser. Error=" + error);
      }
    } else if (o == xPerWorkEmail || o == pEmailAddr) {
      // Both widgets use the address in pEmailAddr, which RefreshCaption sets, so text still being
      // typed in the field is not mailed to. An address that contains _@_ is a person without mail
      // and opens nothing.
      const std::string addr = kw::TrimWhite(S(pEmailAddr->text()));
      if (!addr.empty() && addr.find("_@_") == std::string::npos && kw::IsValidEmail(addr)) {
        HideFind();
        kw::SendMailTo("", addr);
      }
    }
    return false;
  }
  if (o == xPerWorkEmail && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) {
    // A message box or another window taking the focus for a while is not leaving the field.
    const Qt::FocusReason why = static_cast<QFocusEvent*>(e)->reason();
    if (why == Qt::ActiveWindowFocusReason || why == Qt::PopupFocusReason) return false;
    if (e->type() == QEvent::FocusIn) WorkEmailEnter();
    else if (!closing_) WorkEmailAfterExit();
    return false;
  }
  if (e->type() == QEvent::KeyPress) {
    auto* le = qobject_cast<QLineEdit*>(o);
    auto* ke = static_cast<QKeyEvent*>(e);
    // Applies while the field is empty, so later letters keep their case. The isPrint test lets
    // keys such as Tab and Backspace through, whose text is a control character.
    if (le && le->property("upcaseFirst").toBool() && le->text().isEmpty() && !ke->text().isEmpty() && ke->text()[0].isPrint()) {
      const QChar c = ke->text()[0];
      if (!(c.unicode() < 128 && c.isLetter())) return true;  // dropped while the field is empty
      if (c.isLower()) {
        // For "j" a new key press with "J" is sent to the same field. It passes through this
        // filter again, is not lower case there and so reaches the field, while the original event
        // is swallowed.
        QKeyEvent up(QEvent::KeyPress, ke->key(), ke->modifiers(), QString(c.toUpper()));
        QCoreApplication::sendEvent(le, &up);
        return true;
      }
    }
  }
  return false;
}

void TfQmName::keyPressEvent(QKeyEvent* e) {
  int key = e->key();
  // When EnterAsTab reports that it handled the key, the dialog must not see it, as QDialog's own
  // handling of Enter looks for a default button.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && kw::EnterAsTab(this, key)) return;
  QDialog::keyPressEvent(e);
}

// Asks for a new heading for value n (1 to 3) and puts it both on the label and in the user's
// settings, so later forms show it too.
void TfQmName::ValueLabelDblClick(int n) {
  const std::string N = std::to_string(n);
  std::string current = n == 1 ? kw::Usr->GetMailerValue1Caption()
                        : n == 2 ? kw::Usr->GetMailerValue2Caption() : kw::Usr->GetMailerValue3Caption();
  const std::string v = kw::InputValue("Please type a label for \"Value " + N + "\".", current, "Label for Value " + N, 50);
  // A blank answer leaves the present heading as it is.
  if (kw::TrimWhite(v).empty()) return;
  QLabel* l = n == 1 ? Value1_L : n == 2 ? Value2_L : Value3_L;
  l->setText(Q(v));
  if (n == 1) kw::Usr->SetMailerValue1Caption(v);
  else if (n == 2) kw::Usr->SetMailerValue2Caption(v);
  else kw::Usr->SetMailerValue3Caption(v);
}

void TfQmName::xPerPrefixChange() {
  // While a person is being loaded or cleared, the prefix must not decide the gender, which has
  // its own stored cell.
  if (loading_) return;
  const QString p = xPerPrefix->currentText();
  // Other prefixes, such as "Dr" or "Prof", say nothing about gender and leave the list alone.
  if (p == "Ms" || p == "Mrs" || p == "Miss") ShowInList(xPerGender, "Female");
  else if (p == "Mr") ShowInList(xPerGender, "Male");
}

// Copies the address and the formatted name into the two display labels. Code elsewhere reads
// those labels back (the double-click to send mail, the name in the KeepOrSaveEdits question), so
// it must run after the fields are changed by the program.
void TfQmName::RefreshCaption() {
  pEmailAddr->setText(xPerWorkEmail->text());
  pName->setText(Q(kw::FormatPersonName(S(xPerPrefix->currentText()), S(xPerFirst->text()), S(xPerMid->text()),
                                        S(xPerLast->text()), S(xPerSuffix->currentText()))));
}

// Blanks the widgets without touching the sheet or fDictRow; AddName sets the row to 0 itself. The
// flags are reset at the end, so the empty form counts as unmodified.
void TfQmName::ClearNameFields() {
  loading_ = true;
  for (QLineEdit* e : findChildren<QLineEdit*>()) {
    // An editable list owns an inner QLineEdit that findChildren also returns; it is left to the
    // loop over the lists below.
    if (qobject_cast<QComboBox*>(e->parent())) continue;
    e->clear();
  }
  for (QComboBox* c : findChildren<QComboBox*>()) {
    c->setCurrentIndex(0);
    if (c->isEditable()) c->setEditText("");
  }
  for (QCheckBox* b : findChildren<QCheckBox*>()) b->setChecked(false);
  xOptOut->setEnabled(true);
  loading_ = false;
  modified_ = false;
}

// Shows the cells of one row and leaves the form unmodified. The prefix and suffix lists call
// RefreshCaption as they change, when the other fields may still hold the last person, so EditName
// refreshes the captions once more afterwards.
void TfQmName::LoadNameFields(int32_t Row) {
  loading_ = true;
  auto cell = [&](int c) { return Q(Dict->GetCell(c, Row)); };
  xPerWorkEmail->setText(cell(cEmail));
  ShowInList(xPerPrefix, Dict->GetCell(cPrefix, Row));
  xPerFirst->setText(cell(cFirst));
  xPerMid->setText(cell(cMiddle));
  xPerLast->setText(cell(cLast));
  ShowInList(xPerSuffix, Dict->GetCell(cSuffix, Row));
  ShowInList(xPerGender, Dict->GetCell(cGender, Row));
  // The box follows the bulk error and not the opt-out column: code 101 means opted out, and
  // StoreNameFields writes "000101" when the box is ticked.
  xOptOut->setChecked(ErrorCodeOf(Dict->GetCell(cBulkError, Row)) == 101);
  xPerNotes->setText(cell(cNotes));
  xPerHomeAddress1->setText(cell(cHomeAddr1));
  xPerHomeAddress2->setText(cell(cHomeAddr2));
  xPerHomeCity->setText(cell(cHomeCity));
  ShowInList(xPerHomeState, Dict->GetCell(cHomeState, Row));
  xPerHomeZip->setText(cell(cHomeZip));
  xPerHomePhone->setText(cell(cHomePhone));
  xPerSpouseName->setText(cell(cSpouse));
  xPerWorkAddress1->setText(cell(cWorkAddr1));
  xPerWorkAddress2->setText(cell(cWorkAddr2));
  xPerWorkCity->setText(cell(cWorkCity));
  ShowInList(xPerWorkState, Dict->GetCell(cWorkState, Row));
  xPerWorkZip->setText(cell(cWorkZip));
  xPerWorkPhone->setText(cell(cWorkPhone));
  xPerWorkFax->setText(cell(cWorkFax));
  xPerWorkCompany->setText(cell(cOrganization));
  xPerWorkTitle->setText(cell(cTitle));
  xPerWorkWebsite->setText(cell(cWorkWebsite));
  xValue1->setText(cell(cValue1));
  xValue2->setText(cell(cValue1 + 1));
  xValue3->setText(cell(cValue1 + 2));
  QCheckBox* groups[4] = {xGroup1, xGroup2, xGroup3, xGroup4};
  for (int i = 0; i < 4; ++i) {
    const std::string g = Dict->GetCell(cGroup1 + i, Row);
    // The first letter decides, so "Y", "y" and "Yes" tick the box while "N" or an empty cell does
    // not. Saving writes back plain "Y" or "N".
    groups[i]->setChecked(!g.empty() && (g[0] == 'Y' || g[0] == 'y'));
  }
  xPerMemId->setText(cell(cId));
  xPerMemIdType->setText(cell(cIdType));
  xMemberClass->setText(cell(cMemberClass));
  ShowInList(xPlayerClass, Dict->GetCell(cPlayerClass, Row));
  xSubject->setText(cell(cSubject));
  xSource->setText(cell(cSource));
  xReceived->setText(cell(cReceived));
  xSendDate->setText(cell(cLastSent));
  xErrorCode->setText(cell(cBulkError));
  xErrorInfo->setText(cell(cBulkInfo));
  xNbrSecs->setText(cell(cSecs));
  loading_ = false;
  modified_ = false;
}

// Copies the widgets into the sheet row, which must exist already, so SaveName lets
// ChangeEmailAddr assign one first. The address cell is not written here: ChangeEmailAddr writes
// it together with the lookup entries. Nothing reaches the file until SaveXlsMail.
void TfQmName::StoreNameFields(int32_t Row, const std::string& Addr) {
  Dict->SetCell(cPrefix, Row, S(xPerPrefix->currentText()));
  Dict->SetCell(cFirst, Row, S(xPerFirst->text()));
  Dict->SetCell(cMiddle, Row, S(xPerMid->text()));
  Dict->SetCell(cLast, Row, S(xPerLast->text()));
  Dict->SetCell(cSuffix, Row, S(xPerSuffix->currentText()));
  // SortName gets just the row number and works from the sheet, so the name cells above have to be
  // stored before it is called.
  const std::string sortName = Dict->SortName(Row);
  // With no usable sort name the cell keeps its former value.
  if (!kw::TrimWhite(sortName).empty()) Dict->SetCell(cName, Row, sortName);
  auto& rs = Result->Sheets().Items(0);
  // One row is added per save, so a person saved twice in a session appears twice. With LastRow at
  // 3 the new entry goes to row 4, and LastRow becomes 4.
  const int r = int(rs.LastRow) + 1;
  rs.SetAsInteger(0, r, 0);
  rs.SetAsString(1, r, Addr);
  rs.SetAsString(2, r, sortName);
  rs.LastRow = uint16_t(r);
  Dict->SetCell(cGender, Row, S(xPerGender->currentText()));
  if (xOptOut->isChecked()) {
    Dict->SetCell(cOptOut, Row, "True");
    // A ticked box overrides whatever stands in the bulk error field.
    Dict->SetCell(cBulkError, Row, "000101");
  } else {
    Dict->SetCell(cOptOut, Row, "False");
    Dict->SetCell(cBulkError, Row, FormatErrorCode(S(xErrorCode->text())));
  }
  Dict->SetCell(cNotes, Row, S(xPerNotes->text()));
  Dict->SetCell(cHomeAddr1, Row, S(xPerHomeAddress1->text()));
  Dict->SetCell(cHomeAddr2, Row, S(xPerHomeAddress2->text()));
  Dict->SetCell(cHomeCity, Row, S(xPerHomeCity->text()));
  Dict->SetCell(cHomeState, Row, S(xPerHomeState->currentText()));
  Dict->SetCell(cHomeZip, Row, S(xPerHomeZip->text()));
  Dict->SetCell(cHomePhone, Row, S(xPerHomePhone->text()));
  Dict->SetCell(cSpouse, Row, S(xPerSpouseName->text()));
  Dict->SetCell(cWorkAddr1, Row, S(xPerWorkAddress1->text()));
  Dict->SetCell(cWorkAddr2, Row, S(xPerWorkAddress2->text()));
  Dict->SetCell(cWorkCity, Row, S(xPerWorkCity->text()));
  Dict->SetCell(cWorkState, Row, S(xPerWorkState->currentText()));
  Dict->SetCell(cWorkZip, Row, S(xPerWorkZip->text()));
  Dict->SetCell(cWorkPhone, Row, S(xPerWorkPhone->text()));
  Dict->SetCell(cWorkFax, Row, S(xPerWorkFax->text()));
  Dict->SetCell(cOrganization, Row, S(xPerWorkCompany->text()));
  Dict->SetCell(cTitle, Row, S(xPerWorkTitle->text()));
  Dict->SetCell(cWorkWebsite, Row, S(xPerWorkWebsite->text()));
  Dict->SetCell(cValue1, Row, S(xValue1->text()));
  Dict->SetCell(cValue1 + 1, Row, S(xValue2->text()));
  Dict->SetCell(cValue1 + 2, Row, S(xValue3->text()));
  QCheckBox* groups[4] = {xGroup1, xGroup2, xGroup3, xGroup4};
  for (int i = 0; i < 4; ++i) Dict->SetCell(cGroup1 + i, Row, groups[i]->isChecked() ? "Y" : "N");
  Dict->SetCell(cId, Row, S(xPerMemId->text()));
  Dict->SetCell(cIdType, Row, S(xPerMemIdType->text()));
  Dict->SetCell(cMemberClass, Row, S(xMemberClass->text()));
  Dict->SetCell(cPlayerClass, Row, S(xPlayerClass->currentText()));
  Dict->SetCell(cSubject, Row, S(xSubject->text()));
  Dict->SetCell(cSource, Row, S(xSource->text()));
  Dict->SetCell(cReceived, Row, S(xReceived->text()));
  Dict->SetCell(cLastSent, Row, S(xSendDate->text()));
  Dict->SetCell(cBulkInfo, Row, S(xErrorInfo->text()));
  Dict->SetCell(cSecs, Row, S(xNbrSecs->text()));
}

// Shows the person in the given row without saving the one shown before; callers deal with unsaved
// edits first. The sign is dropped, so -17 and 17 both open row 17, and 0 starts a new person.
void TfQmName::EditName(int32_t Row) {
  kw::LogEnter("QmName.Edit-Name", "DictRow=" + std::to_string(Row));
  fDictRow = Row < 0 ? -Row : Row;
  if (fDictRow != 0) {
    LoadNameFields(fDictRow);
    // A person loaded while the e-mail field holds the focus (from the find window): leaving the
    // field compares with this person's address, not the one shown before.
    if (hasSaveEdit_) saveEdit_ = kw::TrimWhite(S(xPerWorkEmail->text()));
    RefreshCaption();
    xPerFirst->setFocus();
  } else {
    AddName();
  }
  kw::LogExit("QmName.Edit-Name");
}

// Starts an empty person. One that has a row is saved first, even if unmodified, and a failed save
// keeps it on screen and returns false. One without a row is asked about if something was typed.
bool TfQmName::AddName() {
  kw::LogEnter("QmName.Add-Name");
  if (fDictRow > 0 && !SaveName()) {
    kw::LogExit("QmName.Add-Name", "SaveName failed");
    return false;
  }
  // A new person typed but never saved is not dropped without asking.
  if (fDictRow == 0 && modified_ && !KeepOrSaveEdits(false)) {
    kw::LogExit("QmName.Add-Name", "kept the typed person");
    return false;
  }
  fDictRow = 0;
  ClearNameFields();
  // Moving the focus below can make the address field check itself. With the remembered address
  // emptied like the field, the two agree; otherwise the user would be told that the address
  // cannot become blank.
  if (hasSaveEdit_) saveEdit_.clear();
  RefreshCaption();
  HideFind();
  bPerCancel->setFocus();
  kw::LogExit("QmName.Add-Name");
  return true;
}

namespace {
void NotValid(const std::string& a) { kw::ShowMessage("\"" + a + "\" is not a valid email address."); }
void AlreadyPresent(const std::string& a) { kw::ShowMessage("\"" + a + "\" is already an Email Address"); }
}  // namespace

// Checks the address, gives the person a row or a new key if needed, then stores the fields and
// writes the workbook. False means that nothing was stored, for want of an acceptable address.
bool TfQmName::SaveName() {
  kw::LogEnter("QmName.Save-Name");
  std::string addr = kw::TrimWhite(S(xPerWorkEmail->text()));
  if (addr.empty()) {
    addr = kw::TrimWhite(kw::InputValue("Type \"_@_\" if no Email Address.", "", "Add an Email Address", 50));
    if (addr.empty()) {
      kw::LogExit("QmName.Save-Name", "no address");
      return false;
    }
  }
  if (addr == "_@_") {
    addr = TPlaceholderGen().Next();
  } else if (!kw::IsValidEmail(addr)) {
    NotValid(addr);
    kw::LogExit("QmName.Save-Name", "not valid");
    return false;
  }
  const std::string old = fDictRow != 0 ? Dict->GetCell(cEmail, fDictRow) : std::string();
  // A new person, or one whose address differs, must not take an address that already has a row.
  // An unchanged address skips this test, as it would find the person's own row.
  if (fDictRow == 0 || !SameText(old, addr)) {
    if (Dict->RowOf(addr) != 0) {
      AlreadyPresent(addr);
      kw::LogExit("QmName.Save-Name", "already present");
      return false;
    }
    // Must come before StoreNameFields: for a new person this call is what turns fDictRow from 0
    // into a real row.
    ChangeEmailAddr(old, addr);
  }
  xPerWorkEmail->setText(Q(addr));
  StoreNameFields(fDictRow, addr);
  const bool saved = fQmData->SaveXlsMail();
  // If the file could not be written, the fields are still in the sheet and true is returned, but
  // the person stays marked as modified. CloseQuery tries the file again before the window may
  // close.
  modified_ = !saved;
  RefreshCaption();
  kw::LogExit("QmName.Save-Name", "fDictRow=" + std::to_string(fDictRow));
  return true;
}

// Moves a person to a new address in the sheet, the dictionary and the mail list, which have to
// agree. With fDictRow at 0 it makes a new row instead. Callers must already have checked that the
// address is valid and not taken by another row.
void TfQmName::ChangeEmailAddr(std::string OldAddr, const std::string& NewAddr) {
  kw::LogEnter("QmName.Change-Email-Addr",
               "fDictRow=" + std::to_string(fDictRow) + " OldAddr=" + OldAddr + " NewAddr=" + NewAddr);
  int32_t oldRow = 0;
  if (fDictRow != 0) {
    const std::string stored = Dict->GetCell(cEmail, fDictRow);
    if (stored != OldAddr) kw::SoundBeep();
    // The sheet has the last word on the old address; a beep tells that the caller's idea of it
    // differed.
    OldAddr = stored;
    oldRow = kw::TrimWhite(OldAddr).empty() ? 0 : Dict->RowOf(OldAddr);
    // RowOf can give a negative row, so the comparison ignores the sign: -17 agrees with row 17.
    if (oldRow < 0 ? -oldRow != fDictRow : oldRow != fDictRow) kw::SoundBeep();
  }
  if (!kw::TrimWhite(OldAddr).empty()) MailList->Remove(OldAddr);
  if (fDictRow != 0) {
    if (oldRow != 0) Dict->Remove(OldAddr);
  } else {
    auto& sheet = Dict->GetXlsSheet();
    // A new person goes right after the last row, so with LastRow at 41 the row is 42. LastRow is
    // raised at once, or the next new person would get the same row.
    fDictRow = int32_t(sheet.LastRow) + 1;
    sheet.LastRow = uint16_t(fDictRow);
  }
  Dict->SetCell(cEmail, fDictRow, NewAddr);
  Dict->StoreDict(NewAddr, fDictRow);
  MailList->AddToList(NewAddr, fDictRow);
  RefreshCaption();
  kw::LogExit("QmName.Change-Email-Addr", "fDictRow=" + std::to_string(fDictRow) + " NewAddr=" + NewAddr);
}

void TfQmName::WorkEmailEnter() {
  // Remembers the address as the user enters the field; leaving it compares with this. EditName
  // and AddName renew it if they change the person in the meantime.
  saveEdit_ = kw::TrimWhite(S(xPerWorkEmail->text()));
  hasSaveEdit_ = true;
  kw::Log("QmName.xPerWorkEmail-Enter", "fDictRow=" + std::to_string(fDictRow) + " OldAddr=" + saveEdit_ +
                                            " NewAddr=" + S(xPerWorkEmail->text()));
}

void TfQmName::WorkEmailAfterExit() {
  // Leaving without a matching entry means there is nothing to compare with.
  if (!hasSaveEdit_) {
    kw::SoundBeep();
    return;
  }
  hasSaveEdit_ = false;
  const std::string oldAddr = saveEdit_;
  std::string newAddr = kw::TrimWhite(S(xPerWorkEmail->text()));
  // The replacement is made when _@_ has just been typed. If the field held it on entry too, the
  // two texts agree and nothing changes.
  if (newAddr == "_@_" && !SameText(oldAddr, newAddr)) newAddr = TPlaceholderGen().Next();
  const std::string tag = "QmName.xPer-WorkEmail-AfterExit";
  const std::string what = "fDictRow=" + std::to_string(fDictRow) + " OldAddr=" + oldAddr + " NewAddr=" + newAddr;
  kw::LogEnter(tag, what);
  if (SameText(oldAddr, newAddr)) {
    RefreshCaption();
  } else if (newAddr.empty()) {
    kw::ShowMessage("Cannot change Email Address to blanks");
  } else if (!kw::IsValidEmail(newAddr)) {
    NotValid(newAddr);
  } else if (const int32_t other = Dict->RowOf(newAddr); other != 0 && (other < 0 ? -other : other) != fDictRow) {
    // Switching to the other person would drop what was typed here: ask first.
    bool go = true;
    if (modified_ && (fDictRow != 0 || !RecordIsEmpty())) {
      kw::PromptRequest q;
      q.kind = kw::PromptKind::Confirmation;
      q.text = "\"" + newAddr + "\" belongs to another person. Save the changes to this person first?";
      q.buttons = kw::pbYes | kw::pbNo | kw::pbCancel;
      q.defaultButton = kw::pbYes;
      const auto a = kw::Prompt(q).button;
      if (a == kw::pbYes) {
        // The field now holds the other person's address, which SaveName would refuse as already
        // present. The former address goes back for the save, and if that fails the typed text
        // returns.
        xPerWorkEmail->setText(Q(oldAddr));
        go = SaveName();
        if (!go) xPerWorkEmail->setText(Q(newAddr));
      } else if (a != kw::pbNo) {
        go = false;  // stay with the typed text; the save checks it again
      }
    }
    if (go) {
      // Reached after a successful save, after "No", which drops the edits, or when there was
      // nothing to ask.
      EditName(other);
      AlreadyPresent(newAddr);
    }
  } else {
    // A changed address takes effect on leaving the field, before any save. A new person gets a
    // row here, so SaveName later finds the address in place and stores the other fields.
    ChangeEmailAddr(oldAddr, newAddr);
    xPerWorkEmail->setText(Q(newAddr));
    RefreshCaption();
  }
  kw::LogExit(tag, what);
}

void TfQmName::HideFind() {
  if (fQmFindNa && fQmFindNa->isVisible()) fQmFindNa->hide();
}

// Tells whether the caller may move on to another person. Yes gives the outcome of the save, No
// drops the edits and allows it, and Cancel or any other answer refuses.
bool TfQmName::KeepOrSaveEdits(bool SaveShown) {
  if (!modified_) {
    if (SaveShown) SaveName();  // rewrites the person as shown; nothing typed is at stake
    return true;
  }
  // The question names the person by the caption, or by the address if the caption is blank; with
  // neither it says "the new person".
  const std::string shown = kw::TrimWhite(S(pName->text())).empty() ? kw::TrimWhite(S(xPerWorkEmail->text())) : kw::TrimWhite(S(pName->text()));
  kw::PromptRequest q;
  q.kind = kw::PromptKind::Confirmation;
  q.text = "The changes to " + (shown.empty() ? std::string("the new person") : "\"" + shown + "\"") +
           " are not saved. Save them before showing the next person?";
  q.buttons = kw::pbYes | kw::pbNo | kw::pbCancel;
  q.defaultButton = kw::pbYes;
  const kw::PromptButton a = kw::Prompt(q).button;
  kw::Log("QmName.Keep-Or-Save-Edits", a == kw::pbYes ? "Yes" : a == kw::pbNo ? "No" : "Cancel");
  if (a == kw::pbYes) return SaveName();
  return a == kw::pbNo;
}

// Looks at last name, address, organization and the three values, with _@_ counting as no address.
// The other fields have no say.
bool TfQmName::RecordIsEmpty() const {
  const std::string e = kw::TrimWhite(S(xPerWorkEmail->text()));
  return kw::TrimWhite(S(xPerLast->text())).empty() && (e.empty() || e == "_@_") && kw::TrimWhite(S(xPerWorkCompany->text())).empty() &&
         kw::TrimWhite(S(xValue1->text())).empty() && kw::TrimWhite(S(xValue2->text())).empty() && kw::TrimWhite(S(xValue3->text())).empty();
}

// Whether the window may close with the result asked for (`result()`); sets the final result.
bool TfQmName::CloseQuery() {
  kw::LogEnter("QmName.Form-Close-Query");
  delete fQmFindNa;  // the find window lives as long as the editor's session
  bool ok;
  // The cancel code is tested first so that abandoning never runs into SaveName and its questions.
  // Next comes a new person with nothing in it, which closes as Rejected, so CallQmName reports
  // row 0.
  if (result() == QDialog::Rejected + 100) {
    setResult(QDialog::Rejected);
    ok = true;
  } else if (fDictRow == 0 && RecordIsEmpty()) {
    setResult(QDialog::Rejected);
    ok = true;
  } else if (SaveName()) {
    setResult(QDialog::Accepted);
    ok = true;
  } else {
    ok = false;
  }
  // Runs after Cancel as well, since leaving the address field may already have changed the sheet.
  // A failed write keeps the window open.
  if (ok && !fQmData->SaveXlsMail()) ok = false;
  kw::LogExit("QmName.Form-Close-Query", ok ? "close" : "stay");
  return ok;
}

void TfQmName::done(int r) {
  if (closing_) return;
  // Cancel passes 100, which is kept, and CloseQuery makes it Rejected without saving. Escape
  // passes 0, which becomes Accepted (1) and so goes through the save.
  setResult(r == QDialog::Rejected && result() != QDialog::Rejected + 100 ? QDialog::Accepted : r);
  // Escape and the close box reach the same save as "Save & Close".
  if (!CloseQuery()) return;
  // Set once closing is certain, so a refused close leaves the form fully usable. From here on
  // done does nothing more, and closeEvent accepts.
  closing_ = true;
  QDialog::done(result());
}

void TfQmName::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  // The event is refused first because done decides: if the save fails the window has to stay, and
  // if it succeeds QDialog::done hides it.
  e->ignore();
  done(QDialog::Accepted);
}

// Runs the editor and returns the book of saved persons, which the caller then owns. DictRow is
// both input and output: the row to open (0 for a new person) and afterwards the row last shown,
// or 0 if the dialog was not accepted.
std::unique_ptr<kw::xls::TXLSBook> CallQmName(int32_t& DictRow) {
  try {
    kw::CreateFormOnce(fQmName);
    fQmName->InitialRow = DictRow;
    std::unique_ptr<kw::xls::TXLSBook> result;
    const int r = fQmName->exec();
    DictRow = r == QDialog::Accepted ? fQmName->fDictRow : 0;
    // Taken out before the form is deleted, as the form owns the book until then.
    result = std::move(fQmName->Result);
    delete fQmName;
    fQmName = nullptr;
    return result;
  } catch (const std::exception& ex) {
    // The form is removed before the exception goes on, so the next call starts with a fresh one.
    delete fQmName;
    fQmName = nullptr;
    kw::LogError("QmName.CallQm-Name", "Aborting");
    throw;
  }
}
