// The real GTK host under an X server: the event loop, timers, the window's
// geometry rules, the error report, icon files, files and the shell.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/gtk_host.h"
#include "host/linux/gtk_icon.h"

namespace quenwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The session bus address as the test was started, before any host touched it.
const std::string kBusAtStart = [] {
  // Copied during static initialisation, so it predates every host the tests build. The reporter
  // script prints the same word "unset" for a missing variable, so a bus that was absent and one
  // that was present can be checked with one comparison.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? std::string(address) : std::string("unset");
}();

// Keeps what the host reports, so that a test can pump the loop first and look afterwards. The
// documents stay in order of arrival, and an entry without a value stays distinct from an empty
// text.
struct RecordingEvents final : HostEvents {
  int resizes = 0;
  int closes = 0;
  int browser_losses = 0;
  std::vector<std::optional<std::string>> documents;
  std::function<void()> on_resize;

  void OnResize() override {
    // Counted before the hook runs. A hook that calls the size setters may raise further resizes
    // from inside this one, and those are counted too.
    ++resizes;
    if (on_resize) on_resize();
  }
  void OnCloseRequest() override { ++closes; }
  bool OnQueryEndSession() override { return true; }
  void OnSessionEnd() override {}
  void OnDocumentComplete(std::optional<std::string> text) override {
    documents.push_back(std::move(text));
  }
  void OnBrowserUnavailable() override { ++browser_losses; }
  void OnToolkitGone() override {}
};

// Handles events until `done` holds or the deadline passes; never blocks long.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  // The steady clock keeps a change of the wall clock from stretching or cutting the wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Asked only when no event is left waiting, so the condition sees the state after the whole
    // batch and not one halfway through it.
    if (done()) return true;
    // Two milliseconds of rest between turns keep the wait from spinning while nothing is pending.
    g_usleep(2000);
  }
  // One last look, because the condition may have come true in the final batch or sleep, after the
  // clock had already passed the end.
  return done();
}

// The condition never holds, so PumpUntil uses up the whole span. A plain sleep would not do:
// timers and the window manager's answers reach the host only while events are handled.
void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

// Returns null when no visible message dialog bears the title. The result is a borrowed pointer,
// to be used before the loop can destroy the dialog. If several match, the last in the list wins.
GtkMessageDialog* FindErrorDialog(const std::string& title) {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        title == gtk_window_get_title(GTK_WINDOW(item->data))) {
      found = GTK_MESSAGE_DIALOG(item->data);
    }
  }
  // The list itself belongs to the caller, the windows in it do not, so only the list is freed.
  g_list_free(toplevels);
  return found;
}

// Answers the next error report with OK once it is up, recording its text.
struct ErrorReportCloser {
  std::string title;
  std::vector<std::string> texts;
  // The id of the polling source, kept so that the destructor can remove it.
  guint source = 0;

  explicit ErrorReportCloser(std::string dialog_title) : title(std::move(dialog_title)) {
    // The source holds this object's address, so the closer must stay where it was built. It sits
    // on the default main context, and so can answer a report whose caller is still waiting inside
    // ShowErrorReport.
    source = g_timeout_add(20, &ErrorReportCloser::Poll, this);
  }
  ~ErrorReportCloser() {
    // Without this the next poll would run on a destroyed object.
    if (source != 0) g_source_remove(source);
  }
  static gboolean Poll(gpointer data) {
    auto* self = static_cast<ErrorReportCloser*>(data);
    if (GtkMessageDialog* dialog = FindErrorDialog(self->title)) {
      gchar* text = nullptr;
      // The property comes back as a newly allocated copy, which is why it is freed once its text
      // has been stored.
      g_object_get(dialog, "text", &text, nullptr);
      self->texts.push_back(text != nullptr ? text : "");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    // The poll stays installed, so one closer answers any number of reports, one after another.
    return G_SOURCE_CONTINUE;
  }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer. The path
    // takes its own copy before that buffer goes.
    std::string pattern = (fs::temp_directory_path() / "quenwick-host-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal there instead of throwing from a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0644)) {
  // The stream is a temporary, closed at the end of this statement. The bytes are therefore on
  // file before the mode is set, and no write descriptor is left here that would make the system
  // refuse to execute a script.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so callers check the content before
  // they index into it.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a host of its own with recording events attached. Tests that need a real window
// call ShowWindow first and then drive the loop themselves with the pump helpers.
class GtkHostTest : public ::testing::Test {
 protected:
  GtkHostTest() : host_(0, nullptr) { host_.SetEvents(&events_); }

  // Shows the window the way Run does, then lets the window manager settle.
  void ShowWindow() {
    // The end is queued before Run starts, so Run shows the window and returns at once. The host
    // counts as ended from here on, yet events go on being handled by pumping the default context.
    host_.RequestEnd();
    host_.Run();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host_.window())); }));
    // Being mapped is not the end of it: the window manager may still place or size the window,
    // and a test that measured now could see a passing state.
    PumpFor(300ms);
  }

  // Null until the window is realized, so it is of use only after ShowWindow.
  GdkWindow* gdk_window() const { return gtk_widget_get_window(GTK_WIDGET(host_.window())); }

  // Declared before the host so that it is built first and destroyed last. The host holds a plain
  // pointer to it for its whole life.
  RecordingEvents events_;
  GtkHost host_;
};

