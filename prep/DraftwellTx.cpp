/*
 * Edits the newsletter's value table through a modal dialog of nine pages. EditValues sets
 * ParseType and shows the dialog; FormShow picks that page and has FillControls copy the table
 * into the controls. ControlsToValues is the way back, and SaveControls follows it with
 * SaveValues. Edits are found by comparing what the controls would store now with baseline_, taken
 * after the last fill or save. The close box, Escape and "Save & Close" meet in closeEvent, while
 * Cancel gets past its question through cancelled_. ParseType, the page order, the cases of
 * bClearClick and the focus list of pTabChange share the numbers 0 to 8.
 */
#include "DraftwellTx.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

#include "DraftwellUt.h"
#include "KwMake.h"
#include "KwPicture.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

namespace fs = std::filesystem;

namespace dw {

TfDraftwellTx* fDraftwellTx = nullptr;

namespace {

using kw::Q;
using kw::S;

// GenUnitChanged takes this as 100 percent, so 50 percent stands for 377 pixels. FillControls also
// passes it to WidthFromValue as the default for the message width.
constexpr int kFullWidth = 754;  // pixels that count as the full width of a message

// A font is stored by its text and looked up by it again, so entries can be moved or added without
// harm to saved values.
const char* const kFonts[] = {"Tahoma", "Arial", "Arial Black", "Arial Narrow", "Book Antiqua", "Calisto MT",
                              "Century Gothic", "Courier", "Courier New", "Fixedsys", "Franklin Gothic Book",
                              "Franklin Gothic Medium", "Garamond", "Georgia", "Lucida Console",
                              "Lucida Sans Unicode", "Microsoft Sans Serif", "MS Reference Sans Serif",
                              "MS Reference Serif", "MS Sans Serif", "MS Serif", "Palatino Linotype", "Sylfaen",
                              "System", "Tahoma", "Terminal", "Times New Roman", "Trebuchet MS", "Verdana"};
// A size is stored as its position in this list, so the order must not change: "4" means "4 (14
// pt)" because that entry has index 4. Entry 0 is the default.
const char* const kSizes[] = {"Def (12 pt)", "1 (  8 pt)", "2 (10 pt)", "3 (12 pt)",
                              "4 (14 pt)",   "5 (18 pt)",  "6 (24 pt)", "7 (36 pt)"};
// DrawBanner and ShowTextFormat compare the chosen text with "Center" and "Right" exactly as
// spelled here; anything else is treated as left.
const char* const kAligns[] = {"Left", "Center", "Right"};
const char* const kStates[] = {"AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "DC", "FL", "GA", "HI", "ID",
                               "IL", "IN", "IA", "KS", "KY", "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO",
                               "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK", "OR", "PA",
                               "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY"};
// Each name has to be found in kw::StandardColors(), from which TDraftwellColorCombo takes the
// colour for its swatch. The first entry is the one selected at the start.
const char* const kColors[] = {"Black", "Blue",   "Aqua",   "Yellow", "White",  "Lime", "Fuchsia", "Red", "Silver",
                               "Medium Gray", "Gray", "Navy", "Purple", "Maroon", "Green", "Teal", "Olive"};
// Runs parallel to kSizes: index 5 is "5 (18 pt)" there and 18 here.
const int kPointSizes[] = {12, 8, 10, 12, 14, 18, 24, 36};

QComboBox* Combo(QWidget* parent, const char* name, std::span<const char* const> items, const char* access) {
  auto* c = kw::Make<QComboBox>(parent, name, nullptr, nullptr, access);
  for (const char* i : items) c->addItem(QString::fromUtf8(i));
  return c;
}

QLineEdit* Edit(QWidget* parent, const char* name, const char* access) {
  return kw::Make<QLineEdit>(parent, name, nullptr, nullptr, access);
}

// Accepts up to four digits, so a typed number lies between 0 and 9999 and has no sign. The field
// may also be empty, which toInt() reads as 0.
QLineEdit* Number(QWidget* parent, const char* name, const char* access) {
  auto* e = Edit(parent, name, access);
  e->setMaxLength(4);
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,4}")), e));
  e->setMaximumWidth(80);
  return e;
}

QLabel* FileLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setAccessibleName(QStringLiteral("Picture file"));
  l->setFrameShape(QFrame::StyledPanel);
  // Lets the user copy the path with the mouse. A label set up like this takes focus by a click
  // but not by Tab, so CollectFocusable passes it over.
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setMinimumWidth(260);
  return l;
}

QLabel* Preview(QWidget* parent, const char* name, int w, int h) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setAccessibleName(QStringLiteral("Preview"));
  l->setMinimumSize(w, h);
  l->setFrameShape(QFrame::StyledPanel);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

QLabel* Info(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setWordWrap(true);
  l->setFrameShape(QFrame::StyledPanel);
  l->setMargin(6);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setAccessibleName(QStringLiteral("Information"));
  return l;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = kw::Make<QPushButton>(parent, name, caption);
  b->setAccessibleName(kw::AccessText(caption));
  // In a dialog, push buttons are auto-default unless told otherwise, and Enter in a field could
  // then press one of them.
  b->setAutoDefault(false);
  return b;
}

// Takes the first entry that matches. A value that is not in the list gives index -1, which shows
// an empty choice, and ControlsToValues would then store an empty text.
void SelectText(QComboBox* c, const std::string& value) {
  int found = -1;
  for (int i = 0; i < c->count(); ++i)
    if (kw::SameText(S(c->itemText(i)), value)) {
      found = i;
      break;
    }
  c->setCurrentIndex(found);
}

// A chosen picture inside the user's Images folder is kept as "Images/<name>", so that the
// values stay valid when the data folder moves.
std::string StoredPictureName(const std::string& file) {
  const fs::path images = fs::path(ImagesDir()).lexically_normal();
  const fs::path f = fs::path(file).lexically_normal();
  if (f.parent_path() == images) return "Images/" + f.filename().string();
  return file;
}

// The keys that take the focus in a form, row by row and within a row from left to right: the
// order the user sees. (A widget moved into a row's box afterwards would otherwise come last.)
void CollectFocusable(QLayoutItem* item, std::vector<QWidget*>& out) {
  if (!item) return;
  if (QWidget* w = item->widget()) {
    // A widget with a layout of its own, such as the box made by Pair, is a container: its
    // contents are collected in its place.
    if (w->layout()) {
      for (int i = 0; i < w->layout()->count(); ++i) CollectFocusable(w->layout()->itemAt(i), out);
    } else if (w->focusPolicy() & Qt::TabFocus) {
      out.push_back(w);
    }
  } else if (QLayout* l = item->layout()) {
    for (int i = 0; i < l->count(); ++i) CollectFocusable(l->itemAt(i), out);
  }
}

