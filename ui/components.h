// A small component layer: an application object, a form and the few
// controls the converter's window is made of. The headers name no toolkit;
// components-qt.cc builds them on Qt 6 Widgets, components-win32.cc on the
// Win32 API.
//
// Coordinates are design pixels at 96 dots per inch; the backends scale them
// (and the font) to the display. Texts are UTF-8; paths from the open dialog
// are the system's own bytes.
//
// Every event handler runs inside the layer's dispatch, which catches any
// exception, shows it in the application's exception box and goes on: no
// exception leaves a handler for the toolkit's event loop.
//
// Long work runs in a handler on the one thread, as in the classic component
// libraries: it disables what must not be used meanwhile, calls
// Application->ProcessMessages() now and then so that the window paints and
// answers, and stops (rolling back) once Application->Terminated() is true.
#ifndef UI_COMPONENTS_H_
#define UI_COMPONENTS_H_

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
// Files dropped onto a form, in the order given, as the system's paths:
// the exact bytes of each name, whatever its encoding.
using TDropFilesEvent = std::function<void(TObject* Sender, const std::vector<std::string>& Files)>;

// The layer's exception class; handlers may throw it, or anything else.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

// Owns the components created with it as owner, and deletes them with it.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);

 protected:
  virtual void NameChanged() {}

 private:
  std::string name_;
  std::vector<std::unique_ptr<TComponent>> owned_;
};

// Whatever the backend keeps for one window or control.
struct TPeer;

class TForm;

// A visible control on a form.
class TControl : public TComponent {
 public:
  ~TControl() override;

  void SetBounds(int Left, int Top, int Width, int Height);
  void SetCaption(const std::string& Caption);
  const std::string& Caption() const { return caption_; }
  // Position among the form's controls that take focus with Tab.
  void SetTabOrder(int TabOrder);
  // A disabled control takes no click and no key, and is drawn greyed; the
  // focus, if it was there, moves on to the next control that takes it.
  void SetEnabled(bool Enabled);
  bool Enabled() const { return enabled_; }
  // Gives the control the keyboard focus (once its window is active, when
  // it is not).
  void SetFocus();

  TPeer* peer() const { return peer_.get(); }

 protected:
  enum class Kind { kForm, kLabel, kButton, kCheckBox, kComboBox };
  TControl(TComponent* Owner, TForm* Parent, Kind kind);
  void NameChanged() override;

 private:
  friend class TForm;
  std::unique_ptr<TPeer> peer_;
  std::string caption_;
  int tab_order_ = -1;
  bool enabled_ = true;
};

class TLabel : public TControl {
 public:
  // A label sizes itself to its text; its left edge stays.
  explicit TLabel(TForm* Parent);
};

class TButton : public TControl {
 public:
  explicit TButton(TForm* Parent);
  TNotifyEvent OnClick;
};

class TCheckBox : public TControl {
 public:
  explicit TCheckBox(TForm* Parent);
  bool Checked() const;
  void SetChecked(bool Checked);
};

// A drop-down list to pick one of a few items from (a closed list that
// takes no typed text); the keyboard's arrows move the choice. Its height is
// the closed box's; the list drops below it.
class TComboBox : public TControl {
 public:
  explicit TComboBox(TForm* Parent);
  // The items, in order; the first one is chosen.
  void SetItems(const std::vector<std::string>& Items);
  // The item chosen, from 0; -1 when there is none.
  int ItemIndex() const;
  void SetItemIndex(int ItemIndex);
};

enum class TBorderIcon { biSystemMenu, biMinimize, biMaximize };

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;  // negative: character height in pixels, as the system measures it
};

// A top-level window; the controls created on it are its children.
class TForm : public TControl {
 public:
  explicit TForm(TComponent* Owner);
  ~TForm() override;

  void SetBorderIcons(const std::vector<TBorderIcon>& icons);
  void SetFont(const TFont& font);
  // The system's button-face colour; the only colour a form here takes.
  void UseButtonFaceColor();
  TNotifyEvent OnCreate;
  // Once the form is on the screen, from the message loop.
  TNotifyEvent OnShow;
  // A form with a handler takes files dropped onto it.
  TDropFilesEvent OnDropFiles;

