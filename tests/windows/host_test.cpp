// The real Win32 host (under Wine here): the window's design and geometry
// rules, the timers, the end request, the error report, icon files, files,
// the shell's "open" and the folder lock.

#include "host/host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/icon_file.h"
#include "host/windows/win_browser.h"
#include "host/windows/win_files.h"
#include "host/windows/win_host.h"
#include "host/windows/win_lock.h"
#include "host/windows/win_text.h"

namespace quenwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RecordingEvents final : HostEvents {
  int resizes = 0;
  int closes = 0;
  int end_session_queries = 0;
  bool consent = true;
  std::function<void()> on_resize;
  void OnResize() override {
    ++resizes;
    if (on_resize) on_resize();
  }
  void OnCloseRequest() override { ++closes; }
  bool OnQueryEndSession() override {
    ++end_session_queries;
    return consent;
  }
  void OnSessionEnd() override { log.push_back("session end"); }
  void OnDocumentComplete(std::optional<std::string>) override {}
  void OnBrowserUnavailable() override {}
  void OnToolkitGone() override {}
  std::vector<std::string> log;  // what reached the launcher, in order, with ShowSpy's
};

// Notes in `log` every show and hide of a window (WM_SHOWWINDOW), through a
// window procedure put in front of the host's.
class ShowSpy {
 public:
  ShowSpy(HWND window, std::vector<std::string>& log) : window_(window), log_(log) {
    spy_ = this;
    original_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
  }
  ~ShowSpy() {
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    spy_ = nullptr;
  }
  ShowSpy(const ShowSpy&) = delete;
  ShowSpy& operator=(const ShowSpy&) = delete;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SHOWWINDOW) spy_->log_.push_back(wparam ? "shown" : "hidden");
    return CallWindowProcW(spy_->original_, window, message, wparam, lparam);
  }
  static inline ShowSpy* spy_ = nullptr;
  HWND window_;
  std::vector<std::string>& log_;
  WNDPROC original_ = nullptr;
};

// Handles the thread's messages until `done` holds or the deadline passes.
bool PumpUntil(WinHost& host, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = 5s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    host.Turn(5);
    if (done()) return true;
  }
  return done();
}

// Takes the WM_QUIT an ended host leaves in the thread's queue, which would
// end the next test's message loop at once.
void TakeQuit() {
  MSG quit;
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

fs::path FreshFolder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / fs::u8path("quenwick-host-test") / fs::u8path(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string Utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

class WinHostTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetEvents(&events_); }
  RecordingEvents events_;
  WinHost host_{GetModuleHandleW(nullptr)};
};

TEST_F(WinHostTest, WindowHasTheDesignLook) {
  HWND window = host_.window();
  EXPECT_EQ(host_.ClientWidth(), 640);
  EXPECT_EQ(host_.ClientHeight(), 480);
  EXPECT_EQ(host_.Left(), 0);
  EXPECT_EQ(host_.Top(), 0);
  wchar_t caption[64] = {};
  GetWindowTextW(window, caption, 64);
  EXPECT_EQ(std::wstring(caption), L"Quenwick");

  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
  HMENU menu = GetSystemMenu(window, FALSE);
  ASSERT_NE(menu, nullptr);
  for (UINT gone : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE}) {
    EXPECT_EQ(GetMenuState(menu, gone, MF_BYCOMMAND), UINT(-1)) << gone;
  }
  EXPECT_NE(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(-1));
  EXPECT_FALSE(IsWindowVisible(window));  // shown by Run only
}

