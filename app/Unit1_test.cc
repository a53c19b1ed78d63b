// Drives the real window: its widgets, its open dialog and its message box.
// The desktop lookup is pointed at a temporary home folder.
#include "app/Unit1.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/journal.h"
#include "convert/system.h"
#include "convert/target_path.h"
#include "convert/test_util.h"
#include "ui/error_box-qt.h"
#include "ui/test_util.h"

using gds::test::AnswerNextModal;
using gds::test::BoxMessage;
using gds::test::MakeLibrary;
using gds::test::MakeRecord;
using gds::test::ReadFile;
using gds::test::WriteFile;

namespace {

const QString kDone = QString::fromUtf8("转载完成    ");
const QString kFailed = QString::fromUtf8("转换失败");
const std::string kLibrary =
    MakeLibrary({MakeRecord("apple", "'aepl", "n. apple"), MakeRecord("pear", "", "\xC0\xE6")});

// Everything under dir, hidden entries included, as paths relative to it.
QStringList Entries(const QString& dir) {
  QStringList all;
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) all << QDir(dir).relativeFilePath(it.next());
  all.sort();
  return all;
}

// What the open dialog keeps of its own in the home folder: Qt's dialog
// remembers its last folder, as the Windows dialog does. Kept: it is the
// dialog's memory, not the converter's.
const QStringList kDialogMemory = {".config", ".config/QtProject.conf"};

// Records each text the label shows: a new caption resizes the label at once,
// even while a conversion keeps the window from repainting.
class CaptionLog : public QObject {
 public:
  explicit CaptionLog(QLabel* label) : label_(label) { label->installEventFilter(this); }
  ~CaptionLog() override { label_->removeEventFilter(this); }
  QStringList texts;
  bool wideEnough = true;  // the label held its whole text every time

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      texts << label_->text();
      wideEnough &=
          label_->width() >= QFontMetrics(label_->font()).horizontalAdvance(label_->text());
    }
    return false;
  }

 private:
  QLabel* label_;
};

}  // namespace

class Unit1Test : public QObject {
  Q_OBJECT

 private slots:
  // Each test starts where a user starts: a fresh window, a home folder of
  // its own without a desktop folder yet, and no libraries.
  void init() {
    home.emplace();
    libs.emplace();
    qputenv("HOME", QByteArray::fromStdString(home->path()));
    qunsetenv("XDG_CONFIG_HOME");
    desktop = *home / "Desktop";  // not there yet: the first conversion makes it
    static char name[] = "unit1_tests";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<TApplication>(1, argv);
    Application->Initialize();
    Application->CreateForm(&Form1);
    Form1->Show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
  }

  void cleanup() {
    application.reset();
    libs.reset();
    home.reset();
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
    // Tab goes button, append box, phonetic box, then the format choice.
    QCOMPARE(button()->nextInFocusChain(), static_cast<QWidget*>(box("CheckBox1")));
    QCOMPARE(box("CheckBox1")->nextInFocusChain(), static_cast<QWidget*>(box("CheckBox2")));
    QWidget* next = box("CheckBox2")->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    QCOMPARE(next, static_cast<QWidget*>(formats()));
    // The format choice below the label, in the window's free space: the
    // written export at every start, then the others.
    QCOMPARE(formats()->geometry(), QRect(144, 232, 145, 21));
    QVERIFY(formats()->geometry().bottom() < w->height());
    QVERIFY(formats()->geometry().top() > label()->geometry().bottom());
    QCOMPARE(window()->findChild<QLabel*>("Label2")->text(), QString::fromUtf8("导出格式"));
    QCOMPARE(window()->findChild<QLabel*>("Label2")->pos(), QPoint(80, 236));
    QCOMPARE(formats()->currentIndex(), 0);
    QCOMPARE(formats()->count(), 6);
    QCOMPARE(formats()->currentText(), QString::fromUtf8("文本（GBK，原有格式）"));
    Screenshot("window-start.png");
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
    // Not even the desktop folder was made; only the dialog's own memory.
    QStringList left = Entries(QString::fromStdString(home->path()));
    QVERIFY2(left.isEmpty() || left == kDialogMemory, qPrintable(left.join(", ")));
    QCOMPARE(label()->text(), QString::fromUtf8(kCreditText));
  }

  void conversionLandsOnDesktop_data() {
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("phonetic");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("earlier");  // the target before the run; empty: none
    QTest::addColumn<QByteArray>("expected");
    const QString shared = QString::fromUtf8(gds::kSharedExportName.data());
    const QByteArray withPhonetic("apple\t/'aepl/n. apple\r\npear\t//\xC0\xE6\r\n");
    const QByteArray withoutPhonetic("apple\tn. apple\r\npear\t\xC0\xE6\r\n");
    QTest::newRow("append, phonetic") << true << true << shared << QByteArray() << withPhonetic;
    QTest::newRow("append, no phonetic: added after an earlier run")
        << true << false << shared << withPhonetic << withPhonetic + withoutPhonetic;
    QTest::newRow("own name, phonetic")
        << false << true << "words.txt" << QByteArray() << withPhonetic;
    QTest::newRow("own name, no phonetic: an earlier export replaced")
        << false << false << "words.txt" << withPhonetic << withoutPhonetic;
  }