// Needs the finished form, since rows added afterwards would not be in the chain. Widgets are
// otherwise visited in the order in which they were created or last moved to a new parent.
void OrderTabsAsShown(QFormLayout* form) {
  std::vector<QWidget*> order;
  for (int row = 0; row < form->rowCount(); ++row) {
    CollectFocusable(form->itemAt(row, QFormLayout::LabelRole), order);
    CollectFocusable(form->itemAt(row, QFormLayout::FieldRole), order);
    CollectFocusable(form->itemAt(row, QFormLayout::SpanningRole), order);
  }
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// A page of the editor: a form on the left, the information memo on the right.
QWidget* Page(QWidget* parent, QFormLayout*& form, const char* info) {
  auto* page = new QWidget(parent);
  auto* lay = new QHBoxLayout(page);
  form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  lay->addLayout(form, 3);
  auto* i = Info(page, info);
  i->setMinimumWidth(200);
  lay->addWidget(i, 2);
  return page;
}

// The box has no parent until the caller adds it to a form. Adding widgets to its layout makes
// them children of the box, so two radio buttons placed here exclude each other and no others on
// the page.
QWidget* Pair(QWidget* a, QWidget* b, QWidget* c = nullptr) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(a);
  l->addWidget(b);
  if (c) l->addWidget(c);
  l->addStretch(1);
  return w;
}

}  // namespace

// ----- colour combo -------------------------------------------------------------------------

TDraftwellColorCombo::TDraftwellColorCombo(QWidget* parent) : kw::TKwColorCombo(parent) {
  clear();
  for (const char* name : kColors) {
    QColor colour;
    for (const auto& [n, rgb] : kw::StandardColors())
      if (kw::SameText(n, name)) colour = QColor::fromRgb(rgb);
    QPixmap swatch(14, 14);
    swatch.fill(colour);
    addItem(QIcon(swatch), QString::fromUtf8(name), colour);
  }
  setCurrentIndex(0);  // "Black"
}

void TDraftwellColorCombo::SelectName(const std::string& Name) { SelectText(this, Name); }

// Throws with a message fit for the user when the extension is not supported, the file cannot be
// read or the contents do not decode. A returned picture is therefore not null, and callers need
// only catch.
QImage LoadPictureFile(const std::string& File) {
  const std::string ext = kw::ExtractFileExtUpper(File);
  // The extension alone picks the decoder, so a PNG renamed to ".jpg" is reported as not being a
  // JPG picture. DIB files go to the BMP reader.
  const char* format = ext == "BMP" || ext == "DIB"    ? "bmp"
                       : ext == "JPG" || ext == "JPEG" ? "jpg"
                       : ext == "GIF"                  ? "gif"
                       : ext == "PNG"                  ? "png"
                                                       : nullptr;
  if (!format)
    throw std::runtime_error("The picture \"" + File + "\" cannot be used: Draftwell reads BMP, JPG, GIF and PNG pictures.");
  std::string error;
  const std::optional<std::string> bytes = kw::ReadPictureFile(File, &error);
  if (!bytes) throw std::runtime_error(error);
  QImage img = QImage::fromData(QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size())), format);
  // fromRawData() does not copy, so the bytes belong to the local variable above and end with this
  // function.
  img = img.copy();  // detached from the bytes read
  if (img.isNull())
    throw std::runtime_error("The picture \"" + File + "\" cannot be read: it is not a " + ext + " picture, or it is damaged.");
  return img;
}

// ----- the editor ---------------------------------------------------------------------------

namespace {
// A stored picture for the editor's previews. One that cannot be read is reported and shown
// empty, so that every other control is still filled from its value (saving a half-filled
// editor would overwrite the values it did not reach).
QImage ShownPicture(const std::string& Value) {
  try {
    return LoadPictureFile(ExpandPicturePath(Value));
  } catch (const std::exception& e) {
    kw::ShowMessage(e.what(), kw::PromptKind::Warning);
    return QImage();
  }
}
}  // namespace

namespace {
// A row of an editor page: the field's member, its name, the caption of its label and its
// accessible name. A typed field may take a number of four digits only; a list offers Items.
using TTxField = std::variant<QLineEdit* TfDraftwellTx::*, QComboBox* TfDraftwellTx::*,
                              TDraftwellColorCombo* TfDraftwellTx::*>;
// The members are filled in order, so a table line that sets Number has to give an empty Items
// before it.
struct TTxRow {
  TTxField Field;
  kw::TKwCtl Ctl;
  std::span<const char* const> Items = {};
  bool Number = false;
};

}  // namespace

