#include "app/Unit1.h"

#include <string>
#include <utility>

#include "convert/batch.h"
#include "convert/conversion.h"
#include "convert/journal.h"
#include "convert/system.h"
#include "convert/target_path.h"

TForm1* Form1;

namespace {
constexpr char kConvertingText[] = "正在转换...";
constexpr char kDoneText[] = "转载完成    ";
constexpr char kFailedText[] = "转换失败";

const char* KindText(gds::TFileKind kind) {
  switch (kind) {
    case gds::TFileKind::kFolder:
      return "（是一个文件夹）";
    case gds::TFileKind::kDevice:
      return "（是一个设备）";
    case gds::TFileKind::kOther:
      return "（是管道或套接字）";
    case gds::TFileKind::kMissing:
    case gds::TFileKind::kRegular:
      break;
  }
  return "";
}

// A failure as the window's user reads it: in Chinese, naming the file,
// with the system's reason where it gave one. Our own reasons are kinds,
// worded here.
std::string FailureText(const gds::TFailure& f) {
  using K = gds::TFailureKind;
  const std::string source = gds::Utf8FromSystemText(f.source);
  const std::string target = gds::Utf8FromSystemText(f.target);
  const std::string other = gds::Utf8FromSystemText(f.other);
  const std::string folder = gds::Utf8FromSystemText(f.folder);
  const std::string reason = f.reason.empty() ? "" : "：" + gds::Utf8FromSystemText(f.reason);
  const std::string kept =
      f.othersWrote ? "（其他程序同时写入了导出文件，本次写入的内容无法取出）" : "（导出未改动）";
  const std::string elsewhere = "。请改用追加方式";
  switch (f.kind) {
    case K::kSourceUnreadable:
      return "无法读取词库 " + source + reason;
    case K::kSourceNotRegular:
      return "不是普通文件，无法作为词库读取：" + source + KindText(f.fileKind);
    case K::kNoLibraryInFolder:
      return "文件夹中没有词库（.gds 文件）：" + source;
    case K::kSourceChanged:
      return "词库 " + source + " 在转换过程中被其他程序改动，已放弃" + kept;
    case K::kTargetIsSource:
      if (f.other == f.source) return "导出文件就是词库本身，已拒绝：" + target;
      return "导出文件 " + target + " 是同批转换的词库 " + other + "，已拒绝：" + source;
    case K::kTargetsCollide:
      return "导出文件 " + target + " 与 " + other + " 的导出文件相同，已拒绝：" + source;
    case K::kTargetNotRegular:
      return "导出位置不是普通文件，无法写入：" + target + KindText(f.fileKind);
    case K::kTargetReadOnly:
      return "导出文件 " + target + " 是只读的，不能替换" + kept;
    case K::kTargetOtherOwner:
      return "导出文件 " + target + " 属于其他用户，替换后将归你所有，已拒绝" + elsewhere + kept;
    case K::kFolderReadOnly:
      if (f.fileKind == gds::TFileKind::kMissing) {
        return "文件夹 " + folder + " 不允许写入新文件" + reason + "，无法写入 " + target +
               elsewhere;
      }
      return "文件夹 " + folder + " 不允许写入新文件" + reason + "，无法替换 " + target +
             elsewhere + kept;
    case K::kFolderSticky:
      return "在文件夹 " + folder + " 中只有文件的所有者才能替换 " + target + elsewhere + kept;
    case K::kTargetForeignLink:
      return "导出位置 " + target +
             " 是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容";
    case K::kTargetForeignFile:
      return "导出文件 " + target +
             " 属于其他用户，位于共享文件夹中，不追加，已拒绝，未写入任何内容";
    case K::kTargetChanged:
      return "导出文件 " + target +
             " 在检查之后被其他程序创建、替换或移动，本次导出没有放入，它保持那个程序留下的样子";
    case K::kNoFileLocks:
      return "文件夹 " + folder + " 不支持文件锁，请把导出放到另一个文件夹";
    case K::kTargetReplaced:
      return "导出文件 " + target + " 在转换过程中被其他程序替换或删除，本次的内容没有加入";
    case K::kOtherEncoding:
      return std::string("导出文件 ") + target + " 已是 " +
             (f.encoding == gds::TTextEncoding::kUtf8 ? "UTF-8" : "GBK") +
             " 编码，不能混入另一种编码的文本，已拒绝" + kept;
    case K::kOtherLayout:
      return "导出文件 " + target + " 已有" +
             (f.held.lines == gds::TLineLayout::kAnki ? std::string("Anki 笔记")
              : f.held.lines == gds::TLineLayout::kCsv
                  ? std::to_string(f.held.columns) + " 列的 CSV"
                  : std::to_string(f.held.columns) + " 列以制表符分隔的行") +
             "，与本次写入的行格式不同，不能混入，已拒绝" + kept;
    case K::kNoHomeFolder:
      return "找不到桌面文件夹：没有主文件夹（未设置 HOME）";
    case K::kNoDesktop:
      return "找不到桌面文件夹" + reason;
    case K::kFolderMissing:
      return "文件夹 " + folder + " 不存在，无法导出 " + source;
    case K::kFolderNotAFolder:
      return "无法把 " + source + " 导出到 " + folder + "：它不是文件夹";
    case K::kFolderUnusable:
      return "无法把 " + source + " 导出到文件夹 " + folder + reason;
    case K::kCannotOpenTarget:
      return "无法写入 " + target + reason + kept;
    case K::kWriteFailed:
      if (!f.leftover.empty()) {
        return "无法写入 " + target + reason + kept + "，未完成的文件留在 " +
               gds::Utf8FromSystemText(f.leftover);
      }
      return "无法写入 " + target + reason + kept;
    case K::kReadFailed:
      return "读取词库 " + source + " 时出错" + reason + kept;
    case K::kInterrupted:
      return "转换被中断：" + source + kept;
    case K::kNone:
      break;
  }
  return source;
}

// The most failures the box lists; the rest are counted, and all of them
// are behind its details button where there is one.
constexpr std::size_t kFailuresShown = 15;

}  // namespace

