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
    Application->ShowError(std::string(kFailedText) + "\n\n" + gds::Utf8FromSystemText(message));
  };
  // Made only now, so that a cancelled dialog leaves the disk as it was.
  if (!gds::EnsureFolder(desktop, &err)) return failed(err);

  const std::string targetPath = MakeTargetPath(desktop, sourcePath, options.AppendMode);
  ConvertGdsFile(sourcePath, targetPath, options,
                 [&](TConvertEvent event, const std::string& message) {
                   switch (event) {
                     case TConvertEvent::kConverting:
                       Label1->SetCaption(kConvertingText);
                       break;
                     case TConvertEvent::kDone:
                       Label1->SetCaption(kDoneText);
                       break;
                     case TConvertEvent::kFailed:
                       failed(message);
                       break;
                   }
                 });
}