TEST_F(WinHostTest, ClientSizeChangesRunTheResizeHandlerInsideTheSetter) {
  host_.SetLeft(100);
  host_.SetTop(50);
  host_.SetClientHeight(480);  // the value it has: nothing
  host_.SetClientWidth(640);
  EXPECT_EQ(events_.resizes, 0);

  host_.SetClientHeight(600);
  EXPECT_EQ(events_.resizes, 1);
  EXPECT_EQ(host_.ClientHeight(), 600);
  EXPECT_EQ(host_.ClientWidth(), 640);
  host_.SetClientWidth(800);
  EXPECT_EQ(events_.resizes, 2);
  EXPECT_EQ(host_.ClientWidth(), 800);
  // The top-left corner stays.
  EXPECT_EQ(host_.Left(), 100);
  EXPECT_EQ(host_.Top(), 50);

  // A handler that sets the size again runs once more inside itself and settles.
  events_.on_resize = [this] { host_.SetClientWidth(700); };
  host_.SetClientHeight(500);
  EXPECT_EQ(host_.ClientWidth(), 700);
  EXPECT_EQ(host_.ClientHeight(), 500);
  EXPECT_EQ(events_.resizes, 4);
}

TEST_F(WinHostTest, CloseAndLogOffReachTheLauncherAndNeverDestroyTheWindow) {
  HWND window = host_.window();
  // The close box, Alt+F4 and the taskbar's Close all arrive as these.
  SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(events_.closes, 2);
  EXPECT_TRUE(IsWindow(window));

  // Log-off asks the launcher; its answer is the consent.
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  events_.consent = false;
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
  EXPECT_EQ(events_.end_session_queries, 2);
  EXPECT_EQ(events_.closes, 2);

  // The sign-out was cancelled after all: nothing ends, nothing is told.
  EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_TRUE(events_.log.empty());
  EXPECT_FALSE(host_.terminated());
  EXPECT_TRUE(IsWindow(window));
}

// A stream of posted messages, as a runtime that posts its work to the UI
// thread without end: a message-only window of the thread's whose message,
// each time it is taken, is posted again, until `Stop` or the stream's end.
// Windows hands out WM_TIMER and input only while no posted message waits.
class PostedStream {
 public:
  explicit PostedStream(std::chrono::milliseconds length) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &Proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"QuenwickTestPostedStream";
    RegisterClassExW(&cls);
    window_ = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              cls.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    end_ = std::chrono::steady_clock::now() + length;
    PostMessageW(window_, kMessage, 0, 0);
  }
  ~PostedStream() {
    Stop();
    MSG msg;
    while (PeekMessageW(&msg, window_, kMessage, kMessage, PM_REMOVE)) {
    }
    DestroyWindow(window_);
  }
  PostedStream(const PostedStream&) = delete;
  PostedStream& operator=(const PostedStream&) = delete;

  void Stop() { end_ = std::chrono::steady_clock::now(); }
  // Still going: its message waits in the queue.
  bool Running() const { return running_; }
  long taken() const { return taken_; }

 private:
  static constexpr UINT kMessage = WM_APP + 0x300;
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<PostedStream*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || message != kMessage) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    ++self->taken_;
    self->running_ = std::chrono::steady_clock::now() < self->end_ &&
                     PostMessageW(window, kMessage, 0, 0) != FALSE;
    return 0;
  }
  HWND window_ = nullptr;
  std::chrono::steady_clock::time_point end_;
  bool running_ = true;
  long taken_ = 0;
};

// The stream is long enough that a tick it held would come only at its end;
// each tick must come while it still runs, and so well within its length.
constexpr auto kStreamLength = 10s;

TEST_F(WinHostTest, TicksAndStepsComeWhileAPostedMessageAlwaysWaits) {
  PostedStream stream(kStreamLength);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> order;
  int ticks = 0;
  TimerId id = 0;
  id = host_.StartTimer(100, [&] {
    order.push_back(stream.Running() ? "tick in the stream" : "tick after the stream");
    if (++ticks == 3) host_.StopTimer(id);
  });
  ASSERT_TRUE(PumpUntil(
      host_, [&] { return ticks == 3; }, kStreamLength));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStreamLength / 2);
  EXPECT_EQ(order, std::vector<std::string>(3, "tick in the stream"));
  EXPECT_GT(stream.taken(), 3);

  // A step comes after the messages waiting when it was posted, before those
  // posted after it, and while the stream goes on.
  order.clear();
  HWND window = host_.window();
  const auto mark = [&](const char* what) {
    host_.Post([&order, what] { order.push_back(what); });
  };
  mark("waiting before");
  host_.Post(
      [&] { order.push_back(stream.Running() ? "step in the stream" : "step after the stream"); });
  mark("posted after");
  ASSERT_TRUE(PumpUntil(
      host_, [&] { return order.size() == 3; }, kStreamLength));
  EXPECT_EQ(order,
            (std::vector<std::string>{"waiting before", "step in the stream", "posted after"}));
  EXPECT_TRUE(IsWindow(window));
}

