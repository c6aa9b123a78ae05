#include "host/windows/win_host.h"

#include <objbase.h>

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
// The ticks the move loop held back, for the main loop once it is over.
constexpr UINT kDeferredTicksMessage = WM_APP + 3;
// The oldest of the steps Post queued; one message a step.
constexpr UINT kPostedStepMessage = WM_APP + 4;
// The windows of the page's that the sweep closes and tells of on stderr.
constexpr std::size_t kMostClosedWindowLines = 20;
// The loading picture's own timer; the launcher's timers count up from 1.
constexpr UINT_PTR kPictureTimer = ~UINT_PTR(0);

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
}

WinHost::~WinHost() {
  // Nothing the browser's shutdown dispatches reaches the launcher any more.
  terminated_ = true;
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
  MSG msg;
  while (!terminated_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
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
    SetTimer(window_, kPictureTimer, picture_->frame(0).delay_ms, nullptr);
  }
}

void WinHost::RequestEnd() {
  if (end_requested_) return;
  end_requested_ = true;
  PostMessageW(window_, kEndMessage, 0, 0);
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
  // Off the screen first: the game is on its way, and the browser's shutdown
  // below may take a second, which the player must not see as a frozen window.
  ShowWindow(window_, SW_HIDE);
  // The page cannot delay the end: its browser is closed, and ended if it
  // hangs, within about a second. The messages handled meanwhile find the
  // host terminated and reach nothing of the launcher's.
  if (browser_) browser_->Shutdown();
  dialog_sweep_.reset();
  // Tidying up after earlier versions can wait for a run whose session goes
  // on: while the session ends, only what must be done before it does.
  if (browser_ && !session_ends) host::WebView2Browser::RemoveEarlierTemporaryFolders();
  if (end_at_once_) end_at_once_();
  PostQuitMessage(0);
}

namespace {

// Inside the system's move loop its mouse and keys are its own: taking them
// would leave the window stuck to the pointer. Everything else is taken:
// timers, posted and sent messages, painting.
bool PeekOutsideInput(MSG& msg) {
  constexpr UINT kWhich = PM_REMOVE | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE | PM_QS_PAINT;
  return PeekMessageW(&msg, nullptr, 0, WM_KEYFIRST - 1, kWhich) ||
         PeekMessageW(&msg, nullptr, WM_KEYLAST + 1, WM_MOUSEFIRST - 1, kWhich) ||
         PeekMessageW(&msg, nullptr, WM_MOUSELAST + 1, 0xFFFF, kWhich);
}

}  // namespace

void WinHost::HandlePendingEvents() {
  MSG msg;
  while (!terminated_ && (in_move_loop_ ? PeekOutsideInput(msg)
                                        : PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(int(msg.wParam));  // for the loop that owns it
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void WinHost::Post(std::function<void()> step) {
  if (terminated_) return;
  // Each step rides its own message, behind every message waiting now.
  if (PostMessageW(window_, kPostedStepMessage, 0, 0) == FALSE) {
    throw HostError("Cannot post to the window. " + host::SystemMessage(GetLastError()));
  }
  posted_steps_.push_back(std::move(step));
}

void WinHost::TakePostedStep() {
  if (posted_steps_.empty()) return;
  const std::function<void()> step = std::move(posted_steps_.front());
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
  KillTimer(window_, kPictureTimer);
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
  SetTimer(window_, kPictureTimer, picture_->frame(frame_).delay_ms, nullptr);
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
  // Intervals above USER_TIMER_MAXIMUM are held to it (24.8 days) by SetTimer.
  if (SetTimer(window_, UINT_PTR(id), interval_ms, nullptr) == 0) {
    throw HostError("Not enough timers available");
  }
  timers_[id] = std::make_shared<Timer>(Timer{std::move(tick)});
  return id;
}

void WinHost::StopTimer(TimerId id) {
  if (timers_.erase(id) != 0) KillTimer(window_, UINT_PTR(id));
}

void WinHost::HoldInModalLoops(TimerId id) {
  const auto found = timers_.find(id);
  if (found != timers_.end()) found->second->held_in_modal_loops = true;
}

void WinHost::OnTimerMessage(UINT_PTR id) {
  if (id == kPictureTimer) return AdvancePicture();
  const auto found = timers_.find(TimerId(id));
  if (found == timers_.end()) {
    KillTimer(window_, id);
    return;
  }
  if (terminated_) return;
  if (in_move_loop_ && found->second->held_in_modal_loops) {
    found->second->deferred = true;  // once, however often it falls due meanwhile
    return;
  }
  RunTick(found->second);
}

void WinHost::RunTick(const std::shared_ptr<Timer>& timer) {
  // Held while the tick runs: it may stop (and so free) its own timer.
  const std::shared_ptr<Timer> keep = timer;
  keep->deferred = false;     // this tick is the one held back
  if (keep->running) return;  // due again while its tick still runs: not stacked
  keep->running = true;
  Guard([&] { keep->tick(); });
  keep->running = false;
}

void WinHost::RunDeferredTicks() {
  std::vector<std::shared_ptr<Timer>> due;
  for (const auto& [id, timer] : timers_) {
    if (std::exchange(timer->deferred, false)) due.push_back(timer);
  }
  for (const auto& timer : due) {
    if (terminated_ || in_move_loop_) {
      timer->deferred = !terminated_;
      continue;
    }
    // Stopped by an earlier tick of this round: no tick.
    bool live = false;
    for (const auto& [id, held] : timers_) live = live || held == timer;
    if (live) RunTick(timer);
  }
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
    case kEndMessage:
      TakeEnd();
      return 0;
    case kBrowserEventMessage:
      TakeBrowserEvent();
      return 0;
    case kPostedStepMessage:
      TakePostedStep();
      return 0;
    case kDeferredTicksMessage:
      RunDeferredTicks();
      return 0;
    case WM_ENTERSIZEMOVE:
      in_move_loop_ = true;
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_EXITSIZEMOVE:
      // Sent from inside the move loop as it ends: the held ticks run from
      // the loop it returns to.
      in_move_loop_ = false;
      PostMessageW(window_, kDeferredTicksMessage, 0, 0);
      return DefWindowProcW(window_, message, wparam, lparam);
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
