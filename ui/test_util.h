// Test helper: answers the next modal window from inside its own event loop,
// the way a user would, instead of waiting for it with sleeps.
#ifndef UI_TEST_UTIL_H_
#define UI_TEST_UTIL_H_

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/error_box-qt.h"

namespace gds::test {

// Once a modal widget of type W is up, calls answer(w). Returns a flag that
// turns true when the answer ran; gives up after tries turns of the loop, or
// once the caller lets go of the flag.
template <class W>
std::shared_ptr<bool> AnswerNextModal(std::function<void(W*)> answer, int tries = 10000) {
  auto answered = std::make_shared<bool>(false);
  auto timer = new QTimer(qApp);  // goes with the application at the latest
  timer->setInterval(0);
  auto left = std::make_shared<int>(tries);
  QObject::connect(timer, &QTimer::timeout, [=] {
    if (answered.use_count() == 1) {  // the caller stopped waiting
      timer->stop();
      timer->deleteLater();
      return;
    }
    if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget()); w && w->isVisible()) {
      timer->stop();
      timer->deleteLater();
      *answered = true;
      answer(w);
    } else if (--*left <= 0) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
  return answered;
}

// The error box (TErrorBox) as its user meets it.

// The message whole, as a screen reader is given it.
inline QString BoxMessage(TErrorBox* box) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
  return accessible ? accessible->text(QAccessible::Value) : QString();
}

// The message as the box shows it, with the places where it lets a long
// run wrap taken out.
inline QString ShownMessage(TErrorBox* box) {
  auto* label = box->findChild<QLabel*>("message");
  return label && label->isVisible() ? label->text().remove(QChar(0x200B)) : QString();
}

inline QAbstractButton* OkButton(TErrorBox* box) {
  auto* buttons = box->findChild<QDialogButtonBox*>();
  return buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr;
}

// The buttons the box shows.
inline QList<QAbstractButton*> BoxButtons(TErrorBox* box) {
  QList<QAbstractButton*> shown;
  for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
    if (button->isVisible()) shown << button;
  }
  return shown;
}

// Whether the box shows the style's stop icon.
inline bool ShowsStopIcon(TErrorBox* box) {
  auto* icon = box->findChild<QLabel*>("icon");
  if (!icon || !icon->isVisible()) return false;
  QStyle* style = box->style();
  const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
  const QPixmap stop = style->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, box)
                           .pixmap(QSize(size, size), box->devicePixelRatio());
  return icon->pixmap().toImage() == stop.toImage();
}

}  // namespace gds::test

#endif  // UI_TEST_UTIL_H_
