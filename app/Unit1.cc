#include "app/Unit1.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/failure_words.h"
#include "convert/batch.h"
#include "convert/conversion.h"
#include "convert/printable.h"
#include "convert/recode.h"
#include "convert/system.h"
#include "convert/target_path.h"

TForm1* Form1;

namespace {
constexpr char kConvertingText[] = "正在转换...";
// The spaces cover the "..." of the converting text where a label paints only its own text.
constexpr char kDoneText[] = "转载完成    ";
constexpr char kFailedText[] = "转换失败";

// The window writes the library's own bytes; its code page, in messages.
constexpr const char* kCodePage = gds::kCodePages[0].name;

// The exports the window offers, in the order of its list: the written
// one first. Each has a shared export of its own, so that switching between
// two appended conversions never mixes two kinds in one file.
struct TWindowFormat {
  const char* item;  // as the list shows it
  gds::TFormatKind kind;
  const char* sharedName;
};
constexpr TWindowFormat kFormats[] = {
    {"文本（GBK，原有格式）", gds::TFormatKind::kLibrary, "导出的单词库.txt"},
    {"UTF-8 文本", gds::TFormatKind::kUtf8, "导出的单词库-UTF-8.txt"},
    {"Anki 卡片", gds::TFormatKind::kAnki, "导出的单词库-Anki.txt"},
    {"CSV 表格", gds::TFormatKind::kCsv, "导出的单词库.csv"},
    {"Mnemosyne 卡片", gds::TFormatKind::kMnemosyne, "导出的单词库-Mnemosyne.txt"},
    {"StarDict 词典", gds::TFormatKind::kStarDict, "导出的单词库"},
};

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

  CreateFormatList();

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetName("OpenDialog1");
}

// Below the written controls, in the window's free space, and after them
// in the tab order; the written export at every start.
void TForm1::CreateFormatList() {
  Label2 = new TLabel(this);
  Label2->SetName("Label2");
  Label2->SetBounds(80, 236, 57, 13);
  Label2->SetCaption("导出格式");

  ComboBox1 = new TComboBox(this);
  ComboBox1->SetName("ComboBox1");
  ComboBox1->SetBounds(144, 232, 145, 21);
  std::vector<std::string> items;
  for (const TWindowFormat& f : kFormats) items.push_back(f.item);
  ComboBox1->SetItems(items);
  ComboBox1->SetTabOrder(3);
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
  queued_.push_back({Files, ""});
  ConvertQueued();
}

void TForm1::Button1Click(TObject*) {
  std::string desktop;
  // Said now, not after a library has been picked for nothing.
  if (!FindDesktop(&desktop) || !DesktopUsable(desktop)) return;
  Label1->SetCaption(kCreditText);
  if (!OpenDialog1->Execute()) return;
  queued_.push_back({{OpenDialog1->FileName}, desktop});
  ConvertQueued();
}

void TForm1::ConvertQueued() {
  // Files dropped while a batch runs (or its box is up) wait their turn.
  if (busy_) return;
  busy_ = true;
  while (!queued_.empty() && !Application->Terminated()) {
    TQueued batch = std::move(queued_.front());
    queued_.erase(queued_.begin());
    if (batch.desktop.empty() && !FindDesktop(&batch.desktop)) break;
    ConvertFiles(batch.desktop, batch.files);
  }
  queued_.clear();
  busy_ = false;
}

bool TForm1::FindDesktop(std::string* desktop) {
  gds::TRunResult lookup;
  if (gds::FindDesktop(desktop, &lookup.failure)) return true;
  // Not silent: the user would see nothing happen at all.
  Label1->SetCaption(kFailedText);
  Application->ShowError(std::string(kFailedText) + "\n\n" +
                         window::FailureText(lookup, kCodePage));
  return false;
}

namespace {

// The desktop folder's path leads through link, another user's link in a
// shared folder, which is not followed.
std::string ForeignLinkText(const std::string& shown, const std::string& link) {
  return "无法使用桌面文件夹 " + shown + "：路径上的 " + gds::Printable(link) +
         " 是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容";
}

}  // namespace

