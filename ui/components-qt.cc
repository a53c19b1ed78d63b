// The component layer on Qt 6 Widgets.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/close_under_box-x11.h"
#include "ui/components.h"
#include "ui/ending_signals-posix.h"
#include "ui/error_box-qt.h"

struct TPeer {
  QPointer<QWidget> widget;
  // Design pixels to device-independent pixels: the display's DPI over 96.
  double scale = 1.0;
  ~TPeer() { delete widget.data(); }
  int Scaled(int v) const { return static_cast<int>(std::lround(v * scale)); }
};

struct TApplication::TAppPeer {
  int argc = 0;
  char** argv = nullptr;
  std::unique_ptr<QApplication> owned;  // null when a test made its own
  std::unique_ptr<TEndingSignals> ending;
  // After the application, so that it goes first.
  std::unique_ptr<TCloseUnderBox> closeUnderBox;
};

namespace {

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), utf8.size()); }

// The form's window: takes the files dropped onto it, and says when it is
// first on the screen.
class TFormWidget : public QWidget {
 public:
  // The form, once it is one: a control becomes a form only after its base
  // is built.
  void SetForm(TForm* form) { form_ = form; }

  // The design's width and height are the outer size, frame included. A
  // window manager says how wide its frame is only once the window is
  // mapped, so the inner size is set when that is known.
  void KeepOuterSize(QSize outer) {
    outer_ = outer;
    FitFrame();
  }

 protected:
  bool event(QEvent* event) override {
    bool handled = QWidget::event(event);
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
        event->type() == QEvent::Show) {
      FitFrame();
    }
    return handled;
  }

  void dragEnterEvent(QDragEnterEvent* event) override {
    if (form_ && form_->OnDropFiles && !LocalFiles(event->mimeData()).empty())
      event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    std::vector<std::string> files = LocalFiles(event->mimeData());
    if (files.empty() || !form_ || !form_->OnDropFiles) return;
    event->acceptProposedAction();
    // Handled once the drop is over: the program the files came from waits
    // for its end, and a handler may work long.
    QMetaObject::invokeMethod(
        this,
        [this, files] {
          Application->Dispatch(
              [this, &files](TObject* sender) { form_->OnDropFiles(sender, files); }, form_);
        },
        Qt::QueuedConnection);
  }

  // The main form closed (the window manager's close button, Alt-F4) ends
  // the program; the window goes at once, even while a handler works on.
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && form_ && Application && Application->MainForm() == form_) {
      Application->Terminate();
    }
  }

 private:
  void FitFrame() {
    QWindow* window = windowHandle();
    if (outer_.isEmpty() || !window || window->frameMargins().isNull()) return;
    QMargins m = window->frameMargins();
    QSize inner(outer_.width() - m.left() - m.right(), outer_.height() - m.top() - m.bottom());
    outer_ = {};  // once
    if (size() != inner) resize(inner);
  }

  // The local files a drag names, each as the exact bytes of its path. The
  // uri-list is read as bytes: QUrl would turn a name that is not UTF-8
  // (GBK from an old archive) into U+FFFD, and the file would be lost.
  static std::vector<std::string> LocalFiles(const QMimeData* data) {
    std::vector<std::string> files;
    if (!data) return files;
    if (!data->hasFormat(kUriList)) {
      for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) files.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
      }
      return files;
    }
    for (const QByteArray& line : data->data(kUriList).split('\n')) {
      const QByteArray uri = line.trimmed();               // lines end in CR LF
      if (uri.isEmpty() || uri.startsWith('#')) continue;  // a comment
      std::string path;
      if (LocalPath(uri, &path)) files.push_back(std::move(path));
    }
    return files;
  }

  // The path of a file: URI whose host is empty or localhost, its percent
  // escapes decoded to bytes; false for any other URI.
  static bool LocalPath(const QByteArray& uri, std::string* path) {
    static constexpr char kScheme[] = "file:";
    constexpr qsizetype kSchemeSize = sizeof kScheme - 1;
    if (uri.size() < kSchemeSize || qstrnicmp(uri.constData(), kScheme, kSchemeSize) != 0) {
      return false;
    }
    QByteArray rest = uri.mid(kSchemeSize);
    // A query or a fragment is no part of the path; a name holding '?' or
    // '#' has them escaped.
    for (char delimiter : {'?', '#'}) {
      if (qsizetype at = rest.indexOf(delimiter); at >= 0) rest.truncate(at);
    }
    if (rest.startsWith("//")) {
      qsizetype slash = rest.indexOf('/', 2);
      if (slash < 0) slash = rest.size();
      const QByteArray host = rest.mid(2, slash - 2).toLower();
      if (!host.isEmpty() && host != "localhost") return false;
      rest = rest.mid(slash);
    }
    if (!rest.startsWith('/')) return false;
    const QByteArray bytes = QByteArray::fromPercentEncoding(rest);
    if (bytes.contains('\0')) return false;  // no name holds one
    *path = bytes.toStdString();
    return true;
  }

  static constexpr char kUriList[] = "text/uri-list";
  TForm* form_ = nullptr;
  QSize outer_;  // to be kept, until the frame is known
};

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
      peer_->widget = new TFormWidget;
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
    case Kind::kComboBox:
      peer_->widget = new QComboBox(parent);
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