// Creates the controls page by page but leaves them without values; FillControls supplies those at
// the first show. Pages must be added in the order of ParseType.
TfDraftwellTx::TfDraftwellTx(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fDraftwellTx"));
  setWindowTitle(QStringLiteral("Section Editor"));
  kw::SetHelpContext(this, 6150);
  resize(760, 480);
  pTab = new kw::TKwTabs(this);
  pTab->setObjectName(QStringLiteral("pTab"));
  pTab->Loading = true;
  pTab->SetRaggedRight(true);  // each tab as wide as its caption: none is cut off
  QFormLayout* f = nullptr;
  // Each row of a table on the page, its field beside the label that names it.
  auto rows = [this, &f](QWidget* page, std::initializer_list<TTxRow> table) {
    for (const TTxRow& r : table) {
      QWidget* w = nullptr;
      if (auto* e = std::get_if<QLineEdit* TfDraftwellTx::*>(&r.Field))
        w = this->**e = r.Number ? Number(page, r.Ctl.Name, r.Ctl.Access) : Edit(page, r.Ctl.Name, r.Ctl.Access);
      else if (auto* c = std::get_if<QComboBox* TfDraftwellTx::*>(&r.Field))
        w = this->**c = Combo(page, r.Ctl.Name, r.Items, r.Ctl.Access);
      else if (auto* k = std::get_if<TDraftwellColorCombo* TfDraftwellTx::*>(&r.Field))
        w = this->**k = kw::Make<TDraftwellColorCombo>(page, r.Ctl.Name, nullptr, nullptr, r.Ctl.Access);
      kw::AddRow(f, r.Ctl.Caption, w);
    }
  };

  // General
  QWidget* page = Page(pTab, f,
                       "The general settings shape the table that holds the whole message: its width (in pixels, or "
                       "as a percent of the reader's screen), the space between its border and the text, its "
                       "place on the page and its border.");
  xGenWidth = Number(page, "xGenWidth", "Width");
  xGenWidPixels = new QRadioButton(QStringLiteral("Pi&xels"), page);
  xGenWidPixels->setObjectName(QStringLiteral("xGenWidPixels"));
  xGenWidPercent = new QRadioButton(QStringLiteral("&Percent - as a percent of the screen width"), page);
  xGenWidPercent->setObjectName(QStringLiteral("xGenWidPercent"));
  kw::AddRow(f, "&Width", xGenWidth);
  // The box gives this pair of radio buttons a parent of its own, apart from the other controls on
  // the page.
  f->addRow(QString(), Pair(xGenWidPixels, xGenWidPercent));
  xGenMargin = Number(page, "xGenMargin", "Margin");
  kw::AddRow(f, "&Margin", xGenMargin);
  pGenAlign = new kw::TKwRadioGroup(page);
  pGenAlign->setObjectName(QStringLiteral("pGenAlign"));
  pGenAlign->SetCaption(QStringLiteral("Message Alignment"));
  pGenAlign->SetItems({QStringLiteral("Left"), QStringLiteral("Center")});
  pGenAlign->SetColumns(2);
  pGenAlign->setMinimumHeight(50);
  pGenAlign->setAccessibleName(QStringLiteral("Message Alignment"));
  f->addRow(pGenAlign);
  rows(page, {
                 {&TfDraftwellTx::xGenBorderColor, {"xGenBorderColor", "Border &colour", nullptr, "Border colour"}},
                 {&TfDraftwellTx::xGenBorderWidth, {"xGenBorderWidth", "Border wi&dth", nullptr, "Border width"}, {}, true},
             });
  pTab->AddPage(page, QStringLiteral(" General "));

  // Banner
  page = Page(pTab, f,
              "The banner is the picture across the top of the message. Load a picture, then set its width "
              "(pixels, or a percent of the message width), its height and its border.");
  bLoadBannerPicture = Button(page, "bLoadBannerPicture", "&Load Picture");
  xBanFile = FileLabel(page, "xBanFile");
  f->addRow(bLoadBannerPicture, xBanFile);
  xBanWidth = Number(page, "xBanWidth", "Banner width");
  xBanWidPixels = new QRadioButton(QStringLiteral("Pi&xels"), page);
  xBanWidPixels->setObjectName(QStringLiteral("xBanWidPixels"));
  xBanWidPercent = new QRadioButton(QStringLiteral("&Percent"), page);
  xBanWidPercent->setObjectName(QStringLiteral("xBanWidPercent"));
  kw::AddRow(f, "&Width", xBanWidth);
  f->addRow(QString(), Pair(xBanWidPixels, xBanWidPercent));
  rows(page, {
                 {&TfDraftwellTx::xBanHeight, {"xBanHeight", "H&eight", nullptr, "Banner height"}, {}, true},
                 {&TfDraftwellTx::xBanBorderWidth, {"xBanBorderWidth", "Border wi&dth", nullptr, "Banner border width"}, {}, true},
                 {&TfDraftwellTx::xBanAlign, {"xBanAlign", "&Alignment", nullptr, "Banner alignment"}, kAligns},
             });
  BannerImage = Preview(page, "BannerImage", 360, 100);
  f->addRow(BannerImage);
  pTab->AddPage(page, QStringLiteral(" Banner "));

  // Background and text background
  auto backgroundPage = [&](bool text, QPushButton*& load, QLabel*& file, QLineEdit*& w, QLineEdit*& h,
                            TDraftwellColorCombo*& colour, QLabel*& preview) {
    QWidget* p = Page(pTab, f,
                      text ? "The text background lies behind the message table: a picture repeated across it, or "
                             "one colour. Choosing a colour removes the picture."
                           : "The background lies behind the whole page: a picture repeated across it, or one "
                             "colour. Choosing a colour removes the picture.");
    load = Button(p, text ? "bLoadTxtBakPicture" : "bLoadBackgroundPicture", "&Load Picture");
    file = FileLabel(p, text ? "xTxtBakFile" : "xBakFile");
    f->addRow(load, file);
    w = Number(p, text ? "xTxtBakWidth" : "xBakWidth", "Picture width");
    h = Number(p, text ? "xTxtBakHeight" : "xBakHeight", "Picture height");
    kw::AddRow(f, "&Width", w);
    kw::AddRow(f, "H&eight", h);
    colour = new TDraftwellColorCombo(p);
    colour->setObjectName(text ? QStringLiteral("xTxtBakColor") : QStringLiteral("xBakColor"));
    colour->setAccessibleName(QStringLiteral("Colour"));
    kw::AddRow(f, "&Colour", colour);
    preview = Preview(p, text ? "TxtBakImage" : "BakImage", 200, 100);
    preview->setScaledContents(true);  // the sample fills the preview at any size
    f->addRow(preview);
    pTab->AddPage(p, text ? QStringLiteral(" Text Background ") : QStringLiteral(" Background "));
  };
  // The plain background comes first because its page is number 2 and the text background is
  // number 3.
  backgroundPage(false, bLoadBackgroundPicture, xBakFile, xBakWidth, xBakHeight, xBakColor, BakImage);
  backgroundPage(true, bLoadTxtBakPicture, xTxtBakFile, xTxtBakWidth, xTxtBakHeight, xTxtBakColor, TxtBakImage);

  // Text
  page = Page(pTab, f,
              "Type the message here. Each line you type starts a new line in the message. Choose the font, "
              "its size and colour, and how the lines are aligned; the text shows them as you choose.");
  xTxtText = new QPlainTextEdit(page);
  xTxtText->setObjectName(QStringLiteral("xTxtText"));
  xTxtText->setAccessibleName(QStringLiteral("Message text"));
  // Tab moves on to the next control instead of putting a tab character into the message.
  xTxtText->setTabChangesFocus(true);
  kw::AddRow(f, "&Text", xTxtText);
  auto* htmlNote = new QLabel(QStringLiteral("The text may hold HTML, such as <b>bold</b>; a \"<\" or \"&\" that "
                                             "begins no HTML tag reaches readers as typed."),
                              page);
  htmlNote->setObjectName(QStringLiteral("lTxtHtmlNote"));
  // The note contains "<b>", which a label left to guess the format would take for markup and
  // hide.
  htmlNote->setTextFormat(Qt::PlainText);
  htmlNote->setWordWrap(true);
  f->addRow(QString(), htmlNote);
  rows(page, {
                 {&TfDraftwellTx::xTxtFont, {"xTxtFont", "&Font", nullptr, "Font"}, kFonts},
                 {&TfDraftwellTx::xTxtSize, {"xTxtSize", "&Size", nullptr, "Size"}, kSizes},
                 {&TfDraftwellTx::xTxtColor, {"xTxtColor", "&Colour", nullptr, "Colour"}},
                 {&TfDraftwellTx::xTxtAlign, {"xTxtAlign", "&Alignment", nullptr, "Alignment"}, kAligns},
             });
  pTab->AddPage(page, QStringLiteral(" Text "));

  // Address
  page = Page(pTab, f,
              "The address block under the message: your organisation, its street (two lines), city, state, "
              "postal code and phone number.");
  rows(page, {
                 {&TfDraftwellTx::xAdrOrg, {"xAdrOrg", "&Organisation", nullptr, "Organisation"}},
                 {&TfDraftwellTx::xAdrStreet1, {"xAdrStreet1", "St&reet", nullptr, "Street"}},
             });
  xAdrStreet2 = Edit(page, "xAdrStreet2", "Street, second line");
  f->addRow(QString(), xAdrStreet2);
  rows(page, {{&TfDraftwellTx::xAdrCity, {"xAdrCity", "C&ity", nullptr, "City"}}});
  xAdrState = Combo(page, "xAdrState", {}, "State");
  // A blank first entry lets the user choose no state.
  xAdrState->addItem(QString());
  for (const char* s : kStates) xAdrState->addItem(QLatin1String(s));
  xAdrZip = Edit(page, "xAdrZip", "Zip");
  // The mask supplies the hyphen, so the user types digits only.
  xAdrZip->setInputMask(QStringLiteral("99999-9999"));
  xAdrZip->setMaximumWidth(120);
  f->addRow(kw::MakeLabel(nullptr, "State, &zip", xAdrState), Pair(xAdrState, xAdrZip));
  rows(page, {
                 {&TfDraftwellTx::xAdrPhone, {"xAdrPhone", "&Phone", nullptr, "Phone"}},
                 {&TfDraftwellTx::xAdrFont, {"xAdrFont", "&Font", nullptr, "Font"}, kFonts},
                 {&TfDraftwellTx::xAdrSize, {"xAdrSize", "&Size", nullptr, "Size"}, kSizes},
                 {&TfDraftwellTx::xAdrColor, {"xAdrColor", "&Colour", nullptr, "Colour"}},
                 {&TfDraftwellTx::xAdrAlign, {"xAdrAlign", "&Alignment", nullptr, "Alignment"}, kAligns},
             });
  // The mask puts in "/" and "-", which is why FillControls passes on bare digits.
  xAdrPhone->setInputMask(QStringLiteral("999/999-9999"));
  xAdrPhone->setMaximumWidth(140);
  pTab->AddPage(page, QStringLiteral(" Address "));

  // Tee times and web site
  page = Page(pTab, f,
              "A link to the page where members reserve a tee time: its address and the text the reader "
              "clicks.");
  rows(page, {
                 {&TfDraftwellTx::xTeeUrl, {"xTeeUrl", "A&ddress", nullptr, "Address"}},
                 {&TfDraftwellTx::xTeeText, {"xTeeText", "Link &text", nullptr, "Link text"}},
                 {&TfDraftwellTx::xTeeFont, {"xTeeFont", "&Font", nullptr, "Font"}, kFonts},
                 {&TfDraftwellTx::xTeeSize, {"xTeeSize", "&Size", nullptr, "Size"}, kSizes},
                 {&TfDraftwellTx::xTeeAlign, {"xTeeAlign", "&Alignment", nullptr, "Alignment"}, kAligns},
             });
  pTab->AddPage(page, QStringLiteral(" TeeTimes "));
  page = Page(pTab, f, "A link to your web site: its address and the text the reader clicks.");
  rows(page, {
                 {&TfDraftwellTx::xWebUrl, {"xWebUrl", "A&ddress", nullptr, "Address"}},
                 {&TfDraftwellTx::xWebText, {"xWebText", "Link &text", nullptr, "Link text"}},
                 {&TfDraftwellTx::xWebFont, {"xWebFont", "&Font", nullptr, "Font"}, kFonts},
                 {&TfDraftwellTx::xWebSize, {"xWebSize", "&Size", nullptr, "Size"}, kSizes},
                 {&TfDraftwellTx::xWebAlign, {"xWebAlign", "&Alignment", nullptr, "Alignment"}, kAligns},
             });
  pTab->AddPage(page, QStringLiteral(" WebSite "));

  // Opt out
  page = Page(pTab, f,
              "The opt-out link lets a reader ask to be taken off your list: it opens a reply to the address "
              "given here, with this subject and text. Quillmast's inbox scan finds these replies.");
  rows(page, {
                 {&TfDraftwellTx::xOptText, {"xOptText", "Link &text", nullptr, "Link text"}},
                 {&TfDraftwellTx::xOptAddress, {"xOptAddress", "Reply a&ddress", nullptr, "Reply address"}},
                 {&TfDraftwellTx::xOptSubject, {"xOptSubject", "Reply s&ubject", nullptr, "Reply subject"}},
             });
  xOptMessage = kw::Make<QPlainTextEdit>(page, "xOptMessage", nullptr, nullptr, "Reply text");
  xOptMessage->setTabChangesFocus(true);
  xOptMessage->setMaximumHeight(90);
  kw::AddRow(f, "Reply te&xt", xOptMessage);
  rows(page, {
                 {&TfDraftwellTx::xOptFont, {"xOptFont", "&Font", nullptr, "Font"}, kFonts},
                 {&TfDraftwellTx::xOptSize, {"xOptSize", "&Size", nullptr, "Size"}, kSizes},
                 {&TfDraftwellTx::xOptAlign, {"xOptAlign", "&Alignment", nullptr, "Alignment"}, kAligns},
             });
  pTab->AddPage(page, QStringLiteral(" OptOut "));
  pTab->Loading = false;
  // Runs after the last page because moving widgets into the Pair boxes has upset their order.
  for (QFormLayout* form : pTab->findChildren<QFormLayout*>()) OrderTabsAsShown(form);

  bExit = Button(this, "bExit", "Save && C&lose");
  bCancel = Button(this, "bCancel", "&Cancel");
  bSaveApply = Button(this, "bSaveApply", "&Save && Apply");
  bHelp = Button(this, "bHelp", "&Help");
  bClear = Button(this, "bClear", "Clea&r");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bClear);
  buttons->addStretch(1);
  buttons->addWidget(bHelp);
  buttons->addWidget(bSaveApply);
  buttons->addWidget(bCancel);
  buttons->addWidget(bExit);
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(pTab, 1);
  lay->addLayout(buttons);

  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  connect(bSaveApply, &QPushButton::clicked, this, [this] { bSaveApplyClick(); });
  connect(bHelp, &QPushButton::clicked, this, [] { kw::ApplicationHelpContext(6150); });
  connect(bClear, &QPushButton::clicked, this, [this] { bClearClick(); });
  pTab->OnChange = [this](kw::TKwTabs*) { pTabChange(); };
  connect(bLoadBannerPicture, &QPushButton::clicked, this, [this] { LoadBannerPicture(); });
  connect(bLoadBackgroundPicture, &QPushButton::clicked, this, [this] { LoadBackgroundPicture(false); });
  connect(bLoadTxtBakPicture, &QPushButton::clicked, this, [this] { LoadBackgroundPicture(true); });
  // Connected to clicked, which setChecked() does not send. FillControls, bClearClick and
  // LoadBannerPicture can thus set a unit without having the number converted.
  connect(xGenWidPixels, &QRadioButton::clicked, this, [this] { GenUnitChanged(true); });
  connect(xGenWidPercent, &QRadioButton::clicked, this, [this] { GenUnitChanged(false); });
  connect(xBanWidPixels, &QRadioButton::clicked, this, [this] { BanUnitChanged(true); });
  connect(xBanWidPercent, &QRadioButton::clicked, this, [this] { BanUnitChanged(false); });
  // Redraws when the field is left or Enter is pressed, not at each digit typed.
  for (QLineEdit* e : {xBanWidth, xBanHeight, xBanBorderWidth})
    connect(e, &QLineEdit::editingFinished, this, [this] { DrawBanner(); });
  connect(xBanAlign, &QComboBox::activated, this, [this] { DrawBanner(); });
  // activated comes from a choice by the user and not from SelectName(). Filling the page would
  // otherwise run ColorChosen and drop the picture just loaded.
  connect(xBakColor, &QComboBox::activated, this, [this] { ColorChosen(false); });
  connect(xTxtBakColor, &QComboBox::activated, this, [this] { ColorChosen(true); });
  // The braced list needs one element type, hence the cast for the colour combo.
  // currentIndexChanged also reacts to changes made by code, so the sample text follows both.
  for (QComboBox* c : {static_cast<QComboBox*>(xTxtFont), xTxtSize, static_cast<QComboBox*>(xTxtColor), xTxtAlign})
    connect(c, &QComboBox::currentIndexChanged, this, [this] { ShowTextFormat(); });
  connect(xOptSubject, &QLineEdit::editingFinished, this, [this] { xOptSubjectExit(); });

  // The file dialog sits behind a member so that it can be replaced. It gives an empty string when
  // cancelled, and SelectPicture passes that on.
  OnSelectPicture = [this](const std::string& title, const std::string& dir, const std::string& filter) {
    return S(QFileDialog::getOpenFileName(this, Q(title), Q(dir), Q(filter)));
  };
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfDraftwellTx::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!shown_) {
    shown_ = true;
    FormShow();
    // The banner preview takes the width the layout gives it once the window is laid out.
    QTimer::singleShot(0, this, [this] { DrawBanner(); });
  }
}