// What the designer would have put in the form file.
TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  SetName("Form1");
  SetBounds(192, 107, 369, 304);
  SetBorderIcons({TBorderIcon::biSystemMenu, TBorderIcon::biMinimize});
  SetCaption("LexiwenII 词库转换器");
  UseButtonFaceColor();
  SetFont({.Name = "MS Sans Serif", .Height = -11});
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnDropFiles = [this](TObject* Sender, const std::vector<std::string>& Files) {
    FormDropFiles(Sender, Files);
  };

  Label1 = new TLabel(this);
  Label1->SetName("Label1");
  Label1->SetBounds(80, 184, 205, 13);
  Label1->SetCaption(kCreditText);

  Button1 = new TButton(this);
  Button1->SetName("Button1");
  Button1->SetBounds(128, 128, 89, 25);
  Button1->SetCaption("打开gds文件");
  Button1->SetTabOrder(0);
  Button1->OnClick = [this](TObject* Sender) { Button1Click(Sender); };

  CheckBox1 = new TCheckBox(this);
  CheckBox1->SetName("CheckBox1");
  CheckBox1->SetBounds(128, 48, 97, 17);
  CheckBox1->SetCaption("追加方式");
  CheckBox1->SetChecked(true);
  CheckBox1->SetTabOrder(1);

  CheckBox2 = new TCheckBox(this);
  CheckBox2->SetName("CheckBox2");
  CheckBox2->SetBounds(128, 88, 81, 17);
  CheckBox2->SetCaption("包括音标");
  CheckBox2->SetChecked(true);
  CheckBox2->SetTabOrder(2);

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetName("OpenDialog1");
}

void TForm1::FormCreate(TObject*) {
  OpenDialog1->Title = "打开一个Lexiwen词库";
  OpenDialog1->Filter = "gds files(*.gds)|*.gds";
}

// Libraries named on the command line ("Open with", or dropped on the
// program's icon) are converted as if dropped, once the window is up.
void TForm1::FormShow(TObject* Sender) {
  std::vector<std::string> files;
  for (int i = 1; i <= ParamCount(); ++i) files.push_back(ParamStr(i));
  if (!files.empty()) FormDropFiles(Sender, files);
}

void TForm1::FormDropFiles(TObject*, const std::vector<std::string>& Files) {
  queued_.push_back(Files);
  ConvertQueued();
}

void TForm1::Button1Click(TObject*) {
  std::string desktop;
  // Said now, not after a library has been picked for nothing.
  if (!FindDesktop(&desktop) || !DesktopUsable(desktop)) return;
  Label1->SetCaption(kCreditText);
  if (!OpenDialog1->Execute()) return;
  queued_.push_back({OpenDialog1->FileName});
  ConvertQueued();
}