// --- Application title.

TEST(ApplicationTitle, NameUpToFirstDotRestInLowerCase) {
  struct Row {
    const char* path;
    const char* title;
  };
  // The folder goes first, so the dot in "/a.b/" cuts nothing, and "quenwick.x.y" ends at its
  // first dot. The first letter keeps its case while the rest is lowered, beyond ASCII too:
  // "ÉTÉ.exe" gives "Été". A name that starts with a dot leaves nothing.
  const Row rows[] = {
      {"/opt/game/Quenwick", "Quenwick"},
      {"/opt/game/QUENWICK.bin", "Quenwick"},
      {"/a.b/quenwick.x.y", "quenwick"},
      {"/opt/ÄBCÖ", "Äbcö"},
      {"/opt/.hidden", ""},
      {"relative/ÉTÉ.exe", "Été"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(host::ApplicationTitle(row.path), row.title);
  }
}

// --- Event loop and end request.

TEST_F(GtkHostTest, HandlePendingEventsHandlesWhatIsWaitingAndNeverBlocks) {
  int idles = 0;
  auto count = [](gpointer data) -> gboolean {
    ++*static_cast<int*>(data);
    return G_SOURCE_REMOVE;
  };
  // Three separate sources: a call that handled a single event and returned would leave the count
  // at 1.
  for (int i = 0; i < 3; ++i) g_idle_add(count, &idles);
  // Nothing due for a long time must not make it wait.
  TimerId far = host_.StartTimer(600000, [] {});
  host_.HandlePendingEvents();
  EXPECT_EQ(idles, 3);
  // Now only the ten-minute timer is left, so a call that waited for its next event would hang
  // here.
  host_.HandlePendingEvents();
  host_.StopTimer(far);

  // A source that is always ready cannot keep it from returning.
  int spins = 0;
  guint spinner = g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &spins);
  host_.HandlePendingEvents();
  // The callback writes through the address of a local, so the source has to go before this
  // function returns.
  g_source_remove(spinner);
  EXPECT_GT(spins, 0);
}

TEST_F(GtkHostTest, RequestEndIsQueuedAndTakenByHandlePendingEvents) {
  host_.RequestEnd();
  EXPECT_FALSE(host_.terminated());
  host_.HandlePendingEvents();
  EXPECT_TRUE(host_.terminated());
}

TEST_F(GtkHostTest, RequestEndBeforeRunStillShowsTheWindow) {
  host_.RequestEnd();
  host_.Run();  // returns at its first turn
  EXPECT_TRUE(host_.terminated());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host_.window())));
}

TEST_F(GtkHostTest, RunEndsWhenAHandlerRequestsTheEnd) {
  int ticks = 0;
  TimerId id = host_.StartTimer(20, [&] {
    // Compares with exactly 3, so the end is asked for once. A tick delivered after the request
    // would show as a 4 below.
    if (++ticks == 3) host_.RequestEnd();
  });
  host_.Run();
  host_.StopTimer(id);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(host_.terminated());
}

// --- Timers.

TEST_F(GtkHostTest, TimerTicksEveryIntervalUntilStopped) {
  std::vector<std::chrono::steady_clock::time_point> ticks;
  const auto start = std::chrono::steady_clock::now();
  TimerId id = host_.StartTimer(30, [&] { ticks.push_back(std::chrono::steady_clock::now()); });
  ASSERT_TRUE(PumpUntil([&] { return ticks.size() >= 4; }));
  host_.StopTimer(id);
  // Taken after the stop, so the pause that follows, five intervals long, must add nothing.
  const std::size_t stopped_at = ticks.size();
  PumpFor(150ms);
  EXPECT_EQ(ticks.size(), stopped_at);
  // Never early: each countdown runs its full interval (1 ms of clock slack).
  EXPECT_GE(ticks[0] - start, 29ms);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 29ms);
}

TEST_F(GtkHostTest, TimerStoppedInsideItsOwnTickTicksOnce) {
  int ticks = 0;
  // Declared ahead of the lambda, which captures it by reference. The id is filled in when
  // StartTimer returns, before the loop can run the first tick.
  TimerId id = 0;
  id = host_.StartTimer(10, [&] {
    ++ticks;
    host_.StopTimer(id);
    host_.StopTimer(id);  // twice, and now unknown: harmless
  });
  ASSERT_TRUE(PumpUntil([&] { return ticks > 0; }));
  PumpFor(100ms);
  EXPECT_EQ(ticks, 1);
  // Once stopped, the id no longer leads to a source, and the lookup answers 0.
  EXPECT_EQ(host_.TimerSource(id), 0u);
}

TEST_F(GtkHostTest, TimersStartedAndStoppedRepeatedlyNeverTick) {
  int stale = 0;
  // Each timer is stopped before the loop gets a turn, so a tick of any of them means that its
  // source outlived StopTimer.
  for (int i = 0; i < 200; ++i) host_.StopTimer(host_.StartTimer(5, [&] { ++stale; }));
  host_.StopTimer(987654321);  // never issued
  int fresh = 0;
  TimerId id = host_.StartTimer(5, [&] { ++fresh; });
  // Two ticks of a timer with the same 5 ms interval show that the loop ran long enough for a
  // leftover one to fire as well.
  ASSERT_TRUE(PumpUntil([&] { return fresh >= 2; }));
  host_.StopTimer(id);
  EXPECT_EQ(stale, 0);
}