// Uses the ParseType that EditValues set before showing the dialog. A number without a page is a
// mistake in the caller and is thrown before any control is touched.
void TfDraftwellTx::FormShow() {
  if (ParseType < 0 || ParseType >= pTab->count())
    throw std::logic_error("DraftwellTx: Unknown ParseType=" + std::to_string(ParseType));
  pTab->setCurrentIndex(ParseType);
  FillControls();
}

// Copies the value table into each control, and is used at the first show and again when TrySave
// loads another copy's values. What the controls held before is overwritten.
void TfDraftwellTx::FillControls() {
  // Splits a stored width into its number and its unit. The last argument is the pixel width
  // handed over as a default: 754 for the message and 600 for the banner.
  auto width = [](QLineEdit* field, QRadioButton* pixels, QRadioButton* percent, int id, int pixelDefault) {
    const TWidthValue w = WidthFromValue(GetValue(id), pixelDefault);
    field->setText(QString::number(w.Number));
    percent->setChecked(w.Percent);
    pixels->setChecked(!w.Percent);
  };
  width(xGenWidth, xGenWidPixels, xGenWidPercent, viGenWidth, kFullWidth);
  pGenAlign->SetItemIndex(kw::SameText(GetValue(viGenAlign), "center") ? 1 : 0);
  xGenMargin->setText(Q(GetValue(viGenMargin)));
  xGenBorderColor->SelectName(GetValue(viGenBorderColor));
  xGenBorderWidth->setText(Q(GetValue(viGenBorderWidth)));

  width(xBanWidth, xBanWidPixels, xBanWidPercent, viBanWidth, 600);
  xBanHeight->setText(Q(GetValue(viBanHeight)));
  xBanBorderWidth->setText(Q(GetValue(viBanBorderWidth)));
  SelectText(xBanAlign, GetValue(viBanAlign));
  xBanFile->setText(Q(GetValue(viBanFile)));
  // Emptied first so that a refill without a banner file does not keep showing the former picture.
  banner_ = QImage();
  if (HasValue(viBanFile)) banner_ = ShownPicture(GetValue(viBanFile));
  DrawBanner();

  // Width and height are taken from the picture itself and not from the table. A picture that
  // cannot be read comes back null with size 0 by 0, and the preview then shows the colour.
  auto background = [this](int fileId, int colourId, QLabel* file, QLineEdit* w, QLineEdit* h,
                           TDraftwellColorCombo* colour, QLabel* preview) {
    file->setText(Q(GetValue(fileId)));
    colour->SelectName(GetValue(colourId));
    QImage pic;
    if (HasValue(fileId)) {
      pic = ShownPicture(GetValue(fileId));
      w->setText(QString::number(pic.width()));
      h->setText(QString::number(pic.height()));
    } else {
      w->setText(QStringLiteral("0"));
      h->setText(QStringLiteral("0"));
    }
    FillPreview(preview, pic, colour->currentText());
  };
  background(viBakFile, viBakColor, xBakFile, xBakWidth, xBakHeight, xBakColor, BakImage);
  background(viTxtBakFile, viTxtBakColor, xTxtBakFile, xTxtBakWidth, xTxtBakHeight,
             xTxtBakColor, TxtBakImage);

  xTxtText->setPlainText(Q(BrToLines(GetValue(viTexText))));
  SelectText(xTxtFont, GetValue(viTexFont));
  xTxtSize->setCurrentIndex(SizeIndexOf(GetValue(viTexSize)));
  xTxtColor->SelectName(GetValue(viTexColor));
  SelectText(xTxtAlign, GetValue(viTexAlign));

  std::string street1, street2;
  // The table holds the street as one value and the page shows two lines; JoinStreet puts them
  // together again when saving.
  SplitStreet(GetValue(viAdrStreet), street1, street2);
  xAdrOrg->setText(Q(GetValue(viAdrOrg)));
  xAdrStreet1->setText(Q(street1));
  xAdrStreet2->setText(Q(street2));
  xAdrCity->setText(Q(GetValue(viAdrCity)));
  SelectText(xAdrState, GetValue(viAdrState));
  xAdrZip->setText(Q(GetValue(viAdrZip)));
  std::string digits;
  // "555/123-4567" is reduced to "5551234567", and the field's mask puts its own separators
  // between the digits. A number stored with other punctuation is thereby shown in the same form.
  for (char c : GetValue(viAdrPhone))
    if (c >= '0' && c <= '9') digits += c;
  xAdrPhone->setText(Q(digits));
  SelectText(xAdrFont, GetValue(viAdrFont));
  xAdrSize->setCurrentIndex(SizeIndexOf(GetValue(viAdrSize)));
  xAdrColor->SelectName(GetValue(viAdrColor));
  SelectText(xAdrAlign, GetValue(viAdrAlign));

  xTeeUrl->setText(Q(GetValue(viTeeUrl)));
  xTeeText->setText(Q(GetValue(viTeeText)));
  SelectText(xTeeFont, GetValue(viTeeFont));
  xTeeSize->setCurrentIndex(SizeIndexOf(GetValue(viTeeSize)));
  SelectText(xTeeAlign, GetValue(viTeeAlign));
  xWebUrl->setText(Q(GetValue(viWebUrl)));
  xWebText->setText(Q(GetValue(viWebText)));
  SelectText(xWebFont, GetValue(viWebFont));
  xWebSize->setCurrentIndex(SizeIndexOf(GetValue(viWebSize)));
  SelectText(xWebAlign, GetValue(viWebAlign));

  xOptText->setText(Q(GetValue(viOptText)));
  xOptAddress->setText(Q(GetValue(viOptAddress)));
  xOptSubject->setText(Q(GetValue(viOptSubject)));
  xOptMessage->setPlainText(Q(CrLfCodeToLines(GetValue(viOptMessage))));
  SelectText(xOptFont, GetValue(viOptFont));
  xOptSize->setCurrentIndex(SizeIndexOf(GetValue(viOptSize)));
  SelectText(xOptAlign, GetValue(viOptAlign));

  // Called outright because a combo whose index did not change sends no signal, and the sample
  // would keep its old look.
  ShowTextFormat();
  pTabChange();
  // Has to come last, when the controls are complete. Taken earlier, the values filled in
  // afterwards would count as edits by the user.
  baseline_ = ControlValues();
}

