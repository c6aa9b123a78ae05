#include "host/windows/win_host.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_dir.h"
#include "host/icon_file.h"
#include "host/page_address.h"
#include "host/stderr_lines.h"
#include "host/windows/win_browser.h"
#include "host/windows/win_dialog_sweep.h"
#include "host/windows/resource_ids.h"
#include "host/windows/win_files.h"
#include "host/windows/win_library.h"
#include "host/windows/win_loading_picture.h"
#include "host/windows/win_text.h"
#include "options/options.h"

namespace quenwick {
namespace host {

std::string ApplicationTitle(const std::string& exe_path) {
  std::wstring name = Widen(exe_path.substr(exe_path.find_last_of("\\/:") + 1));
  name = name.substr(0, name.find(L'.'));
  if (name.size() > 1) CharLowerBuffW(name.data() + 1, DWORD(name.size() - 1));
  return Narrow(name);
}

IconEdges IconEdgesAt(UINT dpi, MetricForDpiFn for_dpi) {
  const auto metric = [&](int index) {
    return for_dpi != nullptr ? for_dpi(index, dpi) : GetSystemMetrics(index);
  };
  IconEdges edges{metric(SM_CXICON), metric(SM_CXSMICON)};
  if (edges.large <= 0) edges.large = kLargeIconSize;
  if (edges.small <= 0) edges.small = edges.large / 2;
  return edges;
}

MetricForDpiFn SystemMetricForDpi() {
  static const auto for_dpi =
      LibraryFunction<MetricForDpiFn>(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi");
  return for_dpi;
}

}  // namespace host

namespace {

constexpr wchar_t kWindowClass[] = L"QuenwickLauncher";
// The end request, queued behind whatever is waiting already.
constexpr UINT kEndMessage = WM_APP + 1;
// The next of the browser's events, queued in browser_events_.
constexpr UINT kBrowserEventMessage = WM_APP + 2;
// A timer's tick, queued when the timer fell due; wParam: the timer's id.
constexpr UINT kTimerDueMessage = WM_APP + 3;
// The oldest of the steps Post queued; one message a step.
constexpr UINT kPostedStepMessage = WM_APP + 4;
// Behind the posted messages a turn of the loop takes; wParam: the turn's number.
constexpr UINT kTurnMessage = WM_APP + 5;
// The system's own timer message (the caret's blink and the like), which
// Wine and Windows hand out with WM_TIMER's low priority.
constexpr UINT kSystemTimerMessage = 0x0118;
// How many input and timer messages one turn takes at most: an input flood
// cannot hold the posted messages, the ticks among them, either.
constexpr int kInputPerTurn = 64;

// The host whose clock the WH_GETMESSAGE hook reads on this thread.
thread_local WinHost* t_hooked_host = nullptr;

// The end's watchdog: the browser's process once it is known, and the cap.
struct EndWatch {
  std::atomic<HANDLE> browser{nullptr};
  DWORD cap_ms = 0;
};

DWORD WINAPI WatchTheEnd(void* param) {
  auto* watch = static_cast<EndWatch*>(param);
  Sleep(watch->cap_ms);
  // Still here at the cap: something at the end waits on another process (a
  // hung window of the runtime's, the browser's shutdown). The browser goes
  // first, since its processes would otherwise outlive ours by their own
  // clock, then this process, with the exit code of every road.
  if (HANDLE browser = watch->browser.load()) TerminateProcess(browser, 1);
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);
}

EndWatch* g_end_watch = nullptr;  // made once, at the end; never freed
// The windows of the page's that the sweep closes and tells of on stderr.
constexpr std::size_t kMostClosedWindowLines = 20;

// The design: a fixed dialog frame with a caption and a close box.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;
constexpr int kDesignWidth = 640, kDesignHeight = 480;
constexpr int kPictureLeft = 304, kPictureTop = 224;

// Windows 10 1607 and later scale per monitor; before that (and where these
// are missing) the system DPI serves.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <typename Fn>
Fn User32Function(const char* name) {
  return host::LibraryFunction<Fn>(GetModuleHandleW(L"user32.dll"), name);
}

RECT OuterRect(int client_width, int client_height, UINT dpi) {
  RECT rect{0, 0, client_width < 0 ? 0 : client_width, client_height < 0 ? 0 : client_height};
  static const auto adjust = User32Function<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  if (adjust != nullptr) {
    adjust(&rect, kStyle, FALSE, kExStyle, dpi);
  } else {
    AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  }
  return rect;
}

}  // namespace

WinHost::WinHost(HINSTANCE instance) : instance_(instance) {
  // The thread's apartment, which the shell's "open" and the picture decoder
  // (and any browser) need.
  com_ready_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  executable_path_ = host::ExecutablePath();
  title_ = host::ApplicationTitle(executable_path_);
  BuildWindow(instance);
  picture_ = host::LoadingPicture::FromResource(instance, IDR_LOADING_GIF);
  // Every message any loop of this thread takes reads the clock: a system
  // modal loop under a stream of posted messages queues due ticks too.
  if (t_hooked_host == nullptr) {
    get_message_hook_ =
        SetWindowsHookExW(WH_GETMESSAGE, &WinHost::OnGetMessage, nullptr, GetCurrentThreadId());
    if (get_message_hook_ != nullptr) t_hooked_host = this;
  }
}

WinHost::~WinHost() {
  // Nothing the browser's shutdown dispatches reaches the launcher any more.
  terminated_ = true;
  if (t_hooked_host == this) {
    UnhookWindowsHookEx(get_message_hook_);
    t_hooked_host = nullptr;
  }
  dialog_sweep_.reset();
  if (browser_) browser_->Shutdown();
  for (const auto& [id, timer] : timers_) KillTimer(window_, UINT_PTR(id));
  if (window_ != nullptr) DestroyWindow(window_);
  if (app_icon_ != nullptr) DestroyIcon(app_icon_);
  if (app_small_icon_ != nullptr) DestroyIcon(app_small_icon_);
  if (com_ready_) CoUninitialize();
}

void WinHost::BuildWindow(HINSTANCE instance) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &WinHost::WindowProc;
  cls.hInstance = instance;
  cls.hIcon = LoadIconW(instance, MAINICON_NAME);
  // The caption's and the taskbar's small icon, from the same resource's
  // small image rather than the large one shrunk.
  cls.hIconSm = static_cast<HICON>(LoadImageW(instance, MAINICON_NAME, IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  cls.lpszClassName = kWindowClass;
  if (RegisterClassExW(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw HostError("Cannot register the window class. " + host::SystemMessage(GetLastError()));
  }
  // Made at 0, 0 with the design client size at the system's DPI; the first
  // show centres it, and WM_DPICHANGED keeps the size logical on other screens.
  const RECT outer = OuterRect(kDesignWidth, kDesignHeight, 96);
  window_ = CreateWindowExW(kExStyle, kWindowClass, caption_.c_str(), kStyle, 0, 0,
                            outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                            instance, this);
  if (window_ == nullptr) {
    throw HostError("Cannot create the window. " + host::SystemMessage(GetLastError()));
  }
  if (Dpi() != 96) {
    const RECT scaled = OuterRect(ToPhysical(kDesignWidth), ToPhysical(kDesignHeight), UINT(Dpi()));
    SetWindowPos(window_, nullptr, 0, 0, scaled.right - scaled.left, scaled.bottom - scaled.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The dialog frame's menu: Move and Close.
  if (HMENU menu = GetSystemMenu(window_, FALSE)) {
    for (UINT item : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE}) {
      DeleteMenu(menu, item, MF_BYCOMMAND);
    }
  }
  reported_width_ = ClientWidth();
  reported_height_ = ClientHeight();
  // The class's icons have the system DPI's sizes; a window made on a screen
  // of another DPI gets its own.
  static const auto system_dpi = User32Function<UINT(WINAPI*)()>("GetDpiForSystem");
  if (system_dpi != nullptr && int(system_dpi()) != Dpi()) {
    try {
      PickIcons({}, UINT(Dpi()));
    } catch (const HostError&) {
      // The class's icons stay.
    }
  }
}

// --- Application object.

void WinHost::Run() {
  ShowFirst();
  if (end_waiting_) TakeEnd();
  while (Turn(INFINITE)) {
  }
}

bool WinHost::Turn(DWORD max_wait_ms) {
  if (terminated_) return false;
  MSG msg;
  QueueDueTicks();
  // The posted messages waiting now, the due ticks and Post's steps among
  // them, up to the turn's marker; those posted meanwhile go behind it, to
  // the next turn. A loop inside a handler may take the marker: its number
  // tells this turn that it is over.
  const WPARAM turn = ++turns_;
  const bool marked = PostMessageW(window_, kTurnMessage, turn, 0) != FALSE;
  int unmarked = kInputPerTurn;  // the queue full: a count instead
  while (!terminated_ && (marked ? turn_seen_ < turn : unmarked-- > 0)) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
      break;
    }
    if (msg.message == WM_QUIT) {
      PostQuitMessage(int(msg.wParam));  // for the loop that owns it
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Then the input (the close box among it) and the painting that wait,
  // which Windows would hold back while any posted message waits. Input
  // that came after a step was posted waits for that step, which the next
  // turn takes first.
  constexpr UINT kInput = PM_QS_INPUT | PM_QS_PAINT | PM_QS_SENDMESSAGE;
  for (int taken = 0; taken < kInputPerTurn && !terminated_; ++taken) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | kInput)) break;
    if (msg.message != WM_PAINT && !posted_steps_.empty() &&
        LONG(msg.time - posted_steps_.front().posted_at) > 0) {
      break;
    }
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | kInput)) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The system's timer messages, also those of other windows of the thread
  // (the browser's, the dialog sweep's): each of ours only queues its tick.
  for (int taken = 0; taken < kInputPerTurn && !terminated_ &&
                      PeekMessageW(&msg, nullptr, WM_TIMER, kSystemTimerMessage, PM_REMOVE);
       ++taken) {
    DispatchMessageW(&msg);
  }
  if (terminated_) return false;
  if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    PostQuitMessage(int(msg.wParam));
    return false;
  }
  // Until the next message or the next deadline; at once when a message
  // waits already (MWMO_INPUTAVAILABLE), or a tick was just queued.
  const DWORD wait = std::min(QueueDueTicks(), max_wait_ms);
  MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return !terminated_;
}