TEST_F(GtkHostTest, TicksThatFallDueDuringASlowTickAreNotStacked) {
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  TimerId id = host_.StartTimer(20, [&] {
    starts.push_back(std::chrono::steady_clock::now());
    // 150 ms at 20 ms each is seven and a half intervals, so seven ticks fall due while the
    // handler sleeps.
    if (starts.size() == 1) g_usleep(150000);  // seven intervals
    ends.push_back(std::chrono::steady_clock::now());
  });
  // Four starts are needed for the two gaps checked below. The gap after the slow tick is left out
  // on purpose, since one overdue tick may follow it at once.
  ASSERT_TRUE(PumpUntil([&] { return starts.size() >= 4; }));
  host_.StopTimer(id);
  // The seven that fell due come as one tick at most, then the cadence
  // resumes: no burst of the missed ones.
  EXPECT_GE(starts[2] - ends[1], 19ms);
  // Measured from the end of one tick to the start of the next, as the countdown begins anew when
  // the handler has returned.
  EXPECT_GE(starts[3] - ends[2], 19ms);
}

TEST_F(GtkHostTest, IntervalsAboveInt32MaxAreKeptAsGiven) {
  // 2147483648 and 4294967295 both turn negative in a signed 32-bit integer, and a timer with a
  // negative delay would be due at once.
  for (std::uint32_t interval : {std::uint32_t(INT32_MAX) + 1u, std::uint32_t(UINT32_MAX)}) {
    SCOPED_TRACE(interval);
    int ticks = 0;
    TimerId id = host_.StartTimer(interval, [&] { ++ticks; });
    GSource* source = g_main_context_find_source_by_id(nullptr, host_.TimerSource(id));
    ASSERT_NE(source, nullptr);
    // The ready time is on the monotonic clock in microseconds. For the first interval it lies
    // about 2147483648000 ahead, which only a 64-bit value can hold.
    const std::int64_t due_in_us = g_source_get_ready_time(source) - g_get_monotonic_time();
    // Two seconds of tolerance cover the time between starting the timer and reading the clock.
    EXPECT_NEAR(double(due_in_us), double(interval) * 1000.0, 2e6);
    PumpFor(50ms);
    EXPECT_EQ(ticks, 0);
    host_.StopTimer(id);
  }
}

// --- Error report.

TEST_F(GtkHostTest, ErrorReportAddsAFullStopByTheLastCharacter) {
  struct Row {
    std::string message;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"Icon image is not valid", "Icon image is not valid."},
      {"Ends with a stop.", "Ends with a stop."},
      {"Ends with a bang!", "Ends with a bang!"},     // '!' is below '.'
      {"Ends with a slash/", "Ends with a slash/."},  // '/' is just above
      {"Grüße aus Köln ö", "Grüße aus Köln ö."},      // a byte of 0x80 or more counts as above
      {"", ""},
  };
  ErrorReportCloser closer(host_.title());
  // Nothing pumps between these calls, so each has to return through the closer's OK. A report
  // that came back without showing a dialog would leave the texts one short.
  for (const auto& row : rows) host_.ShowErrorReport(row.message);
  // Must hold before the loop indexes both lists side by side.
  ASSERT_EQ(closer.texts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(closer.texts[i], rows[i].shown);
}

TEST_F(GtkHostTest, ErrorEscapingATickGoesToTheReportAndTheLoopGoesOn) {
  ErrorReportCloser closer(host_.title());
  int ticks = 0;
  TimerId id = host_.StartTimer(10, [&] {
    // Only the first tick throws. The later ticks awaited below show that the same timer is still
    // running after the error was reported.
    if (++ticks == 1) throw HostError("Not enough timers available");
  });
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  host_.StopTimer(id);
  // One throw, one report: the later ticks must not bring it up again.
  ASSERT_EQ(closer.texts.size(), 1u);
  EXPECT_EQ(closer.texts[0], "Not enough timers available.");
}

// --- Window.

TEST_F(GtkHostTest, WindowHasItsDesignLook) {
  GtkWindow* window = host_.window();
  EXPECT_STREQ(gtk_window_get_title(window), "Quenwick");
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_deletable(window));
  EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  EXPECT_EQ(host_.Left(), 0);
  EXPECT_EQ(host_.Top(), 0);
  EXPECT_EQ(host_.browser_widget(), nullptr);  // created on first use
  ShowWindow();
  EXPECT_EQ(gdk_window_get_width(gdk_window()), 640);
  EXPECT_EQ(gdk_window_get_height(gdk_window()), 480);
  // Start at values that no correct layout gives, so coordinates that were never filled in cannot
  // pass.
  int x = -1, y = -1;
  ASSERT_TRUE(gtk_widget_translate_coordinates(host_.loading_image(), GTK_WIDGET(host_.window()), 0,
                                               0, &x, &y));
  // The 32-pixel image is centred in the client area: (640 - 32) / 2 = 304 across and (480 - 32) /
  // 2 = 224 down.
  EXPECT_EQ(x, 304);
  EXPECT_EQ(y, 224);
  EXPECT_EQ(gtk_widget_get_allocated_width(host_.loading_image()), 32);
  EXPECT_EQ(gtk_widget_get_allocated_height(host_.loading_image()), 32);
  EXPECT_FALSE(gtk_widget_is_sensitive(host_.loading_image()));
  EXPECT_EQ(events_.resizes, 0);  // the first show is no resize
}

