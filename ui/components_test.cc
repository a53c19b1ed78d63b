// The component layer on Qt: event dispatch, the exception box, the label,
// drops; and long work in a handler that keeps the window alive and stops
// when the window is closed or the session ends.
#include "ui/components.h"

#include <signal.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QtTest>
#include <functional>
#include <stdexcept>

#include "ui/error_box-qt.h"
#include "ui/test_util.h"
#include "ui/work_form_test.h"

namespace {

class TThrowingForm : public TForm {
 public:
  explicit TThrowingForm(TComponent* Owner) : TForm(Owner) {
    SetName("ThrowingForm");
    SetBounds(10, 10, 300, 200);
    OnCreate = [](TObject*) { throw Exception("OnCreate failed"); };
    Throws = new TButton(this);
    Throws->SetName("Throws");
    Throws->SetBounds(8, 8, 80, 25);
    Works = new TButton(this);
    Works->SetName("Works");
    Works->SetBounds(8, 40, 80, 25);
    Works->OnClick = [this](TObject*) { ++clicks; };
    Status = new TLabel(this);
    Status->SetName("Status");
    Status->SetBounds(40, 100, 10, 13);
    OnDropFiles = [this](TObject*, const std::vector<std::string>& files) { dropped = files; };
    Choice = new TComboBox(this);
    Choice->SetName("Choice");
    Choice->SetBounds(120, 8, 120, 21);
  }
  TComboBox* Choice;
  TButton* Throws;
  TButton* Works;
  TLabel* Status;
  int clicks = 0;
  std::vector<std::string> dropped;
};

TThrowingForm* Form;

using gds::test::TWorkForm;

QWidget* TopLevel(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name) return w;
  }
  return nullptr;
}