// A tick is queued behind the messages that wait when it falls due, as a
// WM_TIMER would have come after them: a completion or a close that waits
// when the time-out falls due is taken first, as it always was.
TEST_F(WinHostTest, ATickThatFallsDueBehindWaitingMessagesComesAfterThem) {
  std::vector<std::string> order;
  TimerId id = 0;
  host_.Post([&] {
    id = host_.StartTimer(30, [&] {
      order.push_back("tick");
      host_.StopTimer(id);
    });
    host_.Post([&] { order.push_back("posted before the tick fell due"); });
    // Busy past the deadline, with messages waiting behind this one.
    Sleep(100);
  });
  host_.Post([&] { order.push_back("waiting at the deadline"); });
  ASSERT_TRUE(PumpUntil(host_, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"waiting at the deadline",
                                             "posted before the tick fell due", "tick"}));
}

// The system's modal loops (the error report's message box here; the move
// by the caption and the system menu alike) run their own GetMessage loop:
// a tick that falls due there comes there, stream or no stream, and the
// loop's own turn ends when the box does.
TEST_F(WinHostTest, TicksComeInsideTheSystemsModalLoopsWhileAPostedMessageAlwaysWaits) {
  PostedStream stream(kStreamLength);
  bool box_seen = false, stream_ran = false, reported = false;
  const TimerId id = host_.StartTimer(100, [&] {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box == nullptr) return;
    box_seen = true;
    stream_ran = stream.Running();
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  host_.Post([&] {
    host_.ShowErrorReport("Icon image is not valid");
    reported = true;
  });
  ASSERT_TRUE(PumpUntil(
      host_, [&] { return reported; }, kStreamLength));
  host_.StopTimer(id);
  EXPECT_TRUE(box_seen);
  EXPECT_TRUE(stream_ran) << "the tick waited for the stream's end";
}

TEST_F(WinHostTest, CaptionSetToItsTextChangesNothing) {
  host_.SetCaption("Tavro Caf\xC3\xA9");
  wchar_t caption[64] = {};
  GetWindowTextW(host_.window(), caption, 64);
  EXPECT_EQ(std::wstring(caption), L"Tavro Caf\u00e9");
  host_.SetCaption("Tavro Caf\xC3\xA9");
  GetWindowTextW(host_.window(), caption, 64);
  EXPECT_EQ(std::wstring(caption), L"Tavro Caf\u00e9");
}

TEST_F(WinHostTest, TimersRepeatUntilStoppedAndDoNotStack) {
  int ticks = 0;
  TimerId id = 0;
  id = host_.StartTimer(20, [&] {
    if (++ticks == 3) host_.StopTimer(id);  // a tick may stop its own timer
  });
  EXPECT_TRUE(PumpUntil(host_, [&] { return ticks == 3; }));
  PumpUntil(host_, [] { return false; }, 100ms);
  EXPECT_EQ(ticks, 3);

  // A tick that handles events for longer than its interval is not entered
  // again from inside itself.
  int depth = 0, deepest = 0, slow_ticks = 0;
  TimerId slow = 0;
  slow = host_.StartTimer(10, [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    PumpUntil(host_, [] { return false; }, 60ms);
    --depth;
    if (++slow_ticks == 2) host_.StopTimer(slow);
  });
  EXPECT_TRUE(PumpUntil(host_, [&] { return slow_ticks == 2; }));
  EXPECT_EQ(deepest, 1);
}

TEST_F(WinHostTest, ErrorReportIsAModalBoxTitledWithTheApplicationTitle) {
  std::wstring text, title;
  // Read and answer the box from a timer tick: its own loop delivers it.
  const TimerId id = host_.StartTimer(50, [&] {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box == nullptr) return;
    wchar_t buffer[256] = {};
    GetWindowTextW(box, buffer, 256);
    title = buffer;
    GetDlgItemTextW(box, 0xFFFF, buffer, 256);
    text = buffer;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  host_.ShowErrorReport("Icon image is not valid");
  host_.StopTimer(id);
  EXPECT_EQ(text, L"Icon image is not valid.");
  EXPECT_EQ(title, host::Widen(host_.title()));
}

TEST_F(WinHostTest, IconFilesThatAreNoIconsRaiseTheToolkitsErrors) {
  const fs::path folder = FreshFolder("icons");
  const auto write = [&](const char* name, std::string bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return Utf8(folder / name);
  };
  const struct {
    std::string path;
    std::string starts;
  } cases[] = {
      {Utf8(folder / "missing.ico"), "Cannot open file \""},
      {write("short.ico", std::string("\0\0\1", 3)), "Stream read error"},
      {write("cursor.cur", std::string("\0\0\2\0\1\0", 6) + std::string(16, '\0')),
       "Icon image is not valid"},
      {write("text.ico", "not an icon at all"), "Icon image is not valid"},
  };
  for (const auto& row : cases) {
    try {
      host_.LoadApplicationIcon(row.path);
      ADD_FAILURE() << row.path << " loaded";
    } catch (const HostError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(row.starts, 0), 0u) << error.what();
    }
  }
  const fs::path good = fs::u8path(QUENWICK_SOURCE_DIR) / "resources" / "quenwick.ico";
  EXPECT_NO_THROW(host_.LoadApplicationIcon(Utf8(good)));
  EXPECT_NE(SendMessageW(host_.window(), WM_GETICON, ICON_BIG, 0), 0);
}

TEST_F(WinHostTest, OnlyARegularFileIsReadAsAnIconAndOnlyUpToTheBound) {
  const fs::path good = fs::u8path(QUENWICK_SOURCE_DIR) / "resources" / "quenwick.ico";
  std::ifstream in(good, std::ios::binary);
  const std::string icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(icon.empty());
  const fs::path folder = FreshFolder("bound");
  const auto padded = [&](const char* name, std::size_t size) {
    std::string bytes = icon;
    bytes.resize(size, '\0');
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return Utf8(folder / name);
  };
  // A file at the bound is read; one byte more is no icon, whatever it holds.
  EXPECT_NO_THROW(host_.LoadApplicationIcon(padded("at.ico", host::kMaxIconFileBytes)));
  const auto shown = SendMessageW(host_.window(), WM_GETICON, ICON_BIG, 0);
  EXPECT_NE(shown, 0);
  try {
    host_.LoadApplicationIcon(padded("past.ico", host::kMaxIconFileBytes + 1));
    ADD_FAILURE() << "a file past the bound was taken";
  } catch (const HostError& error) {
    EXPECT_STREQ(error.what(), "Icon image is not valid");
  }
  EXPECT_EQ(SendMessageW(host_.window(), WM_GETICON, ICON_BIG, 0), shown);

  // A device is no icon file: nothing read, nothing said, the icon as it was.
  EXPECT_NO_THROW(host_.LoadApplicationIcon("NUL"));
  EXPECT_EQ(SendMessageW(host_.window(), WM_GETICON, ICON_BIG, 0), shown);

  // Nor is a pipe, which would hold a reader until its writer writes.
  const std::wstring name = L"\\\\.\\pipe\\quenwick-icon-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::optional<std::string> error;
  std::thread reader([&] {
    try {
      host_.LoadApplicationIcon(host::Narrow(name));
    } catch (const HostError& e) {
      error = e.what();
    }
    SetEvent(done);
  });
  // Generous: the read either never starts or never ends.
  const bool returned = WaitForSingleObject(done, 20000) == WAIT_OBJECT_0;
  CloseHandle(pipe);  // ends a read that waits, so that the thread can be joined
  reader.join();
  CloseHandle(done);
  EXPECT_TRUE(returned) << "the pipe was read";
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(SendMessageW(host_.window(), WM_GETICON, ICON_BIG, 0), shown);
}

TEST(WinHostIcons, EdgesComeFromTheMetricsAtTheWindowsDpi) {
  static UINT asked_dpi = 0;
  const host::MetricForDpiFn scaled = [](int index, UINT dpi) -> int {
    asked_dpi = dpi;
    const int at96 = index == SM_CXICON ? 32 : index == SM_CXSMICON ? 16 : 0;
    return MulDiv(at96, int(dpi), 96);
  };
  EXPECT_EQ(host::IconEdgesAt(96, scaled), (host::IconEdges{32, 16}));
  EXPECT_EQ(host::IconEdgesAt(144, scaled), (host::IconEdges{48, 24}));
  EXPECT_EQ(asked_dpi, 144u);
  EXPECT_EQ(host::IconEdgesAt(192, scaled), (host::IconEdges{64, 32}));
  // A metric the system cannot give: the large icon's default, half of it.
  const host::MetricForDpiFn none = [](int, UINT) { return 0; };
  EXPECT_EQ(host::IconEdgesAt(144, none), (host::IconEdges{host::kLargeIconSize, 16}));
  // Without GetSystemMetricsForDpi: the system DPI's sizes, whatever the window's.
  EXPECT_EQ(host::IconEdgesAt(192, nullptr),
            (host::IconEdges{GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CXSMICON)}));
}