TEST_F(GtkHostTest, FirstShowCentresOnTheWorkAreaAndReplacesTheStoredPlace) {
  // Negative places are stored as given before the first show, which then replaces them with the
  // centred place.
  host_.SetLeft(-80);
  host_.SetTop(-60);
  EXPECT_EQ(host_.Left(), -80);
  EXPECT_EQ(host_.Top(), -60);
  ShowWindow();
  GdkRectangle frame;
  // The frame includes the window manager's border and title bar, and the centring goes by that
  // whole size, not by the client area.
  gdk_window_get_frame_extents(gdk_window(), &frame);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  // With a work area of 1920 x 1080 at 0,0 and a frame of 640 x 480, the place would be 640,300.
  // Adding the area's own origin matters where a panel takes up the left or top edge.
  const int left = area.x + (area.width - frame.width) / 2;
  const int top = area.y + (area.height - frame.height) / 2;
  ASSERT_TRUE(PumpUntil([&] { return host_.Left() == left && host_.Top() == top; }, 3s))
      << host_.Left() << "," << host_.Top() << " instead of " << left << "," << top;
  EXPECT_EQ(frame.x, left);
  EXPECT_EQ(frame.y, top);
}

TEST_F(GtkHostTest, MovesReachTheWindowManager) {
  ShowWindow();
  host_.SetLeft(100);
  host_.SetTop(70);
  EXPECT_EQ(host_.Left(), 100);  // at once, before the window manager answers
  EXPECT_EQ(host_.Top(), 70);
  PumpFor(1200ms);  // past the time we trust our own request
  EXPECT_EQ(host_.Left(), 100);
  EXPECT_EQ(host_.Top(), 70);
  // Asks GDK for the place instead of the host's own record, so a move that was only remembered
  // and never sent would fail here. Left and Top stand for the corner of the frame.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window(), &frame);
  EXPECT_EQ(frame.x, 100);
  EXPECT_EQ(frame.y, 70);
}

TEST_F(GtkHostTest, ClientSizeSettersRunTheResizeHandlerOnlyForARealChange) {
  ShowWindow();
  // These are the sizes the window already has, so the handler must stay silent.
  host_.SetClientWidth(640);
  host_.SetClientHeight(480);
  EXPECT_EQ(events_.resizes, 0);

  // The size lock's shape: the handler sets its whole size again.
  int lock_width = 800, lock_height = 480;
  // The handler calls the very setters that raised it. It ends because the new size is already in
  // force by then: after the width becomes 800, setting 480 and 800 again changes nothing, and the
  // count stays at 1.
  events_.on_resize = [&] {
    host_.SetClientHeight(lock_height);
    host_.SetClientWidth(lock_width);
  };
  host_.SetClientWidth(800);
  EXPECT_EQ(events_.resizes, 1);
  EXPECT_EQ(host_.ClientWidth(), 800);
  // Changed before the setter runs, because the handler would otherwise put the height straight
  // back to 480.
  lock_height = 600;
  host_.SetClientHeight(600);
  EXPECT_EQ(events_.resizes, 2);
  EXPECT_EQ(host_.ClientHeight(), 600);

  ASSERT_TRUE(PumpUntil([&] {
    return gdk_window_get_width(gdk_window()) == 800 && gdk_window_get_height(gdk_window()) == 600;
  }));
  PumpFor(200ms);
  EXPECT_EQ(events_.resizes, 2);  // the window manager's answer is no new resize
  EXPECT_EQ(host_.ClientWidth(), 800);
  EXPECT_EQ(host_.ClientHeight(), 600);
}

TEST_F(GtkHostTest, SizesBelowOnePixelSettleWithoutLooping) {
  ShowWindow();
  // Asks for sizes the window can never take. If the setters compared the raw request with the
  // size in force, each call would look like a change and the handler would call itself without
  // end.
  events_.on_resize = [&] {
    host_.SetClientHeight(0);
    host_.SetClientWidth(-5);
  };
  host_.SetClientWidth(-5);
  host_.SetClientHeight(0);
  PumpFor(500ms);
  // An upper bound, not an exact count: what matters is that the calls die out.
  EXPECT_LE(events_.resizes, 4);
  EXPECT_GE(host_.ClientWidth(), 1);
  EXPECT_GE(host_.ClientHeight(), 1);
  // The host must report the size the window really has, not the 0 or -5 it was asked for.
  EXPECT_EQ(host_.ClientWidth(), gdk_window_get_width(gdk_window()));
  EXPECT_EQ(host_.ClientHeight(), gdk_window_get_height(gdk_window()));
}

TEST_F(GtkHostTest, CloseBoxReachesTheCloseRequestAndTheWindowStays) {
  ShowWindow();
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // Freeing the event drops a reference to its window, so the event is given one of its own.
  event->any.window = GDK_WINDOW(g_object_ref(gdk_window()));
  event->any.send_event = TRUE;
  // Putting an event on the queue copies it, so this one is still ours to free.
  gdk_event_put(event);
  gdk_event_free(event);
  ASSERT_TRUE(PumpUntil([&] { return events_.closes == 1; }));
  // A further stretch of the loop, to catch a second close request or a window that goes away a
  // little later.
  PumpFor(100ms);
  EXPECT_EQ(events_.closes, 1);
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(host_.window())));
}