// Whether what the screen shows of widget is what it draws now: the screen
// keeps what was painted; grab() paints afresh.
bool ShowsAsDrawn(QWidget* widget) {
  QWidget* top = widget->window();
  const QImage screen =
      top->screen()->grabWindow(top->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const QImage drawn = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  return screen.copy(QRect(widget->mapTo(top, QPoint(0, 0)), widget->size())) == drawn;
}

// Input as the window system queues it for the window: handled only when
// events are.
void PostClick(QWidget* widget) {
  // Each click a second after the last: two presses at one moment are
  // taken for one.
  static ulong time = 0;
  QWindow* window = widget->window()->windowHandle();
  const QPoint at = widget->mapTo(widget->window(), widget->rect().center());
  const QPoint global = widget->mapToGlobal(widget->rect().center());
  for (bool press : {true, false}) {
    auto* event =
        new QMouseEvent(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at, global,
                        Qt::LeftButton, press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    event->setTimestamp(time += press ? 1000 : 50);
    QCoreApplication::postEvent(window, event);
  }
}

void PostKey(QWidget* window, Qt::Key key, const QString& text = {}) {
  QCoreApplication::postEvent(window->windowHandle(),
                              new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
  QCoreApplication::postEvent(window->windowHandle(),
                              new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
}

}  // namespace

class ComponentsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    static char name[] = "components_tests";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<TApplication>(1, argv);
    Application->Initialize();
    // OnCreate throws: the box shows, and start-up goes on with the form.
    QString text;
    auto answered = gds::test::AnswerNextModal<TErrorBox>([&](TErrorBox* box) {
      text = gds::test::ShownMessage(box);
      QTest::mouseClick(gds::test::OkButton(box), Qt::LeftButton);
    });
    Application->CreateForm(&Form);
    QVERIFY(*answered);
    QCOMPARE(text, QString("OnCreate failed"));
    QVERIFY(Form != nullptr);
    QCOMPARE(Application->MainForm(), Form);
    Form->Show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
  }

  // The box: the stop icon, the message, its one button (OK, the default,
  // with the focus) and the program's name as its title; it goes with any
  // of the keys that press OK or dismiss it.
  void exceptionInHandlerIsShownAndWindowGoesOn_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("key");  // the key the user answers with
    QTest::newRow("layer's Exception, Enter") << 0 << "boom" << int(Qt::Key_Return);
    QTest::newRow("standard exception, Escape") << 1 << "runtime" << int(Qt::Key_Escape);
    QTest::newRow("anything else, Space") << 2 << "Unknown exception" << int(Qt::Key_Space);
  }

  void exceptionInHandlerIsShownAndWindowGoesOn() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(int, key);
    Form->Throws->OnClick = [kind](TObject*) {
      if (kind == 0) throw Exception("boom");
      if (kind == 1) throw std::runtime_error("runtime");
      throw 42;
    };
    bool stopIcon = false, active = false, okIsDefault = false, closedByKey = false;
    QString title, text, said;
    QList<QAbstractButton*> buttons;
    auto answered = gds::test::AnswerNextModal<TErrorBox>([&](TErrorBox* box) {
      stopIcon = gds::test::ShowsStopIcon(box);
      title = box->windowTitle();
      text = gds::test::ShownMessage(box);
      said = gds::test::BoxMessage(box);
      buttons = gds::test::BoxButtons(box);
      // The key goes where the keyboard is once the box is the active window.
      active = QTest::qWaitFor([box] { return box->isActiveWindow(); }, 30000);
      auto* ok = qobject_cast<QPushButton*>(gds::test::OkButton(box));
      okIsDefault = ok && ok->isDefault() && QApplication::focusWidget() == ok;
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::NoModifier);
      closedByKey = !box->isVisible();
      if (!closedByKey) box->reject();  // the test fails, and goes on
    });
    QTest::mouseClick(button("Throws"), Qt::LeftButton);
    QVERIFY(*answered);
    QVERIFY(stopIcon);
    QCOMPARE(title, QString("components_tests"));  // the program's name, no extension
    QCOMPARE(text, message);
    QCOMPARE(said, message);
    QCOMPARE(buttons.size(), 1);
    QVERIFY(active);
    QVERIFY(okIsDefault);
    QVERIFY(closedByKey);

    int before = Form->clicks;
    QTest::mouseClick(button("Works"), Qt::LeftButton);
    QCOMPARE(Form->clicks, before + 1);
  }

  void labelSizesToTextWithLeftEdgeFixed() {
    auto* label = window()->findChild<QLabel*>("Status");
    QVERIFY(label);
    Form->Status->SetCaption("short");
    int shortWidth = label->width();
    Form->Status->SetCaption("a much longer status text than before");
    QVERIFY(label->width() > shortWidth);
    QCOMPARE(label->x(), 40);
    QCOMPARE(label->text(), QString("a much longer status text than before"));
    // Wide enough for the whole text in its own font, trailing spaces too.
    for (const char* text : {"转载完成    ", "正在转换...", "x"}) {
      Form->Status->SetCaption(text);
      const int needed = QFontMetrics(label->font()).horizontalAdvance(QString::fromUtf8(text));
      QVERIFY2(label->width() >= needed, text);
    }
  }

  // A drop-down list: its items in order, the first chosen; the arrow
  // keys move the choice while it is enabled, and only then.
  void comboBoxChoosesWithTheArrows() {
    auto* combo = window()->findChild<QComboBox*>("Choice");
    QVERIFY(combo);
    QCOMPARE(Form->Choice->ItemIndex(), -1);  // no items yet
    Form->Choice->SetItems({"文本", "UTF-8", "CSV"});
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(2), QString("CSV"));
    QCOMPARE(Form->Choice->ItemIndex(), 0);
    QVERIFY(!combo->isEditable());
    QCOMPARE(combo->geometry(), QRect(120, 8, 120, 21));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(Form->Choice->ItemIndex(), 2);
    QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(Form->Choice->ItemIndex(), 1);
    Form->Choice->SetEnabled(false);
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(Form->Choice->ItemIndex(), 1);
    Form->Choice->SetEnabled(true);
    Form->Choice->SetItemIndex(0);
    QCOMPARE(combo->currentIndex(), 0);
    // Items given again start at the first.
    Form->Choice->SetItemIndex(2);
    Form->Choice->SetItems({"a", "b"});
    QCOMPARE(Form->Choice->ItemIndex(), 0);
  }

  // Names come as the exact bytes of the uri-list: a GBK name from an old
  // archive is not valid UTF-8, and a name may hold spaces and '%'.
  void dropGivesTheNamesBytes_data() {
    QTest::addColumn<QByteArray>("uriList");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("GBK name") << QByteArray("file:///tmp/d/%C6%BB%B9%FB.gds\r\n")
                              << QByteArrayList{"/tmp/d/\xC6\xBB\xB9\xFB.gds"};
    QTest::newRow("space and percent sign")
        << QByteArray("file:///tmp/d/a%20b%2525.gds\r\n") << QByteArrayList{"/tmp/d/a b%25.gds"};
    QTest::newRow("several, in order; localhost; a line without CR")
        << QByteArray("file:///tmp/d/2.gds\r\nfile://localhost/tmp/d/1.gds\nfile:/tmp/d/3.gds")
        << QByteArrayList{"/tmp/d/2.gds", "/tmp/d/1.gds", "/tmp/d/3.gds"};
    QTest::newRow("comments, other hosts and schemes left out")
        << QByteArray(
               "# a comment\r\nhttp://example.com/a.gds\r\nfile://elsewhere/tmp/b.gds\r\n"
               "file:///tmp/d/c%23.gds#fragment\r\n")
        << QByteArrayList{"/tmp/d/c#.gds"};
    QTest::newRow("no local file: the drag is refused")
        << QByteArray("http://example.com/a.gds\r\n") << QByteArrayList{};
  }

  void dropGivesTheNamesBytes() {
    QFETCH(QByteArray, uriList);
    QFETCH(QByteArrayList, expected);
    QMimeData data;
    data.setData("text/uri-list", uriList);
    Form->dropped = {"(none)"};
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window(), &enter);
    QCOMPARE(enter.isAccepted(), !expected.isEmpty());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window(), &drop);
    // The files are handed on once the drop is over, not within it: the
    // program they came from waits for its end.
    QCOMPARE(Form->dropped, std::vector<std::string>{"(none)"});
    QCoreApplication::sendPostedEvents();
    std::vector<std::string> want;
    for (const QByteArray& name : expected) want.push_back(name.toStdString());
    if (want.empty()) want = {"(none)"};  // no handler ran
    QCOMPARE(Form->dropped, want);
  }

  // Messages naming files by paths of 255 bytes with no place to break a
  // line, as the window's failure box will: on a 1024 x 768 screen (where
  // the box may be as wide as the screen) and on a 1920 x 1080 one (where it
  // is 1000 pixels wide at most) the box stays within the available area,
  // with the details behind their button and shown; what it shows, it
  // shows whole.
  void errorBoxFitsTheScreen_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("everyLine");  // else the first ones, then "…"
    auto path = [](int i) {
      QString p = "/";
      while (p.size() < 251) p += QChar(char16_t('a' + (p.size() * 7 + i) % 26));
      return p + ".gds";
    };
    QString paths = "转换失败\n", reasons = paths, many = paths;
    for (int i = 0; i < 18; ++i) {
      paths += "\n无法读取词库 " + path(i);
      reasons += "\n无法读取词库 " + path(i) + "：No such file or directory";
    }
    for (int i = 0; i < 200; ++i) many += "\n" + path(i);
    QTest::newRow("18 paths") << paths << true;
    QTest::newRow("18 paths with their reasons") << reasons << false;
    QTest::newRow("200 paths") << many << false;
  }

  void errorBoxFitsTheScreen() {
    QFETCH(QString, message);
    QFETCH(bool, everyLine);
    QScreen* screen = QGuiApplication::primaryScreen();
    QCOMPARE(path(message).size(), 255);
    // Wider than the box may be on either screen: it must wrap anywhere.
    QVERIFY(QFontMetrics(QApplication::font()).horizontalAdvance(path(message)) > 1000);
    struct Look {
      QRect outer;
      QString shown;       // as the visible label shows it, breaks taken out
      bool whole = false;  // the label has room for all it shows
      bool details = false;
    };
    auto look = [](TErrorBox* box) {
      Look l;
      l.outer = box->frameGeometry();
      l.shown = gds::test::ShownMessage(box);
      auto* label = box->findChild<QLabel*>("message");
      l.whole = label->minimumSizeHint().width() <= label->width() &&
                label->heightForWidth(label->width()) <= label->height();
      auto* details = box->findChild<QTextEdit*>("details");
      l.details = details && details->isVisible() && details->toPlainText() == "the details";
      return l;
    };
    Look closed, open;
    QString text;
    auto answered = gds::test::AnswerNextModal<TErrorBox>([&](TErrorBox* box) {
      text = gds::test::BoxMessage(box);
      closed = look(box);
      QTest::mouseClick(box->findChild<QPushButton*>("detailsButton"), Qt::LeftButton);
      QCoreApplication::sendPostedEvents();  // the box lays itself out again
      open = look(box);
      QTest::mouseClick(gds::test::OkButton(box), Qt::LeftButton);
    });
    Application->ShowError(message.toStdString(), "the details");
    QVERIFY(*answered);
    QCOMPARE(text, message);  // as given
    const QRect area = screen->availableGeometry();
    for (const Look& l : {closed, open}) {
      QVERIFY2(area.contains(l.outer), qPrintable(Describe(l.outer)));
      QVERIFY(l.whole);
      if (l.shown != message) {
        // Whole lines from the start, "…", and the last line.
        const QString last = "\n…\n" + message.section('\n', -1);
        QVERIFY2(l.shown.endsWith(last), qPrintable(l.shown.right(300)));
        QVERIFY(message.startsWith(l.shown.chopped(last.size()) + "\n"));
      }
    }
    if (everyLine) QCOMPARE(closed.shown, message);
    QVERIFY(!closed.details);
    QVERIFY(open.details);
  }

  // The forms go with the application object, while the toolkit is there.
  void cleanupTestCase() {
    application.reset();
    QCOMPARE(Application, nullptr);
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
  }

 private:
  std::unique_ptr<TApplication> application;

  static QWidget* window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "ThrowingForm") return w;
    }
    return nullptr;
  }
  static QPushButton* button(const char* name) { return window()->findChild<QPushButton*>(name); }
  // The longest path in a message.
  static QString path(const QString& message) {
    QString longest;
    for (const QString& word : message.split(QRegularExpression("[\\s：]"))) {
      if (word.startsWith('/') && word.size() > longest.size()) longest = word;
    }
    return longest;
  }
  static QString Describe(const QRect& r) {
    return QString("%1,%2 %3 x %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
  }
};