// The baseline moves on only after SaveValues returns. If that throws, the controls still count as
// edited and closing asks about them.
void TfDraftwellTx::SaveControls() {
  ControlsToValues();
  SaveValues();
  baseline_ = ControlValues();
}

// Answers what a save would store, without saving: the controls are written into the table, the
// result is read out and the table is put back. Going through the same conversions as a real save
// keeps a mere change of form, such as a phone number shown with other separators, from counting
// as an edit.
std::vector<std::string> TfDraftwellTx::ControlValues() {
  std::vector<std::string> before(ValueCount), after(ValueCount);
  for (int i = 0; i < ValueCount; ++i) before[size_t(i)] = GetValue(i);
  ControlsToValues();
  for (int i = 0; i < ValueCount; ++i) after[size_t(i)] = GetValue(i);
  // The table is shared with the preview in the main window, so it must not keep values that
  // nobody saved.
  for (int i = 0; i < ValueCount; ++i) SetValue(i, before[size_t(i)]);
  return after;
}

bool TfDraftwellTx::HasEdits() { return ControlValues() != baseline_; }

// Returns true only after a completed save. A file changed by another copy is handled here, while
// any other exception goes on to the caller.
bool TfDraftwellTx::TrySave() {
  try {
    SaveControls();
    return true;
  } catch (const EChangedOnDisk& e) {
    const unsigned a = AskUser(std::string(e.what()) +
                                   "\r\rYes: show the values the other copy saved (your edits here are dropped)."
                                   "\rNo: go back to your edits (Cancel leaves without saving).",
                               kw::pbYes | kw::pbNo, kw::pbNo);
    // "Yes" replaces the controls with the other copy's values, and FillControls also takes a new
    // baseline. The result is still false, so the dialog stays open and the user can look at them.
    if (a == kw::pbYes) {
      LoadValues();
      FillControls();
    }
    return false;
  }
}