void TForm1::ConvertQueued() {
  // Files dropped while a batch runs (or its box is up) wait their turn.
  if (busy_) return;
  busy_ = true;
  while (!queued_.empty() && !Application->Terminated()) {
    std::vector<std::string> files = std::move(queued_.front());
    queued_.erase(queued_.begin());
    std::string desktop;
    if (!FindDesktop(&desktop)) break;
    ConvertFiles(desktop, files);
  }
  queued_.clear();
  busy_ = false;
}

bool TForm1::FindDesktop(std::string* desktop) {
  std::string reason;
  gds::TFailure f;
  switch (gds::DesktopFolder(desktop, &reason)) {
    case gds::TFolderProblem::kNone:
      return true;
    case gds::TFolderProblem::kNoHome:
      f.kind = gds::TFailureKind::kNoHomeFolder;
      break;
    default:
      f.kind = gds::TFailureKind::kNoDesktop;
      f.reason = reason;
      break;
  }
  // Not silent: the user would see nothing happen at all.
  Label1->SetCaption(kFailedText);
  Application->ShowError(std::string(kFailedText) + "\n\n" + FailureText(f));
  return false;
}

bool TForm1::DesktopUsable(const std::string& desktop) {
  // Looked at only: a cancelled dialog leaves the disk as it was, and the
  // folder is made when a conversion first needs it.
  std::string reason;
  std::string text;
  const std::string shown = gds::Utf8FromSystemText(desktop);
  switch (gds::EnsureFolder(desktop, &reason, /*make=*/false)) {
    case gds::TFolderProblem::kNone:
      return true;
    case gds::TFolderProblem::kMissing: {
      std::string_view name = gds::FileNamePart(desktop, gds::SystemPathRules());
      const std::string parent = desktop.substr(0, desktop.size() - name.size());
      switch (gds::EnsureFolder(parent.empty() ? "." : parent, &reason, /*make=*/false)) {
        case gds::TFolderProblem::kNone:
          return true;
        case gds::TFolderProblem::kMissing:
          text = "无法建立桌面文件夹 " + shown + "：它所在的文件夹不存在";
          break;
        case gds::TFolderProblem::kNotAFolder:
          text = "无法建立桌面文件夹 " + shown + "：它所在的位置不是文件夹";
          break;
        default:
          text = "无法建立桌面文件夹 " + shown + "：" + gds::Utf8FromSystemText(reason);
          break;
      }
      break;
    }
    case gds::TFolderProblem::kNotAFolder:
      text = "桌面文件夹 " + shown + " 不是文件夹（那里是一个文件），无法导出";
      break;
    default:
      text = "无法使用桌面文件夹 " + shown + "：" + gds::Utf8FromSystemText(reason);
      break;
  }
  Label1->SetCaption(kFailedText);
  Application->ShowError(std::string(kFailedText) + "\n\n" + text);
  return false;
}

namespace {

// What the window learns of a batch: the label follows it, the window
// keeps answering, a close or a logout stops it, and the failures are
// gathered for the box at the end.
class TWindowObserver : public gds::TBatchObserver {
 public:
  explicit TWindowObserver(TLabel* label) : label_(label) {}

  bool StopRequested() override { return Application->Terminated(); }
  // The label follows the batch in Progress only, at most about ten times
  // a second: measuring it again for every library would cost more than
  // converting a small one.
  void Started(const gds::TBatchProgress& p) override {
    started_ = p;
    // Once: the program it waited for has let go, and nothing else would
    // take the holder's name away for a single library.
    if (std::exchange(waiting_, false)) label_->SetCaption(Converting(p));
  }
  // Another program holds the shared file: the label says which, where the
  // system can tell, until the library begins; else the converting text
  // stays.
  void Waiting(const std::string& path, const gds::TLockHolder& holder) override {
    if (holder.pid != 0) {
      waiting_ = true;
      label_->SetCaption("正在等待进程 " + std::to_string(holder.pid) +
                         (holder.name.empty() ? " " : "（" + holder.name + "）") + "释放 " +
                         gds::Utf8FromSystemText(path));
      return;
    }
    if (label_->Caption().rfind(kConvertingText, 0) != 0) label_->SetCaption(kConvertingText);
  }
  void Progress(const gds::TBatchProgress& p) override {
    if (!waiting_ && started_.file > 0 && p.files > 1) {
      const std::string text = Converting(started_);
      if (text != label_->Caption()) label_->SetCaption(text);
    }
    Application->ProcessMessages();
  }
  void Finished(const gds::TItemReport& item) override {
    const std::string target = gds::Utf8FromSystemText(item.target);
    if (item.cutOff == gds::TSharedFile::TEarlier::kHealed) {
      earlier.push_back(target + "：之前一次转换被中断，其 " +
                        gds::GroupedDigits(item.cutOffBytes) + " 字节已删除");
    } else if (item.cutOff == gds::TSharedFile::TEarlier::kChangedSince) {
      earlier.push_back(target + "：之前一次转换被中断，但此后文件已被其他程序修改，保持原样");
    }
    if (item.result != gds::TItemResult::kFailed) return;
    // A folder without locks is said once; the libraries after it only
    // point back to it.
    if (item.failure.kind == gds::TFailureKind::kNoFileLocks && std::exchange(saidNoLocks_, true)) {
      failures.push_back("未转换 " + gds::Utf8FromSystemText(item.source) +
                         "：文件夹不支持文件锁，同上");
      return;
    }
    failures.push_back(FailureText(item.failure));
  }