TEST_F(GtkHostTest, CaptionAndNormalState) {
  // The doubled and the trailing space must both survive, so the caption cannot be trimmed or
  // collapsed on its way.
  host_.SetCaption("Ad  of the day ");
  EXPECT_STREQ(gtk_window_get_title(host_.window()), "Ad  of the day ");
  ShowWindow();
  // Iconifying is only a request to the window manager. The test waits for the state to arrive, as
  // restoring a window that is not yet iconified would prove nothing.
  gtk_window_iconify(host_.window());
  ASSERT_TRUE(PumpUntil(
      [&] { return (gdk_window_get_state(gdk_window()) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  host_.SetWindowState(WindowState::kNormal);
  ASSERT_TRUE(PumpUntil(
      [&] { return (gdk_window_get_state(gdk_window()) & GDK_WINDOW_STATE_ICONIFIED) == 0; }));
  PumpFor(200ms);
  EXPECT_EQ(events_.resizes, 0);  // restored unchanged
}

TEST_F(GtkHostTest, BrowserPaneFillsTheClientAreaAndFollowsIt) {
  ShowWindow();
  host_.ShowBrowserPane();
  ASSERT_NE(host_.browser_widget(), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(host_.loading_image()));
  // Looks at the widget's allocation, which changes when GTK lays the window out again, so it has
  // to be waited for and not read straight after a setter.
  auto browser_is = [&](int width, int height) {
    return gtk_widget_get_allocated_width(host_.browser_widget()) == width &&
           gtk_widget_get_allocated_height(host_.browser_widget()) == height;
  };
  EXPECT_TRUE(PumpUntil([&] { return browser_is(640, 480); })) << "640 x 480";
  host_.SetClientWidth(700);
  host_.SetClientHeight(500);
  EXPECT_TRUE(PumpUntil([&] { return browser_is(700, 500); })) << "700 x 500";
}

// The page's first script already sees the pane's size: a view that filled
// the window only once the page came (to save the web process drawing the
// empty page before it) would give it a 0 x 0 window to lay itself out in.
TEST_F(GtkHostTest, ThePagesFirstScriptSeesThePanesSize) {
  TempDir dir;
  WriteFile(dir.path() / "page.html",
            "<script>if (innerWidth == 700 && innerHeight == 500) location.replace('about:blank');"
            "</script>");
  ShowWindow();
  host_.PrepareBrowser();
  host_.ShowBrowserPane();
  // As the launcher does: the window takes the options' size, then the page.
  host_.SetClientWidth(700);
  host_.SetClientHeight(500);
  host_.Navigate("file://" + (dir.path() / "page.html").string(), PageSource::kLocal);
  // The page leaves for an empty one only when it saw 700 x 500 (a page may
  // not go to a data: or file: address, so that is what it can say).
  EXPECT_TRUE(PumpUntil([&] { return events_.documents.size() == 2; }));
}

TEST_F(GtkHostTest, DocumentCompletionsCarryTheMainResourceInLoadOrder) {
  TempDir dir;
  WriteFile(dir.path() / "close.txt", "close");
  // The byte E9 alone is not valid UTF-8. In the ANSI code page it is é, which the host hands on
  // as the UTF-8 bytes C3 A9.
  WriteFile(dir.path() / "page.html", "<p>caf\xe9</p>");  // not UTF-8: decoded as ANSI
  host_.Navigate("file://" + (dir.path() / "close.txt").string(), PageSource::kLocal);
  // Waits for the first page before asking for the second, since a new navigation may cancel one
  // that is still loading.
  ASSERT_TRUE(PumpUntil([&] { return events_.documents.size() == 1; }));
  host_.Navigate("file://" + (dir.path() / "page.html").string(), PageSource::kLocal);
  ASSERT_TRUE(PumpUntil([&] { return events_.documents.size() == 2; }));
  EXPECT_EQ(events_.documents[0], std::optional<std::string>("close"));
  EXPECT_EQ(events_.documents[1], std::optional<std::string>("<p>caf\xc3\xa9</p>"));
  EXPECT_EQ(gtk_widget_get_allocated_width(host_.browser_widget()), 1);  // pane not switched
}

// tavro.ini's file: page loads; the page itself never reaches another file,
// and a server's file: address is refused before the browser sees it.
TEST_F(GtkHostTest, OnlyTheLaunchersOwnNavigationGoesToAFile) {
  TempDir dir;
  WriteFile(dir.path() / "close.txt", "close");
  const std::string close = "file://" + (dir.path() / "close.txt").string();
  WriteFile(dir.path() / "page.html", "<p>offline</p><script>setTimeout(() => { location.href = '" +
                                          close + "'; }, 10);</script>");
  // The same address that would be taken as a local page is refused by its source alone, and by an
  // exception, so no document completes for it.
  EXPECT_THROW(host_.Navigate(close, PageSource::kServer), HostError);
  host_.Navigate("file://" + (dir.path() / "page.html").string(), PageSource::kLocal);
  ASSERT_TRUE(PumpUntil([&] { return !events_.documents.empty(); }));
  // Far longer than the 10 ms after which the page tries to leave, so a navigation that was let
  // through would have completed by now.
  PumpFor(1500ms);
  ASSERT_FALSE(events_.documents.empty());
  EXPECT_NE(events_.documents[0]->find("offline"), std::string::npos);
  for (const auto& document : events_.documents)
    EXPECT_NE(document, std::optional<std::string>("close"));
}

TEST(GtkHostBrowser, WarmUpPageIsNeverReported) {
  TempDir dir;
  WriteFile(dir.path() / "page.html", "<p>ad</p>");
  const std::string page = "file://" + (dir.path() / "page.html").string();
  // The real page right behind the warm-up, and long after it.
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "after it loaded");
    // Each round has its own host, so the warm-up starts afresh. The events come first in the
    // scope and therefore outlive the host that points to them.
    RecordingEvents events;
    GtkHost host(0, nullptr);
    host.SetEvents(&events);
    host.PrepareBrowser();
    if (!at_once) PumpFor(2s);
    host.Navigate(page, PageSource::kLocal);
    ASSERT_TRUE(PumpUntil([&] { return !events.documents.empty(); }, 20s));
    // Leaves time for a late report. The list is then compared whole, so a warm-up page would be
    // noticed before the real one as well as after it.
    PumpFor(500ms);
    EXPECT_EQ(events.documents, std::vector<std::optional<std::string>>{"<p>ad</p>"});
    // Detached before the host is torn down, so nothing it might raise on the way out reaches the
    // recorder.
    host.SetEvents(nullptr);
  }
}

TEST_F(GtkHostTest, FailedLoadsCompleteToo) {
  // Nothing listens on the discard port of loopback.
  host_.Navigate("http://127.0.0.1:9/", PageSource::kServer);
  ASSERT_TRUE(PumpUntil([&] { return !events_.documents.empty(); }, 20s));
}

// A whole host with a page loaded, in a child process whose home is empty.
TEST(GtkHostHome, NothingIsWrittenUnderHome) {
  TempDir home;
  // Works on a copy of the environment, so this process keeps its own. The set and unset calls may
  // move the array, which is why each result is assigned back.
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "HOME", home.path().c_str(), TRUE);
  // With one of these folders set, files would go there instead of under HOME, and the check below
  // would find nothing to object to.
  for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                               "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
    environment = g_environ_unsetenv(environment, variable);
  }
  if (kBusAtStart != "unset") {
    environment =
        g_environ_setenv(environment, "DBUS_SESSION_BUS_ADDRESS", kBusAtStart.c_str(), TRUE);
  }
  // The child is this same test program. Its filter names only tests of the GtkHostTest fixture,
  // so it does not come back to this test and start itself again.
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  gchar* argv[] = {self,
                   const_cast<gchar*>("--gtest_filter=GtkHostTest.DocumentCompletions*:"
                                      "GtkHostTest.BrowserPane*:GtkHostTest.Error*"),
                   nullptr};
  gint status = -1;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                    nullptr, nullptr, nullptr, &status, &error);
  g_free(self);
  g_strfreev(environment);
  ASSERT_TRUE(ran) << (error != nullptr ? error->message : "");
  // An empty home means something only if the child really ran its tests: a failed one makes it
  // exit with an error, which is caught here.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  std::vector<std::string> written;
  // The walk yields folders as well as files, so even an empty cache folder counts as written.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    written.push_back(entry.path().string());
  }
  EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
}

