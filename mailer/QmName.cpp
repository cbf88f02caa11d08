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

#include "KwComm.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmFind.h"
#include "QmSendList.h"
#include "QmUtil.h"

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
  cEmail = 1, cName = 2, cPrefix = 3, cFirst = 4, cMiddle = 5, cLast = 6, cSuffix = 7, cGender = 8,
  cSpouse = 10, cHomeAddr1 = 11, cHomeAddr2 = 12, cHomeCity = 13, cHomeState = 14, cHomeZip = 15,
  cHomePhone = 16, cOrganization = 17, cTitle = 18, cWorkAddr1 = 19, cWorkAddr2 = 20, cWorkCity = 21,
  cWorkState = 22, cWorkZip = 23, cWorkPhone = 24, cWorkFax = 25, cWorkWebsite = 26, cMemberClass = 27,
  cPlayerClass = 28, cGroup1 = 29, cId = 33, cIdType = 34, cValue1 = 35, cNotes = 38, cOptOut = 39,
  cLastSent = 40, cSecs = 41, cBulkError = 42, cBulkInfo = 43, cReceived = 44, cSubject = 45, cSource = 46
};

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
  if (box->isEditable()) {
    box->setCurrentText(t);
    return;
  }
  int i = box->findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (i < 0) {
    box->addItem(t);
    i = box->count() - 1;
  }
  box->setCurrentIndex(i);
}

}  // namespace