  void conversionLandsOnDesktop() {
    QFETCH(bool, append);
    QFETCH(bool, phonetic);
    QFETCH(QString, target);
    QFETCH(QByteArray, earlier);
    QFETCH(QByteArray, expected);
    const std::string source = *libs / "words.gds";
    WriteFile(source, kLibrary);
    const std::string written = desktop + "/" + target.toStdString();
    QFile::remove(QString::fromStdString(written));
    if (!earlier.isEmpty()) {
      QDir().mkpath(QString::fromStdString(desktop));
      WriteFile(written, earlier.toStdString());
    }
    SetChecked("CheckBox1", append);
    SetChecked("CheckBox2", phonetic);

    CaptionLog captions(label());
    QVERIFY(ChooseFile(source));
    QCOMPARE(label()->text(), kDone);
    // The run showed the converting text, then the done text.
    QVERIFY(captions.texts.size() >= 2);
    QCOMPARE(captions.texts.mid(captions.texts.size() - 2),
             QStringList({QString::fromUtf8("正在转换..."), kDone}));
    QVERIFY(captions.wideEnough);
    QCOMPARE(QByteArray::fromStdString(ReadFile(written)), expected);
    QCOMPARE(ReadFile(source), kLibrary);
    if (append && phonetic) Screenshot("window-done.png");
  }

