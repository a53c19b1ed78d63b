#include "app/Unit1.h"

#include <string>

#include "convert/conversion.h"
#include "convert/system.h"
#include "ui/desktop_folder.h"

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
      return "无法使用文件夹 " + target + reason;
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

void TForm1::Button1Click(TObject*) {
  std::string desktop, err;
  if (!gds::DesktopFolder(&desktop, &err)) return;
  Label1->SetCaption(kCreditText);
  if (!OpenDialog1->Execute()) return;
  const std::string sourcePath = OpenDialog1->FileName;

  TConvertOptions options;
  options.AppendMode = CheckBox1->Checked();
  options.IncludePhonetic = CheckBox2->Checked();
  // Shows a failure with the file and the reason; never the done text.
  auto failed = [this](const std::string& message) {
    Label1->SetCaption(kFailedText);
    Application->ShowError(std::string(kFailedText) + "\n\n" + message);
  };
  // Made only now, so that a cancelled dialog leaves the disk as it was.
  if (!gds::EnsureFolder(desktop, &err)) {
    return failed("无法使用桌面文件夹：" + gds::Utf8FromSystemText(err));
  }

  const std::string targetPath = MakeTargetPath(desktop, sourcePath, options.AppendMode);
  gds::TRunResult r = ConvertGdsFile(sourcePath, targetPath, options, [this](TConvertEvent event) {
    Label1->SetCaption(event == TConvertEvent::kConverting ? kConvertingText : kDoneText);
  });
  if (!r.ok) failed(FailureText(r.failure));
}
