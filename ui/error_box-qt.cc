#include "ui/error_box-qt.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBoundaryFinder>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

namespace {

// Where the message sits in the box's grid, as in Qt's message box: the
// icon in the first column, a fixed space, the message; the buttons and the
// details below, across all three.
constexpr int kLabelColumn = 2;

// The details button's words, in the words (and the translation, where
// one is loaded) of Qt's message box.
QString DetailsButtonText(bool shown) {
  return shown ? QCoreApplication::translate("QMessageBox", "Hide Details...")
               : QCoreApplication::translate("QMessageBox", "Show Details...");
}

// The details button: as wide as either of its texts needs, so that it
// stays put when its text changes.
class TDetailsButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

  QSize sizeHint() const override {
    ensurePolished();
    QStyleOptionButton option;
    initStyleOption(&option);
    QSize size;
    for (bool shown : {false, true}) {
      option.text = DetailsButtonText(shown);
      const QSize text = fontMetrics().size(Qt::TextShowMnemonic, option.text);
      size = size.expandedTo(style()->sizeFromContents(QStyle::CT_PushButton, &option, text, this));
    }
    return size;
  }
};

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

// What a screen reader is told of the box, as of Qt's message box: an alert
// named by its title, whose value is the message whole (not as wrapped or
// shortened on the screen).
class TAccessibleErrorBox : public QAccessibleWidget {
 public:
  explicit TAccessibleErrorBox(TErrorBox* box)
      : QAccessibleWidget(box, QAccessible::AlertMessage) {}

  QString text(QAccessible::Text kind) const override {
    const auto* box = static_cast<const TErrorBox*>(widget());
    switch (kind) {
      case QAccessible::Name: {
        const QString name = QAccessibleWidget::text(kind);
        return name.isEmpty() ? box->message() : name;
      }
      case QAccessible::Value:
        return box->message();
      case QAccessible::Description:
        return box->accessibleDescription();
      default:
        return {};
    }
  }
};

QAccessibleInterface* ErrorBoxAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(TErrorBox::staticMetaObject.className())) return nullptr;
  return new TAccessibleErrorBox(static_cast<TErrorBox*>(object));
}

}  // namespace

TErrorBox::TErrorBox(const QString& title, const QString& message, const QString& details,
                     QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      message_(message) {
  QAccessible::installFactory(ErrorBoxAccessible);  // Qt keeps it once, however often given
  setWindowTitle(title);
  setModal(true);
  icon_ = new QLabel(this);
  icon_->setObjectName("icon");
  icon_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon_->setPixmap(style()
                       ->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this)
                       .pixmap(QSize(iconSize, iconSize), devicePixelRatio()));
  label_ = new QLabel(this);
  label_->setObjectName("message");
  label_->setTextFormat(Qt::PlainText);  // a name may hold '<'
  label_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
  label_->setTextInteractionFlags(Qt::TextInteractionFlags(
      style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
  label_->setText(message);
  buttons_ = new QDialogButtonBox(this);
  buttons_->setCenterButtons(
      style()->styleHint(QStyle::SH_MessageBox_CenterButtons, nullptr, this));
  buttons_->addButton(QDialogButtonBox::Ok);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  grid_ = new QGridLayout(this);
  grid_->addWidget(icon_, 0, 0, 2, 1, Qt::AlignTop);
  grid_->addItem(new QSpacerItem(7, 1, QSizePolicy::Fixed, QSizePolicy::Fixed), 0, 1, 2, 1);
  grid_->addWidget(label_, 0, kLabelColumn, 1, 1);
  grid_->addWidget(buttons_, grid_->rowCount(), 0, 1, grid_->columnCount());
  if (!details.isEmpty()) AddDetails(details);
  // The size is ours (Fit), not the layout's.
  grid_->setSizeConstraint(QLayout::SetNoConstraint);
}

// The details, hidden at first below a line, in a text that takes no focus;
// its menu does not hold the box's loop.
void TErrorBox::AddDetails(const QString& details) {
  detailsButton_ = new TDetailsButton(DetailsButtonText(false), this);
  detailsButton_->setObjectName("detailsButton");
  detailsButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  buttons_->addButton(detailsButton_, QDialogButtonBox::ActionRole);
  connect(detailsButton_, &QPushButton::clicked, this, &TErrorBox::ToggleDetails);
  details_ = new QWidget(this);
  auto* column = new QVBoxLayout(details_);
  column->setContentsMargins(QMargins());
  auto* line = new QFrame(details_);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  detailsText_ = new QTextEdit(details_);
  detailsText_->setObjectName("details");
  detailsText_->setFixedHeight(100);
  detailsText_->setFocusPolicy(Qt::NoFocus);
  detailsText_->setReadOnly(true);
  detailsText_->setPlainText(details);
  detailsText_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(detailsText_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu* menu = detailsText_->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(detailsText_->viewport()->mapToGlobal(at));
  });
  column->addWidget(detailsText_);
  details_->hide();
  grid_->addWidget(details_, grid_->rowCount(), 0, 1, grid_->columnCount());
}

void TErrorBox::ToggleDetails() {
  const bool show = details_->isHidden();
  detailsButton_->setText(DetailsButtonText(show));
  details_->setVisible(show);
  Fit();
}

bool TErrorBox::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  // The window's frame is known once it is on the screen, and it may go
  // to another screen: the room may have changed.
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize) Fit();
  return handled;
}

