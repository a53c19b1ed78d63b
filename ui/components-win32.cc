// The component layer on the Win32 API: native windows and controls, the
// common open dialog and a message box.
// clang-format off
#include <windows.h>
#include <commdlg.h>  // needs windows.h first
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "convert/system-win32.h"
#include "ui/components.h"

struct TPeer {
  HWND hwnd = nullptr;
  // Design pixels to device pixels: the display's DPI over 96.
  double scale = 1.0;
  TControl* owner = nullptr;
  bool isLabel = false;
  bool isComboBox = false;
  HFONT font = nullptr;  // forms only: the font their controls share
  // Forms only: the control that had the focus when the form was last
  // active, to have it again when it is active again, as dialogs do.
  HWND lastFocus = nullptr;
  ~TPeer() {
    if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
    if (font) DeleteObject(font);
  }
  int Scaled(int v) const { return static_cast<int>(std::lround(v * scale)); }
};

struct TApplication::TAppPeer {};

namespace {

constexpr wchar_t kFormClass[] = L"TLexiwenForm";
// Posted by Show, so that OnShow runs from the loop once the form is up.
constexpr UINT kShownMessage = WM_APP + 1;

std::wstring Wide(const std::string& utf8) { return gds::WideFromText(utf8, CP_UTF8); }

std::string Narrow(const std::wstring& wide, UINT codePage) {
  return gds::TextFromWide(wide, codePage);
}

double DisplayScale() {
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return std::max(1.0, dpi / 96.0);
}

TPeer* PeerOf(HWND hwnd) {
  return reinterpret_cast<TPeer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

bool IsMainForm(HWND hwnd) {
  return Application && Application->MainForm() && Application->MainForm()->peer()->hwnd == hwnd;
}

// One message from the queue: Tab and the arrow keys move between the
// controls, as in a dialog.
void HandleMessage(MSG& msg) {
  HWND top = GetAncestor(msg.hwnd, GA_ROOT);
  if (top && IsDialogMessageW(top, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

// The label's place in its form's client area.
RECT PlaceInParent(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Sizes a label to its text in the font it is drawn in, trailing spaces
// included, keeping its left and top edges; then has everything the old
// and the new text covered drawn again, on the form's background.
void FitLabel(TPeer* peer) {
  const RECT before = PlaceInParent(peer->hwnd);
  int length = GetWindowTextLengthW(peer->hwnd);
  std::wstring text(length, L'\0');
  GetWindowTextW(peer->hwnd, text.data(), length + 1);
  HDC dc = GetDC(peer->hwnd);
  HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(peer->hwnd, WM_GETFONT, 0, 0)));
  SIZE size{0, 0};
  GetTextExtentPoint32W(dc, text.c_str(), length, &size);
  // As the control draws it, which may differ where glyphs come from
  // another face.
  RECT drawn{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), length, &drawn, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(peer->hwnd, dc);
  const int width = std::max<int>(size.cx, drawn.right - drawn.left);
  const int height = std::max<int>({size.cy, drawn.bottom - drawn.top, metrics.tmHeight});
  SetWindowPos(peer->hwnd, nullptr, 0, 0, width, height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT both, after = PlaceInParent(peer->hwnd);
  UnionRect(&both, &before, &after);
  RedrawWindow(GetParent(peer->hwnd), &both, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The form a window is the peer of, or null.
TForm* FormOf(HWND hwnd) {
  TPeer* peer = PeerOf(hwnd);
  return peer ? dynamic_cast<TForm*>(peer->owner) : nullptr;
}

// A click on a control of the form: a button's OnClick.
void ButtonClicked(HWND control) {
  TPeer* peer = PeerOf(control);
  if (auto* button = peer ? dynamic_cast<TButton*>(peer->owner) : nullptr) {
    Application->Dispatch(button->OnClick, button);
  }
}

// Files dropped from Explorer: the form's OnDropFiles, with the paths as
// the system's bytes.
void FilesDropped(HWND hwnd, HDROP drop) {
  std::vector<std::string> files;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring file(DragQueryFileW(drop, i, nullptr, 0), L'\0');
    DragQueryFileW(drop, i, file.data(), static_cast<UINT>(file.size() + 1));
    files.push_back(Narrow(file, CP_ACP));
  }
  DragFinish(drop);
  if (TForm* form = FormOf(hwnd); form && form->OnDropFiles) {
    Application->Dispatch([form, &files](TObject* sender) { form->OnDropFiles(sender, files); },
                          form);
  }
}

// The control with the focus, kept as the form goes inactive and given
// the focus again as it comes back; true when given.
bool FocusKeptOnActivation(HWND hwnd, WPARAM wp) {
  TPeer* peer = PeerOf(hwnd);
  if (!peer) return false;
  if (LOWORD(wp) == WA_INACTIVE) {
    if (HWND focus = GetFocus(); focus && IsChild(hwnd, focus)) peer->lastFocus = focus;
    return false;
  }
  if (!peer->lastFocus || !IsWindow(peer->lastFocus) || !IsWindowEnabled(peer->lastFocus)) {
    return false;
  }
  SetFocus(peer->lastFocus);
  return true;
}

LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wp) != BN_CLICKED || !lp) break;
      ButtonClicked(reinterpret_cast<HWND>(lp));
      return 0;
    case WM_CTLCOLORSTATIC:
      // Labels sit on the form's button-face background.
      SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DROPFILES:
      FilesDropped(hwnd, reinterpret_cast<HDROP>(wp));
      return 0;
    case kShownMessage:
      if (TForm* form = FormOf(hwnd)) Application->Dispatch(form->OnShow, form);
      return 0;
    case WM_ACTIVATE:
      if (FocusKeptOnActivation(hwnd, wp)) return 0;
      break;
    case WM_CLOSE:
      // Closing the main form (its close button, Alt-F4) ends the program.
      // The window goes at once; the form stays until the application goes,
      // for the work that is rolling back.
      if (IsMainForm(hwnd)) {
        ShowWindow(hwnd, SW_HIDE);
        Application->Terminate();
        return 0;
      }
      break;
    case WM_DESTROY:
      if (IsMainForm(hwnd)) Application->Terminate();
      break;
    case WM_QUERYENDSESSION:
      Application->Terminate();
      return TRUE;
    case WM_ENDSESSION:
      // Once this returns, the system may end the process at any moment.
      // Nothing more is needed: the system sends it, and a sent message
      // arrives only when this thread next asks for messages. The loop asks
      // for none once terminated, and ProcessMessages returns without
      // asking, so by then the stopped work has rolled back and returned.
      if (wp) Application->Terminate();
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void RegisterFormClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = FormProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kFormClass;
  RegisterClassExW(&wc);
  registered = true;
}

// Whether the font has a glyph for every character of text.
bool FontShows(HFONT font, const std::wstring& text) {
  if (text.empty()) return true;
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  std::vector<WORD> glyphs(text.size());
  DWORD n = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                             GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return n != GDI_ERROR &&
         std::none_of(glyphs.begin(), glyphs.end(), [](WORD g) { return g == 0xFFFF; });
}

HFONT MakeFont(const std::wstring& face, int height) {
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

int TextWidth(HDC dc, const std::wstring& text) {
  SIZE size{0, 0};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// line as lines no wider than width: between words, or anywhere in a word
// too long for a line of its own (the box breaks lines only at spaces).
std::vector<std::wstring> WrapLine(HDC dc, const std::wstring& line, int width) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  do {
    const int left = static_cast<int>(line.size() - start);
    int fit = 0;
    SIZE size{0, 0};
    GetTextExtentExPointW(dc, line.c_str() + start, left, width, &fit, nullptr, &size);
    if (fit >= left) {
      lines.push_back(line.substr(start));
      break;
    }
    std::size_t cut = start + std::max(fit, 1);
    if (std::size_t space = line.rfind(L' ', cut - 1);
        space != std::wstring::npos && space >= start) {
      const std::size_t end = std::min(line.find(L' ', space + 1), line.size());
      if (TextWidth(dc, line.substr(space + 1, end - space - 1)) <= width) cut = space + 1;
    }
    if (cut > start + 1 && IS_HIGH_SURROGATE(line[cut - 1])) --cut;  // not within a pair
    lines.push_back(line.substr(start, cut - start));
    start = cut;
  } while (start < line.size());
  return lines;
}

// A screen device context with the message box's font in it, for
// measuring, given back when it goes.
class TMessageFontDC {
 public:
  TMessageFontDC() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    font_ = CreateFontIndirectW(&metrics.lfMessageFont);
    dc_ = GetDC(nullptr);
    old_ = SelectObject(dc_, font_);
  }
  ~TMessageFontDC() {
    SelectObject(dc_, old_);
    ReleaseDC(nullptr, dc_);
    DeleteObject(font_);
  }
  TMessageFontDC(const TMessageFontDC&) = delete;
  TMessageFontDC& operator=(const TMessageFontDC&) = delete;
  HDC dc() const { return dc_; }

 private:
  HFONT font_;
  HDC dc_;
  HGDIOBJ old_;
};

// Each line of message, wrapped within width.
std::vector<std::vector<std::wstring>> WrappedLines(HDC dc, const std::wstring& message,
                                                    int width) {
  std::vector<std::vector<std::wstring>> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(message.find(L'\n', start), message.size());
    lines.push_back(WrapLine(dc, message.substr(start, end - start), width));
    if (end == message.size()) return lines;
    start = end + 1;
  }
}

// The width of the widest run of message with no space or LF in it.
int WidestRun(HDC dc, const std::wstring& message) {
  int widest = 0;
  for (std::size_t start = 0; start < message.size();) {
    const std::size_t end = std::min(message.find_first_of(L" \n", start), message.size());
    widest = std::max(widest, TextWidth(dc, message.substr(start, end - start)));
    start = end + 1;
  }
  return widest;
}

// The wrapped lines, count of them, joined by LF; where count is more than
// most, the first line and the last stay, as they sum the rest up, and as
// many of the lines between as fit, then "…" for the others.
std::wstring KeepLinesThatFit(const std::vector<std::vector<std::wstring>>& lines,
                              std::size_t count, std::size_t most) {
  const bool ends = lines.size() > 2 && count > most;
  const std::size_t last = ends ? lines.back().size() : 0;
  std::wstring fitted;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < lines.size() - (ends ? 1 : 0); ++i) {
    const std::vector<std::wstring>& wrapped = lines[i];
    if (count > most && shown + wrapped.size() + 1 + last > most && !(ends && i == 0)) {
      fitted += L"\u2026\n";
      break;
    }
    for (const std::wstring& line : wrapped) fitted += line + L'\n';
    shown += wrapped.size();
  }
  if (ends) {
    for (const std::wstring& line : lines.back()) fitted += line + L'\n';
  }
  if (!fitted.empty() && fitted.back() == L'\n') fitted.pop_back();
  return fitted;
}

// The message as the box can show it within the screen's work area: as it
// is where it fits, else long lines wrapped, and the lines it has no room
// for given way to a line "…" before the last, which stays with the first.
// The box's size is the system's own; the text is measured in its font,
// with room left for its icon, margins, button and title.
std::wstring FitMessage(const std::wstring& message) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(GetActiveWindow(), MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const TMessageFontDC measure;
  TEXTMETRICW text{};
  GetTextMetricsW(measure.dc(), &text);
  const int lineHeight = std::max<int>(1, text.tmHeight);
  // The box wraps lines wider than a limit of its own, and counts its
  // height for them in its own way (Wine's is under a third of the screen):
  // lines kept within a quarter of the work area are taken as they are.
  const int width = (work.right - work.left) / 4;
  const int height = (work.bottom - work.top) - GetSystemMetrics(SM_CYCAPTION) -
                     2 * GetSystemMetrics(SM_CYFIXEDFRAME) - 6 * lineHeight;
  const std::size_t most = std::max(1, height / lineHeight);
  const std::vector<std::vector<std::wstring>> lines = WrappedLines(measure.dc(), message, width);
  std::size_t count = 0;
  for (const std::vector<std::wstring>& wrapped : lines) count += wrapped.size();
  // A message that fits as it is keeps its lines: the box breaks them at
  // spaces, and widens for a run without one, up to the screen's width.
  if (count <= most && WidestRun(measure.dc(), message) <= (work.right - work.left) * 3 / 4) {
    return message;
  }
  return KeepLinesThatFit(lines, count, most);
}

}  // namespace