// --- Icon files.

// A 32 x 32 image of 32 bits: BITMAPINFOHEADER, BGRA rows, AND mask.
std::string BmpImage(int edge) {
  std::string image;
  auto put = [&](std::uint32_t value, int bytes) {
    // Least significant byte first, as the bitmap format wants it whatever the machine's own byte
    // order.
    for (int i = 0; i < bytes; ++i) image.push_back(char((value >> (8 * i)) & 0xff));
  };
  put(40, 4);
  put(std::uint32_t(edge), 4);
  put(std::uint32_t(edge * 2), 4);  // colour rows and mask rows
  put(1, 2);
  put(32, 2);
  // This and the five zeros after it complete the header: 4 + 4 + 4 + 2 + 2 + 24 bytes make the 40
  // announced in its first field.
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  // Low byte first, the value is stored as C0 80 20 FF: blue, green, red, then a full alpha.
  for (int i = 0; i < edge * edge; ++i) put(0xff2080c0, 4);
  // The mask has one bit per pixel, with rows padded to four bytes: an edge of 16 or 32 gives 4
  // bytes a row, 48 gives 8.
  const int mask_row = ((edge + 31) / 32) * 4;
  image.append(std::size_t(mask_row * edge), '\0');
  return image;
}

// Builds the file header, one directory entry per image, then the images. The type is a parameter
// so that a test can also make a cursor file, which differs from an icon in that field.
std::string IconFile(std::uint16_t type, const std::vector<std::pair<int, std::string>>& images) {
  std::string file;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(char((value >> (8 * i)) & 0xff));
  };
  put(0, 2);
  put(type, 2);
  put(std::uint32_t(images.size()), 2);
  // The first image follows the 6 header bytes and 16 bytes per entry. With three images that is
  // 54, and a first image of 1128 bytes puts the second at 1182.
  std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
  for (const auto& [edge, data] : images) {
    put(std::uint32_t(edge & 0xff), 1);
    put(std::uint32_t(edge & 0xff), 1);
    put(0, 1);
    put(0, 1);
    put(1, 2);
    put(32, 2);
    put(std::uint32_t(data.size()), 4);
    put(offset, 4);
    offset += std::uint32_t(data.size());
  }
  // Has to keep the order of the entries above, because their offsets were added up in that order.
  for (const auto& image : images) file += image.second;
  return file;
}