void TErrorBox::showEvent(QShowEvent* event) {
  // Sized first, so that the dialog is placed over its parent at its size;
  // then kept within the screen.
  Fit(false);
  QAccessibleEvent alert(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  QDialog::showEvent(event);
  Fit();
}

void TErrorBox::keyPressEvent(QKeyEvent* event) {
  // The details take no focus: Ctrl+C and Ctrl+A reach them from the box
  // while they show.
  if (details_ && details_->isVisible()) {
    if (event->matches(QKeySequence::Copy) && detailsText_->textCursor().hasSelection()) {
      detailsText_->copy();
      return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
      detailsText_->selectAll();
      return;
    }
  }
  // A button's underlined letter presses it without Alt.
  if (!(event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier))) {
    const int key = event->key() & ~Qt::MODIFIER_MASK;
    for (QAbstractButton* button : buttons_->buttons()) {
      const QKeySequence shortcut = button->shortcut();
      if (key && !shortcut.isEmpty() && key == shortcut[0].key()) {
        button->animateClick();
        return;
      }
    }
  }
  QDialog::keyPressEvent(event);
}

// Once for each room (and for the details shown or not): the first size
// worked out for it is kept.
void TErrorBox::Fit(bool place) {
  if (fitting_ || !isVisible() || !screen()) return;
  fitting_ = true;
  const QRect area = screen()->availableGeometry();
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const TFitFor fitFor{area.size().shrunkBy(frame), area.size(), details_ && !details_->isHidden()};
  if (!fitted_ || fitFor != fitFor_) {
    fitFor_ = fitFor;
    fitted_ = true;
    setFixedSize(SizeFor(fitFor));
    layout()->setGeometry(contentsRect());
  }
  if (place) MoveWithin(area);
  fitting_ = false;
}

// As Qt's message box sizes itself, where the message has room that way;
// else as wide as the room, showing as many lines as its height allows.
QSize TErrorBox::SizeFor(const TFitFor& fitFor) {
  const int width = NaturalWidth(fitFor);
  const int height = ShowLinesThatFit(width, fitFor.room.height());
  if (label_->text().remove(kBreak) == message_) return {width, height};
  // Lines gave way: wider, there may be room for more of them.
  label_->setWordWrap(true);
  return {fitFor.room.width(), ShowLinesThatFit(fitFor.room.width(), fitFor.room.height())};
}

// The width of Qt's message box: the message on one line where it is no
// wider than half the screen (500 pixels at most), wrapped beyond; at most
// the whole width of a small screen, 1000 pixels of a large one, and here
// the room; and wide enough for its title.
int TErrorBox::NaturalWidth(const TFitFor& fitFor) {
  const int screen = fitFor.screen.width();
  const int soft = std::min(screen / 2, 500);
  const int hard =
      std::min(fitFor.room.width(), screen <= 1024 ? screen : std::min(screen - 480, 1000));
  label_->setText(message_);
  label_->setWordWrap(false);
  int width = MinimumWidth();
  if (width > soft) {
    label_->setWordWrap(true);
    width = std::min(std::max(soft, MinimumWidth()), hard);
  }
  const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
  return std::max(width, std::min(title.horizontalAdvance(windowTitle()) + 50, hard));
}

// Shows the message's lines in a box width wide, those runs too long for it
// wrapped anywhere, or as many lines as most's height has room for, and
// returns the box's height.
int TErrorBox::ShowLinesThatFit(int width, int most) {
  const QFontMetrics metrics(label_->font());
  QStringList lines;
  for (const QString& line : message_.split('\n')) {
    lines << BreakLongRuns(line, metrics, width - Around());
  }
  if (lines.join('\n') != message_) label_->setWordWrap(true);
  auto heightWith = [&](const QString& text) {
    label_->setText(text);
    return HeightFor(width);
  };
  const int h = heightWith(lines.join('\n'));
  if (h <= most) return h;
  // The first line and the last stay, as they sum the rest up; as many of
  // the lines between as fit, then "…" for the others.
  label_->setWordWrap(true);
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
    (heightWith(kept(between)) <= most ? fits : tooMany) = between;
  }
  return std::min(heightWith(kept(fits)), most);
}

int TErrorBox::MinimumWidth() {
  grid_->activate();
  return grid_->totalMinimumSize().width();
}

int TErrorBox::HeightFor(int width) {
  grid_->activate();
  return grid_->hasHeightForWidth() ? grid_->totalHeightForWidth(width)
                                    : grid_->totalMinimumSize().height();
}

// What the box is wider than its message: the margins, the icon and the
// space beside it. Measured once, with the message's label empty, so that
// only the other columns count.
int TErrorBox::Around() {
  if (around_ < 0) {
    const QString shown = label_->text();
    label_->setText(QString());
    const QSize least = grid_->totalMinimumSize();
    grid_->setGeometry(QRect(QPoint(), least));
    around_ = least.width() - grid_->cellRect(0, kLabelColumn).width();
    label_->setText(shown);
  }
  return around_;
}

// Moves the box where it shows whole within area.
void TErrorBox::MoveWithin(const QRect& area) {
  const QRect outer = frameGeometry();
  const QPoint at(
      std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
      std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (at != outer.topLeft()) move(at);
}
