// The converter's entry function.
#include "app/Unit1.h"
#include "ui/components.h"

int main(int argc, char** argv) {
  // Made here and gone before main returns: it takes the form down, then
  // the toolkit, so that nothing of either is left to static destructors.
  // On Wayland its going ends the program there, with status 0.
  TApplication application(argc, argv);
  try {
    Application->Initialize();
    Application->CreateForm(&Form1);
    Application->Run();
  } catch (Exception& exception) {
    Application->ShowException(&exception);
  }
  return 0;
}
