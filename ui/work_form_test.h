// Test form for both backends' tests: long work in a handler, as the
// window's conversions do it.
#ifndef UI_WORK_FORM_TEST_H_
#define UI_WORK_FORM_TEST_H_

#include <atomic>
#include <chrono>
#include <functional>

#include "ui/components.h"

namespace gds::test {

// A form whose Start button runs long work: what must not be used
// meanwhile is disabled, and ProcessMessages is called at every turn until
// the test has seen what it waits for, or the program is ending. Then it
// puts things back ("rolls back") and returns.
class TWorkForm : public TForm {
 public:
  explicit TWorkForm(TComponent* Owner) : TForm(Owner) {
    SetName("WorkForm");
    SetBounds(10, 10, 300, 200);
    SetCaption("WorkForm");
    Start = AddButton("Start", 8, 0);
    Start->OnClick = [this](TObject*) { Work(); };
    Other = AddButton("Other", 40, 1);
    Other->OnClick = [this](TObject*) { ++otherClicks; };
    Box = new TCheckBox(this);
    Box->SetName("Box");
    Box->SetBounds(8, 72, 97, 17);
    Box->SetCaption("Box");
    Box->SetTabOrder(2);
    Status = new TLabel(this);
    Status->SetName("Status");
    Status->SetBounds(8, 110, 10, 13);
    Status->SetCaption("resting");
  }
  TButton* Start;
  TButton* Other;
  TCheckBox* Box;
  TLabel* Status;

  // Called at each turn of the work, after ProcessMessages; the work is
  // done when it returns true.
  std::function<bool(int turn)> EachTurn;
  // Called when the work finds the program ending.
  std::function<void()> WhenTerminated;
  int started = 0, otherClicks = 0;
  // Read by a window procedure the test puts before the form's own.
  std::atomic<int> returned{0};

 private:
  // A button named and captioned name, at top, tabOrder-th in the tab order.
  TButton* AddButton(const char* name, int top, int tabOrder) {
    auto* button = new TButton(this);
    button->SetName(name);
    button->SetBounds(8, top, 80, 25);
    button->SetCaption(name);
    button->SetTabOrder(tabOrder);
    return button;
  }

  void Work() {
    ++started;
    Start->SetEnabled(false);
    Box->SetEnabled(false);
    Status->SetCaption("working");
    // Ten seconds only catch a test that never says it is done.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int turn = 0; std::chrono::steady_clock::now() < guard; ++turn) {
      Application->ProcessMessages();
      if (Application->Terminated()) {
        if (WhenTerminated) WhenTerminated();
        break;
      }
      if (EachTurn && EachTurn(turn)) break;
    }
    Start->SetEnabled(true);
    Box->SetEnabled(true);
    ++returned;
  }
};

}  // namespace gds::test

#endif  // UI_WORK_FORM_TEST_H_