TEST_F(GtkHostTest, IconFileBecomesTheIconOfEveryWindow) {
  TempDir dir;
  const fs::path icon = dir.path() / "game.ico";
  WriteFile(icon, IconFile(1, {{16, BmpImage(16)}, {32, BmpImage(32)}, {48, BmpImage(48)}}));
  host_.LoadApplicationIcon(icon.string());
  GdkPixbuf* shown = gtk_window_get_icon(host_.window());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);  // the large-icon size was picked
  GList* defaults = gtk_window_get_default_icon_list();
  ASSERT_NE(defaults, nullptr);
  // The same object, not an equal copy: windows opened later take their icon from this default
  // list.
  EXPECT_EQ(defaults->data, shown);
  g_list_free(defaults);
}

TEST(IconFile, OnlyARegularFileIsReadAndOnlyUpToTheBound) {
  TempDir dir;
  const std::string icon = IconFile(1, {{32, BmpImage(32)}});
  std::string at = icon;
  // Zeros behind the last image pad the file to exactly the bound. No directory entry refers to
  // them, so the icon itself stays valid.
  at.resize(host::kMaxIconFileBytes, '\0');
  WriteFile(dir.path() / "at.ico", at);
  GdkPixbuf* loaded = host::LoadIconFile((dir.path() / "at.ico").string());
  ASSERT_NE(loaded, nullptr);
  // The loader hands over a reference, which the caller has to drop.
  g_object_unref(loaded);
  // One byte more is the smallest file that must be refused, and the content is otherwise the one
  // just accepted.
  WriteFile(dir.path() / "past.ico", at + '\0');
  try {
    g_object_unref(host::LoadIconFile((dir.path() / "past.ico").string()));
    ADD_FAILURE() << "a file past the bound was taken";
  } catch (const HostError& error) {
    EXPECT_STREQ(error.what(), "Icon image is not valid");
  }

  // No icon file, and nothing to report: a folder, devices without end or
  // without bytes, and a FIFO that nobody writes to.
  fs::create_directory(dir.path() / "folder.ico");
  const fs::path fifo = dir.path() / "fifo.ico";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path :
       {dir.path() / "folder.ico", fs::path("/dev/zero"), fs::path("/dev/null"), fifo}) {
    SCOPED_TRACE(path);
    GdkPixbuf* result = nullptr;
    std::string error;
    // Only this flag is read while the thread runs. The result and the error text are plain
    // variables, and may be read only after the join.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      try {
        result = host::LoadIconFile(path.string());
      } catch (const HostError& e) {
        error = e.what();
      }
      done = true;
    });
    // Generous: the read either never starts or never ends. A writer ends a
    // reader that waits on the FIFO, so that the thread can be joined.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Noted before the FIFO is released, since releasing it lets the reader finish and set the
    // flag after all.
    const bool returned = done;
    // Without O_NONBLOCK this open would itself wait if no reader were there. Closing the writer
    // at once gives a waiting reader its end of file.
    if (!returned && path == fifo) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    reader.join();
    EXPECT_TRUE(returned) << "still reading";
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(error, "");
  }
}

TEST(IconFile, BadFilesRaiseTheirOwnTexts) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string one = IconFile(1, {{32, BmpImage(32)}});
  // Wrong contents of a complete header give the first text: type 2, no images, or a reserved
  // field that is not zero. Data that runs out gives the second: 3 bytes or none for the 6-byte
  // header, 12 bytes where header and entry need 22, or an image short of its last 10.
  const std::vector<Row> rows = {
      {"cursor.cur", IconFile(2, {{32, BmpImage(32)}}), "Icon image is not valid"},
      {"empty.ico", IconFile(1, {}), "Icon image is not valid"},
      {"reserved.ico", std::string("\1\0", 2) + one.substr(2), "Icon image is not valid"},
      {"short.ico", std::string("\0\0\1", 3), "Stream read error"},
      {"zero.ico", "", "Stream read error"},
      {"directory.ico", one.substr(0, 12), "Stream read error"},
      {"image.ico", one.substr(0, one.size() - 10), "Stream read error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(dir.path() / row.name, row.bytes);
    try {
      g_object_unref(host::LoadIconFile((dir.path() / row.name).string()));
      ADD_FAILURE() << "loaded";
    } catch (const HostError& error) {
      EXPECT_EQ(error.what(), row.error);
    }
  }

  const std::string missing = (dir.path() / "missing.ico").string();
  try {
    g_object_unref(host::LoadIconFile(missing));
    ADD_FAILURE() << "loaded";
  } catch (const HostError& error) {
    EXPECT_EQ(error.what(), "Cannot open file \"" + missing + "\". No such file or directory");
  }

  // Image bytes that are no bitmap: the decoder's own message.
  WriteFile(dir.path() / "garbage.ico", IconFile(1, {{32, std::string(300, '\x5a')}}));
  try {
    g_object_unref(host::LoadIconFile((dir.path() / "garbage.ico").string()));
    ADD_FAILURE() << "loaded";
  } catch (const HostError& error) {
    // The wording belongs to the decoder, so the test asks only that there is one. The entry's 300
    // bytes are all present, so this is not the stream read error.
    EXPECT_STRNE(error.what(), "");
  }
}