int IconWidth(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

TEST_F(WinHostTest, CaptionAndTaskbarGetTheSmallImageOfEachIcon) {
  const int small = GetSystemMetrics(SM_CXSMICON);
  // The built-in icon's, from the window class.
  EXPECT_EQ(IconWidth(reinterpret_cast<HICON>(GetClassLongPtrW(host_.window(), GCLP_HICONSM))),
            small);
  // A file's (16 to 64 pixels): its small image beside the large one.
  const fs::path file = fs::u8path(QUENWICK_SOURCE_DIR) / "resources" / "quenwick.ico";
  host_.LoadApplicationIcon(Utf8(file));
  const auto icon = [&](WPARAM which) {
    return reinterpret_cast<HICON>(SendMessageW(host_.window(), WM_GETICON, which, 0));
  };
  EXPECT_EQ(IconWidth(icon(ICON_SMALL)), small);
  EXPECT_EQ(IconWidth(icon(ICON_BIG)), GetSystemMetrics(SM_CXICON));
}

TEST_F(WinHostTest, IconsArePickedAgainAtTheNewDpiOfTheWindow) {
  const host::MetricForDpiFn for_dpi = host::SystemMetricForDpi();
  if (for_dpi == nullptr) GTEST_SKIP() << "no GetSystemMetricsForDpi here";
  const auto icon = [&](WPARAM which) {
    return reinterpret_cast<HICON>(SendMessageW(host_.window(), WM_GETICON, which, 0));
  };
  // What WM_DPICHANGED brings: the new DPI, and a rectangle (here the window's own).
  const auto move_to = [&](UINT dpi) {
    RECT outer{};
    GetWindowRect(host_.window(), &outer);
    SendMessageW(host_.window(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&outer));
  };
  // The built-in icon, and then a file's.
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "icon file" : "built-in icon");
    if (from_file) {
      host_.LoadApplicationIcon(
          Utf8(fs::u8path(QUENWICK_SOURCE_DIR) / "resources" / "quenwick.ico"));
    }
    for (const UINT dpi : {192u, 144u, 96u}) {
      SCOPED_TRACE(dpi);
      move_to(dpi);
      EXPECT_EQ(IconWidth(icon(ICON_BIG)), for_dpi(SM_CXICON, dpi));
      EXPECT_EQ(IconWidth(icon(ICON_SMALL)), for_dpi(SM_CXSMICON, dpi));
    }
  }
}

