// The converter's entry function.
#include "app/Unit1.h"
#include "ui/components.h"

int main() {
  try {
    Application->Initialize();
    Application->CreateForm(&Form1);
    Application->Run();
  } catch (Exception& exception) {
    Application->ShowException(&exception);
  }
  return 0;
}
