// Test helper: answers the next modal window from inside its own event loop,
// the way a user would, instead of waiting for it with sleeps.
#ifndef UI_TEST_UTIL_H_
#define UI_TEST_UTIL_H_

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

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

}  // namespace gds::test

#endif  // UI_TEST_UTIL_H_
