/*
 * Watches the application's raw X events and, while a modal widget is up, turns a close request
 * for the visible main window into the program's end. The filter compares the message with two
 * atoms that Atom looks up by name; other events return false and go on to Qt.
 */
#include "ui/close_under_box-x11.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ui/components.h"

// Atom binds an xcb_atom_t reference to a map value, which needs the very same type.
static_assert(std::is_same_v<xcb_atom_t, std::uint32_t>, "the header keeps atoms as their type");

TCloseUnderBox::TCloseUnderBox(std::function<QWidget*()> mainWindow)
    : mainWindow_(std::move(mainWindow)) {}

bool TCloseUnderBox::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || !QApplication::activeModalWidget() || !Application) {
    return false;
  }
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks an event sent by a client, so 0xA1 is masked to 0x21, XCB_CLIENT_MESSAGE.
  if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
  QWidget* form = mainWindow_();
  if (!form || !form->isVisible() || client->format != 32 ||
      client->window != static_cast<xcb_window_t>(form->winId()) ||
      client->type != Atom("WM_PROTOCOLS") || client->data.data32[0] != Atom("WM_DELETE_WINDOW")) {
    return false;
  }
  form->hide();
  Application->Terminate();
  return true;
}

std::uint32_t TCloseUnderBox::Atom(const char* name) {
  // A new entry starts at 0, so after a failed lookup the next call asks again.
  xcb_atom_t& atom = atoms_[name];
  if (atom != XCB_ATOM_NONE) return atom;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return XCB_ATOM_NONE;
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply) atom = reply->atom;
  std::free(reply);
  return atom;
}