// The flag tells closeEvent to save without asking. It holds only during close(), which delivers
// the event before it returns. If the save is refused and the dialog stays open, a later click on
// the close box asks again.
void TfDraftwellTx::bExitClick() {
  saveOnClose_ = true;
  close();
  saveOnClose_ = false;
}

// Writes the controls into the table in memory; storing the table on disk is left to SaveValues.
// It also serves ControlValues, so a control missing here would be neither saved nor noticed as
// edited.
void TfDraftwellTx::ControlsToValues() {
  // The number and its unit form one value, and WidthFromValue takes it apart again. An empty
  // field gives 0.
  SetValue(viGenWidth, WidthToValue(xGenWidth->text().toInt(), xGenWidPercent->isChecked()));
  SetValue(viBanWidth, WidthToValue(xBanWidth->text().toInt(), xBanWidPercent->isChecked()));
  SetValue(viGenAlign, pGenAlign->ItemIndex() == 1 ? "center" : "left");
  const std::pair<int, QLineEdit*> numbers[] = {
      {viGenMargin, xGenMargin},       {viGenBorderWidth, xGenBorderWidth}, {viBanHeight, xBanHeight},
      {viBanBorderWidth, xBanBorderWidth}, {viBakWidth, xBakWidth},         {viBakHeight, xBakHeight},
      {viTxtBakWidth, xTxtBakWidth},   {viTxtBakHeight, xTxtBakHeight}};
  for (const auto& [id, field] : numbers) SetValue(id, S(field->text()));
  SetValue(viBanFile, S(xBanFile->text()));
  SetValue(viBakFile, S(xBakFile->text()));
  SetValue(viTxtBakFile, S(xTxtBakFile->text()));
  const std::pair<int, QComboBox*> combos[] = {
      {viGenBorderColor, xGenBorderColor}, {viBakColor, xBakColor}, {viTxtBakColor, xTxtBakColor},
      {viTexColor, xTxtColor},   {viAdrColor, xAdrColor},   {viTexFont, xTxtFont},   {viTeeFont, xTeeFont},
      {viAdrFont, xAdrFont},     {viWebFont, xWebFont},     {viOptFont, xOptFont},   {viBanAlign, xBanAlign},
      {viTexAlign, xTxtAlign},   {viTeeAlign, xTeeAlign},   {viAdrAlign, xAdrAlign}, {viWebAlign, xWebAlign},
      {viOptAlign, xOptAlign},   {viAdrState, xAdrState}};
  // The choice is stored as text; with nothing selected that text is empty.
  for (const auto& [id, combo] : combos) SetValue(id, S(combo->currentText()));
  const std::pair<int, QComboBox*> sizes[] = {
      {viTexSize, xTxtSize}, {viTeeSize, xTeeSize}, {viAdrSize, xAdrSize}, {viWebSize, xWebSize}, {viOptSize, xOptSize}};
  // Sizes go by position. Nothing selected is index -1, which is stored as "0", the default entry.
  for (const auto& [id, combo] : sizes) SetValue(id, std::to_string(std::max(0, combo->currentIndex())));
  // Line breaks are turned into codes so that text of several lines fits one value. The two memos
  // use different codes, and FillControls has the matching decoder for each.
  SetValue(viTexText, LinesToBr(S(xTxtText->toPlainText())));
  SetValue(viOptMessage, LinesToCrLfCode(S(xOptMessage->toPlainText())));
  SetValue(viTeeUrl, UrlToValue(S(xTeeUrl->text())));
  SetValue(viWebUrl, UrlToValue(S(xWebUrl->text())));
  SetValue(viAdrStreet, JoinStreet(S(xAdrStreet1->text()), S(xAdrStreet2->text())));
  // A field with a mask returns its separators even when no digit was typed, so zip and phone go
  // through converters and not straight into the table.
  SetValue(viAdrZip, ZipToValue(S(xAdrZip->text())));
  SetValue(viAdrPhone, PhoneToValue(S(xAdrPhone->text())));
  const std::pair<int, QLineEdit*> texts[] = {{viTeeText, xTeeText}, {viAdrOrg, xAdrOrg},     {viAdrCity, xAdrCity},
                                              {viWebText, xWebText}, {viOptText, xOptText},   {viOptAddress, xOptAddress},
                                              {viOptSubject, xOptSubject}};
  for (const auto& [id, field] : texts) SetValue(id, S(field->text()));
}

// The flag is set before done(), so a close event that arises from it neither asks nor saves.
void TfDraftwellTx::bCancelClick() {
  cancelled_ = true;
  done(QDialog::Rejected);
}

// Escape closes as the close box does.
void TfDraftwellTx::reject() {
  if (cancelled_) {
    QDialog::reject();
    return;
  }
  close();
}