TfQmName::TfQmName(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmName");
  setWindowTitle("Name");
  setMinimumWidth(640);
  kw::LogEnter("QmName.Form-Create", "DictRow=" + std::to_string(InitialRow));
  auto* top = new QVBoxLayout(this);

  // Tool bar.
  auto* bar = new QHBoxLayout;
  auto button = [&](const char* caption, const char* name, const char* hint) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setAutoDefault(false);
    bar->addWidget(b);
    return b;
  };
  bPerCancel = button("Ca&ncel", "bPerCancel", "Abandon any changes and close the Name Form");
  bPerAdd = button("&Add Name", "bPerAdd", "Add a Name to the NameFile");
  bPerExit = button("Save && &Close", "bPerExit", "Save changes and Close the Name Form");
  bSave = button("&Save Name", "bSave", "Save changes");
  bFind = button("&Find", "bFind", "Locate a Name or Email Address");
  top->addLayout(bar);
  auto* idLine = new QHBoxLayout;
  pName = new QLabel(this);
  pName->setObjectName("pName");
  pName->setFrameShape(QFrame::Panel);
  pName->setFrameShadow(QFrame::Sunken);
  QFont nf = pName->font();
  nf.setBold(true);
  pName->setFont(nf);
  idLine->addWidget(pName, 1);
  auto* emailLabel = new QLabel("&Email", this);
  xPerWorkEmail = new QLineEdit(this);
  xPerWorkEmail->setObjectName("xPerWorkEmail");
  xPerWorkEmail->setToolTip("Type  _@_  if no Email Address");
  xPerWorkEmail->setMaxLength(100);
  xPerWorkEmail->setMinimumWidth(260);
  emailLabel->setBuddy(xPerWorkEmail);
  idLine->addWidget(emailLabel);
  idLine->addWidget(xPerWorkEmail, 1);
  top->addLayout(idLine);

  auto edit = [&](QWidget* parent, const char* name, int maxLen = 100) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(maxLen);
    connect(e, &QLineEdit::textEdited, this, [this] { if (!loading_) modified_ = true; });
    return e;
  };
  auto list = [&](QWidget* parent, const char* name, QStringList items, bool fixed) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->setEditable(!fixed);
    c->addItems(items);
    if (c->lineEdit()) c->lineEdit()->setMaxLength(100);
    connect(c, &QComboBox::currentTextChanged, this, [this] { if (!loading_) modified_ = true; });
    return c;
  };
  auto row = [](QFormLayout* f, const char* caption, QWidget* w) {
    auto* l = new QLabel(caption);
    l->setBuddy(w);
    f->addRow(l, w);
    return l;
  };

  pTabs = new QTabWidget(this);
  top->addWidget(pTabs, 1);

  // Page "Name": the person, home and work.
  auto* pgName = new QWidget(pTabs);
  auto* nameGrid = new QGridLayout(pgName);
  auto* personBox = new QGroupBox("Name", pgName);
  auto* pf = new QFormLayout(personBox);
  xPerPrefix = list(personBox, "xPerPrefix", {"", "Dr", "Miss", "Mr", "Mrs", "Ms", "Prof", "Rev"}, false);
  row(pf, "&Prefix", xPerPrefix);
  xPerFirst = edit(personBox, "xPerFirst");
  row(pf, "F&irst Name", xPerFirst);
  xPerMid = edit(personBox, "xPerMid");
  row(pf, "&Middle Name", xPerMid);
  xPerLast = edit(personBox, "xPerLast");
  row(pf, "&Last Name", xPerLast);
  xPerSuffix = list(personBox, "xPerSuffix", {"", "III", "JD", "Jr", "MD", "PhD", "Sr"}, false);
  row(pf, "Suffi&x", xPerSuffix);
  xPerGender = list(personBox, "xPerGender", {"", "Female", "Male"}, true);
  row(pf, "&Gender", xPerGender);
  xPerSpouseName = edit(personBox, "xPerSpouseName");
  row(pf, "Spouse", xPerSpouseName);
  xOptOut = new QCheckBox("&OptOut", personBox);
  xOptOut->setObjectName("xOptOut");
  connect(xOptOut, &QCheckBox::toggled, this, [this] { if (!loading_) modified_ = true; });
  pf->addRow(QString(), xOptOut);
  xPerNotes = edit(personBox, "xPerNotes");
  row(pf, "Notes", xPerNotes);
  nameGrid->addWidget(personBox, 0, 0, 2, 1);

  QStringList states{""};
  for (const char* s : kStates) states << s;
  auto* homeBox = new QGroupBox("Home", pgName);
  auto* hf = new QFormLayout(homeBox);
  xPerHomeAddress1 = edit(homeBox, "xPerHomeAddress1");
  row(hf, "Street 1", xPerHomeAddress1);
  xPerHomeAddress2 = edit(homeBox, "xPerHomeAddress2");
  row(hf, "Street 2", xPerHomeAddress2);
  xPerHomeCity = edit(homeBox, "xPerHomeCity");
  row(hf, "City", xPerHomeCity);
  // The state lists offer the US codes and take any other region as typed.
  xPerHomeState = list(homeBox, "xPerHomeState", states, false);
  row(hf, "State", xPerHomeState);
  xPerHomeZip = edit(homeBox, "xPerHomeZip");
  row(hf, "Zip", xPerHomeZip);
  xPerHomePhone = edit(homeBox, "xPerHomePhone");
  row(hf, "Phone", xPerHomePhone);
  nameGrid->addWidget(homeBox, 0, 1);

  auto* workBox = new QGroupBox("Work", pgName);
  auto* wf = new QFormLayout(workBox);
  xPerWorkCompany = edit(workBox, "xPerWorkCompany");
  row(wf, "OrgName", xPerWorkCompany);
  xPerWorkTitle = edit(workBox, "xPerWorkTitle");
  row(wf, "Title", xPerWorkTitle);
  xPerWorkAddress1 = edit(workBox, "xPerWorkAddress1");
  row(wf, "Street 1", xPerWorkAddress1);
  xPerWorkAddress2 = edit(workBox, "xPerWorkAddress2");
  row(wf, "Street 2", xPerWorkAddress2);
  xPerWorkCity = edit(workBox, "xPerWorkCity");
  row(wf, "City", xPerWorkCity);
  xPerWorkState = list(workBox, "xPerWorkState", states, false);
  row(wf, "State", xPerWorkState);
  xPerWorkZip = edit(workBox, "xPerWorkZip");
  row(wf, "Zip", xPerWorkZip);
  xPerWorkPhone = edit(workBox, "xPerWorkPhone");
  row(wf, "Phone", xPerWorkPhone);
  xPerWorkFax = edit(workBox, "xPerWorkFax");
  row(wf, "Fax", xPerWorkFax);
  xPerWorkWebsite = edit(workBox, "xPerWorkWebsite");
  row(wf, "Website", xPerWorkWebsite);
  pEmailAddr = new QLabel(workBox);
  pEmailAddr->setObjectName("pEmailAddr");
  pEmailAddr->setFrameShape(QFrame::Panel);
  pEmailAddr->setFrameShadow(QFrame::Sunken);
  row(wf, "EMail", pEmailAddr);
  wf->addRow(new QLabel("Double-click to send an Email", workBox));
  wf->addRow(new QLabel("Double-click to visit the Website", workBox));
  nameGrid->addWidget(workBox, 1, 1);
  pTabs->addTab(pgName, "&Name");

  // Page "Misc".
  auto* pgMisc = new QWidget(pTabs);
  auto* ml = new QHBoxLayout(pgMisc);
  auto* valueBox = new QGroupBox("Value", pgMisc);
  auto* vf = new QFormLayout(valueBox);
  xValue1 = edit(valueBox, "xValue1");
  xValue2 = edit(valueBox, "xValue2");
  xValue3 = edit(valueBox, "xValue3");
  Value1_L = row(vf, "Value 1", xValue1);
  Value2_L = row(vf, "Value 2", xValue2);
  Value3_L = row(vf, "Value 3", xValue3);
  QLabel* valueLabels[3] = {Value1_L, Value2_L, Value3_L};
  const char* valueNames[3] = {"Value1_L", "Value2_L", "Value3_L"};
  const std::string captions[3] = {kw::Usr->GetMailerValue1Caption(), kw::Usr->GetMailerValue2Caption(),
                                   kw::Usr->GetMailerValue3Caption()};
  for (int i = 0; i < 3; ++i) {
    valueLabels[i]->setObjectName(valueNames[i]);
    valueLabels[i]->setText(Q(captions[i]));
    valueLabels[i]->setToolTip("Double-click to change the heading");
    valueLabels[i]->installEventFilter(this);
  }
  auto* groupBox = new QGroupBox("Group", pgMisc);
  auto* gl = new QVBoxLayout(groupBox);
  QCheckBox** groups[4] = {&xGroup1, &xGroup2, &xGroup3, &xGroup4};
  for (int i = 0; i < 4; ++i) {
    *groups[i] = new QCheckBox(QString("in Group %1").arg(i + 1), groupBox);
    (*groups[i])->setObjectName(QString("xGroup%1").arg(i + 1));
    connect(*groups[i], &QCheckBox::toggled, this, [this] { if (!loading_) modified_ = true; });
    gl->addWidget(*groups[i]);
  }
  gl->addStretch(1);
  auto* idBox = new QGroupBox("Member", pgMisc);
  auto* idf = new QFormLayout(idBox);
  xPerMemId = edit(idBox, "xPerMemId", 40);
  row(idf, "Id", xPerMemId);
  xPerMemIdType = edit(idBox, "xPerMemIdType", 40);
  row(idf, "Id Type", xPerMemIdType);
  xMemberClass = edit(idBox, "xMemberClass");
  row(idf, "Member Class", xMemberClass);
  xPlayerClass = list(idBox, "xPlayerClass", {"", "1", "2", "3", "4", "5"}, true);
  row(idf, "Player Class", xPlayerClass);
  ml->addWidget(valueBox, 2);
  ml->addWidget(groupBox, 1);
  ml->addWidget(idBox, 2);
  pTabs->addTab(pgMisc, "Mis&c");

  // Page "Status".
  auto* pgStatus = new QWidget(pTabs);
  auto* sf = new QFormLayout(pgStatus);
  auto ro = [&](const char* caption, const char* name) {
    auto* e = edit(pgStatus, name);
    e->setReadOnly(true);
    row(sf, caption, e);
    return e;
  };
  xSubject = ro("Subject", "xSubject");
  xSource = ro("Source", "xSource");
  xReceived = ro("Received", "xReceived");
  xSendDate = ro("Last Sent", "xSendDate");
  xErrorCode = edit(pgStatus, "xErrorCode");
  row(sf, "Bulk Error", xErrorCode);
  xErrorInfo = ro("Error Info", "xErrorInfo");
  xNbrSecs = ro("# Seconds", "xNbrSecs");
  pTabs->addTab(pgStatus, "S&tatus");

  // Upper-case first letter of the name-like fields.
  for (QLineEdit* e : {xPerFirst, xPerMid, xPerLast, xPerSpouseName, xPerWorkCompany, xPerWorkTitle, xReceived,
                       xNbrSecs}) {
    e->setProperty("upcaseFirst", true);
    e->installEventFilter(this);
  }
  xPerWorkEmail->installEventFilter(this);
  pEmailAddr->installEventFilter(this);
  xPerWorkWebsite->installEventFilter(this);
  for (QLineEdit* e : {xPerFirst, xPerMid, xPerLast})
    connect(e, &QLineEdit::editingFinished, this, &TfQmName::RefreshCaption);
  for (QComboBox* c : {xPerPrefix, xPerSuffix})
    connect(c, &QComboBox::currentTextChanged, this, &TfQmName::RefreshCaption);
  connect(xPerPrefix, &QComboBox::currentTextChanged, this, &TfQmName::xPerPrefixChange);
  connect(xPerWorkEmail, &QLineEdit::textEdited, this, [this] { if (!loading_) modified_ = true; });

  connect(bPerCancel, &QPushButton::clicked, this, [this] {
    kw::Log("QmName.bPer-Cancel", "");
    done(QDialog::Rejected + 100);  // abandon: no save
  });
  connect(bPerExit, &QPushButton::clicked, this, [this] {
    kw::Log("QmName.bPer-Exit", "");
    done(QDialog::Accepted);
  });
  connect(bPerAdd, &QPushButton::clicked, this, [this] { AddName(); });
  connect(bSave, &QPushButton::clicked, this, [this] { SaveName(); });
  connect(bFind, &QPushButton::clicked, this, [] { CallQmFindNa(); });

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