TEST(WinHostEnd, RequestMadeBeforeRunIsTakenRightAfterTheFirstShow) {
  WinHost host(GetModuleHandleW(nullptr));
  RecordingEvents events;
  host.SetEvents(&events);
  host.RequestEnd();
  host.Turn(0);  // not taken before the window has been shown
  EXPECT_FALSE(host.terminated());
  ShowSpy spy(host.window(), events.log);
  bool visible_at_end = true;
  host.SetEndAtOnce([&] {
    events.log.push_back("end");
    visible_at_end = IsWindowVisible(host.window()) != 0;
  });
  host.Run();
  EXPECT_TRUE(host.terminated());
  // Shown for a moment, then off the screen before anything else is done.
  EXPECT_EQ(events.log, (std::vector<std::string>{"shown", "hidden", "end"}));
  EXPECT_FALSE(visible_at_end);
  TakeQuit();
}

TEST(WinHostEnd, EndOfTheSessionEndsInsideTheMessageWithTheWindowHidden) {
  WinHost host(GetModuleHandleW(nullptr));
  RecordingEvents events;
  host.SetEvents(&events);
  ShowSpy spy(host.window(), events.log);
  host.SetEndAtOnce([&] { events.log.push_back("end"); });
  bool ended_inside = false;
  TimerId id = 0;
  id = host.StartTimer(10, [&] {
    host.StopTimer(id);
    HWND window = host.window();
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
    // The session may end as soon as the message returns: no end request
    // waits for the loop.
    ended_inside = host.terminated();
  });
  host.Run();
  EXPECT_TRUE(ended_inside);
  EXPECT_EQ(events.end_session_queries, 1);
  EXPECT_EQ(events.log, (std::vector<std::string>{"shown", "session end", "hidden", "end"}));
  EXPECT_EQ(events.closes, 0);
  TakeQuit();
}