  std::vector<std::string> failures;
  // What was found of earlier appends that were cut off.
  std::vector<std::string> earlier;

 private:
  // The converting text, with which library of how many in a batch.
  static std::string Converting(const gds::TBatchProgress& p) {
    std::string text = kConvertingText;
    if (p.files > 1) {
      text += ' ';
      text += std::to_string(p.file);
      text += '/';
      text += std::to_string(p.files);
    }
    return text;
  }

  TLabel* label_;
  bool saidNoLocks_ = false;
  bool waiting_ = false;         // the label names who holds the shared file
  gds::TBatchProgress started_;  // the library last begun
};

}  // namespace

void TForm1::ConvertFiles(const std::string& desktop, const std::vector<std::string>& files) {
  gds::TBatchOptions options;
  options.convert.AppendMode = CheckBox1->Checked();
  options.convert.IncludePhonetic = CheckBox2->Checked();
  options.folder = desktop;
  // Made only when a run needs it, so that a cancelled dialog or a refused
  // library leaves the disk as it was.
  options.makeFolder = true;
  // Nothing that would start another run, or change this one, meanwhile;
  // the focus goes back where it was after, so that Space and Enter work
  // again at once.
  TControl* focused = ActiveControl();
  for (TControl* c : std::initializer_list<TControl*>{Button1, CheckBox1, CheckBox2}) {
    c->SetEnabled(false);
  }
  // Said before the files are looked at, which takes a while for a large
  // folder; the count follows once the first library is begun.
  Label1->SetCaption(kConvertingText);
  Application->ProcessMessages();  // drawn so at once, not at the first progress
  TWindowObserver observer(Label1);
  const gds::TBatchReport report = gds::RunBatch(files, options, &observer);
  // Clicks and keys that came since the last progress go to the disabled
  // controls, and so nowhere, not to the enabled ones after.
  Application->ProcessMessages();
  for (TControl* c : std::initializer_list<TControl*>{Button1, CheckBox1, CheckBox2}) {
    c->SetEnabled(true);
  }
  if (focused) focused->SetFocus();
  // Closed or logged out: the library in progress is rolled back, those
  // done stay, and the program is ending.
  if (Application->Terminated()) return;
  std::string earlier;
  for (const std::string& line : observer.earlier) earlier += "\n" + line;
  if (observer.failures.empty()) {
    Label1->SetCaption(std::string(kDoneText) + earlier);
    return;
  }
  // One box for them all: how many went and how many did not, then the
  // failures with their reasons, as many as the box shows; all of them
  // behind its details button.
  Label1->SetCaption(kFailedText);
  std::string message = report.files > 1 ? std::to_string(report.converted) + " 个词库已转换，" +
                                               std::to_string(report.failed) + " 个失败"
                                         : kFailedText;
  message += earlier + "\n";
  std::string details;
  for (std::size_t i = 0; i < observer.failures.size(); ++i) {
    if (i < kFailuresShown) message += "\n" + observer.failures[i];
    details += observer.failures[i] + "\n";
  }
  if (observer.failures.size() > kFailuresShown) {
    message += "\n……另有 " + std::to_string(observer.failures.size() - kFailuresShown) + " 个失败";
  }
  Application->ShowError(message, observer.failures.size() > kFailuresShown ? details : "");
}