LRESULT CALLBACK WinHost::OnGetMessage(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && t_hooked_host != nullptr) t_hooked_host->QueueDueTicks();
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

void WinHost::ShowFirst() {
  shown_ = true;
  // Centred once, in the primary screen's work area (the screen less the
  // taskbar), never left of or above it.
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT outer{};
  GetWindowRect(window_, &outer);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  int left = area.left + (area.right - area.left - width) / 2;
  int top = area.top + (area.bottom - area.top - height) / 2;
  if (left < area.left) left = area.left;
  if (top < area.top) top = area.top;
  SetWindowPos(window_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // SW_SHOWDEFAULT: the show mode the launcher was started with (a shortcut's
  // "Maximized" too; the size lock undoes that at once).
  ShowWindow(window_, SW_SHOWDEFAULT);
  UpdateWindow(window_);
  if (picture_ != nullptr && picture_->frame_count() > 1 && picture_visible_) {
    try {
      picture_timer_ = StartTimer(picture_->frame(0).delay_ms, [this] { AdvancePicture(); });
    } catch (const HostError&) {
      // No timer left: the picture stands still.
    }
  }
}

void WinHost::RequestEnd() {
  if (end_requested_) return;
  end_requested_ = true;
  // The game, if any, is on its way: from here the process has its cap.
  StartEndWatchdog();
  PostMessageW(window_, kEndMessage, 0, 0);
}

void WinHost::StartEndWatchdog() {
  if (end_cap_ms_ == 0) return;
  if (!watchdog_started_) {
    watchdog_started_ = true;
    g_end_watch = new EndWatch();
    g_end_watch->cap_ms = end_cap_ms_;
    // Win32 alone, no C runtime: it only sleeps and ends processes.
    HANDLE thread = CreateThread(nullptr, 0, &WatchTheEnd, g_end_watch, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }
  // The browser's process, as soon as it is known (it may be made after
  // the request).
  if (browser_ && g_end_watch->browser.load() == nullptr) {
    g_end_watch->browser.store(browser_->DuplicateProcessHandle());
  }
}

void WinHost::TakeEnd() {
  if (terminated_) return;
  if (!shown_) {
    // The window is shown first, even for a moment, and the request is taken
    // at the loop's first turn.
    end_waiting_ = true;
    return;
  }
  EndHere();
}

void WinHost::EndHere(bool session_ends) {
  if (terminated_) return;
  terminated_ = true;
  StartEndWatchdog();
  // The page cannot delay the end: its browser is closed, and ended if it
  // hangs, within about a second. The messages handled meanwhile find the
  // host terminated and reach nothing of the launcher's. It goes before
  // anything that moves the focus: the focus is in the page, a window of the
  // runtime's process inside ours, and moving it waits for that window's
  // thread to answer WM_KILLFOCUS, which a hung page never does.
  if (browser_) browser_->Shutdown();
  dialog_sweep_.reset();
  // Off the screen before the tidying up; with the browser gone the focus is
  // ours again, or the window stays until the process ends.
  HideUnlessTheFocusIsElsewhere();
  // Tidying up after earlier versions can wait for a run whose session goes
  // on: while the session ends, only what must be done before it does.
  if (browser_ && !session_ends) host::WebView2Browser::RemoveEarlierTemporaryFolders();
  if (end_at_once_) end_at_once_();
  PostQuitMessage(0);
}

void WinHost::HideUnlessTheFocusIsElsewhere() {
  // GetFocus and GetActiveWindow see every thread that shares this one's
  // input: a child window of another process (the runtime's content window)
  // does.
  const DWORD self = GetCurrentThreadId();
  const auto ours = [self](HWND window) {
    return window == nullptr || GetWindowThreadProcessId(window, nullptr) == self;
  };
  if (!ours(GetFocus()) || !ours(GetActiveWindow())) return;
  ShowWindow(window_, SW_HIDE);
}

void WinHost::HandlePendingEvents() { Turn(0); }

void WinHost::Post(std::function<void()> step) {
  if (terminated_) return;
  // Each step rides its own message, behind every message waiting now.
  if (PostMessageW(window_, kPostedStepMessage, 0, 0) == FALSE) {
    throw HostError("Cannot post to the window. " + host::SystemMessage(GetLastError()));
  }
  posted_steps_.push_back(PostedStep{std::move(step), GetTickCount()});
}

void WinHost::TakePostedStep() {
  if (posted_steps_.empty()) return;
  const std::function<void()> step = std::move(posted_steps_.front().step);
  posted_steps_.pop_front();
  if (events_ == nullptr || terminated_) return;
  Guard(step);
}

void WinHost::LoadApplicationIcon(const std::string& path) {
  const std::wstring wide = host::Widen(path);
  // Identification only: a named pipe in the file's place may learn who we
  // are, never act as us.
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw HostError("Cannot open file \"" + path + "\". " + host::SystemMessage(GetLastError()));
  }
  // What was opened, not what the name showed before: a pipe, a console or a
  // device would be read without end, so only a file on a disk is an icon file.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return;
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= host::kMaxIconFileBytes) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      throw HostError("Cannot open file \"" + path + "\". " + host::SystemMessage(error));
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  if (bytes.size() > host::kMaxIconFileBytes) throw HostError(host::kTooLargeForAnIcon);

  PickIcons(bytes, UINT(Dpi()));
  icon_file_ = std::move(bytes);
}

