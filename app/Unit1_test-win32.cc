// The real window on the Win32 backend, driven inside this process: its
// label as drawn, and libraries dropped onto it. The exports land on the
// (test prefix's) desktop. The window opens what this process's command
// line names, as the program does: choose and order the tests with
// GTEST_FILTER and GTEST_SHUFFLE in the environment, not with options.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "convert/system-win32.h"
#include "convert/system.h"
#include "convert/target_path.h"
#include "convert/test_util.h"
#include "ui/test_util-win32.h"

namespace {

using gds::test::MakeLibrary;
using gds::test::MakeRecord;
using gds::test::ReadFile;
using gds::test::WriteFile;

const std::wstring kDone = L"转载完成    ";
const std::wstring kFailed = L"转换失败";

std::wstring TextOf(HWND hwnd) {
  wchar_t buf[1024] = {};
  GetWindowTextW(hwnd, buf, 1024);
  return buf;
}

// Each test starts where a user starts: a fresh window, no shared export
// on the desktop, and libraries of its own; what it leaves goes with it.
class Unit1Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(gds::DesktopFolder(&desktop, &err), gds::TFailureKind::kNone) << err;
    RemoveSharedExport();
    static char name[] = "unit1_tests";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<TApplication>(1, argv);
    Application->Initialize();
    Application->CreateForm(&Form1);
    Form1->Show();
    form = FindWindowW(L"TLexiwenForm", L"LexiwenII 词库转换器");
    ASSERT_TRUE(form);
    // The status label, not the one that names the format list.
    while ((label = FindWindowExW(form, label, L"Static", nullptr)) != nullptr &&
           TextOf(label) == L"导出格式") {
    }
    HandleMessagesAndPaint();
  }
  void TearDown() override {
    application.reset();
    Form1 = nullptr;
    if (!desktop.empty()) RemoveSharedExport();
  }

  // Handles the messages waiting, and lets the window paint all it has
  // pending.
  void HandleMessagesAndPaint() {
    UpdateWindow(form);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    RedrawWindow(form, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  }

  RECT LabelRect() {
    RECT r;
    GetWindowRect(label, &r);
    MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

  // Drops files onto the form as Explorer does; returns the text of the
  // box that follows, if any, answered as a user would.
  std::wstring Drop(const std::vector<std::string>& files) {
    std::wstring list;
    for (const std::string& f : files) list += gds::WidePath(f) + L'\0';
    list += L'\0';
    HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(mem));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(),
           list.size() * sizeof(wchar_t));
    GlobalUnlock(mem);
    std::wstring text;
    gds::test::TDialogWatch box([&text](HWND b) {
      text = TextOf(GetDlgItem(b, 0xFFFF));  // the message's static control
      PostMessageW(b, WM_COMMAND, IDOK, 0);
    });
    SendMessageW(form, WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
    box.Wait();
    return text;
  }

  // The shared export on the desktop.
  std::string SharedExport() const {
    return desktop + "\\" + gds::SystemTextFromUtf8(gds::kSharedExportName);
  }
  void RemoveSharedExport() { DeleteFileW(gds::WidePath(SharedExport()).c_str()); }

  std::unique_ptr<TApplication> application;
  HWND form = nullptr, label = nullptr;
  std::string desktop;
  gds::test::TempDir libs;
};

TEST_F(Unit1Win32Test, LabelHoldsItsWholeTextInItsOwnFont) {
  ASSERT_TRUE(label);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
  for (const char* caption : {kCreditText, "正在转换...", "转载完成    ", "转换失败"}) {
    Form1->Label1->SetCaption(caption);
    const std::wstring text = gds::WideFromText(caption, CP_UTF8);
    HDC dc = GetDC(label);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    RECT r = LabelRect();
    EXPECT_GE(r.right - r.left, size.cx) << caption;
    EXPECT_EQ(r.left, MulDiv(80, GetDeviceCaps(GetDC(nullptr), LOGPIXELSY), 96)) << caption;
  }
}

// The format list sits in the free space below the label, after the
// written controls in the tab order, which keep their written places; it
// starts at the written export.
TEST_F(Unit1Win32Test, FormatListBelowTheWrittenControls) {
  HWND list = FindWindowExW(form, nullptr, L"ComboBox", nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(SendMessageW(list, CB_GETCOUNT, 0, 0), 6);
  EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), 0);
  const int dpi = GetDeviceCaps(GetDC(nullptr), LOGPIXELSY);
  auto rect = [this](HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  struct Written {
    const wchar_t* caption;
    int left, top, width, height;
  } written[] = {{L"打开gds文件", 128, 128, 89, 25},
                 {L"追加方式", 128, 48, 97, 17},
                 {L"包括音标", 128, 88, 81, 17}};
  for (const Written& w : written) {
    HWND control = FindWindowExW(form, nullptr, L"Button", w.caption);
    ASSERT_TRUE(control);
    const RECT r = rect(control);
    EXPECT_EQ(r.left, MulDiv(w.left, dpi, 96));
    EXPECT_EQ(r.top, MulDiv(w.top, dpi, 96));
    EXPECT_EQ(r.right - r.left, MulDiv(w.width, dpi, 96));
    EXPECT_EQ(r.bottom - r.top, MulDiv(w.height, dpi, 96));
  }
  const RECT r = rect(list);
  EXPECT_EQ(r.left, MulDiv(144, dpi, 96));
  EXPECT_GT(r.top, LabelRect().bottom);
  RECT client{};
  GetClientRect(form, &client);
  EXPECT_LE(r.bottom, client.bottom);
  EXPECT_EQ(GetNextDlgTabItem(form, FindWindowExW(form, nullptr, L"Button", L"包括音标"), FALSE),
            list);
}