// The end's cap: another run of this test program (the test below) whose
// end waits for ever is ended by the watchdog all the same, with exit code 0.
TEST(WinHostEnd, TheCapEndsTheProcessWithZeroWhateverTheEndWaitsFor) {
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), MAX_PATH));
  std::wstring command = L"\"" + exe +
                         L"\" --gtest_also_run_disabled_tests "
                         L"--gtest_filter=WinHostEnd.DISABLED_AnEndThatWaitsForEver";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // none: its report is its exit code
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info));
  CloseHandle(info.hThread);
  // Generous: a held end would never come at all.
  const DWORD waited = WaitForSingleObject(info.hProcess, 30000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 99);
  DWORD code = 99;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the end held the process";
  EXPECT_EQ(code, 0u);
}

// Run only by the test above.
TEST(WinHostEnd, DISABLED_AnEndThatWaitsForEver) {
  WinHost host(GetModuleHandleW(nullptr));
  RecordingEvents events;
  host.SetEvents(&events);
  host.SetEndCap(200);
  host.SetEndAtOnce([] { Sleep(INFINITE); });
  host.RequestEnd();
  host.Run();
  FAIL() << "the end returned";
}

// An installer's Restart Manager closes the program while the session goes
// on: consent without asking, and, once it closes, the end inside the
// message without the game (the session's end), whatever the close rule
// says: the installer is replacing files, often the game's own.
TEST(WinHostEnd, TheRestartManagersCloseEndsWithoutTheGameInsideTheMessage) {
  WinHost host(GetModuleHandleW(nullptr));
  RecordingEvents events;
  host.SetEvents(&events);
  ShowSpy spy(host.window(), events.log);
  host.SetEndAtOnce([&] { events.log.push_back("end"); });
  bool ended_inside = false;
  TimerId id = 0;
  id = host.StartTimer(10, [&] {
    host.StopTimer(id);
    HWND window = host.window();
    events.consent = false;
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
    // Cancelled (another program said no): nothing at all.
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP), 0);
    EXPECT_FALSE(host.terminated());
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP), 0);
    ended_inside = host.terminated();
  });
  host.Run();
  EXPECT_TRUE(ended_inside);
  EXPECT_EQ(events.end_session_queries, 0) << "the Restart Manager's query is never refused";
  EXPECT_EQ(events.log, (std::vector<std::string>{"shown", "session end", "hidden", "end"}));
  EXPECT_EQ(events.closes, 0) << "taken for the close box's";
  TakeQuit();
}

