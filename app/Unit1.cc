#include "app/Unit1.h"

#include <string>

#include "convert/batch.h"
#include "convert/conversion.h"
#include "convert/system.h"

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
// with the system's reason where it gave one.
std::string FailureText(const gds::TFailure& f) {
  using K = gds::TFailureKind;
  const std::string source = gds::Utf8FromSystemText(f.source);
  const std::string target = gds::Utf8FromSystemText(f.target);
  const std::string other = gds::Utf8FromSystemText(f.other);
  const std::string reason = f.reason.empty() ? "" : "：" + gds::Utf8FromSystemText(f.reason);
  const std::string kept = "（导出未改动）";
  switch (f.kind) {
    case K::kSourceUnreadable:
      return "无法读取词库 " + source + reason;
    case K::kSourceNotRegular:
      return "不是普通文件，无法作为词库读取：" + source + KindText(f.fileKind);
    case K::kTargetIsSource:
      if (f.other == f.source) return "导出文件就是词库本身，已拒绝：" + target;
      return "导出文件 " + target + " 是同批转换的词库 " + other + "，已拒绝：" + source;
    case K::kTargetsCollide:
      return "导出文件 " + target + " 与 " + other + " 的导出文件相同，已拒绝：" + source;
    case K::kTargetNotRegular:
      return "导出位置不是普通文件，无法写入：" + target + KindText(f.fileKind);
    case K::kOtherEncoding:
      return std::string("导出文件 ") + target + " 已是 " +
             (f.encoding == gds::TTextEncoding::kUtf8 ? "UTF-8" : "GBK") +
             " 编码，不能混入另一种编码的文本，已拒绝" + kept;
    case K::kNoFolder:
      return "无法把 " + source + " 导出到文件夹 " + target + reason;
    case K::kCannotOpenTarget:
      return "无法写入 " + target + reason + kept;
    case K::kWriteFailed:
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
  std::string desktop;
  if (!FindDesktop(&desktop)) return;
  ConvertFiles(desktop, Files);
}

void TForm1::Button1Click(TObject*) {
  std::string desktop;
  if (!FindDesktop(&desktop)) return;
  Label1->SetCaption(kCreditText);
  if (!OpenDialog1->Execute()) return;
  ConvertFiles(desktop, {OpenDialog1->FileName});
}

bool TForm1::FindDesktop(std::string* desktop) {
  std::string err;
  if (gds::DesktopFolder(desktop, &err)) return true;
  // Not silent: the user would see nothing happen at all.
  Label1->SetCaption(kFailedText);
  Application->ShowError(std::string(kFailedText) + "\n\n找不到桌面文件夹：" +
                         gds::Utf8FromSystemText(err));
  return false;
}

void TForm1::ConvertFiles(const std::string& desktop, const std::vector<std::string>& files) {
  TConvertOptions options;
  options.AppendMode = CheckBox1->Checked();
  options.IncludePhonetic = CheckBox2->Checked();
  gds::TRunExtras extras;
  extras.checked = true;
  std::vector<std::string> failures;
  bool folderReady = false;
  for (gds::TBatchItem& item : gds::PlanBatch(files, desktop, options.AppendMode)) {
    // Made only now, so that a cancelled dialog or a refused library leaves
    // the disk as it was.
    std::string err;
    if (item.refused.kind == gds::TFailureKind::kNone && !folderReady &&
        !(folderReady = gds::EnsureFolder(desktop, &err))) {
      item.refused.kind = gds::TFailureKind::kNoFolder;
      item.refused.target = desktop;
      item.refused.reason = err;
    }
    if (item.refused.kind != gds::TFailureKind::kNone) {
      failures.push_back(FailureText(item.refused));
      continue;
    }
    gds::TRunResult r = ConvertGdsFile(
        item.source, item.target, options,
        [this](TConvertEvent e) {
          if (e == TConvertEvent::kConverting) Label1->SetCaption(kConvertingText);
        },
        extras);
    if (!r.ok) failures.push_back(FailureText(r.failure));
  }
  if (failures.empty()) {
    Label1->SetCaption(kDoneText);
    return;
  }
  // One box for them all, every failed file with its reason.
  Label1->SetCaption(kFailedText);
  std::string message = kFailedText;
  message += "\n";
  for (const std::string& failure : failures) message += "\n" + failure;
  Application->ShowError(message);
}