// TControl --------------------------------------------------------------

TControl::TControl(TComponent* Owner, TForm* Parent, Kind kind)
    : TComponent(Owner), peer_(std::make_unique<TPeer>()) {
  peer_->owner = this;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND parent = Parent ? Parent->peer()->hwnd : nullptr;
  const wchar_t* cls = L"STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE;
  switch (kind) {
    case Kind::kForm:
      RegisterFormClass();
      cls = kFormClass;
      style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
      peer_->scale = DisplayScale();
      break;
    case Kind::kLabel:
      style |= SS_LEFT | SS_NOPREFIX;
      peer_->isLabel = true;
      break;
    case Kind::kButton:
      cls = L"BUTTON";
      style |= BS_PUSHBUTTON | WS_TABSTOP;
      break;
    case Kind::kCheckBox:
      cls = L"BUTTON";
      style |= BS_AUTOCHECKBOX | WS_TABSTOP;
      break;
    case Kind::kComboBox:
      cls = L"COMBOBOX";
      style |= CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
      peer_->isComboBox = true;
      break;
  }
  peer_->hwnd = CreateWindowExW(0, cls, L"", style, 0, 0, 0, 0, parent, nullptr, instance, nullptr);
  SetWindowLongPtrW(peer_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(peer_.get()));
  if (Parent) {
    peer_->scale = Parent->peer()->scale;
    SendMessageW(peer_->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(Parent->peer()->font), TRUE);
    Parent->AddControl(this);
  }
}