TEST(WinHostFiles, RegularFileIsAnExistingEntryThatIsNoFolder) {
  const fs::path folder = FreshFolder("Caf\xC3\xA9 Racing");
  std::ofstream(folder / "game.exe") << "x";
  fs::create_directories(folder / "bin");
  EXPECT_TRUE(host::IsRegularFile(Utf8(folder / "game.exe")));
  EXPECT_FALSE(host::IsRegularFile(Utf8(folder / "bin")));
  EXPECT_FALSE(host::IsRegularFile(Utf8(folder / "missing.exe")));
  EXPECT_FALSE(host::IsRegularFile(Utf8(folder / "missing" / "game.exe")));
  EXPECT_FALSE(host::IsRegularFile(""));

  // Relative paths are taken from the current directory.
  host::ChangeDirectory(Utf8(folder));
  EXPECT_TRUE(host::IsRegularFile("game.exe"));
  EXPECT_FALSE(host::IsRegularFile("bin"));
  EXPECT_THROW(host::ChangeDirectory(Utf8(folder / "missing")), HostError);
}

TEST(WinHostFiles, TreeRemovalTakesEveryFolderAndFileButWhatIsHeldOpen) {
  const fs::path root = FreshFolder("remove me");
  fs::create_directories(root / "EBWebView" / "Default" / "Cache");
  std::ofstream(root / "EBWebView" / "Local State") << "{}";
  std::ofstream(root / "EBWebView" / "Default" / "Cache" / "data_0") << "x";
  const fs::path read_only = root / "EBWebView" / "Default" / "read-only";
  std::ofstream(read_only) << "x";
  SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(host::RemoveTreeWithoutFollowingLinks(root.wstring()));
  EXPECT_FALSE(fs::exists(root));

  // A file that its writer holds stays, and so do the folders around it.
  fs::create_directories(root / "held");
  std::ofstream(root / "gone") << "x";
  HANDLE held = CreateFileW((root / "held" / "lock").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(host::RemoveTreeWithoutFollowingLinks(root.wstring()));
  CloseHandle(held);
  EXPECT_TRUE(fs::exists(root / "held" / "lock"));
  EXPECT_FALSE(fs::exists(root / "gone"));
  // A read-only file with another name outside (a hard link): its read-only
  // attribute is the other name's too, so it stays, read-only, and so does
  // what the other name holds.
  const fs::path outside = FreshFolder("outside the tree") / "theirs.txt";
  std::ofstream(outside) << "not the launcher's";
  ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_directories(root / "linked");
  const fs::path link = root / "linked" / "theirs.txt";
  if (CreateHardLinkW(link.c_str(), outside.c_str(), nullptr)) {
    EXPECT_FALSE(host::RemoveTreeWithoutFollowingLinks((root / "linked").wstring()));
    EXPECT_TRUE(fs::exists(link));
    const DWORD attributes = GetFileAttributesW(outside.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "the other name changed";
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not the launcher's");
    SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(link.c_str());
  } else {
    ADD_FAILURE() << "no hard link could be made (error " << GetLastError() << ")";
  }
  SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
  // A path that is not there is removed already.
  EXPECT_TRUE(host::RemoveTreeWithoutFollowingLinks((root / "missing").wstring()));
  EXPECT_TRUE(host::RemoveTreeWithoutFollowingLinks(root.wstring()));
  EXPECT_FALSE(fs::exists(root));
}

TEST(WinHostFiles, OpenStartsTheFileWithTheCurrentFolderAsItsWorkingDirectory) {
  const fs::path folder = FreshFolder("open me");
  fs::create_directories(folder / "bin");
  std::ofstream(folder / "bin" / "run.bat", std::ios::binary) << "@echo %CD%> \"" << Utf8(folder / "cwd.txt") << "\"\r\n";
  host::ChangeDirectory(Utf8(folder));
  host::OpenFile("bin\\run.bat");
  // The batch file runs in a process of its own: wait for its line.
  std::string cwd;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(folder / "cwd.txt", std::ios::binary);
    // Whole once its line end (CR LF) is there.
    if (std::getline(in, cwd) && !cwd.empty() && cwd.back() == '\r') break;
    cwd.clear();
    std::this_thread::sleep_for(50ms);
  }
  while (!cwd.empty() && (cwd.back() == ' ' || cwd.back() == '\r')) cwd.pop_back();
  EXPECT_EQ(fs::path(cwd).filename(), fs::path("open me"));
  // A file that is not there: nothing happens, nothing is shown.
  EXPECT_NO_THROW(host::OpenFile("missing.exe"));
}

TEST(WinHostLock, OneLockPerFolderWhateverItsSpelling) {
  const fs::path folder = FreshFolder("Lock Here");
  const std::string name = host::FolderLockName(Utf8(folder));
  std::string other = Utf8(folder);
  for (auto& c : other) {
    if (c == '\\') c = '/';
    c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(host::FolderLockName(other + "/"), name);
  EXPECT_NE(host::FolderLockName(Utf8(folder.parent_path())), name);
  EXPECT_EQ(name.find('\\', 6), std::string::npos);  // only the namespace's

  EXPECT_EQ(host::LockFolder(Utf8(folder)), host::FolderLock::kHeld);
  EXPECT_EQ(host::LockFolder(other), host::FolderLock::kTaken);
}

// A short (8.3) name of the game's folder is the same folder: the same lock,
// and so the same browser profile, which the lock keeps to one launcher.
TEST(WinHostLock, AShortNameIsTheSameFolderForTheLockAndTheProfile) {
  const fs::path folder = FreshFolder("A Rather Long Game Folder");
  wchar_t buffer[MAX_PATH];
  const DWORD size = GetShortPathNameW(folder.c_str(), buffer, MAX_PATH);
  ASSERT_GT(size, 0u);
  ASSERT_LT(size, DWORD(MAX_PATH));
  const std::wstring short_name(buffer, size);
  if (short_name == folder.wstring()) GTEST_SKIP() << "no short names on this volume";
  const std::wstring final_path = host::FinalFolderPath(folder.wstring());
  EXPECT_EQ(host::FinalFolderPath(short_name), final_path);
  EXPECT_EQ(final_path.rfind(L"\\\\?\\", 0), std::wstring::npos) << "the prefix stayed";
  EXPECT_EQ(host::FolderLockName(host::Narrow(short_name)), host::FolderLockName(Utf8(folder)));
  const std::wstring profile = host::WebView2Browser::ProfileFolder(folder.wstring());
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(host::WebView2Browser::ProfileFolder(short_name), profile);
  EXPECT_EQ(host::WebView2Browser::ProfileFolder(folder.wstring() + L"\\"), profile);
  EXPECT_NE(host::WebView2Browser::ProfileFolder(folder.parent_path().wstring()), profile);
}

TEST(WinHostTitle, NameUpToTheFirstDotTheRestInLowerCase) {
  const struct {
    const char* path;
    const char* title;
  } rows[] = {
      {R"(C:\Games\quenwick.exe)", "quenwick"},
      {R"(C:\Games\QUENWICK.EXE)", "Quenwick"},
      {R"(C:\Games\Tavro.Launcher.exe)", "Tavro"},
      {"C:\\Games\\\xC3\x89" "CLAIR.exe", "\xC3\x89" "clair"},
  };
  for (const auto& row : rows) EXPECT_EQ(host::ApplicationTitle(row.path), row.title) << row.path;
}

}  // namespace
}  // namespace quenwick