// Decides between saving, dropping the edits and staying open. The result is Accepted after a save
// or when there was nothing to save, and Rejected after Cancel or a "No". The Cancel answer and a
// failed save ignore the event and leave the edits in the controls.
void TfDraftwellTx::closeEvent(QCloseEvent* e) {
  // A close event that arrives while done() below is at work is let through without a second
  // question.
  if (closing_) {
    e->accept();
    return;
  }
  int result = QDialog::Rejected;
  if (!cancelled_) {
    bool save = saveOnClose_;
    // The comparison is skipped when "Save & Close" was pressed, as the values are then written in
    // any case.
    if (!save && HasEdits()) {
      const unsigned a = AskUser("Save the changes you made to the newsletter's sections?",
                                 kw::pbYes | kw::pbNo | kw::pbCancel, kw::pbYes);
      if (a == kw::pbCancel) {
        e->ignore();
        return;
      }
      save = a == kw::pbYes;
    } else if (!save) {
      result = QDialog::Accepted;  // nothing to save
    }
    if (save) {
      if (!TrySave()) {
        e->ignore();
        return;
      }
      result = QDialog::Accepted;
    }
  }
  // Set before done() for the test at the top to work.
  closing_ = true;
  e->accept();
  QDialog::done(result);
}

// The handler runs after a completed save, because the preview it builds reads the value table.
// The dialog stays open.
void TfDraftwellTx::bSaveApplyClick() {
  if (!TrySave()) return;
  if (OnApply) OnApply();
}

// Puts the cursor on a main control of the page that came up. The list follows the page order, so
// a page inserted in between needs its entry at the same place.
void TfDraftwellTx::pTabChange() {
  QWidget* focus[] = {xGenBorderColor, bLoadBannerPicture, bLoadBackgroundPicture, bLoadTxtBakPicture, xTxtText,
                      xAdrOrg,         xTeeUrl,            xWebUrl,                xOptText};
  const int i = pTab->currentIndex();
  if (i >= 0 && i < int(std::size(focus))) focus[i]->setFocus();
}

// Resets the current page's controls and leaves the other pages alone. The table and the file stay
// as they are until a save, so Cancel still brings the old values back. Fonts, sizes and
// alignments are kept.
void TfDraftwellTx::bClearClick() {
  switch (pTab->currentIndex()) {
    case 0:
      xGenWidPercent->setChecked(true);
      xGenWidth->setText(QStringLiteral("100"));
      xGenMargin->setText(QStringLiteral("1"));
      xGenBorderColor->SelectName("white");
      xGenBorderWidth->setText(QStringLiteral("1"));
      break;
    case 1:
      xBanFile->clear();
      // The picture is held apart from the label that names it. If it stayed, the next DrawBanner
      // would paint it again as soon as a width is typed.
      banner_ = QImage();
      xBanWidPercent->setChecked(true);
      xBanWidth->setText(QStringLiteral("0"));
      xBanHeight->setText(QStringLiteral("0"));
      BannerImage->clear();
      break;
    case 2:
    case 3: {
      const bool text = pTab->currentIndex() == 3;
      (text ? xTxtBakFile : xBakFile)->clear();
      (text ? xTxtBakWidth : xBakWidth)->setText(QStringLiteral("0"));
      (text ? xTxtBakHeight : xBakHeight)->setText(QStringLiteral("0"));
      (text ? xTxtBakColor : xBakColor)->SelectName("white");
      // Setting the combo by code does not run ColorChosen, so the preview is repainted here.
      FillPreview(text ? TxtBakImage : BakImage, QImage(), QStringLiteral("white"));
      break;
    }
    case 4:
      xTxtText->clear();
      break;
    case 5:
      for (QLineEdit* e : {xAdrOrg, xAdrStreet1, xAdrStreet2, xAdrCity, xAdrZip, xAdrPhone}) e->clear();
      // No entry at all, which is stored as an empty text just like the blank first one.
      xAdrState->setCurrentIndex(-1);
      break;
    case 6:
      xTeeUrl->clear();
      xTeeText->clear();
      break;
    case 7:
      xWebUrl->clear();
      xWebText->clear();
      break;
    case 8:
      xOptText->clear();
      xOptSubject->clear();
      xOptAddress->clear();
      xOptMessage->clear();
      break;
  }
}

// Starts in the Images folder and afterwards in the folder of the last picture chosen, for all
// pages alike. Cancelling returns an empty string and leaves that folder unchanged.
std::string TfDraftwellTx::SelectPicture(const std::string& Current) {
  if (pictureDir_.empty()) pictureDir_ = ImagesDir();
  (void)Current;
  if (!OnSelectPicture) return std::string();
  const std::string file = OnSelectPicture("Select a Picture", pictureDir_,
                                           "All  (bmp, jpg, gif, png) (*.bmp *.jpg *.jpeg *.gif *.png);;"
                                           "BMP  (bmp) (*.bmp);;JPG  (jpg, jpeg) (*.jpg *.jpeg);;GIF  (gif) (*.gif);;"
                                           "PNG  (png) (*.png)");
  if (!file.empty()) pictureDir_ = fs::path(file).parent_path().string();
  return file;
}

namespace {
// A chosen picture that cannot be read (or reads as an empty picture) is refused with its reason.
bool ReadChosenPicture(const std::string& File, QImage& Picture) {
  try {
    Picture = LoadPictureFile(File);
  } catch (const std::exception& e) {
    kw::ShowMessage(std::string(e.what()) + "\r\rThe picture was not changed.", kw::PromptKind::Warning);
    return false;
  }
  return true;
}
}  // namespace

// Reads the picture before it changes anything, then sets the size fields to the picture's own
// measures and redraws. DrawBanner comes last because it reads the fields, the unit and banner_.
void TfDraftwellTx::LoadBannerPicture() {
  const std::string file = SelectPicture(S(xBanFile->text()));
  if (file.empty()) return;
  QImage pic;
  if (!ReadChosenPicture(file, pic)) return;  // the old picture stays
  const std::string stored = StoredPictureName(file);
  SetValue(viBanFile, stored);
  xBanFile->setText(Q(stored));
  banner_ = pic;
  xBanWidth->setText(QString::number(pic.width()));
  xBanHeight->setText(QString::number(pic.height()));
  // The number just entered counts pixels, so the unit has to agree: a picture 600 wide would
  // otherwise be taken as 600 percent.
  xBanWidPixels->setChecked(true);
  DrawBanner();
}

void TfDraftwellTx::LoadBackgroundPicture(bool TextBackground) {
  QLabel* fileLabel = TextBackground ? xTxtBakFile : xBakFile;
  const std::string file = SelectPicture(S(fileLabel->text()));
  if (file.empty()) return;
  QImage pic;
  if (!ReadChosenPicture(file, pic)) return;  // the old picture stays
  TDraftwellColorCombo* colour = TextBackground ? xTxtBakColor : xBakColor;
  // A picture and a colour exclude each other. This sends no activated signal, so ColorChosen does
  // not run and clear the file that is about to be set.
  colour->SelectName("White");
  const std::string stored = StoredPictureName(file);
  SetValue(TextBackground ? viTxtBakFile : viBakFile, stored);
  fileLabel->setText(Q(stored));
  (TextBackground ? xTxtBakWidth : xBakWidth)->setText(QString::number(pic.width()));
  (TextBackground ? xTxtBakHeight : xBakHeight)->setText(QString::number(pic.height()));
  FillPreview(TextBackground ? TxtBakImage : BakImage, pic, colour->currentText());
}

