// The component layer on Qt 6 Widgets.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "ui/components.h"

struct TPeer {
  QPointer<QWidget> widget;
  // Design pixels to device-independent pixels: the display's DPI over 96.
  double scale = 1.0;
  ~TPeer() { delete widget.data(); }
  int Scaled(int v) const { return static_cast<int>(std::lround(v * scale)); }
};

struct TApplication::TAppPeer {
  std::unique_ptr<QApplication> owned;  // null when a test made its own
};

namespace {

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), utf8.size()); }

double DisplayScale() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? std::max(1.0, screen->logicalDotsPerInch() / 96.0) : 1.0;
}

// "desc|pattern|desc|pattern" into Qt's "desc (pattern pattern)" list.
QStringList NameFilters(const std::string& filter) {
  QStringList parts = Text(filter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString desc = parts[i], patterns = parts[i + 1];
    QString qtPatterns = QString(patterns).replace(';', ' ');
    // Qt takes the patterns from the last parentheses, so a description that
    // already ends in them ("gds files(*.gds)") can stand as it is.
    if (patterns.contains(';') || !desc.endsWith("(" + patterns + ")")) {
      desc += " (" + qtPatterns + ")";
    }
    filters << desc;
  }
  return filters;
}

}  // namespace

// TControl --------------------------------------------------------------

TControl::TControl(TComponent* Owner, TForm* Parent, Kind kind)
    : TComponent(Owner), peer_(std::make_unique<TPeer>()) {
  QWidget* parent = Parent ? Parent->peer()->widget.data() : nullptr;
  switch (kind) {
    case Kind::kForm:
      peer_->widget = new QWidget(nullptr);
      peer_->scale = DisplayScale();
      break;
    case Kind::kLabel:
      peer_->widget = new QLabel(parent);
      break;
    case Kind::kButton: {
      auto* button = new QPushButton(parent);
      button->setAutoDefault(false);
      peer_->widget = button;
      break;
    }
    case Kind::kCheckBox:
      peer_->widget = new QCheckBox(parent);
      break;
  }
  if (Parent) {
    peer_->scale = Parent->peer()->scale;
    peer_->widget->setFocusPolicy(kind == Kind::kLabel ? Qt::NoFocus : Qt::StrongFocus);
    Parent->AddControl(this);
  }
}

TControl::~TControl() = default;

void TControl::NameChanged() { peer_->widget->setObjectName(Text(Name())); }

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
  QWidget* w = peer_->widget;
  w->move(peer_->Scaled(Left), peer_->Scaled(Top));
  w->resize(peer_->Scaled(Width), peer_->Scaled(Height));
  if (auto* label = qobject_cast<QLabel*>(w)) label->adjustSize();
}

void TControl::SetCaption(const std::string& Caption) {
  caption_ = Caption;
  QWidget* w = peer_->widget;
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(Text(Caption));
    label->adjustSize();  // grows to the right; the left edge stays
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(Text(Caption));
  } else {
    w->setWindowTitle(Text(Caption));
  }
}

TLabel::TLabel(TForm* Parent) : TControl(Parent, Parent, Kind::kLabel) {
  static_cast<QLabel*>(peer()->widget.data())->setTextFormat(Qt::PlainText);
}

TButton::TButton(TForm* Parent) : TControl(Parent, Parent, Kind::kButton) {
  QObject::connect(static_cast<QPushButton*>(peer()->widget.data()), &QPushButton::clicked,
                   [this] { Application->Dispatch(OnClick, this); });
}

TCheckBox::TCheckBox(TForm* Parent) : TControl(Parent, Parent, Kind::kCheckBox) {}

bool TCheckBox::Checked() const {
  return static_cast<QCheckBox*>(peer()->widget.data())->isChecked();
}

void TCheckBox::SetChecked(bool Checked) {
  static_cast<QCheckBox*>(peer()->widget.data())->setChecked(Checked);
}

// TForm -----------------------------------------------------------------

TForm::TForm(TComponent* Owner) : TControl(Owner, nullptr, Kind::kForm) {
  QWidget* w = peer()->widget;
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  SetBorderIcons({TBorderIcon::biSystemMenu, TBorderIcon::biMinimize, TBorderIcon::biMaximize});
  SetFont(TFont{});
  UseButtonFaceColor();
}

TForm::~TForm() = default;

void TForm::SetBorderIcons(const std::vector<TBorderIcon>& icons) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  for (TBorderIcon icon : icons) {
    switch (icon) {
      case TBorderIcon::biSystemMenu:
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        break;
      case TBorderIcon::biMinimize:
        flags |= Qt::WindowMinimizeButtonHint;
        break;
      case TBorderIcon::biMaximize:
        flags |= Qt::WindowMaximizeButtonHint;
        break;
    }
  }
  peer()->widget->setWindowFlags(flags);
}

void TForm::SetFont(const TFont& font) {
  QFont f;
  // Fall back to fonts that carry Chinese where the design's font is absent.
  f.setFamilies({Text(font.Name), "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Sans Serif"});
  f.setPixelSize(peer()->Scaled(std::abs(font.Height)));
  peer()->widget->setFont(f);
}

void TForm::UseButtonFaceColor() {
  QWidget* w = peer()->widget;
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  w->setPalette(palette);
  w->setAutoFillBackground(true);
}

void TForm::Show() {
  const std::vector<TControl*> order = TabOrder();
  for (std::size_t i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(order[i - 1]->peer()->widget, order[i]->peer()->widget);
  }
  QWidget* w = peer()->widget;
  QSize outer = w->size();
  w->show();
  // Width and height are the outer size, frame included, as designed.
  if (QWindow* window = w->windowHandle()) {
    QMargins m = window->frameMargins();
    w->resize(outer.width() - m.left() - m.right(), outer.height() - m.top() - m.bottom());
  }
  if (!order.empty()) order.front()->peer()->widget->setFocus();
}

// TOpenDialog -----------------------------------------------------------

bool TOpenDialog::Execute() {
  QWidget* parent = QApplication::activeWindow();
  if (!parent && Application->MainForm()) parent = Application->MainForm()->peer()->widget;
  QFileDialog dialog(parent, Text(Title));
  // Qt's own dialog on every desktop, so that it behaves the same everywhere.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);  // no must-exist check
  dialog.setNameFilters(NameFilters(Filter));
  dialog.setSizeGripEnabled(true);
  if (!FileName.empty()) dialog.selectFile(QFile::decodeName(FileName.c_str()));
  if (dialog.exec() != QDialog::Accepted) return false;
  QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  FileName = QFile::encodeName(chosen.front()).toStdString();
  return true;
}

// TApplication ----------------------------------------------------------

TApplication::TApplication() : app_(std::make_unique<TAppPeer>()) {}

TApplication::~TApplication() {
  // Widgets cannot outlive the toolkit; where a test's QApplication went
  // first, the forms are left to the end of the process.
  if (!QCoreApplication::instance()) {
    for (auto& form : forms_) (void)form.release();
  }
  forms_.clear();
  app_.reset();
}

void TApplication::Initialize() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "lexiwen-converter";
  static char* argv[] = {name, nullptr};
  app_->owned = std::make_unique<QApplication>(argc, argv);
}

void TApplication::Run() {
  if (!main_form_) return;
  main_form_->Show();
  QApplication::exec();
}

std::string TApplication::Title() const {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

void TApplication::ShowError(const std::string& message) {
  QWidget* parent = QApplication::activeWindow();
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title()), Text(message),
                  QMessageBox::Ok, parent);
  box.exec();
}