  // Each format chosen with the keyboard, with the boxes as they are
  // ticked: appended to its own shared export (so that switching formats
  // between two appended conversions is never refused), or one export per
  // library; what is left out or merged is said under the done text.
  void everyFormatFromTheWindow_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("phonetic");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("expected");  // the file's bytes; empty: a dictionary
    QTest::addColumn<QString>("said");         // under the done text
    const QString none;
    const QString leftOut = QString::fromUtf8("\n略去 1 个空条目");
    QTest::newRow("text, appended")
        << 0 << true << true << "导出的单词库.txt"
        << QByteArray("apple\t/'aepl/n.\r\n\t//orphan\r\napple\t//\xC0\xE6\r\n") << none;
    QTest::newRow("UTF-8, appended: a file of its own")
        << 1 << true << true << "导出的单词库-UTF-8.txt"
        << QByteArray("apple\t/'aepl/n.\r\n\t//orphan\r\napple\t//梨\r\n") << none;
    QTest::newRow("Anki, appended, no phonetic")
        << 2 << true << false << "导出的单词库-Anki.txt"
        << QByteArray("#separator:tab\r\n#html:false\r\napple\tn.\r\napple\t梨\r\n") << leftOut;
    QTest::newRow("CSV, one per library")
        << 3 << false << true << "words.csv"
        << QByteArray(
               "\xEF\xBB\xBFword,phonetic,meaning\r\napple,'aepl,n.\r\n,,orphan\r\napple,,梨\r\n")
        << none;
    QTest::newRow("Mnemosyne, appended")
        << 4 << true << true << "导出的单词库-Mnemosyne.txt"
        << QByteArray("apple\t'aepl\tn.\r\napple\t\t梨\r\n") << leftOut;
    QTest::newRow("StarDict, appended")
        << 5 << true << true << "导出的单词库" << QByteArray()
        << QString::fromUtf8("\n略去 1 个空条目，1 个同词条目已合并");
    QTest::newRow("StarDict, one per library")
        << 5 << false << false << "words" << QByteArray()
        << QString::fromUtf8("\n略去 1 个空条目，1 个同词条目已合并");
  }

  void everyFormatFromTheWindow() {
    QFETCH(int, format);
    QFETCH(bool, append);
    QFETCH(bool, phonetic);
    QFETCH(QString, target);
    QFETCH(QByteArray, expected);
    QFETCH(QString, said);
    const std::string source = *libs / "words.gds";
    const std::string written = desktop + "/" + target.toStdString();
    std::filesystem::remove_all(written);
    WriteFile(source, MakeLibrary({MakeRecord("apple", "'aepl", "n."), MakeRecord("", "", "orphan"),
                                   MakeRecord("apple", "", "\xC0\xE6")}));
    SetChecked("CheckBox1", append);
    SetChecked("CheckBox2", phonetic);
    formats()->setFocus();
    QTest::keyClick(formats(), Qt::Key_Home);
    for (int i = 0; i < format; ++i) QTest::keyClick(formats(), Qt::Key_Down);
    QCOMPARE(formats()->currentIndex(), format);
    QVERIFY(ChooseFile(source));
    QCOMPARE(label()->text(), kDone + said);
    if (format == 4) Screenshot("window-formats.png");
    if (expected.isEmpty()) {
      const std::string name = target.toStdString();
      QCOMPARE(Entries(QString::fromStdString(written)),
               QStringList({target + ".dict", target + ".idx", target + ".ifo"}));
      const std::string dict = ReadFile(written + "/" + name + ".dict");
      QCOMPARE(QByteArray::fromStdString(dict),
               phonetic ? QByteArray("t'aepl\0mn.\n梨", 14) + QByteArray(1, '\0')
                        : QByteArray("mn.\n梨", 7) + QByteArray(1, '\0'));
      QCOMPARE(QByteArray::fromStdString(ReadFile(written + "/" + name + ".idx")),
               QByteArray("apple\0\0\0\0\0\0\0\0", 13) + char(dict.size()));
    } else {
      QCOMPARE(QByteArray::fromStdString(ReadFile(written)), expected);
    }
    formats()->setFocus();
    QTest::keyClick(formats(), Qt::Key_Home);
    QCOMPARE(formats()->currentIndex(), 0);
  }

  // The box at the end of a batch with a failure says what the format left
  // out, under its first line.
  void boxSaysWhatWasLeftOut() {
    WriteFile(*libs / "some.gds",
              MakeLibrary({MakeRecord("", "", "orphan"), MakeRecord("a", "", "1")}));
    SetChecked("CheckBox1", true);
    SetChecked("CheckBox2", false);
    const std::string shared = desktop + "/导出的单词库-Mnemosyne.txt";
    std::filesystem::remove(shared);
    formats()->setFocus();
    QTest::keyClick(formats(), Qt::Key_Home);
    for (int i = 0; i < 4; ++i) QTest::keyClick(formats(), Qt::Key_Down);  // Mnemosyne's
    const QString box = Drop({*libs / "some.gds", *libs / "missing.gds"});
    // Back to the written export, for the tests after.
    QTest::keyClick(formats(), Qt::Key_Home);
    SetChecked("CheckBox2", true);
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)), QByteArray("a\t1\r\n"));
    std::filesystem::remove(shared);
    QVERIFY2(box.startsWith(QString::fromUtf8("1 个词库已转换，1 个失败\n略去 1 个空条目\n")),
             qPrintable(box));
  }

  void dialogOffersTheLastFileAgain() {
    WriteFile(*libs / "words.gds", kLibrary);
    QVERIFY(ChooseFile(*libs / "words.gds"));
    QCOMPARE(label()->text(), kDone);
    QStringList selected;
    auto answered = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
      selected = d->selectedFiles();
      d->reject();
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    QVERIFY(*answered);
    QCOMPARE(selected, QStringList{QString::fromStdString(*libs / "words.gds")});
    // The click set the label back before the dialog was cancelled.
    QCOMPARE(label()->text(), QString::fromUtf8(kCreditText));
  }

  void failedRunIsShownNotDone() {
    SetChecked("CheckBox1", true);
    QFile::remove(QString::fromStdString(desktop + "/" + std::string(gds::kSharedExportName)));
    // In a folder of its own: the dialog preselects the last file once its
    // folder has loaded, which could overrule a name typed before that.
    gds::test::TempDir elsewhere;
    const std::string library = elsewhere / "words.gds";  // not there
    // The box as a user meets it: what it shows, its stop icon, and its OK
    // button clicked.
    QString boxText;
    bool stopIcon = false;
    bool chosen = ChooseFile(library, [&](TErrorBox* box) {
      boxText = gds::test::ShownMessage(box);
      stopIcon = gds::test::ShowsStopIcon(box);
      QTest::mouseClick(gds::test::OkButton(box), Qt::LeftButton);
    });
    QCOMPARE(label()->text(), kFailed);
    QVERIFY(chosen);
    QVERIFY(stopIcon);
    QVERIFY2(boxText.contains(QString::fromStdString(library)), qPrintable(boxText));
    QVERIFY(!gds::test::FileExists(desktop + "/" + std::string(gds::kSharedExportName)));
  }

  // A name in a box cannot forge a line of it or reorder the words around
  // it: control characters and bidirectional controls are shown escaped.
  void namesInTheBoxAreEscaped() {
    const QString box = Drop({*libs / "x\n\u202Egpj.gds"});  // not there
    QVERIFY2(box.contains(QString::fromUtf8("x\\n\\u202Egpj.gds")), qPrintable(box));
    QVERIFY2(!box.contains(QChar(0x202E)), qPrintable(box));
  }

  // Several libraries dropped at once go in the order given; a folder among
  // them is refused and named in the one box at the end, and the others go on.
  void droppedLibrariesAreConvertedInOrder() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    WriteFile(*libs / "a.gds", MakeLibrary({MakeRecord("a", "", "1")}));
    WriteFile(*libs / "b.gds", MakeLibrary({MakeRecord("b", "", "2")}));
    QDir().mkpath(QString::fromStdString(*libs / "folder.gds"));

    SetChecked("CheckBox1", true);
    SetChecked("CheckBox2", false);
    QFile::remove(QString::fromStdString(shared));
    QString box = Drop({*libs / "a.gds", *libs / "folder.gds", *libs / "b.gds"}, "failure-box.png");
    QCOMPARE(label()->text(), kFailed);
    // How many went and how many did not, then each failure.
    QVERIFY2(box.startsWith(QString::fromUtf8("2 个词库已转换，1 个失败")), qPrintable(box));
    QVERIFY2(box.contains(QString::fromUtf8("文件夹中没有词库")), qPrintable(box));
    QVERIFY2(box.contains(QString::fromStdString(*libs / "folder.gds")), qPrintable(box));
    QCOMPARE(box.count('\n'), 2);  // the summary, a blank line, one failure
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)), QByteArray("a\t1\r\nb\t2\r\n"));

    // All of them good: the done text, no box.
    box = Drop({*libs / "b.gds", *libs / "a.gds"});
    QCOMPARE(box, QString());
    QCOMPARE(label()->text(), kDone);
    Screenshot("window-dropped.png");
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)),
             QByteArray("a\t1\r\nb\t2\r\nb\t2\r\na\t1\r\n"));

    // Each to its own file.
    SetChecked("CheckBox1", false);
    QCOMPARE(Drop({*libs / "a.gds", *libs / "b.gds"}), QString());
    QCOMPARE(QByteArray::fromStdString(ReadFile(desktop + "/a.txt")), QByteArray("a\t1\r\n"));
    QCOMPARE(QByteArray::fromStdString(ReadFile(desktop + "/b.txt")), QByteArray("b\t2\r\n"));
    SetChecked("CheckBox2", true);
  }

  // An append that was cut off (a kill leaves its journal record with the
  // shared file) is taken out by the next conversion, and the label says
  // so in Chinese under the done text; where another program wrote after
  // it, the file is left as it is, and the label says where the cut-off
  // part begins.
  void cutOffAppendIsSaid() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    WriteFile(*libs / "a.gds", MakeLibrary({MakeRecord("a", "", "1")}));
    WriteFile(*libs / "c.gds", MakeLibrary({MakeRecord("c", "", "3"), MakeRecord("d", "", "4")}));
    SetChecked("CheckBox1", true);
    SetChecked("CheckBox2", false);
    QDir().mkpath(QString::fromStdString(desktop));
    struct Case {
      std::string after;  // what another program wrote after the cut-off part
      const char* says;
    } cases[] = {
        {"", "：之前一次转换被中断，其 7 字节已删除"},
        {"theirs\r\n",
         "：之前一次转换在第 6 字节处被中断，但其后的内容不全是它写入的（其他程序在其后写入，"
         "或词库已更改或不在），文件保持原样"},
    };
    for (const Case& c : cases) {
      // The window's lines of c.gds, without the phonetic field, cut off.
      const std::string cut = "c\t3\r\nd\t";
      WriteFile(shared, "kept\r\n" + cut + c.after);
      struct stat st;
      QCOMPARE(stat(shared.c_str(), &st), 0);
      const std::string record =
          gds::EncodeJournalRecord({.length = 6,
                                    .volume = static_cast<std::uint64_t>(st.st_dev),
                                    .index = static_cast<std::uint64_t>(st.st_ino),
                                    .print = gds::HashBytes("kept\r\n"),
                                    .writer = "-1 0 0 - - " + std::string(*libs / "c.gds")});
      QCOMPARE(setxattr(shared.c_str(), gds::kJournalAttribute, record.data(), record.size(), 0),
               0);
      QCOMPARE(Drop({*libs / "a.gds"}), QString());
      QCOMPARE(label()->text(),
               kDone + "\n" + QString::fromStdString(shared) + QString::fromUtf8(c.says));
      QCOMPARE(QByteArray::fromStdString(ReadFile(shared)),
               QByteArray::fromStdString("kept\r\n" + (c.after.empty() ? "" : cut + c.after) +
                                         "a\t1\r\n"));
    }
    SetChecked("CheckBox2", true);
  }

  // Every way a run can fail is said in Chinese, with the file, under the
  // failed text; the target is left as it was.
  void failuresAreSaidInChinese() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    QDir().mkpath(QString::fromStdString(desktop));
    gds::test::TempDir elsewhere;
    WriteFile(elsewhere / "words.gds", kLibrary);
    WriteFile(elsewhere / "a.b", kLibrary);
    WriteFile(elsewhere / "ab", kLibrary);
    QDir().mkpath(QString::fromStdString(elsewhere / "folder.gds"));
    struct Case {
      const char* name;
      bool append;
      std::vector<std::string> files;
      QString says;
      std::string named;  // a file the sentence names
      std::function<void()> before = nullptr, after = nullptr;
    } cases[] = {
        {"missing library", true, {elsewhere / "none.gds"}, "无法读取词库", "none.gds"},
        {"a folder without libraries",
         true,
         {elsewhere / "folder.gds"},
         "文件夹中没有词库",
         "folder.gds"},
        {"the export is the library",
         false,
         {desktop + "/lib.txt"},
         "导出文件就是词库本身",
         "lib.txt",
         [&] { WriteFile(desktop + "/lib.txt", kLibrary); }},
        {"two libraries, one target",
         false,
         {elsewhere / "a.b", elsewhere / "ab"},
         "的导出文件相同",
         "ab",
         nullptr,
         [&] {  // the first of them is converted
           QCOMPARE(QByteArray::fromStdString(ReadFile(desktop + "/txt")),
                    QByteArray("apple\t/'aepl/n. apple\r\npear\t//\xC0\xE6\r\n"));
           QFile::remove(QString::fromStdString(desktop + "/txt"));
         }},
        {"a pipe at the target",
         false,
         {elsewhere / "words.gds"},
         "导出位置不是普通文件",
         "words.txt",
         [&] {
           QFile::remove(QString::fromStdString(desktop + "/words.txt"));
           QCOMPARE(mkfifo((desktop + "/words.txt").c_str(), 0644), 0);
         },
         [&] { QFile::remove(QString::fromStdString(desktop + "/words.txt")); }},
        {"the shared file holds UTF-8",
         true,
         {elsewhere / "words.gds"},
         "已是 UTF-8 编码",
         gds::kSharedExportName.data(),
         [&] { WriteFile(shared, "苹果\r\n"); }},
        {"the library cannot be read", true, {"/proc/self/mem"}, "读取词库", "/proc/self/mem"},
        {"the disk is full",
         true,
         {elsewhere / "words.gds"},
         "无法写入",
         gds::kSharedExportName.data(),
         [&] {
           WriteFile(shared, "earlier\r\n");
           std::signal(SIGXFSZ, SIG_IGN);
           rlimit limit{20, RLIM_INFINITY};
           setrlimit(RLIMIT_FSIZE, &limit);
         },
         [&] {
           rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
           setrlimit(RLIMIT_FSIZE, &limit);
         }},
    };
    for (const Case& c : cases) {
      QFile::remove(QString::fromStdString(shared));
      SetChecked("CheckBox1", c.append);
      if (c.before) c.before();
      const QStringList before = Entries(QString::fromStdString(desktop));
      const std::string sharedBefore =
          gds::test::FileExists(shared) ? ReadFile(shared) : std::string("none");
      QString box = Drop(c.files);
      if (c.after) c.after();
      QVERIFY2(label()->text() == kFailed, c.name);
      // One library: the failed text; several: how many went, how many not.
      QVERIFY2(box.startsWith(c.files.size() == 1 ? kFailed
                                                  : QString::fromUtf8("1 个词库已转换，1 个失败")),
               qPrintable(QString(c.name) + ": " + box));
      QVERIFY2(box.contains(c.says), qPrintable(QString(c.name) + ": " + box));
      QVERIFY2(box.contains(QString::fromStdString(c.named)),
               qPrintable(QString(c.name) + ": " + box));
      if (c.after) continue;  // what was made for the case is gone again
      QCOMPARE(Entries(QString::fromStdString(desktop)), before);
      QCOMPARE(gds::test::FileExists(shared) ? ReadFile(shared) : std::string("none"),
               sharedBefore);
    }
  }

  // A dictionary folder at the target that is a link, or holds what no
  // dictionary of its own holds, is not replaced, and the box says why in
  // Chinese: no word of it is English but the names of the files.
  void dictionaryRefusalsAreSaidInChinese() {
    const std::string own = desktop + "/words";
    const std::string shared = desktop + "/导出的单词库";
    const std::string sharedFile = shared + "/导出的单词库";
    gds::test::TempDir elsewhere;
    const std::string library = elsewhere / "words.gds";
    WriteFile(library, kLibrary);
    QDir().mkpath(QString::fromStdString(desktop));
    struct Case {
      const char* name;
      bool append;
      std::string folder;  // the dictionary's, as make leaves it
      std::function<void()> make;
      const char* says;
    } cases[] = {
        {"a file of the user's in it", false, own,
         [&] {
           QDir().mkpath(QString::fromStdString(own));
           WriteFile(own + "/notes.txt", "mine");
         },
         "其中有 notes.txt，它不属于词典"},
        {"a link at its name", false, own,
         [&] {
           QDir().mkpath(QString::fromStdString(elsewhere / "real"));
           QCOMPARE(symlink((elsewhere / "real").c_str(), own.c_str()), 0);
         },
         "它是一个符号链接"},
        {"a dictionary that is not whole", true, shared,
         [&] {
           QDir().mkpath(QString::fromStdString(shared));
           WriteFile(sharedFile + ".ifo", "StarDict's dict ifo file\nversion=2.4.2\n");
         },
         "词典不完整"},
        {"definitions of other types", true, shared,
         [&] {
           QDir().mkpath(QString::fromStdString(shared));
           WriteFile(sharedFile + ".ifo",
                     "StarDict's dict ifo file\nversion=2.4.2\nsametypesequence=xyz\n");
           WriteFile(sharedFile + ".idx", std::string("a\0\0\0\0\0\0\0\0\1", 10));
           WriteFile(sharedFile + ".dict", "q");
         },
         "释义类型为 xyz"},
    };
    formats()->setFocus();
    QTest::keyClick(formats(), Qt::Key_Home);
    for (int i = 0; i < 5; ++i) QTest::keyClick(formats(), Qt::Key_Down);  // StarDict's
    for (const Case& c : cases) {
      std::filesystem::remove_all(c.folder);
      c.make();
      SetChecked("CheckBox1", c.append);
      const QStringList before = Entries(QString::fromStdString(desktop));
      const QString box = Drop({library});
      const QString what = QString(c.name) + ": " + box;
      QCOMPARE(label()->text(), kFailed);
      QVERIFY2(box.contains(QString::fromUtf8(c.says)), qPrintable(what));
      QVERIFY2(box.contains(QString::fromStdString(c.folder)), qPrintable(what));
      QCOMPARE(Entries(QString::fromStdString(desktop)), before);
      // What is left once the files' names are taken out: no letter of English.
      QString words = box;
      for (const std::string& name :
           {library, c.folder, std::string("notes.txt"), std::string("xyz"), std::string(".ifo"),
            std::string(".idx"), std::string(".dict")}) {
        words.remove(QString::fromStdString(name));
      }
      QVERIFY2(!words.contains(QRegularExpression("[A-Za-z]")), qPrintable(what));
      std::filesystem::remove_all(c.folder);
    }
    QTest::keyClick(formats(), Qt::Key_Home);
    SetChecked("CheckBox1", true);
  }

  // With no desktop folder to be had the click says so, and asks for nothing.
  // A desktop that cannot be used is said at the click, before the
  // dialog, whatever the reason; the disk stays as it was.
  void missingDesktopIsSaid_data() {
    QTest::addColumn<QString>("home");  // "-": HOME unset; else under a home of its own
    // Written where the desktop would be, if any; "user-dirs": the desktop
    // session names one two levels below the home.
    QTest::addColumn<QString>("desktopFile");
    QTest::addColumn<QString>("said");
    QTest::newRow("no HOME") << "-"
                             << "" << QString::fromUtf8("找不到桌面文件夹");
    QTest::newRow("a file where ~/Desktop should be")
        << "home"
        << "Desktop" << QString::fromUtf8("不是文件夹");
    QTest::newRow("a home that is not there (no folder can be made)")
        << "gone/home"
        << "" << QString::fromUtf8("所在的文件夹不存在");
    // The home is another user's link in a sticky folder anyone may write,
    // to a folder that holds a desktop: not followed, as the kernel's
    // fs.protected_symlinks would have it for everyone (root too).
    QTest::newRow("another user's link on the way, in a shared folder")
        << "sh/home"
        << "foreign link" << QString::fromUtf8("是共享文件夹中属于其他用户的链接，不跟随");
  }

  void missingDesktopIsSaid() {
    QFETCH(QString, home);
    QFETCH(QString, desktopFile);
    QFETCH(QString, said);
    const QByteArray earlierHome = qgetenv("HOME");
    gds::test::TempDir own;
    if (home == "-") {
      qunsetenv("HOME");
    } else {
      const std::string path = own / home.toStdString();
      if (desktopFile == "foreign link") {
        if (geteuid() != 0) QSKIP("needs root to give a link to another user");
        QDir().mkpath(QString::fromStdString(own / "real/Desktop"));
        QDir().mkpath(QString::fromStdString(own / "sh"));
        chmod((own / "sh").c_str(), 01777);
        QVERIFY(symlink((own / "real").c_str(), path.c_str()) == 0);
        QVERIFY(lchown(path.c_str(), 65534, 65534) == 0);
      } else if (!home.startsWith("gone")) {
        QDir().mkpath(QString::fromStdString(path));
      }
      if (desktopFile == "user-dirs") {
        WriteFile(own / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/no/Desktop\"\n");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(own.path()));
      } else if (!desktopFile.isEmpty() && desktopFile != "foreign link") {
        WriteFile(path + "/" + desktopFile.toStdString(), "a file");
      }
      qputenv("HOME", QByteArray::fromStdString(path));
    }
    const std::vector<std::string> before = gds::test::FolderEntries(own.path());
    bool dialogShown = false;
    auto dialog = AnswerNextModal<QFileDialog>(
        [&](QFileDialog* d) {
          dialogShown = true;
          d->reject();
        },
        200);
    QString text;
    auto box = AnswerNextModal<TErrorBox>([&](TErrorBox* b) {
      text = BoxMessage(b);
      b->accept();
    });
    QTest::mouseClick(button(), Qt::LeftButton);
    qputenv("HOME", earlierHome);
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(*box);
    QVERIFY(!dialogShown);
    QCOMPARE(label()->text(), kFailed);
    QVERIFY2(text.contains(said), qPrintable(text));
    QCOMPARE(gds::test::FolderEntries(own.path()), before);
  }

  // A folder dropped stands for the libraries directly in it, in name
  // order; a library whose name is not UTF-8 (GBK bytes from an old
  // archive) is taken by its bytes and converted all the same.
  void foldersAndNamesAsBytes() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    gds::test::TempDir folder;
    WriteFile(folder / "b.gds", MakeLibrary({MakeRecord("second", "", "")}));
    WriteFile(folder / "A.GDS", MakeLibrary({MakeRecord("first", "", "")}));
    QDir().mkpath(QString::fromStdString(folder / "sub.gds"));
    const std::string gbkName = "\xC6\xBB\xB9\xFB.gds";  // 苹果.gds in GBK
    WriteFile(*libs / gbkName, MakeLibrary({MakeRecord("gbk", "", "")}));
    SetChecked("CheckBox1", true);
    SetChecked("CheckBox2", false);
    QFile::remove(QString::fromStdString(shared));
    QCOMPARE(Drop({folder.path()}), QString());
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)), QByteArray("first\t\r\nsecond\t\r\n"));

    // The name's bytes, percent-encoded, as a file manager puts them.
    QMimeData data;
    data.setData("text/uri-list",
                 "file://" + QByteArray::fromStdString(libs->path()) + "/%C6%BB%B9%FB.gds\r\n");
    QCOMPARE(DropData(&data), QString());
    QCOMPARE(label()->text(), kDone);
    SetChecked("CheckBox1", false);
    QCOMPARE(DropData(&data), QString());
    QCOMPARE(QByteArray::fromStdString(ReadFile(desktop + "/\xC6\xBB\xB9\xFB.txt")),
             QByteArray("gbk\t\r\n"));
    SetChecked("CheckBox1", true);
    SetChecked("CheckBox2", true);
  }

  // While a batch runs the window answers: the label says how far it is,
  // the button and boxes take no click, and files dropped meanwhile are
  // converted after it, not lost.
  void windowAnswersDuringABatch() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    QFile::remove(QString::fromStdString(shared));
    QDir().mkpath(QString::fromStdString(desktop));
    WriteFile(*libs / "a.gds", MakeLibrary({MakeRecord("a", "", "")}));
    WriteFile(*libs / "b.gds", MakeLibrary({MakeRecord("b", "", "")}));
    WriteFile(*libs / "later.gds", MakeLibrary({MakeRecord("later", "", "")}));
    SetChecked("CheckBox2", false);
    // Another conversion holds the shared file: the batch waits, and keeps
    // the window answering meanwhile.
    gds::TSharedFile other;
    gds::TFileKind kind;
    std::string err;
    QCOMPARE(other.Open(shared, nullptr, &kind, &err), gds::TFailureKind::kNone);
    QString during;
    bool enabled = true, dialogShown = false, checked = false;
    auto dialog = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
      dialogShown = true;
      d->reject();
    });
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      // Once the batch waits for the other conversion, as the label says.
      if (!during.isEmpty() || label()->text() == kDone) return;
      during = label()->text();
      enabled =
          button()->isEnabled() || box("CheckBox1")->isEnabled() || box("CheckBox2")->isEnabled();
      QTest::mouseClick(button(), Qt::LeftButton);
      QTest::mouseClick(box("CheckBox2"), Qt::LeftButton);
      checked = box("CheckBox2")->isChecked();
      Drop({*libs / "later.gds"});
      probe.stop();
      QCOMPARE(other.Commit(&err, nullptr),
               gds::TFailureKind::kNone);  // the other conversion is done
    });
    probe.start();
    QCOMPARE(Drop({*libs / "a.gds", *libs / "b.gds"}), QString());
    QCOMPARE(during, QString::fromUtf8("正在转换..."));
    QVERIFY(!enabled);
    QVERIFY(!checked);
    QVERIFY(!dialogShown);
    QCOMPARE(label()->text(), kDone);
    QVERIFY(button()->isEnabled());
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)), QByteArray("a\t\r\nb\t\r\nlater\t\r\n"));
    SetChecked("CheckBox2", true);
  }

  // While another program holds the shared file's lock, the label names
  // it, as the system tells: its process id and name.
  void labelNamesTheLockHolder() {
    const std::string shared = desktop + "/" + std::string(gds::kSharedExportName);
    QDir().mkpath(QString::fromStdString(desktop));
    WriteFile(shared, "");
    WriteFile(*libs / "a.gds", MakeLibrary({MakeRecord("a", "", "")}));
    if (std::system("flock -V >/dev/null 2>&1") != 0) QSKIP("flock is not installed");
    const pid_t holder = fork();
    if (holder == 0) {
      setpgid(0, 0);
      execlp("flock", "flock", shared.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    QVERIFY(holder > 0);
    // Held once a lock of ours cannot be had.
    const int fd = open(shared.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = gds::test::WaitUntil([fd] {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
      flock(fd, LOCK_UN);
      return false;
    });
    close(fd);
    QVERIFY(held);
    QString during;
    bool ended = false;
    auto end = [&] {  // the other program is done
      if (std::exchange(ended, true)) return;
      kill(-holder, SIGTERM);
      waitpid(holder, nullptr, 0);
    };
    QTimer probe, hang;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (!label()->text().startsWith(QString::fromUtf8("正在等待"))) return;
      during = label()->text();
      probe.stop();
      end();
    });
    // A label that never says so would leave the batch waiting.
    hang.setSingleShot(true);
    QObject::connect(&hang, &QTimer::timeout, end);
    probe.start();
    hang.start(30000);
    QCOMPARE(Drop({*libs / "a.gds"}), QString());
    QCOMPARE(during, QString::fromUtf8("正在等待进程 %1（flock）释放 %2")
                         .arg(holder)
                         .arg(QString::fromStdString(shared)));
    QCOMPARE(label()->text(), kDone);
    QCOMPARE(QByteArray::fromStdString(ReadFile(shared)), QByteArray("a\t//\r\n"));
    QFile::remove(QString::fromStdString(shared));
  }

  // During a batch of several the label says which library of how many is
  // being converted, one after another, changed with the progress (about
  // ten times a second), not for every library.
  void labelCountsTheBatch() {
    gds::test::TempDir folder;
    constexpr int kLibraries = 10000;
    for (int i = 0; i < kLibraries; ++i) {
      WriteFile(folder / (std::to_string(10000 + i) + ".gds"),
                MakeLibrary({MakeRecord("w", "", "")}));
    }
    SetChecked("CheckBox1", true);
    const QString converting = QString::fromUtf8("正在转换... ");
    // Each text the label shows as the window answers during the batch,
    // and a picture of it.
    QTimer probe;
    probe.setInterval(0);
    QStringList seen;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (seen.isEmpty() || seen.back() != label()->text()) {
        if (label()->text().startsWith(converting) && seen.filter(converting).isEmpty()) {
          Screenshot("window-batch.png");
        }
        seen << label()->text();
      }
    });
    probe.start();
    CaptionLog captions(label());
    QElapsedTimer took;
    took.start();
    QCOMPARE(Drop({folder.path()}), QString());
    const qint64 ms = took.elapsed();
    probe.stop();
    QCOMPARE(label()->text(), kDone);
    // The converting text while the folder is looked at, not the last
    // batch's word.
    QVERIFY(!captions.texts.isEmpty());
    QCOMPARE(captions.texts.front(), QString::fromUtf8("正在转换..."));
    // The count, going up, of the libraries there are.
    const QStringList counted = seen.filter(converting);
    QVERIFY2(!counted.isEmpty() || ms < 300, qPrintable(seen.join(", ")));
    int last = 0;
    for (const QString& text : counted) {
      const QStringList count = text.section(' ', 1).split('/');
      QCOMPARE(count.size(), 2);
      QCOMPARE(count[1], QString::number(kLibraries));
      QVERIFY2(count[0].toInt() > last, qPrintable(text));
      last = count[0].toInt();
    }
    QVERIFY(last <= kLibraries);
    // Not once for each library: that would cost more than a small
    // library's conversion.
    QVERIFY2(counted.size() <= 3 + ms / 100,
             qPrintable(QString("%1 texts in %2 ms").arg(counted.size()).arg(ms)));
    QVERIFY(captions.wideEnough);
  }

  // However many fail, the box fits the screen: a summary first, fifteen
  // failures, how many more; all of them behind its details button. Run
  // also on an 800 x 600 screen at 192 dpi (twice the design's size).
  void manyFailuresFitTheBox() {
    std::vector<std::string> files;
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "四级词汇 第" + std::to_string(i + 1) + "单元.gds";
      if (i % 2) WriteFile(*libs / name, MakeLibrary({}));
      files.push_back(*libs / name);
    }
    QString text, details, shown;
    QRect outer;
    auto box = AnswerNextModal<TErrorBox>([&](TErrorBox* b) {
      text = BoxMessage(b);
      outer = b->frameGeometry();
      shown = gds::test::ShownMessage(b);
      Screenshot("summary-box.png", b);
      QTest::mouseClick(b->findChild<QPushButton*>("detailsButton"), Qt::LeftButton);
      details = b->findChild<QTextEdit*>("details")->toPlainText();
      b->accept();
    });
    QVERIFY(DeliverDrop(FileUrls(files).get()));
    QVERIFY(*box);
    const QStringList lines = text.split('\n');
    QCOMPARE(lines.front(), QString::fromUtf8("500 个词库已转换，500 个失败"));
    QCOMPARE(lines.back(), QString::fromUtf8("……另有 485 个失败"));
    QCOMPARE(lines.filter(QString::fromUtf8("无法读取词库")).size(), 15);
    QCOMPARE(details.split('\n', Qt::SkipEmptyParts).size(), 500);
    QVERIFY2(QGuiApplication::primaryScreen()->availableGeometry().contains(outer),
             qPrintable(QString("%1 x %2").arg(outer.width()).arg(outer.height())));
    // What the box shows, on any screen: the summary first and the count
    // of the failures not listed last; fewer failures between them where
    // the screen is small.
    const QStringList shownLines = shown.split('\n');
    QCOMPARE(shownLines.front(), lines.front());
    QCOMPARE(shownLines.back(), lines.back());
    QVERIFY2(shownLines.filter(QString::fromUtf8("无法读取词库")).size() >= 1, qPrintable(shown));
    for (const std::string& f : files) QFile::remove(QString::fromStdString(f));
  }

 private:
  // What a file manager drags: the files' URLs.
  static std::unique_ptr<QMimeData> FileUrls(const std::vector<std::string>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const std::string& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
    data->setUrls(urls);
    return data;
  }

  // Drops files onto the window as a file manager would; returns the text
  // of the box that follows, if any.
  static QString Drop(const std::vector<std::string>& paths, const char* boxPicture = nullptr) {
    return DropData(FileUrls(paths).get(), boxPicture);
  }

  // The same for mime data made by the caller.
  static QString DropData(QMimeData* data, const char* boxPicture = nullptr) {
    QString text;
    auto box = AnswerNextModal<TErrorBox>(
        [&](TErrorBox* b) {
          text = BoxMessage(b);
          if (boxPicture) Screenshot(boxPicture, b);
          b->accept();
        },
        200);
    if (!DeliverDrop(data)) return "drag refused";
    return text;  // the box, if any, came and went within the drop
  }

  // Drops data onto the window; a box that follows is the caller's to
  // answer. False when the window refuses the drag.
  static bool DeliverDrop(QMimeData* data) {
    // The drag comes over the window first, and the window takes it.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window(), &drop);
    // The files are handed on once the drop is over.
    QCoreApplication::sendPostedEvents();
    return true;
  }

  std::unique_ptr<TApplication> application;

  static QWidget* window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "Form1") return w;
    }
    return nullptr;
  }
  static QPushButton* button() { return window()->findChild<QPushButton*>("Button1"); }
  static QCheckBox* box(const char* name) { return window()->findChild<QCheckBox*>(name); }
  static QLabel* label() { return window()->findChild<QLabel*>("Label1"); }
  static QComboBox* formats() { return window()->findChild<QComboBox*>("ComboBox1"); }

  static void SetChecked(const char* name, bool on) {
    if (box(name)->isChecked() != on) QTest::mouseClick(box(name), Qt::LeftButton);
    QCOMPARE(box(name)->isChecked(), on);
  }

  // Clicks the button and types path into the dialog, as a user would. A box
  // that follows the run, if any, goes to onBox.
  static bool ChooseFile(const std::string& path, std::function<void(TErrorBox*)> onBox = nullptr) {
    std::shared_ptr<bool> boxAnswered;
    auto answered = AnswerNextModal<QFileDialog>([&](QFileDialog* d) {
      auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
      if (onBox) boxAnswered = AnswerNextModal<TErrorBox>(onBox);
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

  // Saves a picture of the window (or of another) when LEXIWEN_SCREENSHOTS
  // names a folder.
  static void Screenshot(const char* name, QWidget* widget = nullptr) {
    QByteArray dir = qgetenv("LEXIWEN_SCREENSHOTS");
    if (dir.isEmpty()) return;
    (widget ? widget : window())->grab().save(QString::fromLocal8Bit(dir) + "/" + name);
  }

  std::optional<gds::test::TempDir> home;
  std::optional<gds::test::TempDir> libs;
  std::string desktop;
};

QTEST_MAIN(Unit1Test)
#include "Unit1_test.moc"