// The counterpart of LoadBackgroundPicture: choosing a colour empties the file name and sets both
// sizes to 0, so the next save stores a background without a picture.
void TfDraftwellTx::ColorChosen(bool TextBackground) {
  (TextBackground ? xTxtBakFile : xBakFile)->clear();
  (TextBackground ? xTxtBakWidth : xBakWidth)->setText(QStringLiteral("0"));
  (TextBackground ? xTxtBakHeight : xBakHeight)->setText(QStringLiteral("0"));
  TDraftwellColorCombo* colour = TextBackground ? xTxtBakColor : xBakColor;
  FillPreview(TextBackground ? TxtBakImage : BakImage, QImage(), colour->currentText());
}

// Paints a whole pixmap for the label, from the picture if there is one and else from the colour.
// The label scales its contents, so the sample keeps filling it when the window grows.
void TfDraftwellTx::FillPreview(QLabel* preview, const QImage& picture, const QString& colour) {
  // Before the first layout a label can be smaller than its minimum, and the larger measure is
  // used then.
  const QSize size = preview->size().expandedTo(preview->minimumSize());
  QPixmap pm(size);
  if (!picture.isNull()) {
    // White lies under the transparent parts of a picture.
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.fillRect(pm.rect(), QBrush(QPixmap::fromImage(picture)));  // tiled, as a background
  } else {
    // Both background combos hold the same names, so this one serves either page. An empty or
    // unknown name leaves white, and case is ignored, which lets "white" find "White".
    QColor c = Qt::white;
    for (int i = 0; i < xBakColor->count(); ++i)
      if (xBakColor->itemText(i).compare(colour, Qt::CaseInsensitive) == 0) c = xBakColor->ItemColor(i);
    pm.fill(c);
  }
  preview->setPixmap(pm);
}

// Paints the banner at its real height on a strip as wide as the preview, using the numbers in the
// fields and not those in the table. In a strip 360 wide, a banner of 50 percent is 180 wide and
// starts at 90 when centred and at 180 when set right.
void TfDraftwellTx::DrawBanner() {
  const int previewWidth = std::max(BannerImage->width(), BannerImage->minimumWidth());
  // A pixmap of height 0 is null and cannot be painted on, so an empty or zero height still gives
  // one row.
  const int height = std::max(1, xBanHeight->text().toInt());
  QPixmap pm(previewWidth, height);
  pm.fill(palette().color(QPalette::Button));
  int w = xBanWidth->text().toInt();
  // A percentage is taken of the preview's width, which stands in for the width of the message.
  if (xBanWidPercent->isChecked()) w = w * previewWidth / 100;
  int x = 0;
  if (xBanAlign->currentText() == QLatin1String("Center"))
    x = (previewWidth - w) / 2;
  else if (xBanAlign->currentText() == QLatin1String("Right"))
    x = previewWidth - w;
  QPainter p(&pm);
  const QRect r(x, 0, w, height);
  if (!banner_.isNull() && w > 0) p.drawImage(r, banner_);
  const int border = xBanBorderWidth->text().toInt();
  if (border >= 1 && w > 0) {
    p.setPen(QPen(Qt::black, border));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on the line it draws, so the rectangle is pulled in by half its width to
    // keep the whole border inside. For a border of 3 the left and top edges move in by 1 and the
    // right and bottom edges by 2; for 1 they move by 0 and 1.
    p.drawRect(r.adjusted(border / 2, border / 2, -(border + 1) / 2, -(border + 1) / 2));
  }
  p.end();
  BannerImage->setPixmap(pm);
}

// Converts the number so that the width stays about the same in the new unit; 754 pixels and 100
// percent are the same width here.
void TfDraftwellTx::GenUnitChanged(bool Pixels) {
  const int n = xGenWidth->text().toInt();
  xGenWidth->setText(QString::number(Pixels ? PercentToPixels(n, kFullWidth) : PixelsToPercent(n, kFullWidth)));
  (Pixels ? xGenWidPercent : xGenWidPixels)->setChecked(false);
}

void TfDraftwellTx::BanUnitChanged(bool Pixels) {
  // Without a picture there is no width to convert by: the number stays as it is.
  const int full = banner_.isNull() ? 0 : banner_.width();
  // For a picture 600 wide, 50 percent and 300 pixels are the same width.
  const int n = xBanWidth->text().toInt();
  xBanWidth->setText(QString::number(Pixels ? PercentToPixels(n, full) : PixelsToPercent(n, full)));
  (Pixels ? xBanWidPercent : xBanWidPixels)->setChecked(false);
  DrawBanner();
}

// Gives the memo the look chosen in the four combos. It changes the display only; the typed text
// stays plain and the choices are stored on their own.
void TfDraftwellTx::ShowTextFormat() {
  QFont f = xTxtText->font();
  if (!xTxtFont->currentText().isEmpty()) f.setFamily(xTxtFont->currentText());
  const int i = xTxtSize->currentIndex();
  // Index 0 and -1 both give 12 points, the size that the default entry names.
  f.setPointSize(i >= 1 && i <= 7 ? kPointSizes[i] : 12);
  xTxtText->setFont(f);
  QPalette pal = xTxtText->palette();
  const QColor c = xTxtColor->SelectedColor().isValid() ? xTxtColor->SelectedColor() : QColor(Qt::black);
  pal.setColor(QPalette::Text, c);
  // The memo's background stays white, so a light text colour would vanish: it is shown on black.
  const double lum = 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
  pal.setColor(QPalette::Base, lum > 0.6 ? QColor(Qt::black) : QColor(Qt::white));
  xTxtText->setPalette(pal);
  QTextOption opt = xTxtText->document()->defaultTextOption();
  const QString a = xTxtAlign->currentText();
  opt.setAlignment(a == QLatin1String("Center") ? Qt::AlignHCenter
                   : a == QLatin1String("Right") ? Qt::AlignRight
                                                 : Qt::AlignLeft);
  // Set on the document, so it applies to all lines at once, including those typed later.
  xTxtText->document()->setDefaultTextOption(opt);
}

// Runs when the subject field is left, and looks at the reply address. An empty address is
// accepted, and a wrong one brings a message but does not stop a save.
void TfDraftwellTx::xOptSubjectExit() {
  const std::string address = S(xOptAddress->text());
  if (!address.empty() && !kw::IsValidEmail(address)) {
    kw::ShowMessage("Invalid Email Address", kw::PromptKind::Warning);
    // A field on a page that is not in front cannot usefully take the focus, so it is moved only
    // while the address can be seen.
    if (xOptAddress->isVisible()) xOptAddress->setFocus();
  }
}

// The way into the dialog from the main window. It returns when the modal dialog closes and passes
// on the result of ShowFormModal; OnApplyHandler may be empty.
int EditValues(int ParseTypeValue, std::function<void()> OnApplyHandler) {
  // Has to be set before the dialog is shown, because FormShow reads it during the first show
  // event.
  ParseType = ParseTypeValue;
  kw::CreateFormOnce(fDraftwellTx);
  // Replaced at each call, so an apply handler from an earlier caller is not run again.
  fDraftwellTx->OnApply = std::move(OnApplyHandler);
  return kw::ShowFormModal(fDraftwellTx);
}

}  // namespace dw
