// The converter's only window.
#ifndef APP_UNIT1_H_
#define APP_UNIT1_H_

#include <string>
#include <vector>

#include "ui/components.h"

class TForm1 : public TForm {
 public:
  TLabel* Label1;
  TButton* Button1;
  TCheckBox* CheckBox1;  // append every run to the shared export file
  TCheckBox* CheckBox2;  // include the phonetic field
  TLabel* Label2;        // names the format choice
  TComboBox* ComboBox1;  // the kind of export, the written one first
  TOpenDialog* OpenDialog1;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormDropFiles(TObject* Sender, const std::vector<std::string>& Files);
  void Button1Click(TObject* Sender);

  explicit TForm1(TComponent* Owner);

 private:
  // The desktop folder, as the engine finds it, or false when there is
  // none to be had (said).
  bool FindDesktop(std::string* desktop);
  // Whether desktop is a folder, or one can be made there; false when not
  // (said).
  bool DesktopUsable(const std::string& desktop);
  // Converts files, in order, into desktop with the options of the boxes;
  // the label and one box at the end tell how it went. The window keeps
  // answering meanwhile, with the button and boxes disabled.
  void ConvertFiles(const std::string& desktop, const std::vector<std::string>& files);

  // Label2 and ComboBox1.
  void CreateFormatList();

  // The button, the check boxes and the format list, enabled or not.
  void SetControlsEnabled(bool enabled);

  // Converts what is queued, batch after batch, unless that is under way.
  void ConvertQueued();

  bool busy_ = false;
  // Files chosen, dropped or given, each a batch, in turn, with the desktop
  // a click found for it (empty: looked up when its turn comes).
  struct TQueued {
    std::vector<std::string> files;
    std::string desktop;
  };
  std::vector<TQueued> queued_;
};

extern TForm1* Form1;

// The label's resting text.
inline constexpr char kCreditText[] = "LexiwenII 词库转换器 1.0 · 把 gds 词库导出为文本";

#endif  // APP_UNIT1_H_
