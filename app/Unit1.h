// The converter's only window.
#ifndef APP_UNIT1_H_
#define APP_UNIT1_H_

#include "ui/components.h"

class TForm1 : public TForm {
 public:
  TLabel* Label1;
  TButton* Button1;
  TCheckBox* CheckBox1;  // append every run to the shared export file
  TCheckBox* CheckBox2;  // include the phonetic field
  TOpenDialog* OpenDialog1;

  void FormCreate(TObject* Sender);
  void Button1Click(TObject* Sender);

  explicit TForm1(TComponent* Owner);
};

extern TForm1* Form1;

// The label's resting text.
inline constexpr char kCreditText[] = "LexiwenII 词库转换器 1.0 · 把 gds 词库导出为文本";

#endif  // APP_UNIT1_H_