void TfQmName::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (InitialRow != 0) EditName(InitialRow);
  else AddName();
  InitialRow = 0;
}

bool TfQmName::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::MouseButtonDblClick) {
    if (o == Value1_L) ValueLabelDblClick(1);
    else if (o == Value2_L) ValueLabelDblClick(2);
    else if (o == Value3_L) ValueLabelDblClick(3);
    else if (o == xPerWorkWebsite) {
      const std::string site = kw::TrimWhite(S(xPerWorkWebsite->text()));
      if (site.size() > 1 && site.find('.', 1) != std::string::npos) {
        HideFind();
        const std::string link = QmWebsiteLink(site);
        std::string error;
        if (link.empty()) kw::ShowMessage("\"" + site + "\" is not a web address.");
        else if (!kw::ShellOpen(link, error)) kw::ShowMessage("Unable to start web browser. Error=" + error);
      }
    } else if (o == xPerWorkEmail || o == pEmailAddr) {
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
    if (le && le->property("upcaseFirst").toBool() && le->text().isEmpty() && !ke->text().isEmpty() && ke->text()[0].isPrint()) {
      const QChar c = ke->text()[0];
      if (!(c.unicode() < 128 && c.isLetter())) return true;  // dropped while the field is empty
      if (c.isLower()) {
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
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && kw::EnterAsTab(this, key)) return;
  QDialog::keyPressEvent(e);
}

void TfQmName::ValueLabelDblClick(int n) {
  const std::string N = std::to_string(n);
  std::string current = n == 1 ? kw::Usr->GetMailerValue1Caption()
                        : n == 2 ? kw::Usr->GetMailerValue2Caption() : kw::Usr->GetMailerValue3Caption();
  const std::string v = kw::InputValue("Please type a label for \"Value " + N + "\".", current, "Label for Value " + N, 50);
  if (kw::TrimWhite(v).empty()) return;
  QLabel* l = n == 1 ? Value1_L : n == 2 ? Value2_L : Value3_L;
  l->setText(Q(v));
  if (n == 1) kw::Usr->SetMailerValue1Caption(v);
  else if (n == 2) kw::Usr->SetMailerValue2Caption(v);
  else kw::Usr->SetMailerValue3Caption(v);
}

void TfQmName::xPerPrefixChange() {
  if (loading_) return;
  const QString p = xPerPrefix->currentText();
  if (p == "Ms" || p == "Mrs" || p == "Miss") ShowInList(xPerGender, "Female");
  else if (p == "Mr") ShowInList(xPerGender, "Male");
}

void TfQmName::RefreshCaption() {
  pEmailAddr->setText(xPerWorkEmail->text());
  pName->setText(Q(kw::FormatPersonName(S(xPerPrefix->currentText()), S(xPerFirst->text()), S(xPerMid->text()),
                                        S(xPerLast->text()), S(xPerSuffix->currentText()))));
}

void TfQmName::ClearNameFields() {
  loading_ = true;
  for (QLineEdit* e : findChildren<QLineEdit*>()) {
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

void TfQmName::StoreNameFields(int32_t Row, const std::string& Addr) {
  Dict->SetCell(cPrefix, Row, S(xPerPrefix->currentText()));
  Dict->SetCell(cFirst, Row, S(xPerFirst->text()));
  Dict->SetCell(cMiddle, Row, S(xPerMid->text()));
  Dict->SetCell(cLast, Row, S(xPerLast->text()));
  Dict->SetCell(cSuffix, Row, S(xPerSuffix->currentText()));
  const std::string sortName = Dict->SortName(Row);
  if (!kw::TrimWhite(sortName).empty()) Dict->SetCell(cName, Row, sortName);
  auto& rs = Result->Sheets().Items(0);
  const int r = int(rs.LastRow) + 1;
  rs.SetAsInteger(0, r, 0);
  rs.SetAsString(1, r, Addr);
  rs.SetAsString(2, r, sortName);
  rs.LastRow = uint16_t(r);
  Dict->SetCell(cGender, Row, S(xPerGender->currentText()));
  if (xOptOut->isChecked()) {
    Dict->SetCell(cOptOut, Row, "True");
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
  if (fDictRow == 0 || !SameText(old, addr)) {
    if (Dict->RowOf(addr) != 0) {
      AlreadyPresent(addr);
      kw::LogExit("QmName.Save-Name", "already present");
      return false;
    }
    ChangeEmailAddr(old, addr);
  }
  xPerWorkEmail->setText(Q(addr));
  StoreNameFields(fDictRow, addr);
  const bool saved = fQmData->SaveXlsMail();
  modified_ = !saved;
  RefreshCaption();
  kw::LogExit("QmName.Save-Name", "fDictRow=" + std::to_string(fDictRow));
  return true;
}

void TfQmName::ChangeEmailAddr(std::string OldAddr, const std::string& NewAddr) {
  kw::LogEnter("QmName.Change-Email-Addr",
               "fDictRow=" + std::to_string(fDictRow) + " OldAddr=" + OldAddr + " NewAddr=" + NewAddr);
  int32_t oldRow = 0;
  if (fDictRow != 0) {
    const std::string stored = Dict->GetCell(cEmail, fDictRow);
    if (stored != OldAddr) kw::SoundBeep();
    OldAddr = stored;
    oldRow = kw::TrimWhite(OldAddr).empty() ? 0 : Dict->RowOf(OldAddr);
    if (oldRow < 0 ? -oldRow != fDictRow : oldRow != fDictRow) kw::SoundBeep();
  }
  if (!kw::TrimWhite(OldAddr).empty()) MailList->Remove(OldAddr);
  if (fDictRow != 0) {
    if (oldRow != 0) Dict->Remove(OldAddr);
  } else {
    auto& sheet = Dict->GetXlsSheet();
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
  saveEdit_ = kw::TrimWhite(S(xPerWorkEmail->text()));
  hasSaveEdit_ = true;
  kw::Log("QmName.xPerWorkEmail-Enter", "fDictRow=" + std::to_string(fDictRow) + " OldAddr=" + saveEdit_ +
                                            " NewAddr=" + S(xPerWorkEmail->text()));
}

void TfQmName::WorkEmailAfterExit() {
  if (!hasSaveEdit_) {
    kw::SoundBeep();
    return;
  }
  hasSaveEdit_ = false;
  const std::string oldAddr = saveEdit_;
  std::string newAddr = kw::TrimWhite(S(xPerWorkEmail->text()));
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
        xPerWorkEmail->setText(Q(oldAddr));
        go = SaveName();
        if (!go) xPerWorkEmail->setText(Q(newAddr));
      } else if (a != kw::pbNo) {
        go = false;  // stay with the typed text; the save checks it again
      }
    }
    if (go) {
      EditName(other);
      AlreadyPresent(newAddr);
    }
  } else {
    ChangeEmailAddr(oldAddr, newAddr);
    xPerWorkEmail->setText(Q(newAddr));
    RefreshCaption();
  }
  kw::LogExit(tag, what);
}

void TfQmName::HideFind() {
  if (fQmFindNa && fQmFindNa->isVisible()) fQmFindNa->hide();
}

bool TfQmName::KeepOrSaveEdits(bool SaveShown) {
  if (!modified_) {
    if (SaveShown) SaveName();  // rewrites the person as shown; nothing typed is at stake
    return true;
  }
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
  if (ok && !fQmData->SaveXlsMail()) ok = false;
  kw::LogExit("QmName.Form-Close-Query", ok ? "close" : "stay");
  return ok;
}

void TfQmName::done(int r) {
  if (closing_) return;
  setResult(r == QDialog::Rejected && result() != QDialog::Rejected + 100 ? QDialog::Accepted : r);
  // Escape and the close box reach the same save as "Save & Close".
  if (!CloseQuery()) return;
  closing_ = true;
  QDialog::done(result());
}

void TfQmName::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  e->ignore();
  done(QDialog::Accepted);
}

std::unique_ptr<kw::xls::TXLSBook> CallQmName(int32_t& DictRow) {
  try {
    kw::CreateFormOnce(fQmName);
    fQmName->InitialRow = DictRow;
    std::unique_ptr<kw::xls::TXLSBook> result;
    const int r = fQmName->exec();
    DictRow = r == QDialog::Accepted ? fQmName->fDictRow : 0;
    result = std::move(fQmName->Result);
    delete fQmName;
    fQmName = nullptr;
    return result;
  } catch (const std::exception& ex) {
    delete fQmName;
    fQmName = nullptr;
    kw::LogError("QmName.CallQm-Name", "Aborting");
    throw;
  }
}