// --- Files and the shell.

TEST_F(GtkHostTest, IsRegularFileFollowsLinks) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  // The link exists but its target does not, so a check of the link alone would wrongly answer
  // true.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory(dir.path() / "folder");
  struct Row {
    std::string path;
    bool exists;
  };
  const std::vector<Row> rows = {
      {(dir.path() / "file").string(), true},     {(dir.path() / "link").string(), true},
      {(dir.path() / "folder").string(), false},  {(dir.path() / "dangling").string(), false},
      {(dir.path() / "missing").string(), false}, {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(host_.IsRegularFile(row.path), row.exists);
  }
}

class OpenFileTest : public GtkHostTest {
 protected:
  // The current directory belongs to the whole process, so it is noted here for the tests that
  // change it.
  OpenFileTest() : previous_(fs::current_path()) {}
  ~OpenFileTest() override {
    // Runs before the temporary folder is removed with the members, so the process never stands in
    // a folder that is gone.
    fs::current_path(previous_);
    unsetenv("QUENWICK_TEST_REPORT");
  }

  // An executable that reports its $0, its working directory and its open
  // descriptors, then renames the report into place.
  void WriteReporter(const fs::path& path) {
    // The report is written under another name and renamed at the end, so once it exists it is
    // complete. Its first three lines are the name, the folder and the bus address, and the
    // descriptors start at the fourth.
    WriteFile(path,
              "#!/bin/sh -\n"  // the "-": a name may start with one
              "exec >\"$QUENWICK_TEST_REPORT.part\"\n"
              "printf '%s\\n' \"$0\"\n"
              "pwd\n"
              "printf '%s\\n' \"${DBUS_SESSION_BUS_ADDRESS-unset}\"\n"
              "ls /proc/self/fd\n"
              "mv \"$QUENWICK_TEST_REPORT.part\" \"$QUENWICK_TEST_REPORT\"\n",
              fs::perms(0755));
  }

  std::vector<std::string> AwaitReport(const fs::path& report) {
    // An expectation that does not abort, as the function returns a value. If no report comes the
    // list is empty, so callers check its size before they index it.
    EXPECT_TRUE(PumpUntil([&] { return fs::exists(report); }));
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(report));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  fs::path previous_;
};

TEST_F(OpenFileTest, StartsAnExecutableDirectlyWithNothingOfOurs) {
  const fs::path game = dir_.path() / "game.sh";
  const fs::path report = dir_.path() / "report";
  WriteReporter(game);
  // Set after the host was built, and still has to reach the child, which finds the place for its
  // report by it.
  setenv("QUENWICK_TEST_REPORT", report.c_str(), 1);
  host_.ChangeDirectory(dir_.path().string());
  // A descriptor without close-on-exec, as GTK or WebKit may leave one.
  const int leak = dup(STDERR_FILENO);
  ASSERT_GE(leak, 3);
  host_.OpenFile(game.string());
  close(leak);
  const std::vector<std::string> lines = AwaitReport(report);
  // Three fixed lines and at least three descriptors. This also guards the indexing and the
  // iterator range below.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], game.string());
  // Compared in canonical form, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(fs::path(lines[1]), fs::canonical(dir_.path()));
  EXPECT_EQ(lines[2], kBusAtStart);  // the environment as we were started
  // 0, 1 and 2, and the folder that ls reads.
  const std::set<std::string> fds(lines.begin() + 3, lines.end());
  // Compared as a set, so the order in which ls prints does not matter. An inherited descriptor
  // would show as an extra number.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_F(OpenFileTest, AStrangeNameIsRunAsTheFileItNames) {
  // Starts like an option and holds quotes, a semicolon and two command substitutions. Passed
  // through a shell as text, it would create the files that are looked for at the end.
  const std::string name = "-n 'it's\" $(touch pwned); `touch pwned2` x.sh";
  const fs::path report = dir_.path() / "report";
  // The stray files would appear in the current directory, so it has to be the folder that the
  // checks look into.
  host_.ChangeDirectory(dir_.path().string());
  WriteReporter(dir_.path() / name);
  setenv("QUENWICK_TEST_REPORT", report.c_str(), 1);
  host_.OpenFile(name);  // relative, from the current directory
  const std::vector<std::string> lines = AwaitReport(report);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], name);
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned2"));
}

TEST_F(OpenFileTest, FoldersAndMissingFilesOpenNothing) {
  fs::create_directory(dir_.path() / "folder");
  host_.OpenFile((dir_.path() / "folder").string());
  host_.OpenFile((dir_.path() / "missing").string());
  host_.OpenFile("");
  // Only the folder made above may be there: none of the three calls leaves anything behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(OpenFileTest, ChangeDirectoryFailureNamesTheFolder) {
  const std::string missing = (dir_.path() / "missing").string();
  try {
    host_.ChangeDirectory(missing);
    ADD_FAILURE() << "changed";
  } catch (const HostError& error) {
    EXPECT_EQ(error.what(),
              "Cannot change directory to \"" + missing + "\": No such file or directory");
  }
  // A failed change leaves the process where it was.
  EXPECT_EQ(fs::current_path(), previous_);
}

}  // namespace
}  // namespace quenwick
