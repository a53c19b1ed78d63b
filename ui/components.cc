// The toolkit-independent half of the component layer; components-qt.cc
// and components-win32.cc hold the rest.
#include "ui/components.h"

#include <algorithm>

TApplication* Application = nullptr;

// The program's name takes index 0, hence the minus one: three entries give 2. An empty list gives
// -1, so ParamStr then rejects even index 0.
int ParamCount() { return Application ? static_cast<int>(Application->params_.size()) - 1 : 0; }

std::string ParamStr(int Index) {
  if (!Application || Index < 0 || Index > ParamCount()) return {};
  return Application->params_[Index];
}

TComponent::TComponent(TComponent* Owner) {
  // The owner's unique_ptr deletes this component, so one given an owner must come from new and
  // not be deleted elsewhere.
  if (Owner) Owner->owned_.emplace_back(this);
}

TComponent::~TComponent() {
  // Newest first, as they were built on one another.
  while (!owned_.empty()) owned_.pop_back();
}

void TComponent::SetName(const std::string& name) {
  name_ = name;
  NameChanged();
}

void TControl::SetTabOrder(int TabOrder) { tab_order_ = TabOrder; }

void TForm::AddControl(TControl* control) { controls_.push_back(control); }

std::vector<TControl*> TForm::TabOrder() const {
  std::vector<TControl*> order;
  for (TControl* c : controls_) {
    if (c->tab_order_ >= 0) order.push_back(c);
  }
  // Controls with equal tab orders stay in the order they were added: 2, -1, 0, 2 yields the
  // third, first and fourth control.
  std::stable_sort(order.begin(), order.end(),
                   [](TControl* a, TControl* b) { return a->tab_order_ < b->tab_order_; });
  return order;
}

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}

TOpenDialog::~TOpenDialog() = default;

void TApplication::AdoptForm(TForm* form) {
  forms_.emplace_back(form);
  if (!main_form_) main_form_ = form;
  // Runs last, so the handler can already use MainForm(); if it throws, Dispatch shows the error
  // and the form stays adopted.
  Dispatch(form->OnCreate, form);
}

void TApplication::ShowException(const std::exception* E) { ShowError(E ? E->what() : ""); }

void TApplication::Dispatch(const TNotifyEvent& handler, TObject* Sender) {
  if (!handler) return;
  try {
    handler(Sender);
  } catch (const std::exception& e) {
    ShowException(&e);
  } catch (...) {
    ShowError("Unknown exception");
  }
}
