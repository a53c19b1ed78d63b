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
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QTextEdit>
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

// A place where a line may break that draws nothing: the zero-width space.
constexpr QChar kBreak(0x200B);

// text with every run that allows no break and is wider than width made to
// allow one between any two characters, as a line wrapped anywhere.
QString BreakLongRuns(const QString& text, const QFontMetrics& metrics, int width) {
  QString out;
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
  qsizetype start = 0;
  for (qsizetype end = lines.toNextBoundary(); end >= 0; end = lines.toNextBoundary()) {
    const QString run = text.mid(start, end - start);
    start = end;
    if (metrics.horizontalAdvance(run) <= width) {
      out += run;
      continue;
    }
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, run);
    qsizetype from = 0;
    for (qsizetype to = characters.toNextBoundary(); to >= 0; to = characters.toNextBoundary()) {
      if (from > 0) out += kBreak;
      out += run.mid(from, to - from);
      from = to;
    }
  }
  return out;
}

// The stop-icon box, kept within the screen's available area whatever the
// message. QMessageBox sizes itself to limits of its own: on a small screen
// the screen's full width, frame not counted, no limit to the height, and a
// line it cannot break runs on out of sight. Where the message needs it,
// this box shows it in a label of its own instead, in the same place, with
// long runs wrapped anywhere, as wide as the screen allows, and the lines
// it has no room for given way to a line "…" before the last one, which
// stays with the first. QMessageBox's label
// keeps the message as given: text() and Ctrl+C give it whole.
class TErrorBox : public QMessageBox {
 public:
  TErrorBox(const QString& title, const QString& message, QWidget* parent)
      : QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok, parent),
        message_(message) {
    setTextFormat(Qt::PlainText);  // a name may hold '<'
  }

 protected:
  bool event(QEvent* event) override {
    // Once the message is in our label, the size is ours: the base would
    // first size the box to its own hidden label (narrow and far taller
    // than the screen), and the screen would show that for a moment.
    const bool handled = event->type() == QEvent::LayoutRequest && shown_
                             ? QDialog::event(event)
                             : QMessageBox::event(event);
    // The base sizes the box on these (or resizes it as the details show);
    // ours come after.
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::LayoutRequest:
      case QEvent::Resize:
      case QEvent::Move:
        Fit();
        break;
      default:
        break;
    }
    return handled;
  }

 private:
  // What the size was worked out for: the room on the screen, and whether
  // the details showed.
  struct TFitFor {
    QSize most;
    bool details = false;
    bool operator==(const TFitFor&) const = default;
  };

  void Fit() {
    QLabel* own = findChild<QLabel*>("qt_msgbox_label");
    if (fitting_ || !own || !screen() || !isVisible()) return;
    fitting_ = true;
    const QRect area = screen()->availableGeometry();
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize most(area.width() - frame.left() - frame.right(),
                     area.height() - frame.top() - frame.bottom());
    const auto* details = findChild<QTextEdit*>();
    const TFitFor fitFor{most, details && details->isVisible()};
    if (shown_ && fitFor == fitFor_) {
      setFixedSize(fitted_);  // the base sized it its way again
    } else {
      SizeToTheMessage(own, fitFor);
    }
    MoveWithin(area);
    // As the base does after sizing: the changes asked for another.
    QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    fitting_ = false;
  }

  // Where the base's box does not show the message whole within
  // fitFor.most, sizes the box to it: as wide as the screen allows, as the
  // text is wide or tall.
  void SizeToTheMessage(QLabel* own, const TFitFor& fitFor) {
    const QSize most = fitFor.most;
    // The icon, the margins: what the box is wider than its text.
    if (around_ < 0) around_ = width() - own->width();
    const QFontMetrics metrics(own->font());
    QStringList lines;
    for (const QString& line : message_.split('\n')) {
      lines << BreakLongRuns(line, metrics, most.width() - around_);
    }
    if (!shown_ && width() <= most.width() && height() <= most.height() &&
        lines.join('\n') == message_) {
      return;
    }
    fitFor_ = fitFor;
    fitted_ = QSize(most.width(), ShowLinesThatFit(own, lines, most));
    setFixedSize(fitted_);
  }

  // Shows the lines in our label, or as many as most's height has room for,
  // and returns the box's height for most's width.
  int ShowLinesThatFit(QLabel* own, const QStringList& lines, QSize most) {
    auto heightWith = [&](const QString& text) {
      Show(own, text);
      return layout()->totalHeightForWidth(most.width());
    };
    const int h = heightWith(lines.join('\n'));
    if (h <= most.height()) return h;
    // The first line and the last stay, as they sum the rest up; as many of
    // the lines between as fit, then "…" for the others.
    const bool ends = lines.size() > 2;
    auto kept = [&lines, ends](qsizetype between) {
      QStringList shown(lines.begin(), lines.begin() + (ends ? 1 : 0) + between);
      shown << QString(QChar(0x2026));
      if (ends) shown << lines.back();
      return shown.join('\n');
    };
    qsizetype fits = 0, tooMany = lines.size() - (ends ? 2 : 0) + 1;
    while (tooMany - fits > 1) {
      const qsizetype between = (fits + tooMany) / 2;
      (heightWith(kept(between)) <= most.height() ? fits : tooMany) = between;
    }
    return std::min(heightWith(kept(fits)), most.height());
  }

  // Moves the box where it shows whole within area.
  void MoveWithin(const QRect& area) {
    const QRect outer = frameGeometry();
    const QPoint at(
        std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
        std::clamp(outer.y(), area.top(),
                   std::max(area.top(), area.bottom() + 1 - outer.height())));
    if (at != outer.topLeft()) move(at);
  }

  // Shows text in the box's label of our own, made in the place and manner
  // of QMessageBox's label, which it hides.
  void Show(QLabel* own, const QString& text) {
    if (!shown_) {
      auto* grid = qobject_cast<QGridLayout*>(layout());
      const int index = grid ? grid->indexOf(own) : -1;
      if (index < 0) return;
      int row, column, rows, columns;
      grid->getItemPosition(index, &row, &column, &rows, &columns);
      shown_ = new QLabel(this);
      shown_->setObjectName("shownMessage");
      shown_->setFont(own->font());
      shown_->setTextFormat(Qt::PlainText);
      shown_->setAlignment(own->alignment());
      shown_->setContentsMargins(own->contentsMargins());
      shown_->setIndent(own->indent());
      shown_->setMargin(own->margin());
      shown_->setTextInteractionFlags(own->textInteractionFlags());
      shown_->setWordWrap(true);
      own->hide();
      grid->addWidget(shown_, row, column, rows, columns);
      shown_->show();
    }
    shown_->setText(text);
  }

  QString message_;
  QLabel* shown_ = nullptr;  // ours, once the message needs it
  int around_ = -1;
  TFitFor fitFor_;
  QSize fitted_;
  bool fitting_ = false;
};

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
  if (!QApplication::instance()) {
    app_->owned = std::make_unique<QApplication>(app_->argc, app_->argv);
  }
  app_->ending = std::make_unique<TEndingSignals>();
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
  QWidget* parent = QApplication::activeWindow();
  TErrorBox box(QString::fromStdString(Title()), Text(message), parent);
  if (!details.empty()) box.setDetailedText(Text(details));
  box.exec();
}
