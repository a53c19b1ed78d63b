// Drives the real window: its widgets, its open dialog and its message box.
// The desktop lookup is pointed at a temporary home folder.
#include "app/Unit1.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <string>

#include "convert/target_path.h"
#include "convert/test_util.h"
#include "ui/modal_answer.h"

using gds::test::AnswerNextModal;
using gds::test::MakeLibrary;
using gds::test::MakeRecord;
using gds::test::ReadFile;
using gds::test::WriteFile;

namespace {

const QString kDone = QString::fromUtf8("转载完成    ");
const QString kFailed = QString::fromUtf8("转换失败");
const std::string kLibrary =
    MakeLibrary({MakeRecord("apple", "'aepl", "n. apple"), MakeRecord("pear", "", "\xC0\xE6")});

QStringList Entries(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

}  // namespace

class Unit1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    desktop = home / "Desktop";  // not there yet: the first conversion makes it
    Application->Initialize();
    Application->CreateForm(&Form1);
    Form1->Show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    Screenshot("window-start.png");
  }

  void windowAtStart() {
    QWidget* w = window();
    QCOMPARE(w->windowTitle(), QString::fromUtf8("LexiwenII 词库转换器"));
    QCOMPARE(w->frameGeometry().topLeft(), QPoint(192, 107));
    QCOMPARE(w->frameGeometry().size(), QSize(369, 304));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);

    QCOMPARE(button()->text(), QString::fromUtf8("打开gds文件"));
    QCOMPARE(button()->geometry(), QRect(128, 128, 89, 25));
    QCOMPARE(box("CheckBox1")->text(), QString::fromUtf8("追加方式"));
    QCOMPARE(box("CheckBox1")->geometry(), QRect(128, 48, 97, 17));
    QCOMPARE(box("CheckBox2")->text(), QString::fromUtf8("包括音标"));
    QCOMPARE(box("CheckBox2")->geometry(), QRect(128, 88, 81, 17));
    QVERIFY(box("CheckBox1")->isChecked());
    QVERIFY(box("CheckBox2")->isChecked());
    QCOMPARE(label()->text(), QString::fromUtf8(kCreditText));
    QCOMPARE(label()->pos(), QPoint(80, 184));
    // Tab goes button, append box, phonetic box.
    QCOMPARE(button()->nextInFocusChain(), static_cast<QWidget*>(box("CheckBox1")));
    QCOMPARE(box("CheckBox1")->nextInFocusChain(), static_cast<QWidget*>(box("CheckBox2")));
  }

  void cancelledDialogsChangeNothing() {
    for (int i = 0; i < 2; ++i) {
      QString title;
      QStringList filters;
      auto answered = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
        title = d->windowTitle();
        filters = d->nameFilters();
        QTest::keyClick(d, Qt::Key_Escape);
      });
      QTest::mouseClick(button(), Qt::LeftButton);
      QVERIFY(*answered);
      QCOMPARE(title, QString::fromUtf8("打开一个Lexiwen词库"));
      QCOMPARE(filters, QStringList{"gds files(*.gds)"});
    }
    // Not even the desktop folder was made.
    QCOMPARE(Entries(QString::fromStdString(home.path())), QStringList{});
    QCOMPARE(label()->text(), QString::fromUtf8(kCreditText));
  }

  void conversionLandsOnDesktop_data() {
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("phonetic");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("expected");
    const QString shared = QString::fromUtf8(gds::kSharedExportName.data());
    QTest::newRow("append, phonetic")
        << true << true << shared << QByteArray("apple\t/'aepl/n. apple\r\npear\t//\xC0\xE6\r\n");
    QTest::newRow("append again, no phonetic: added after the first run")
        << true << false << shared
        << QByteArray(
               "apple\t/'aepl/n. apple\r\npear\t//\xC0\xE6\r\n"
               "apple\tn. apple\r\npear\t\xC0\xE6\r\n");
    QTest::newRow("own name, phonetic")
        << false << true << "words.txt"
        << QByteArray("apple\t/'aepl/n. apple\r\npear\t//\xC0\xE6\r\n");
    QTest::newRow("own name again, no phonetic: replaced")
        << false << false << "words.txt" << QByteArray("apple\tn. apple\r\npear\t\xC0\xE6\r\n");
  }

  void conversionLandsOnDesktop() {
    QFETCH(bool, append);
    QFETCH(bool, phonetic);
    QFETCH(QString, target);
    QFETCH(QByteArray, expected);
    const std::string source = libs / "words.gds";
    WriteFile(source, kLibrary);
    SetChecked("CheckBox1", append);
    SetChecked("CheckBox2", phonetic);

    QVERIFY(ChooseFile(source));
    QCOMPARE(label()->text(), kDone);
    const std::string written = ReadFile(desktop + "/" + target.toStdString());
    QCOMPARE(QByteArray::fromStdString(written), expected);
    QCOMPARE(ReadFile(source), kLibrary);
    if (append && phonetic) Screenshot("window-done.png");
  }

  void dialogOffersTheLastFileAgain() {
    QStringList selected;
    auto answered = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
      selected = d->selectedFiles();
      d->reject();
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    QVERIFY(*answered);
    QCOMPARE(selected, QStringList{QString::fromStdString(libs / "words.gds")});
    // The click set the label back before the dialog was cancelled.
    QCOMPARE(label()->text(), QString::fromUtf8(kCreditText));
  }

  void failedRunIsShownNotDone_data() {
    QTest::addColumn<bool>("libraryMissing");
    QTest::addColumn<bool>("desktopUnmakeable");
    QTest::newRow("library missing") << true << false;
    QTest::newRow("desktop folder cannot be made") << false << true;
  }

  void failedRunIsShownNotDone() {
    QFETCH(bool, libraryMissing);
    QFETCH(bool, desktopUnmakeable);
    SetChecked("CheckBox1", true);
    QFile::remove(QString::fromStdString(desktop + "/" + std::string(gds::kSharedExportName)));
    // In a folder of its own: the dialog preselects the last file once its
    // folder has loaded, which could overrule a name typed before that.
    gds::test::TempDir elsewhere;
    const std::string library = elsewhere / "words.gds";
    if (!libraryMissing) WriteFile(library, kLibrary);
    // A desktop two levels below anything that exists: one level is made, no more.
    gds::test::TempDir config;
    const std::string unmakeable = home / "no/Desktop";
    if (desktopUnmakeable) {
      WriteFile(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/no/Desktop\"\n");
      qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
    }
    QString boxText;
    QMessageBox::Icon icon{};
    bool chosen = ChooseFile(library, [&](QMessageBox* box) {
      boxText = box->text();
      icon = box->icon();
      box->accept();
    });
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(label()->text(), kFailed);
    QVERIFY(chosen);
    QCOMPARE(icon, QMessageBox::Critical);
    const std::string named = libraryMissing ? library : unmakeable;
    QVERIFY2(boxText.contains(QString::fromStdString(named)), qPrintable(boxText));
    QVERIFY(!gds::test::FileExists(desktop + "/" + std::string(gds::kSharedExportName)));
    QVERIFY(!gds::test::FileExists(home / "no"));
  }

 private:
  static QWidget* window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "Form1") return w;
    }
    return nullptr;
  }
  static QPushButton* button() { return window()->findChild<QPushButton*>("Button1"); }
  static QCheckBox* box(const char* name) { return window()->findChild<QCheckBox*>(name); }
  static QLabel* label() { return window()->findChild<QLabel*>("Label1"); }

  static void SetChecked(const char* name, bool on) {
    if (box(name)->isChecked() != on) QTest::mouseClick(box(name), Qt::LeftButton);
    QCOMPARE(box(name)->isChecked(), on);
  }

  // Clicks the button and types path into the dialog, as a user would. A box
  // that follows the run, if any, goes to onBox.
  static bool ChooseFile(const std::string& path,
                         std::function<void(QMessageBox*)> onBox = nullptr) {
    std::shared_ptr<bool> boxAnswered;
    auto answered = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
      auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
      if (onBox) boxAnswered = AnswerNextModal<QMessageBox>(onBox);
      // Go to the file's folder, then type its name.
      QFileInfo file(QString::fromStdString(path));
      d->setDirectory(file.absolutePath());
      edit->selectAll();
      QTest::keyClicks(edit, file.fileName());
      // The name completer's popup takes the next click or key; a user would
      // close it first.
      while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
      auto* buttons = d->findChild<QDialogButtonBox*>("buttonBox");
      QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    return *answered && (!onBox || (boxAnswered && *boxAnswered));
  }

  // Saves a picture of the window when LEXIWEN_SCREENSHOTS names a folder.
  static void Screenshot(const char* name) {
    QByteArray dir = qgetenv("LEXIWEN_SCREENSHOTS");
    if (!dir.isEmpty()) window()->grab().save(QString::fromLocal8Bit(dir) + "/" + name);
  }

  gds::test::TempDir home;
  gds::test::TempDir libs;
  std::string desktop;
};

QTEST_MAIN(Unit1Test)
#include "Unit1_test.moc"