  void Show();
  // The control that has the keyboard focus in this form (or will have it
  // when the form is active again), or null.
  TControl* ActiveControl() const;

 private:
  friend class TApplication;
  friend class TControl;
  void AddControl(TControl* control);
  // The controls that take focus, in tab order.
  std::vector<TControl*> TabOrder() const;
  std::vector<TControl*> controls_;
};

// The standard file-open dialog.
class TOpenDialog : public TComponent {
 public:
  explicit TOpenDialog(TComponent* Owner);
  ~TOpenDialog() override;

  std::string Title;
  // "description|pattern" pairs, separated by '|'; patterns joined with ';'.
  std::string Filter;
  // The chosen file's full path; offered again at the next Execute.
  std::string FileName;

  // Shows the dialog; true when the user chose a file (in FileName). A typed
  // name that does not exist comes back unchanged. Once the application is
  // Terminated(), shows nothing and returns false.
  bool Execute();
};

// The program's application object. main makes it, before anything else of
// the layer, and it goes when main returns: it owns the forms and the
// toolkit, and takes them down in that order. Application points at it
// while it lives.
class TApplication {
 public:
  TApplication(int argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void Initialize();

  // Creates a form of class F, stores it in *ref, and runs its OnCreate.
  // The first form created is the main form.
  template <class F>
  void CreateForm(F** ref) {
    F* form = new F(nullptr);
    *ref = form;
    AdoptForm(form);
  }

  // Shows the main form and runs the message loop until Terminate; returns
  // once the handler in progress, if any, has returned. Returns at once if
  // the application is Terminated() already.
  void Run();

  // Handles everything that is waiting (painting, input to enabled
  // controls, close requests, drops, timers, the session's signals) and
  // returns; it never waits for more. Long work calls it about ten times a
  // second. The handler that calls it may be entered again from it (a drop,
  // a click on a control left enabled), and other handlers may run, so
  // handlers must allow for that. Once Terminated(), it returns at once and
  // handles nothing: the work is to roll back and return first.
  void ProcessMessages();

  // Asks the message loop to end: Run returns once the handler in progress
  // has returned, and Terminated() is true from now on; any modal box or
  // dialog still open ends. Called by the layer when the main form is closed
  // (the window goes away at once), on SIGTERM, SIGINT and SIGHUP (POSIX),
  // and when the session ends (Windows).
  void Terminate();
  // True from Terminate on, and (POSIX) from the moment an ending signal
  // arrives, before the loop has heard of it: long work stops at once.
  bool Terminated() const;

  // The standard box for an exception: its message, a stop icon, an OK
  // button, titled with the program's file name without its extension.
  void ShowException(const std::exception* E);
  // The same box for a message of our own. details, when not empty, are
  // behind a button where the toolkit has one (Qt), and left out where not
  // (Windows). The box is never larger than the screen's available area:
  // lines too long for it wrap anywhere, and lines beyond its height give
  // way to a line "…": the first line and the last stay (they sum the
  // rest up), and as many lines between them as there is room for are
  // shown. Once Terminated(), neither shows anything.
  void ShowError(const std::string& message, const std::string& details = {});

  // Runs a handler; whatever it throws is shown with ShowException.
  void Dispatch(const TNotifyEvent& handler, TObject* Sender);

  TForm* MainForm() const { return main_form_; }
  // The title ShowException uses.
  std::string Title() const;

 private:
  struct TAppPeer;
  void AdoptForm(TForm* form);
  // Declared first so that it goes last: the forms go before the toolkit.
  std::unique_ptr<TAppPeer> app_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  std::vector<std::unique_ptr<TForm>> forms_;
  std::vector<std::string> params_;
  friend int ParamCount();
  friend std::string ParamStr(int Index);
};

extern TApplication* Application;

// The program's command line: the number of arguments after the program's
// name, and argument Index (1 to ParamCount()) as the system's bytes.
int ParamCount();
std::string ParamStr(int Index);

#endif  // UI_COMPONENTS_H_