void TControl::SetEnabled(bool Enabled) {
  enabled_ = Enabled;
  peer_->widget->setEnabled(Enabled);  // Qt moves the focus on by itself
}

void TControl::SetFocus() { peer_->widget->setFocus(Qt::OtherFocusReason); }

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

TComboBox::TComboBox(TForm* Parent) : TControl(Parent, Parent, Kind::kComboBox) {}

void TComboBox::SetItems(const std::vector<std::string>& Items) {
  auto* combo = static_cast<QComboBox*>(peer()->widget.data());
  combo->clear();
  for (const std::string& item : Items) combo->addItem(Text(item));
  combo->setCurrentIndex(Items.empty() ? -1 : 0);
}

int TComboBox::ItemIndex() const {
  return static_cast<QComboBox*>(peer()->widget.data())->currentIndex();
}

void TComboBox::SetItemIndex(int ItemIndex) {
  static_cast<QComboBox*>(peer()->widget.data())->setCurrentIndex(ItemIndex);
}

// TForm -----------------------------------------------------------------

TForm::TForm(TComponent* Owner) : TControl(Owner, nullptr, Kind::kForm) {
  static_cast<TFormWidget*>(peer()->widget.data())->SetForm(this);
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
  auto* w = static_cast<TFormWidget*>(peer()->widget.data());
  QSize outer = w->size();
  w->show();
  w->KeepOuterSize(outer);
  if (!order.empty()) order.front()->peer()->widget->setFocus();
  w->setAcceptDrops(static_cast<bool>(OnDropFiles));
  if (OnShow) {
    // From the loop, once the window has been drawn.
    QTimer::singleShot(0, w, [this, w] {
      w->repaint();
      Application->Dispatch(OnShow, this);
    });
  }
}

TControl* TForm::ActiveControl() const {
  QWidget* focus = peer()->widget->focusWidget();
  for (TControl* c : controls_) {
    if (c->peer()->widget == focus) return c;
  }
  return nullptr;
}

// TOpenDialog -----------------------------------------------------------

bool TOpenDialog::Execute() {
  if (Application && Application->Terminated()) return false;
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

TApplication::TApplication(int argc, char** argv)
    : app_(std::make_unique<TAppPeer>()), params_(argv, argv + argc) {
  app_->argc = argc;
  app_->argv = argv;
  Application = this;
}

TApplication::~TApplication() {
  // Widgets cannot outlive the toolkit: the forms go first.
  forms_.clear();
  // Taking Qt's Wayland connection down can hang for ever (its reading
  // thread waits for a read this thread had begun and will never end), and
  // ending the process with that thread still reading trips libwayland's
  // own checks. There the process ends here, as the program does once its
  // application goes: every window and file is closed, and its status is 0.
  if (app_->owned && QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app_.reset();
  Application = nullptr;
}

void TApplication::Initialize() {
  if (app_->ending) return;
  // Before the toolkit starts its threads, which hold the ending signals
  // back as this thread does from now on.
  app_->ending = std::make_unique<TEndingSignals>();
  if (!QApplication::instance()) {
    app_->owned = std::make_unique<QApplication>(app_->argc, app_->argv);
  }
  app_->ending->Listen();
  app_->closeUnderBox = std::make_unique<TCloseUnderBox>(
      [this]() -> QWidget* { return main_form_ ? main_form_->peer()->widget.data() : nullptr; });
  QCoreApplication::instance()->installNativeEventFilter(app_->closeUnderBox.get());
}

void TApplication::Run() {
  if (!main_form_ || terminated_) return;
  main_form_->Show();
  QApplication::exec();
  terminated_ = true;
}

void TApplication::ProcessMessages() {
  if (terminated_) return;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::Terminate() {
  terminated_ = true;
  // exit, not quit: Qt 6's quit first tries to close every window, and
  // gives up if one refuses. exit ends every loop at once, a modal box's
  // too, and each returns once the handler it runs has returned; outside
  // the loop it does nothing, and Run sees terminated_.
  QCoreApplication::exit(0);
}

std::string TApplication::Title() const {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

bool TApplication::Terminated() const { return terminated_ || TEndingSignals::Arrived(); }

void TApplication::ShowError(const std::string& message, const std::string& details) {
  if (Terminated()) return;
  TErrorBox box(QString::fromStdString(Title()), Text(message), Text(details),
                QApplication::activeWindow());
  box.exec();
}