TControl::~TControl() = default;

// Native windows have no names; controls are found by class and caption.
void TControl::NameChanged() {}

// The height a combo box's window is given: the closed box's and, below
// it, room for its dropped list.
constexpr int kComboBoxListRows = 8;

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
  const int height = peer_->isComboBox ? Height * kComboBoxListRows : Height;
  SetWindowPos(peer_->hwnd, nullptr, peer_->Scaled(Left), peer_->Scaled(Top), peer_->Scaled(Width),
               peer_->Scaled(height), SWP_NOZORDER | SWP_NOACTIVATE);
  if (peer_->isLabel) FitLabel(peer_.get());
}

void TControl::SetCaption(const std::string& Caption) {
  caption_ = Caption;
  SetWindowTextW(peer_->hwnd, Wide(Caption).c_str());
  if (peer_->isLabel) FitLabel(peer_.get());
}

void TControl::SetEnabled(bool Enabled) {
  enabled_ = Enabled;
  HWND hwnd = peer_->hwnd;
  const bool hadFocus = GetFocus() == hwnd;
  EnableWindow(hwnd, Enabled ? TRUE : FALSE);
  // Keys would reach nothing with the focus left on a disabled control.
  if (HWND parent = GetParent(hwnd); !Enabled && hadFocus && parent) {
    HWND next = GetNextDlgTabItem(parent, hwnd, FALSE);
    ::SetFocus(next && next != hwnd ? next : parent);
  }
}