void WinHost::PickIcons(const std::string& file, UINT dpi) {
  // The large icon, which the task switcher shows, and the small one of the
  // caption and the taskbar: each the image nearest its size at the window's
  // DPI.
  const host::IconEdges edges = host::IconEdgesAt(dpi, host::SystemMetricForDpi());
  const auto make = [&](int size) {
    if (!file.empty()) return IconFromFile(file, size);
    return static_cast<HICON>(
        LoadImageW(instance_, MAINICON_NAME, IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  };
  HICON big_icon = make(edges.large);
  HICON small_icon = nullptr;
  try {
    small_icon = make(edges.small);
  } catch (...) {
    if (big_icon != nullptr) DestroyIcon(big_icon);
    throw;
  }
  if (big_icon == nullptr || small_icon == nullptr) {
    if (big_icon != nullptr) DestroyIcon(big_icon);
    if (small_icon != nullptr) DestroyIcon(small_icon);
    return;
  }
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  if (app_icon_ != nullptr) DestroyIcon(app_icon_);
  if (app_small_icon_ != nullptr) DestroyIcon(app_small_icon_);
  app_icon_ = big_icon;
  app_small_icon_ = small_icon;
}

HICON WinHost::IconFromFile(const std::string& bytes, int size) {
  const std::string one = host::PickIconImage(bytes, size);
  std::string image = one.substr(host::kPickedImageOffset);
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(image.data()), DWORD(image.size()),
                                        TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr) throw HostError("Icon image is not valid");
  return icon;
}

void WinHost::ShowErrorReport(const std::string& message) {
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  // Modal to the window once it is on screen; its own loop goes on handling
  // the window's messages (timers, the end request) meanwhile.
  HWND owner = IsWindowVisible(window_) ? window_ : nullptr;
  MessageBoxW(owner, host::Widen(text).c_str(), host::Widen(title_).c_str(), MB_OK | MB_ICONERROR);
}

// --- Main window.

int WinHost::Dpi() const {
  static const auto get_dpi = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
  if (get_dpi != nullptr && window_ != nullptr) {
    const UINT dpi = get_dpi(window_);
    if (dpi != 0) return int(dpi);
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

int WinHost::ToPhysical(int logical) const { return MulDiv(logical, Dpi(), 96); }
int WinHost::ToLogical(int physical) const { return MulDiv(physical, 96, Dpi()); }

void WinHost::SetCaption(const std::string& caption) {
  const std::wstring wide = host::Widen(caption);
  if (wide == caption_) return;
  caption_ = wide;
  SetWindowTextW(window_, caption_.c_str());
}

int WinHost::ClientWidth() {
  RECT client{};
  GetClientRect(window_, &client);
  return ToLogical(client.right - client.left);
}

int WinHost::ClientHeight() {
  RECT client{};
  GetClientRect(window_, &client);
  return ToLogical(client.bottom - client.top);
}

void WinHost::RequestClientSize(int width, int height) {
  // The top-left corner stays; WM_SIZE, and with it OnResize, arrives inside
  // SetWindowPos when the size really changes.
  const RECT outer = OuterRect(ToPhysical(width), ToPhysical(height), UINT(Dpi()));
  SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WinHost::SetClientWidth(int width) {
  if (width == ClientWidth()) return;
  RequestClientSize(width, ClientHeight());
}

void WinHost::SetClientHeight(int height) {
  if (height == ClientHeight()) return;
  RequestClientSize(ClientWidth(), height);
}

int WinHost::Left() {
  RECT outer{};
  GetWindowRect(window_, &outer);
  return ToLogical(outer.left);
}

int WinHost::Top() {
  RECT outer{};
  GetWindowRect(window_, &outer);
  return ToLogical(outer.top);
}

void WinHost::SetLeft(int left) {
  RECT outer{};
  GetWindowRect(window_, &outer);
  SetWindowPos(window_, nullptr, ToPhysical(left), outer.top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WinHost::SetTop(int top) {
  RECT outer{};
  GetWindowRect(window_, &outer);
  SetWindowPos(window_, nullptr, outer.left, ToPhysical(top), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WinHost::SetWindowState(WindowState state) {
  switch (state) {
    case WindowState::kNormal:
      if (IsIconic(window_) || IsZoomed(window_)) ShowWindow(window_, SW_RESTORE);
      break;
    case WindowState::kMinimized:
      if (!IsIconic(window_)) ShowWindow(window_, SW_MINIMIZE);
      break;
    case WindowState::kMaximized:
      if (!IsZoomed(window_)) ShowWindow(window_, SW_MAXIMIZE);
      break;
  }
}

void WinHost::ShowBrowserPane() {
  if (browser_) browser_->SetFillsParent(true);
  if (!picture_visible_) return;
  picture_visible_ = false;
  StopTimer(std::exchange(picture_timer_, 0));
  const RECT rect = PictureRect();
  InvalidateRect(window_, &rect, TRUE);
}

RECT WinHost::PictureRect() const {
  const int left = ToPhysical(kPictureLeft), top = ToPhysical(kPictureTop);
  const int width = picture_ != nullptr ? picture_->width() : 32;
  const int height = picture_ != nullptr ? picture_->height() : 32;
  return RECT{left, top, left + ToPhysical(width), top + ToPhysical(height)};
}

void WinHost::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  if (picture_visible_ && picture_ != nullptr) picture_->Draw(dc, frame_, PictureRect());
  EndPaint(window_, &paint);
}

void WinHost::AdvancePicture() {
  if (!picture_visible_ || picture_ == nullptr || picture_->frame_count() == 0) return;
  frame_ = (frame_ + 1) % picture_->frame_count();
  const RECT rect = PictureRect();
  InvalidateRect(window_, &rect, FALSE);
  StopTimer(std::exchange(picture_timer_, 0));
  try {
    picture_timer_ = StartTimer(picture_->frame(frame_).delay_ms, [this] { AdvancePicture(); });
  } catch (const HostError&) {
    // No timer left: the picture stands still.
  }
}

// --- Browser.

void WinHost::BrowserFailed(const std::string& why) {
  if (!browser_failure_.empty()) return;
  browser_failure_ = why.empty() ? "the browser failed" : why;
  host::SayOnStderr(title_ + ": no advertisement: " + browser_failure_);
}

void WinHost::EnsureBrowser() {
  if (browser_tried_) return;
  browser_tried_ = true;
  // The loader beside the exe, by its full path.
  const std::string loader = AppDirFromExecutablePath(executable_path_) + "WebView2Loader.dll";
  host::WebView2Browser::Events browser_events;
  browser_events.on_complete = [this](std::optional<std::string> bytes) {
    std::optional<std::string> text;
    if (bytes) text = DecodeAnsi(*bytes);
    QueueBrowserEvent([this, text = std::move(text)] { events_->OnDocumentComplete(text); });
  };
  browser_events.on_unavailable = [this](const std::string& why) {
    BrowserFailed(why);
    QueueBrowserEvent([this] { events_->OnBrowserUnavailable(); });
  };
  std::string why;
  browser_ = host::WebView2Browser::Start(window_, host::Widen(loader), std::move(browser_events), why);
  if (!browser_) {
    BrowserFailed(why);
    return;
  }
  // The page's dialogs and windows live in the runtime's processes, out of
  // the guard's reach once the page has found a way past it. The page
  // decides how many there are: a line for each of the first few.
  host::LineCap lines(kMostClosedWindowLines,
                      title_ + ": closed more windows the page opened; no more are told");
  dialog_sweep_ = std::make_unique<host::DialogSweep>(
      window_, [this] { return browser_ ? browser_->BrowserProcessId() : DWORD(0); },
      [this, lines](const std::string& what) mutable {
        if (auto line = lines.Next(title_ + ": closed a window the page opened: " + what)) {
          host::SayOnStderr(*line);
        }
      });
}

bool WinHost::BrowserAvailable() {
  EnsureBrowser();
  return browser_ != nullptr && browser_failure_.empty();
}

void WinHost::PrepareBrowser() { EnsureBrowser(); }

void WinHost::QueueBrowserEvent(std::function<void()> event) {
  if (terminated_) return;
  browser_events_.push_back(std::move(event));
  // PostMessageW fails only with the thread's queue full; the next event, or
  // the message already on its way, carries this one then.
  if (!browser_event_posted_) {
    browser_event_posted_ = PostMessageW(window_, kBrowserEventMessage, 0, 0) != FALSE;
  }
}

void WinHost::TakeBrowserEvent() {
  browser_event_posted_ = false;
  if (browser_events_.empty()) return;
  const std::function<void()> event = std::move(browser_events_.front());
  browser_events_.pop_front();
  // One event a message, in the order raised, each behind the messages that
  // were already waiting; the next is posted before this one may handle
  // events or end.
  if (!browser_events_.empty()) {
    browser_event_posted_ = PostMessageW(window_, kBrowserEventMessage, 0, 0) != FALSE;
  }
  if (events_ == nullptr || terminated_) return;
  Guard(event);
}

void WinHost::Navigate(const std::string& url, PageSource source) {
  if (!MayOpenPage(url, source)) throw HostError("The page's address is refused");
  if (!BrowserAvailable()) throw HostError("No browser to show the page in");
  browser_->SetFillsParent(!picture_visible_);
  if (!browser_->Navigate(host::Widen(url), source == PageSource::kLocal)) {
    throw HostError("The browser refused the page's address");
  }
}

// --- Timers.

TimerId WinHost::StartTimer(std::uint32_t interval_ms, std::function<void()> tick) {
  const TimerId id = next_timer_id_++;
  // SetTimer holds an interval between USER_TIMER_MINIMUM and
  // USER_TIMER_MAXIMUM (24.8 days); the clock keeps the same one.
  const auto interval =
      std::clamp<std::uint32_t>(interval_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  // The system's timer wakes the system's modal loops when they are idle;
  // everywhere else the clock decides.
  if (SetTimer(window_, UINT_PTR(id), interval, nullptr) == 0) {
    throw HostError("Not enough timers available");
  }
  auto timer = std::make_shared<Timer>();
  timer->id = UINT_PTR(id);
  timer->interval_ms = interval;
  timer->due = GetTickCount64() + interval;
  timer->tick = std::move(tick);
  timers_[id] = std::move(timer);
  return id;
}

void WinHost::StopTimer(TimerId id) {
  if (timers_.erase(id) != 0) KillTimer(window_, UINT_PTR(id));
}

DWORD WinHost::QueueDueTicks() {
  if (terminated_) return INFINITE;
  const ULONGLONG now = GetTickCount64();
  ULONGLONG next = ULLONG_MAX;
  for (const auto& [id, timer] : timers_) {
    if (timer->queued) continue;
    if (timer->due <= now) {
      QueueTick(timer);
    } else {
      next = std::min(next, timer->due);
    }
  }
  if (next == ULLONG_MAX) return INFINITE;
  return DWORD(std::min<ULONGLONG>(next - now, INFINITE - 1));
}

void WinHost::QueueTick(const std::shared_ptr<Timer>& timer) {
  // Behind every message waiting now, as WM_TIMER would have come after
  // them, and ahead of any that comes later. Should the queue be full, the
  // clock asks again at the next message.
  timer->queued = PostMessageW(window_, kTimerDueMessage, timer->id, 0) != FALSE;
}

void WinHost::OnTimerMessage(UINT_PTR id) {
  const auto found = timers_.find(TimerId(id));
  if (found == timers_.end()) {
    KillTimer(window_, id);
    return;
  }
  // Due by the system's count (an idle modal loop): queued like the rest.
  if (!terminated_ && !found->second->queued) QueueTick(found->second);
}

void WinHost::TakeTick(UINT_PTR id) {
  const auto found = timers_.find(TimerId(id));
  if (found == timers_.end()) return;  // stopped since it was queued
  // Held while the tick runs: it may stop (and so free) its own timer.
  const std::shared_ptr<Timer> timer = found->second;
  timer->queued = false;
  // The next countdown runs from now, on the clock and in the system's
  // timer alike, whether or not this tick runs.
  timer->due = GetTickCount64() + timer->interval_ms;
  SetTimer(window_, timer->id, timer->interval_ms, nullptr);
  if (timer->running || terminated_) return;  // due again while its tick runs: not stacked
  timer->running = true;
  Guard([&] { timer->tick(); });
  timer->running = false;
}

// --- Files and the shell.

bool WinHost::IsRegularFile(const std::string& path) { return host::IsRegularFile(path); }
void WinHost::ChangeDirectory(const std::string& path) { host::ChangeDirectory(path); }
void WinHost::OpenFile(const std::string& path) { host::OpenFile(path); }

// --- Messages.

template <typename F>
void WinHost::Guard(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& error) {
    try {
      ShowErrorReport(error.what());
    } catch (...) {
      // Nothing is left to tell the user with; the message loop goes on.
    }
  } catch (...) {
  }
}

LRESULT CALLBACK WinHost::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<WinHost*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WinHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->OnMessage(message, wparam, lparam);
}

void WinHost::OnSize(WPARAM kind) {
  // Minimised from the taskbar: hidden, and back unchanged, without a resize.
  if (kind == SIZE_MINIMIZED || terminated_) return;
  if (browser_) browser_->ParentResized();
  const int width = ClientWidth(), height = ClientHeight();
  if (width == reported_width_ && height == reported_height_) return;
  reported_width_ = width;
  reported_height_ = height;
  if (events_ != nullptr) Guard([this] { events_->OnResize(); });
}

LRESULT WinHost::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kTurnMessage:
      turn_seen_ = std::max(turn_seen_, wparam);
      return 0;
    case kTimerDueMessage:
      TakeTick(UINT_PTR(wparam));
      return 0;
    case kEndMessage:
      TakeEnd();
      return 0;
    case kBrowserEventMessage:
      TakeBrowserEvent();
      return 0;
    case kPostedStepMessage:
      TakePostedStep();
      return 0;
    case WM_TIMER:
      OnTimerMessage(UINT_PTR(wparam));
      return 0;
    case WM_SIZE:
      OnSize(wparam);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Moved by the player or by the launcher: the page's drop-downs and the
      // input method's window follow.
      if (browser_) browser_->ParentMoved();
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_SETFOCUS: {
      // Activated (a click, Alt+Tab, the first show): keys go to the page.
      const LRESULT result = DefWindowProcW(window_, message, wparam, lparam);
      if (browser_) browser_->ParentFocused();
      return result;
    }
    case WM_ACTIVATE: {
      // The default gives the window the focus, which WM_SETFOCUS passes on;
      // a window that had it already passes it on here.
      const LRESULT result = DefWindowProcW(window_, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && browser_) browser_->ParentFocused();
      return result;
    }
    case WM_PAINT:
      Paint();
      return 0;
    case WM_CLOSE:
      // The close box, Alt+F4, the system menu and the taskbar's Close. The
      // window is never destroyed: consent ends the process instead.
      if (events_ != nullptr && !terminated_) Guard([this] { events_->OnCloseRequest(); });
      return 0;
    case WM_QUERYENDSESSION: {
      // The Restart Manager asks to close the program (an installer replacing
      // its files) while the session goes on: always yes, as the close box
      // never asks.
      if ((lparam & ENDSESSION_CLOSEAPP) != 0) return TRUE;
      bool consent = true;
      if (events_ != nullptr && !terminated_) {
        Guard([&] { consent = events_->OnQueryEndSession(); });
      }
      return consent ? TRUE : FALSE;
    }
    case WM_ENDSESSION:
      // FALSE: the sign-out was cancelled, and the launcher goes on. TRUE: the
      // session may end as soon as this returns, so the launcher ends here,
      // without the game, whatever it was doing.
      if (wparam == FALSE || terminated_) return 0;
      // The Restart Manager's close (ENDSESSION_CLOSEAPP) ends it the same
      // way: an installer that closes the launcher is replacing files, often
      // the game's own, which a game started now would hold open. It waits
      // for the end, and tidying up can wait for another run.
      if (events_ != nullptr) Guard([this] { events_->OnSessionEnd(); });
      EndHere(true);
      return 0;
    case WM_DPICHANGED: {
      // The same logical size on the new screen: the system's suggestion.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      // The icons at the new DPI, which the message carries (the window's own
      // may not have changed yet when it is sent).
      try {
        PickIcons(icon_file_, LOWORD(wparam));
      } catch (const HostError&) {
        // An image of the file that fits the new size is broken: the icons
        // of the old size stay.
      }
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace quenwick
