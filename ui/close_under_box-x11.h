// The main form's close request (the X window manager's WM_DELETE_WINDOW)
// while a modal box or dialog is up. Qt holds it back then, as the box
// blocks the window; the user meant to end the program, so it ends, as
// when no box is up.
#ifndef UI_CLOSE_UNDER_BOX_X11_H_
#define UI_CLOSE_UNDER_BOX_X11_H_

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class QWidget;

// Installed on the application for X11's events; elsewhere (Wayland) it is
// never called. On the main window's close request under a modal box, it
// hides the window and calls Application->Terminate().
class TCloseUnderBox : public QAbstractNativeEventFilter {
 public:
  // mainWindow gives the main form's window, or null while there is none.
  explicit TCloseUnderBox(std::function<QWidget*()> mainWindow);

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override;

 private:
  // The atom of name on the application's X connection (an xcb_atom_t),
  // asked once; 0 (XCB_ATOM_NONE) without one.
  std::uint32_t Atom(const char* name);

  std::function<QWidget*()> mainWindow_;
  std::map<std::string, std::uint32_t> atoms_;
};

#endif  // UI_CLOSE_UNDER_BOX_X11_H_