void TControl::SetFocus() {
  // Where the form is not active, it takes the focus when it is again.
  if (HWND form = GetParent(peer_->hwnd); form && GetActiveWindow() != form) {
    if (TPeer* p = PeerOf(form)) p->lastFocus = peer_->hwnd;
    return;
  }
  ::SetFocus(peer_->hwnd);
}

TLabel::TLabel(TForm* Parent) : TControl(Parent, Parent, Kind::kLabel) {}

TButton::TButton(TForm* Parent) : TControl(Parent, Parent, Kind::kButton) {}

TCheckBox::TCheckBox(TForm* Parent) : TControl(Parent, Parent, Kind::kCheckBox) {}

bool TCheckBox::Checked() const {
  return SendMessageW(peer()->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TCheckBox::SetChecked(bool Checked) {
  SendMessageW(peer()->hwnd, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

TComboBox::TComboBox(TForm* Parent) : TControl(Parent, Parent, Kind::kComboBox) {}

void TComboBox::SetItems(const std::vector<std::string>& Items) {
  SendMessageW(peer()->hwnd, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : Items) {
    SendMessageW(peer()->hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
  }
  SetItemIndex(Items.empty() ? -1 : 0);
}

int TComboBox::ItemIndex() const {
  return static_cast<int>(SendMessageW(peer()->hwnd, CB_GETCURSEL, 0, 0));
}

void TComboBox::SetItemIndex(int ItemIndex) {
  SendMessageW(peer()->hwnd, CB_SETCURSEL, static_cast<WPARAM>(ItemIndex), 0);
}

// TForm -----------------------------------------------------------------

TForm::TForm(TComponent* Owner) : TControl(Owner, nullptr, Kind::kForm) { SetFont(TFont{}); }

TForm::~TForm() = default;

void TForm::SetBorderIcons(const std::vector<TBorderIcon>& icons) {
  LONG_PTR style = GetWindowLongPtrW(peer()->hwnd, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  for (TBorderIcon icon : icons) {
    switch (icon) {
      case TBorderIcon::biSystemMenu:
        style |= WS_SYSMENU;
        break;
      case TBorderIcon::biMinimize:
        style |= WS_MINIMIZEBOX;
        break;
      case TBorderIcon::biMaximize:
        style |= WS_MAXIMIZEBOX;
        break;
    }
  }
  SetWindowLongPtrW(peer()->hwnd, GWL_STYLE, style);
  SetWindowPos(peer()->hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void TForm::SetFont(const TFont& font) {
  TPeer* p = peer();
  HFONT made = MakeFont(Wide(font.Name), p->Scaled(font.Height));
  if (p->font) DeleteObject(p->font);
  p->font = made;
  for (TControl* c : controls_) {
    SendMessageW(c->peer()->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(made), TRUE);
  }
}

void TForm::UseButtonFaceColor() {
  // The window class paints with the button-face brush already.
  InvalidateRect(peer()->hwnd, nullptr, TRUE);
}

void TForm::Show() {
  const std::vector<TControl*> order = TabOrder();
  TPeer* p = peer();
  // Where the design's font lacks characters of the captions (an old bitmap
  // font and Chinese text), take the system's message font at the same size.
  std::wstring texts;
  for (TControl* c : controls_) texts += Wide(c->Caption());
  if (!FontShows(p->font, texts)) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW lf = {};
    GetObjectW(p->font, sizeof lf, &lf);
    lstrcpynW(lf.lfFaceName, metrics.lfMessageFont.lfFaceName, LF_FACESIZE);
    HFONT fallback = CreateFontIndirectW(&lf);
    if (!FontShows(fallback, texts)) {
      // Any installed face with Chinese glyphs: asked for by character set.
      DeleteObject(fallback);
      lf.lfFaceName[0] = L'\0';
      lf.lfCharSet = GB2312_CHARSET;
      fallback = CreateFontIndirectW(&lf);
    }
    DeleteObject(p->font);
    p->font = fallback;
    for (TControl* c : controls_) {
      SendMessageW(c->peer()->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fallback), TRUE);
      if (c->peer()->isLabel) FitLabel(c->peer());
    }
  }
  // Tab order is z-order among the controls that take focus.
  HWND after = HWND_TOP;
  for (TControl* c : order) {
    SetWindowPos(c->peer()->hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = c->peer()->hwnd;
  }
  DragAcceptFiles(p->hwnd, OnDropFiles ? TRUE : FALSE);
  ShowWindow(p->hwnd, SW_SHOWNORMAL);
  UpdateWindow(p->hwnd);
  if (!order.empty()) ::SetFocus(order.front()->peer()->hwnd);
  if (OnShow) PostMessageW(p->hwnd, kShownMessage, 0, 0);
}

TControl* TForm::ActiveControl() const {
  HWND focus = GetFocus();
  if (!focus || !IsChild(peer()->hwnd, focus)) focus = peer()->lastFocus;
  for (TControl* c : controls_) {
    if (c->peer()->hwnd == focus) return c;
  }
  return nullptr;
}

// TOpenDialog -----------------------------------------------------------

bool TOpenDialog::Execute() {
  if (Application && Application->Terminated()) return false;
  // "desc|pattern|..." becomes "desc\0pattern\0...\0\0".
  std::wstring filter = Wide(Filter);
  std::replace(filter.begin(), filter.end(), L'|', L'\0');
  filter.append(2, L'\0');
  std::wstring title = Wide(Title);
  std::vector<wchar_t> file(32768, L'\0');
  std::wstring last = gds::WidePath(FileName);
  std::copy_n(last.begin(), std::min(last.size(), file.size() - 1), file.begin());

  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetActiveWindow();
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
  // Explorer style, no read-only box, resizable; no must-exist checks.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&ofn)) return false;
  // Ended by the program's end (the main form closed meanwhile), which
  // some dialogs take for their OK.
  if (Application && Application->Terminated()) return false;
  // Paths are the system's own bytes, as everywhere in the converter.
  FileName = Narrow(file.data(), CP_ACP);
  return true;
}

// TApplication ----------------------------------------------------------

TApplication::TApplication(int, char**) : app_(std::make_unique<TAppPeer>()) {
  // The wide command line, not argv: argv holds what the code page could
  // not spell as '?'.
  int count = 0;
  if (wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) params_.push_back(Narrow(args[i], CP_ACP));
    LocalFree(args);
  }
  Application = this;
}

TApplication::~TApplication() {
  main_form_ = nullptr;  // its window's end is no request to end now
  forms_.clear();
  // A quit asked for and never met goes with the application.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  app_.reset();
  Application = nullptr;
}

void TApplication::Initialize() {}

void TApplication::Run() {
  if (!main_form_ || terminated_) return;
  main_form_->Show();
  MSG msg;
  while (!terminated_ && GetMessageW(&msg, nullptr, 0, 0) > 0) HandleMessage(msg);
  terminated_ = true;
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (!terminated_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminated_ = true;  // as the classic library does
      break;
    }
    HandleMessage(msg);
  }
}

bool TApplication::Terminated() const { return terminated_; }

void TApplication::Terminate() {
  terminated_ = true;
  // WM_QUIT ends any modal loop still running (a message box, the open
  // dialog), which leaves it for the loop outside; Run ends on the flag.
  PostQuitMessage(0);
}

std::string TApplication::Title() const {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (std::size_t dot = name.find_last_of(L'.'); dot != std::wstring::npos) name.resize(dot);
  return Narrow(name, CP_UTF8);
}

void TApplication::ShowError(const std::string& message, const std::string& /*details*/) {
  if (terminated_) return;
  MessageBoxW(GetActiveWindow(), FitMessage(Wide(message)).c_str(), Wide(Title()).c_str(),
              MB_OK | MB_ICONSTOP);
}