// The captions' font has their glyphs: drawn, they are not the boxes of a
// missing glyph, whatever the locale.
TEST_F(Unit1Win32Test, CaptionsAreNotMissingGlyphs) {
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
  auto draw = [font](const std::wstring& text) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 400, 40);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    HGDIOBJ oldFont = SelectObject(dc, font);
    const RECT whole{0, 0, 400, 40};
    RECT r = whole;
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_NOPREFIX);
    const std::vector<COLORREF> pixels = gds::test::Pixels(dc, whole);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return pixels;
  };
  for (const wchar_t* caption : {L"转载完成", L"追加方式", L"包括音标", L"词库转换器"}) {
    const std::wstring boxes(wcslen(caption), L'\x25A1');
    EXPECT_NE(draw(caption), draw(boxes)) << gds::TextFromWide(caption, CP_UTF8);
  }
}

// After a run and the next click, the label's area looks as it did at start:
// what the longer texts covered is drawn over again.
TEST_F(Unit1Win32Test, LabelAreaIsRepaintedWhole) {
  Form1->Label1->SetCaption(kCreditText);
  HandleMessagesAndPaint();
  RECT area = LabelRect();
  area.right += 200;  // whatever a longer text may have covered
  const std::vector<COLORREF> atStart = gds::test::Pixels(form, area);
  for (const char* caption : {"正在转换...", "转载完成    ", kCreditText}) {
    Form1->Label1->SetCaption(caption);
    HandleMessagesAndPaint();
  }
  EXPECT_EQ(gds::test::Pixels(form, area), atStart);
}

// Libraries dropped onto the window go in order; a folder among them is
// refused and named in the one box at the end.
TEST_F(Unit1Win32Test, DroppedLibrariesAreConvertedInOrder) {
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("a", "", "1")}));
  WriteFile(libs / "b.gds", MakeLibrary({MakeRecord("b", "", "2")}));
  CreateDirectoryW(gds::WidePath(libs / "folder.gds").c_str(), nullptr);
  const std::string shared = SharedExport();
  ASSERT_TRUE(Form1->CheckBox1->Checked());

  std::wstring box = Drop({libs / "a.gds", libs / "folder.gds", libs / "b.gds"});
  EXPECT_EQ(TextOf(label), kFailed);
  EXPECT_EQ(box.rfind(L"2 个词库已转换，1 个失败", 0), 0u);
  EXPECT_NE(box.find(gds::WidePath(libs / "folder.gds")), std::wstring::npos);
  EXPECT_EQ(ReadFile(shared), "a\t//1\r\nb\t//2\r\n");

  box = Drop({libs / "b.gds", libs / "a.gds"});
  EXPECT_EQ(box, L"");
  EXPECT_EQ(TextOf(label), kDone);
  EXPECT_EQ(ReadFile(shared), "a\t//1\r\nb\t//2\r\nb\t//2\r\na\t//1\r\n");
}

// A folder dropped stands for the libraries directly in it, in name order.
TEST_F(Unit1Win32Test, DroppedFolderStandsForItsLibraries) {
  WriteFile(libs / "b.gds", MakeLibrary({MakeRecord("second", "", "")}));
  WriteFile(libs / "A.GDS", MakeLibrary({MakeRecord("first", "", "")}));
  CreateDirectoryW(gds::WidePath(libs / "sub.gds").c_str(), nullptr);
  const std::string shared = SharedExport();
  EXPECT_EQ(Drop({libs.path()}), L"");
  EXPECT_EQ(TextOf(label), kDone);
  EXPECT_EQ(ReadFile(shared), "first\t//\r\nsecond\t//\r\n");
}

// After a batch the focus is back on the control that had it, so that
// Space presses the button at once; after the box at the end too.
TEST_F(Unit1Win32Test, FocusIsBackAfterABatch) {
  WriteFile(libs / "a.gds", MakeLibrary({MakeRecord("a", "", "1")}));
  HWND button = FindWindowExW(form, nullptr, L"Button", L"打开gds文件");
  ASSERT_TRUE(button);
  SetForegroundWindow(form);
  SetFocus(button);
  ASSERT_EQ(GetFocus(), button);
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool box;  // a failure's box at the end
  } cases[] = {
      {"converted", {libs / "a.gds"}, false},
      {"a failure, said in a box", {libs / "missing.gds"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Drop(c.files).empty(), !c.box) << c.name;
    HandleMessagesAndPaint();
    // The X server under Wine may take the window's activation away in
    // its own time; an inactive form gives the focus back when it is
    // active again, so what counts then is where it will go.
    if (GetActiveWindow() == form) {
      EXPECT_EQ(GetFocus(), button) << c.name;
    } else {
      EXPECT_EQ(Form1->ActiveControl(), Form1->Button1) << c.name << " (the form is inactive)";
    }
  }
}

}  // namespace