bool TForm1::DesktopUsable(const std::string& desktop) {
  // Looked at only: a cancelled dialog leaves the disk as it was, and the
  // folder is made when a conversion first needs it.
  std::string reason;
  std::string text;
  const std::string shown = gds::Printable(desktop);
  switch (gds::EnsureFolder(desktop, &reason, /*make=*/false)) {
    case gds::TFailureKind::kNone:
      return true;
    case gds::TFailureKind::kFolderMissing: {
      std::string_view name = gds::FileNamePart(desktop, gds::SystemPathRules());
      const std::string parent = desktop.substr(0, desktop.size() - name.size());
      switch (gds::EnsureFolder(parent.empty() ? "." : parent, &reason, /*make=*/false)) {
        case gds::TFailureKind::kNone:
          return true;
        case gds::TFailureKind::kFolderMissing:
          text = "无法建立桌面文件夹 " + shown + "：它所在的文件夹不存在";
          break;
        case gds::TFailureKind::kFolderNotAFolder:
          text = "无法建立桌面文件夹 " + shown + "：它所在的位置不是文件夹";
          break;
        case gds::TFailureKind::kFolderForeignLink:
          text = ForeignLinkText(shown, reason);
          break;
        default:
          text = "无法建立桌面文件夹 " + shown + "：" + gds::Utf8FromSystemText(reason);
          break;
      }
      break;
    }
    case gds::TFailureKind::kFolderNotAFolder:
      text = "桌面文件夹 " + shown + " 不是文件夹（那里是一个文件），无法导出";
      break;
    case gds::TFailureKind::kFolderForeignLink:
      text = ForeignLinkText(shown, reason);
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

  bool Stopped() override { return Application->Terminated(); }
  void BatchStarted(const gds::TBatchProgress&) override {}
  // The label follows the batch in Progress only, at most about ten times
  // a second: measuring it again for every library would cost more than
  // converting a small one.
  void ItemStarted(const gds::TBatchProgress& p) override {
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
                         gds::Printable(path));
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
  void ItemFinished(const gds::TItemReport& item) override {
    // The window tells what became of a cut-off append, which changed the
    // shared file; the other notices it leaves unsaid.
    for (const gds::TNotice& notice : gds::Notices(item)) {
      if (notice.kind == gds::TNoticeKind::kEarlierHealed ||
          notice.kind == gds::TNoticeKind::kEarlierChangedSince ||
          notice.kind == gds::TNoticeKind::kEarlierNotOwn) {
        earlier.push_back(window::NoticeText(notice, kCodePage));
      }
    }
    if (item.result == gds::TItemResult::kConverted) {
      leftOut += item.run.leftOut;
      merged += item.run.merged;
    }
    if (item.result == gds::TItemResult::kFailed) {
      failures.push_back(window::FailureText(item.run, kCodePage));
    }
  }
  // Its report comes back from RunBatch, where ConvertFiles words it.
  void BatchFinished(const gds::TBatchReport&) override {}

  std::vector<std::string> failures;
  // What was found of earlier appends that were cut off.
  std::vector<std::string> earlier;
  // Of the libraries converted: records left out, and merged into an entry
  // of the same word.
  std::uint64_t leftOut = 0, merged = 0;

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
  bool waiting_ = false;         // the label names who holds the shared file
  gds::TBatchProgress started_;  // the library last begun
};

// What the exports left out or merged, on a line of its own; empty when
// nothing.
std::string CountsText(std::uint64_t leftOut, std::uint64_t merged) {
  std::string text;
  if (leftOut > 0) text += "略去 " + gds::GroupedDigits(leftOut) + " 个空条目";
  if (merged > 0) {
    text += (text.empty() ? "" : "，") + gds::GroupedDigits(merged) + " 个同词条目已合并";
  }
  return text.empty() ? text : "\n" + text;
}

// The box at the end of a batch with failures: how many went and how many
// did not, then the failures with their reasons, as many as the box shows;
// all of them behind its details button.
void ShowFailures(const gds::TBatchReport& report, const std::vector<std::string>& failures,
                  const std::string& earlier) {
  std::string message = report.files > 1 ? std::to_string(report.converted) + " 个词库已转换，" +
                                               std::to_string(report.failed) + " 个失败"
                                         : kFailedText;
  message += earlier + "\n";
  std::string details;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i < kFailuresShown) message += "\n" + failures[i];
    details += failures[i] + "\n";
  }
  if (failures.size() > kFailuresShown) {
    message += "\n……另有 " + std::to_string(failures.size() - kFailuresShown) + " 个失败";
  }
  Application->ShowError(message, failures.size() > kFailuresShown ? details : "");
}

}  // namespace

void TForm1::SetControlsEnabled(bool enabled) {
  for (TControl* c : std::initializer_list<TControl*>{Button1, CheckBox1, CheckBox2, ComboBox1}) {
    c->SetEnabled(enabled);
  }
}

void TForm1::ConvertFiles(const std::string& desktop, const std::vector<std::string>& files) {
  gds::TBatchOptions options;
  options.convert.AppendMode = CheckBox1->Checked();
  options.convert.IncludePhonetic = CheckBox2->Checked();
  options.folder = desktop;
  const TWindowFormat& chosen = kFormats[std::max(0, ComboBox1->ItemIndex())];
  std::unique_ptr<gds::TExportFormat> format;
  if (chosen.kind != gds::TFormatKind::kLibrary) {
    gds::TRunResult noCodePage;
    format = gds::MakeExportFormat(chosen.kind, kCodePage, "", &noCodePage.failure.reason);
    if (!format) {
      noCodePage.failure.kind = gds::TFailureKind::kNoCodePage;
      throw Exception(window::FailureText(noCodePage, kCodePage));
    }
  }
  options.format = format.get();
  options.sharedName = chosen.sharedName;
  // Made only when a run needs it, so that a cancelled dialog or a refused
  // library leaves the disk as it was.
  options.makeFolder = true;
  // Nothing that would start another run, or change this one, meanwhile;
  // the focus goes back where it was after, so that Space and Enter work
  // again at once.
  TControl* focused = ActiveControl();
  SetControlsEnabled(false);
  // Said before the files are looked at, which takes a while for a large
  // folder; the count follows once the first library is begun.
  Label1->SetCaption(kConvertingText);
  Application->ProcessMessages();  // drawn so at once, not at the first progress
  TWindowObserver observer(Label1);
  const gds::TBatchReport report = gds::RunBatch(files, options, &observer);
  // Clicks and keys that came since the last progress go to the disabled
  // controls, and so nowhere, not to the enabled ones after.
  Application->ProcessMessages();
  SetControlsEnabled(true);
  if (focused) focused->SetFocus();
  // Closed or logged out: the library in progress is rolled back, those
  // done stay, and the program is ending.
  if (Application->Terminated()) return;
  if (report.kept.failure.kind != gds::TFailureKind::kNone) {
    observer.failures.push_back(window::FailureText(report.kept, kCodePage));
  }
  std::string earlier = CountsText(observer.leftOut, observer.merged);
  for (const std::string& line : observer.earlier) earlier += "\n" + line;
  if (observer.failures.empty()) {
    Label1->SetCaption(std::string(kDoneText) + earlier);
    return;
  }
  Label1->SetCaption(kFailedText);
  ShowFailures(report, observer.failures, earlier);
}