// Each case has an application of its own: once terminated, one stays so.
class LongWorkTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    static char name[] = "components_tests";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<TApplication>(1, argv);
    Application->Initialize();
    Application->CreateForm(&form);
  }

  void cleanup() {
    application.reset();
    form = nullptr;
  }

  // While the handler works: a click on the control left enabled runs it,
  // clicks on the disabled ones (the busy Start button, the box) do
  // nothing, Tab never lands on them and Space clicks only what has the
  // focus; and the label's new caption is painted.
  void workKeepsTheWindowAlive() {
    form->Show();
    QWidget* window = TopLevel("WorkForm");
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto* box = window->findChild<QCheckBox*>("Box");
    auto* status = window->findChild<QLabel*>("Status");
    bool focusOnDisabled = false, painted = false;
    form->EachTurn = [&](int turn) {
      if (turn == 0) {
        for (const char* name : {"Start", "Box", "Other"}) {
          PostClick(window->findChild<QWidget*>(name));
        }
        for (int i = 0; i < 2; ++i) {
          PostKey(window, Qt::Key_Tab);
          PostKey(window, Qt::Key_Space, " ");
        }
      }
      QWidget* focus = QApplication::focusWidget();
      focusOnDisabled |= focus && !focus->isEnabled();
      painted = painted || (status->text() == "working" && ShowsAsDrawn(status));
      return painted && form->otherClicks == 3;
    };
    QVERIFY(!ShowsAsDrawn(status) || status->text() == "resting");
    QTest::mouseClick(window->findChild<QPushButton*>("Start"), Qt::LeftButton);
    QCOMPARE(form->returned.load(), 1);
    QCOMPARE(form->started, 1);      // not entered again by the click on Start
    QCOMPARE(form->otherClicks, 3);  // one click, two Spaces
    QVERIFY(!box->isChecked());
    QVERIFY(!focusOnDisabled);
    QVERIFY(painted);
    QVERIFY(!Application->Terminated());
    QVERIFY(window->findChild<QPushButton*>("Start")->isEnabled());
  }

  // The window manager's close request while the handler works: the window
  // goes at once, the handler sees Terminated(), returns, and Run returns.
  void closingTheWindowEndsTheWork() {
    bool visibleWhenEnding = true;
    form->EachTurn = [](int turn) {
      if (turn == 0) {
        QCoreApplication::postEvent(TopLevel("WorkForm")->windowHandle(), new QCloseEvent);
      }
      return false;
    };
    form->WhenTerminated = [&] { visibleWhenEnding = TopLevel("WorkForm")->isVisible(); };
    QVERIFY(RunWithWork());
    QCOMPARE(form->returned.load(), 1);
    QVERIFY(!visibleWhenEnding);
    QVERIFY(Application->Terminated());
  }

  // A logout, Ctrl-C or a hang-up while the handler works: the same.
  void endingSignalEndsTheWork_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
  }

  void endingSignalEndsTheWork() {
    QFETCH(int, signal);
    bool ended = false;
    form->EachTurn = [signal](int turn) {
      if (turn == 0) kill(getpid(), signal);
      return false;
    };
    form->WhenTerminated = [&] { ended = true; };
    QVERIFY(RunWithWork());
    QVERIFY(ended);
    QCOMPARE(form->returned.load(), 1);
    QVERIFY(Application->Terminated());
  }

 private:
  // Runs the application; the work starts with a click on Start from the
  // loop, as a user's would. True when Run returned by itself.
  bool RunWithWork() {
    QTimer::singleShot(0, [] {
      QTest::mouseClick(TopLevel("WorkForm")->findChild<QPushButton*>("Start"), Qt::LeftButton);
    });
    bool guardFired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guardFired = true;
      QCoreApplication::exit(1);
    });
    guard.start(30000);
    Application->Run();
    return !guardFired;
  }

  std::unique_ptr<TApplication> application;
  TWorkForm* form = nullptr;
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  int failed = 0;
  {
    ComponentsTest components;
    failed |= QTest::qExec(&components, argc, argv);
  }
  {
    LongWorkTest longWork;
    failed |= QTest::qExec(&longWork, argc, argv);
  }
  return failed;
}

#include "components_test.moc"
