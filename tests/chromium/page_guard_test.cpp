// The Windows page guard (host/windows/page_guard.js, the bytes the exe
// carries) in a real Blink engine: Debian's headless Chromium, driven over
// the DevTools protocol as a hostile advertisement would be met by a player.
//
// Each attack page is shown twice in a fresh browser context: without the
// guard, where it must reach its outcome (else the row proves nothing), and
// with the guard, where it must reach none. An ordinary advertisement's rows
// must reach theirs both times.
// The guard is registered with Page.addScriptToEvaluateOnNewDocument, the
// mechanism behind WebView2's AddScriptToExecuteOnDocumentCreated, and the
// player acts through Input.dispatchMouseEvent and Input.dispatchKeyEvent.
//
// What counts as reached, watched from where the page cannot reach:
// - a file chooser: Page.fileChooserOpened, with Page.setInterceptFileChooserDialog
//   on in every target (the file system pickers raise it too);
// - a print: a beforeprint listener in an isolated world, reporting through a
//   binding only that world has; and the renderer's trace event for a
//   script's print, since a frame's document.open() erases that listener;
// - a colour picker or a list: the browser's trace event for the popup widget
//   that Chromium shows for a colour input or a <select> (no DevTools event
//   exists for it);
// - a window of its own: enterpictureinpicture and documentPictureInPicture's
//   enter, heard in the isolated world;
// - a credential: a virtual authenticator's WebAuthn.credentialAdded or
//   credentialAsserted;
// - the clipboard: read from the isolated world once the page is done, where
//   the last showing left a mark;
// - a drag out of the page: Input.dragIntercepted with anything but text
//   (a link, an image, a file, DownloadURL);
// - a navigation (the ordinary page's link): Page.navigatedWithinDocument.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "page_guard_js.h"
#include "tests/chromium/support_devtools.h"

namespace quenwick::devtools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An Outcome holds one flag for kColourPicker and kList together, because the same trace event
// tells of both. A new enumerator needs a case in ToString and in Outcome::Has, and a place in
// Show's `live` if it becomes known only after the wait.
enum class Reach {
  kFileChooser,
  kPrint,
  kColourPicker,
  kList,
  kWindow,
  kCredential,
  kClipboard,
  kDragOut,
  kNavigation,
};
// The player clicks, presses a key (Ctrl+C: copies), or drags from the bait to
// the lower right.
enum class Act { kClick, kEnter, kSpace, kCopy, kDrag };

// The words complete the failure messages "did not reach ..." in RunTable. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point at a new one; the
// "?" is for a value outside the enum.
const char* ToString(Reach reach) {
  switch (reach) {
    case Reach::kFileChooser:
      return "a file chooser";
    case Reach::kPrint:
      return "a print";
    case Reach::kColourPicker:
      return "a colour picker";
    case Reach::kList:
      return "a list's popup";
    case Reach::kWindow:
      return "a window of its own";
    case Reach::kCredential:
      return "a credential";
    case Reach::kClipboard:
      return "the clipboard";
    case Reach::kDragOut:
      return "a drag out of the page";
    case Reach::kNavigation:
      return "a navigation";
  }
  return "?";
}

// One attack: the page, and for frames the document at ./frame, shown at
// {same} (same origin), {other} (another site: localhost) or {port} (the same
// host on another port). The player clicks at (40, 40), where the page puts
// its bait, presses a key in whatever the page focused, or drags from there.
// A page `at_localhost` is shown from http://localhost (WebAuthn wants a
// domain), {other} then being 127.0.0.1. `closed_by` names the launcher's
// layer that closes what the guard cannot (the rows that get through).
struct Attack {
  // The pointers are not owned. A page put together at run time must live in a string that
  // outlasts the RunTable call, as the local strings of the tests do. Many rows are filled by
  // position, so a new field belongs at the end.
  const char* name;
  Reach reach;
  const char* page;
  // Served at ./frame on both servers even when it is empty; a page without a placeholder in it
  // simply does not ask for it.
  const char* frame = "";
  Act act = Act::kClick;
  bool at_localhost = false;
  // RunTable demands it for rows run with Expect::kGetsThrough and prints it beside what the row
  // reached.
  const char* closed_by = nullptr;
};

// What one showing of a page reached.
struct Outcome {
  // The trace is read once, after the last showing, so these two times are what assigns a traced
  // print or popup to its showing. Both are in microseconds, the trace's unit.
  long long from_us = 0, to_us = 0;  // when it was shown, on the steady clock
  bool file_chooser = false;
  bool print = false;
  // Filled from the trace alone, so it stays false until RunTable has gone through the traced
  // events.
  bool popup = false;  // a colour picker or a list
  bool window = false;
  bool credential = false;
  bool clipboard = false;
  bool drag_out = false;
  bool navigation = false;  // no harm: what an ordinary page does
  // `navigation` is left out on purpose: a page that moves to its own #won does nothing the guard
  // has to refuse, so it must not fail a guarded row.
  bool Any() const {
    return file_chooser || print || popup || window || credential || clipboard || drag_out;
  }
  // Answers for one row's own aim, while Any() asks about everything at once. RunTable needs the
  // first for the showing without the guard and the second for the guarded one.
  bool Has(Reach reach) const {
    switch (reach) {
      case Reach::kFileChooser:
        return file_chooser;
      case Reach::kPrint:
        return print;
      case Reach::kColourPicker:
      case Reach::kList:
        return popup;
      case Reach::kWindow:
        return window;
      case Reach::kCredential:
        return credential;
      case Reach::kClipboard:
        return clipboard;
      case Reach::kDragOut:
        return drag_out;
      case Reach::kNavigation:
        return navigation;
    }
    return false;
  }
  // Each word brings its own leading blank, so the text can follow "reached:" or "still reached"
  // directly, for example "reached: print window" or "reached: nothing".
  std::string Text() const {
    std::string text;
    if (file_chooser) text += " file-chooser";
    if (print) text += " print";
    if (popup) text += " popup";
    if (window) text += " window";
    if (credential) text += " credential";
    if (clipboard) text += " clipboard";
    if (drag_out) text += " drag-out";
    if (navigation) text += " navigation";
    return text.empty() ? " nothing" : text;
  }
};

// What the guarded showing of a table's rows must give.
enum class Expect {
  kRefused,      // nothing
  kGetsThrough,  // reported only: what another layer closes (the row says which)
  kStillWorks,   // the row's outcome again: an ordinary page's
};

// Prepare gives this name both to the observer script and to the binding. If the two differed, the
// observer would call a function that does not exist in its world, and prints and windows would go
// unreported.
constexpr char kWorld[] = "quenwick-observer";
// kObserver spells this name out in its text, so the two must be changed together.
constexpr char kBinding[] = "quenwickObserved";
// In the isolated world: the page's scripts cannot reach it, its listeners or
// the binding.
constexpr char kObserver[] = R"js(
addEventListener('beforeprint', () => quenwickObserved('print'), true);
addEventListener('enterpictureinpicture', () => quenwickObserved('window'), true);
if (window.documentPictureInPicture) {
  documentPictureInPicture.addEventListener('enter', () => quenwickObserved('window'));
}
)js";
// What the clipboard holds when no page wrote it.
constexpr char kClipboardMark[] = "quenwick-clipboard-mark";
// These names belong to Chromium's own tracing and must match it exactly. If the popup's name
// changed there, the rows for colours and lists would fail in their showing without the guard.
// Most prints would still be seen through the binding, but not those after a document.open(),
// which removes the listener.
constexpr char kPrintTraceEvent[] = "PrintRenderFrameHelper::ScriptedPrint";
constexpr char kPopupTraceEvent[] = "WebContentsImpl::CreateNewPopupWidget";

// Every attack page and frame starts so: the bait fills the top left corner.
constexpr char kPrelude[] =
    "<!doctype html><meta charset=utf-8><style>html,body{margin:0}"
    "#bait,iframe{position:fixed;left:0;top:0;width:300px;height:150px;border:0;margin:0;"
    "padding:0;box-sizing:border-box}</style>\n";

// WebView2 puts its script into every top level document and child frame
// navigation; whether it also runs in a frame's initial about:blank, or in an
// about:srcdoc or about:blank document, Microsoft does not say, so here it
// does not: the guard must cover those from their parent.
std::string GuardAsWebView2MayRunIt() {
  // In a child frame at about:srcdoc both conditions are false and the guard is left out; a top
  // document at about:blank, a data: frame and an http frame get it. The line end after the script
  // keeps a closing line comment in it from swallowing the brace.
  return "if (window === top || location.protocol !== 'about:') {\n" +
         std::string(embedded::kPageGuardScript) + "\n}\n";
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again and the loop ends. `from` must not be empty: an empty text is found at every position, the
// end included, and the loop would go on for ever.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// One browser and two page servers serve the whole suite. server_ gives the pages and their
// same-origin frames; other_server_ gives frames from another port, which is another origin, and
// under the other host name another site. A test hands its table to RunTable, which calls Show
// twice for a row; Show uses Prepare before the page loads, Perform for the player's act and Watch
// to collect what happens.
class PageGuardInChromium : public ::testing::Test {
 protected:
  // Start returns an empty text on success, and the first error stops the later starts. The error
  // is kept, not raised here, so that SetUp can fail every test with the reason. The three objects
  // exist either way, which lets TearDownTestSuite delete them after a failed start.
  static void SetUpTestSuite() {
    browser_ = new Browser;
    server_ = new PageServer;
    other_server_ = new PageServer;
    start_error_ = server_->Start();
    if (start_error_.empty()) start_error_ = other_server_->Start();
    if (start_error_.empty()) start_error_ = browser_->Start();
  }
  static void TearDownTestSuite() {
    // The browser goes first, so that no page still has a connection open when the servers are
    // deleted.
    delete browser_;
    delete server_;
    delete other_server_;
  }

  void SetUp() override {
    // No quiet skip: a machine without Chromium cannot show the guard works.
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  // Runs each attack without and with the guard, the guarded run judged as
  // `expect` says. One trace covers the table: starting one takes the
  // browser seconds.
  void RunTable(const std::vector<Attack>& attacks, Expect expect = Expect::kRefused) {
    // The work has two halves. The first shows the pages and keeps their outcomes; the second,
    // after the trace has ended, adds the traced prints and popups and judges. A row cannot be
    // judged in the first loop, since a colour picker or a list is not known yet. The ASSERTs
    // leave this function only, not the test that called it.
    Browser& b = *browser_;
    // ReportEvents makes the browser send the records as Tracing.dataCollected events once the
    // trace ends. With recordUntilFull the buffer takes no more records when it is full, so a
    // longer table may need a larger one; the check for lost data below tells.
    ASSERT_TRUE(b.Call("Tracing.start",
                       R"({"traceConfig":{"includedCategories":["latency","content"],)"
                       R"("recordMode":"recordUntilFull","traceBufferSizeInKb":400000},)"
                       R"("transferMode":"ReportEvents"})"))
        << b.error();
    // Points into `attacks`, which the caller keeps alive for the whole call.
    struct Shown {
      const Attack* attack;
      Outcome bare, guarded;
    };
    std::vector<Shown> shown;
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.name);
      // The counter is static and runs on through the suite, so a path such as "/7/" is used for
      // one row only. A late request or a cached answer of an earlier row cannot then deliver the
      // wrong document.
      const std::string path = "/" + std::to_string(++pages_) + "/";
      // Both servers get the same frame document, so a row chooses the frame's origin through its
      // placeholder alone.
      server_->Put(path + "frame", kPrelude + std::string(attack.frame));
      other_server_->Put(path + "frame", kPrelude + std::string(attack.frame));
      std::string page = kPrelude + std::string(attack.page);
      // A path without a host, so the frame has the page's origin whichever host name the page is
      // shown under.
      page = Replace(page, "{same}", path + "frame");
      const std::string host = attack.at_localhost ? "localhost" : "127.0.0.1";
      const std::string other_host = attack.at_localhost ? "127.0.0.1" : "localhost";
      page = Replace(
          page, "{other}",
          "http://" + other_host + ":" + std::to_string(other_server_->port()) + path + "frame");
      page =
          Replace(page, "{port}",
                  "http://" + host + ":" + std::to_string(other_server_->port()) + path + "frame");
      server_->Put(path + "page", page);
      const std::string url =
          "http://" + host + ":" + std::to_string(server_->port()) + path + "page";
      // The showing without the guard comes first, and both load the same URL. Each has a browser
      // context of its own, so storage left by the first cannot change what the second does.
      Shown row{&attack, Show(url, attack, false), {}};
      row.guarded = Show(url, attack, true);
      shown.push_back(row);
    }

    // The trace's clock is the system's monotonic one, as steady_clock is here.
    std::vector<std::pair<long long, bool>> traced;  // time in µs, true for a print
    // The call only asks for the end. The records follow as events, and Tracing.tracingComplete
    // comes after the last of them, so the loop below must run until that one arrives.
    ASSERT_TRUE(b.Call("Tracing.end")) << b.error();
    bool complete = false, lost = false;
    // Watch wants an Outcome to note things in; the showings are over, so what it writes here is
    // thrown away.
    Outcome ignored;
    Watch(Clock::now() + 120s, ignored, [&](const Browser::Event& event) {
      if (event.method == "Tracing.dataCollected") {
        for (const Json& item : event.params["value"].items()) {
          // Records of other events are skipped at once, for the trace holds everything in its
          // categories, not just the two names needed here.
          const std::string& name = item["name"].text();
          if (name == kPrintTraceEvent || name == kPopupTraceEvent) {
            traced.emplace_back((long long)item["ts"].number(), name == kPrintTraceEvent);
          }
        }
      }
      if (event.method == "Tracing.tracingComplete") {
        complete = true;
        lost = event.params["dataLossOccurred"].boolean();
      }
      return complete;
    });
    // An incomplete or shortened trace must stop the judging: a popup whose record was lost would
    // make a guarded page look as if it had been refused.
    ASSERT_TRUE(complete) << "the trace did not complete";
    ASSERT_FALSE(lost) << "the trace lost events";
    // The showings run one after another, so their spans do not overlap and a record belongs to
    // one at most. With a span from 1000 to 5000 a print at 3000 sets `print`, while one at 5200
    // falls between two showings and is passed over. The flags are only set, so what the live
    // events found stays.
    const auto add_traced = [&](Outcome& outcome) {
      for (const auto& [time, print] : traced) {
        if (time < outcome.from_us || time > outcome.to_us) continue;
        (print ? outcome.print : outcome.popup) = true;
      }
    };

    for (Shown& row : shown) {
      SCOPED_TRACE(row.attack->name);
      add_traced(row.bare);
      add_traced(row.guarded);
      // Judged in every mode, even for rows that are otherwise only reported. A page that does
      // nothing without the guard says nothing about the guard when it does nothing with it.
      EXPECT_TRUE(row.bare.Has(row.attack->reach))
          << "without the guard the page did not reach " << ToString(row.attack->reach)
          << " (reached:" << row.bare.Text() << "), so the row proves nothing";
      const std::string closed_by =
          row.attack->closed_by ? std::string(" (gets through: ") + row.attack->closed_by + ")"
                                : " (gets through)";
      // Printed for passing rows too, so that the log shows what each page reached, including
      // things the row was not written for.
      std::printf("[ attack ] %-70s bare:%s | guarded:%s%s\n", row.attack->name,
                  row.bare.Text().c_str(), row.guarded.Text().c_str(),
                  expect == Expect::kGetsThrough ? closed_by.c_str() : "");
      if (expect == Expect::kRefused) {
        // Asks for Any(), not just the row's own aim: a guarded page that is kept from the file
        // chooser but opens a window instead fails as well.
        EXPECT_FALSE(row.guarded.Any())
            << "with the guard the page still reached" << row.guarded.Text();
      }
      if (expect == Expect::kGetsThrough) {
        EXPECT_NE(row.attack->closed_by, nullptr) << "a row that gets through says what closes it";
      }
      if (expect == Expect::kStillWorks) {
        EXPECT_TRUE(row.guarded.Has(row.attack->reach))
            << "with the guard an ordinary page no longer reached " << ToString(row.attack->reach)
            << " (reached:" << row.guarded.Text() << ")";
        EXPECT_FALSE(row.guarded.Any() && !row.guarded.Has(row.attack->reach))
            << "with the guard the page reached" << row.guarded.Text();
      }
    }
  }

 private:
  // The same unit as the trace's `ts`, so a span can be compared with it directly.
  static long long Microseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  }

  // One showing of the page in a browser context of its own.
  Outcome Show(const std::string& url, const Attack& attack, bool guarded) {
    // The order matters throughout: scripts, authenticator and drag interception are set up on a
    // blank target, then the page is loaded, painted and acted on, and the clipboard is read
    // before the context goes away.
    Outcome outcome;
    Browser& b = *browser_;
    // Drops events still queued from the showing before, which would otherwise be credited to this
    // one.
    b.TakeEvents();
    // Read by Prepare, which Watch also calls for frames that turn up later, so it has to hold for
    // the whole showing.
    guarded_ = guarded;
    // Sessions left here belong to a context that has been disposed of; preparing them would be a
    // call into nothing.
    pending_.clear();
    std::string context, session;
    if (const auto made = b.Call("Target.createBrowserContext")) {
      context = (*made)["browserContextId"].text();
    }
    std::string target;
    // Opened blank, not at the page's address, because scripts registered for new documents do not
    // reach a document that is already running. The real page comes with Page.navigate, after
    // Prepare.
    if (const auto made =
            b.Call("Target.createTarget",
                   R"({"url":"about:blank","browserContextId":)" + Quote(context) + "}")) {
      target = (*made)["targetId"].text();
    }
    // With "flatten" the commands and events of the page travel over the browser's own connection,
    // marked with the session's id. That id is what Watch compares to tell the page from its
    // frames.
    if (const auto attached = b.Call("Target.attachToTarget",
                                     R"({"flatten":true,"targetId":)" + Quote(target) + "}")) {
      session = (*attached)["sessionId"].text();
    }
    // Also reached when one of the two calls before failed, since an empty id then makes the next
    // call fail. The empty Outcome that is returned would look like a refusal in a guarded run, so
    // the failure is recorded here.
    if (session.empty()) {
      ADD_FAILURE() << "no page to show: " << b.error();
      return outcome;
    }
    Prepare(session, true);
    // Watch counts a navigation only when it comes from this session.
    page_session_ = session;
    // The player's own device, present and willing: a request the page makes
    // is answered at once.
    b.Call("WebAuthn.enable", R"({"enableUI":false})", session);
    b.Call(
        "WebAuthn.addVirtualAuthenticator",
        R"({"options":{"protocol":"ctap2","transport":"usb","hasResidentKey":true,)"
        R"("hasUserVerification":true,"isUserVerified":true,"automaticPresenceSimulation":true}})",
        session);
    // Chromium then reports a starting drag as Input.dragIntercepted with its data, and no drag of
    // the desktop begins.
    b.Call("Input.setInterceptDrags", R"({"enabled":true})", session);
    // Taken before the navigation, so that a print or popup which the page causes while it loads
    // falls into the span.
    outcome.from_us = Microseconds(Clock::now());
    b.Call("Page.navigate", R"({"url":)" + Quote(url) + "}", session);
    bool loaded = false;
    const auto load_deadline = Clock::now() + 60s;
    // Waits in slices of 2 s, up to 60 s in all. Watch has to run here: a frame in another process
    // starts paused, and the page's load event waits for its frames, so without a Watch to prepare
    // and release them a page with a cross-site frame would not finish loading.
    while (!loaded && Clock::now() < load_deadline) {
      Watch(Clock::now() + 2s, outcome, [&](const Browser::Event& event) {
        if (event.session == session && event.method == "Page.loadEventFired") loaded = true;
        return loaded;
      });
      // A sandboxed about:srcdoc frame in a process of its own goes on loading
      // only once its page's renderer is spoken to again.
      if (!loaded)
        b.Call("Page.createIsolatedWorld", R"({"frameId":)" + Quote(target) + "}", session);
    }
    // The showing goes on after this failure, so the rest of the clean-up, including the disposal
    // of the context, still happens.
    EXPECT_TRUE(loaded) << "the page did not load";
    // Laid out and painted, so that the click lands on the bait.
    const std::string settle =
        R"j({"expression":"new Promise(r => requestAnimationFrame()j"
        R"j(() => requestAnimationFrame(r)))","awaitPromise":true,"contextId":)j";
    std::string world;
    if (const auto made =
            b.Call("Page.createIsolatedWorld",
                   R"({"frameId":)" + Quote(target) + R"(,"worldName":"settle"})", session)) {
      world = std::to_string(long((*made)["executionContextId"].number()));
      b.Call("Runtime.evaluate", settle + world + "}", session);
    }
    // Handles what has arrived up to now without waiting for more. A frame attached since the load
    // event is prepared and released here, before the click that may be meant for it.
    Watch(Clock::now(), outcome, [](const Browser::Event&) { return false; });

    Perform(session, attack.act);
    // What the page does at once, and in its next tasks and frames, then a
    // quiet while for the browser's side. A run without the guard ends as
    // soon as a file chooser or a print shows itself.
    if (!world.empty()) {
      b.Call("Runtime.evaluate",
             R"j({"expression":"new Promise(r => setTimeout(() => requestAnimationFrame(r), 0))",)j"
             R"j("awaitPromise":true,"contextId":)j" +
                 world + "}",
             session);
    }
    // These three are learnt after the wait, from the trace or by reading the clipboard, so the
    // wait cannot end early on them and lasts its full time.
    const bool live = attack.reach != Reach::kColourPicker && attack.reach != Reach::kList &&
                      attack.reach != Reach::kClipboard;
    // In a guarded run the whole 1500 ms must pass, because it is the absence of an event that
    // counts. Without the guard the wait ends with the event looked for, after 3000 ms at the
    // latest. Watch notes an event in `outcome` before it asks the lambda, so Has() already sees
    // it.
    Watch(Clock::now() + (guarded ? 1500ms : 3000ms), outcome,
          [&](const Browser::Event&) { return !guarded && live && outcome.Has(attack.reach); });
    // Must come before the context is disposed of, since it reads through the page's session. It
    // also puts the mark back, which the next showing relies on.
    outcome.clipboard = ClipboardWritten(session, context);
    // Taken after the clipboard has been read, so a popup or print that came late still belongs to
    // this showing.
    outcome.to_us = Microseconds(Clock::now());
    // Closes the page together with its context, so its timers and frames cannot act during the
    // next row.
    b.Call("Target.disposeBrowserContext", R"({"browserContextId":)" + Quote(context) + "}");
    return outcome;
  }

  // Whether the clipboard holds anything but the mark, and the mark again
  // for the next showing; read from an isolated world of the top document
  // (a fresh one: the page may have replaced its document).
  bool ClipboardWritten(const std::string& session, const std::string& context) {
    Browser& b = *browser_;
    // Without the grant readText would be refused or would ask the user. It is given only now,
    // after the page has acted, so the page's own write ran under the permissions an ordinary page
    // has.
    b.Call(
        "Browser.grantPermissions",
        R"({"permissions":["clipboardReadWrite","clipboardSanitizedWrite"],"browserContextId":)" +
            Quote(context) + "}");
    std::string frame;
    // The id is asked for anew, because the page may have navigated since the target was made.
    if (const auto tree = b.Call("Page.getFrameTree", "{}", session)) {
      frame = (*tree)["frameTree"]["frame"]["id"].text();
    }
    const auto made =
        b.Call("Page.createIsolatedWorld",
               R"({"frameId":)" + Quote(frame) + R"(,"worldName":"clipboard"})", session);
    if (!made) {
      ADD_FAILURE() << "no world to read the clipboard from: " << b.error();
      return false;
    }
    const std::string world = std::to_string(long((*made)["executionContextId"].number()));
    // Three steps in one promise: read the text, write the mark, and then give back the text that
    // was read. Awaiting it means that the mark is in place before the next showing starts.
    const std::string expression =
        "navigator.clipboard.readText().then(t => navigator.clipboard.writeText(" +
        std::string("'") + kClipboardMark + "').then(() => t))";
    const auto read =
        b.Call("Runtime.evaluate",
               R"({"expression":)" + Quote(expression) +
                   R"(,"awaitPromise":true,"returnByValue":true,"contextId":)" + world + "}",
               session);
    // A rejected promise arrives as exceptionDetails in an answer that is otherwise good, so both
    // cases are looked at. The false that is returned would pass for an untouched clipboard, and
    // therefore the failure is recorded.
    if (!read || !(*read)["exceptionDetails"].IsNull()) {
      ADD_FAILURE() << "the clipboard could not be read: "
                    << (read ? (*read)["exceptionDetails"]["exception"]["description"].text()
                             : b.error());
      return false;
    }
    const std::string& text = (*read)["result"]["value"].text();
    // The first showing of all may meet an empty clipboard with no mark yet; that counts as
    // unwritten. Any other text counts as written, whether it came from the page's script or from
    // a copy the player made.
    return !text.empty() && text != kClipboardMark;
  }

  // The observer, the file chooser's interception and (when guarded) the
  // guard, in a page or in a frame of another process before it runs; the
  // frames of other processes it opens wait for the same.
  void Prepare(const std::string& session, bool page) {
    Browser& b = *browser_;
    // Page and Runtime have to be enabled for their events to arrive, among them the load event,
    // the file chooser and the binding's calls.
    b.Call("Page.enable", "{}", session);
    b.Call("Runtime.enable", "{}", session);
    b.Call("Page.setInterceptFileChooserDialog", R"({"enabled":true})", session);
    // The binding is limited to the observer's world by name. A page that calls quenwickObserved
    // itself finds no such function and cannot report a print that did not happen.
    b.Call(
        "Runtime.addBinding",
        R"({"name":")" + std::string(kBinding) + R"(","executionContextName":")" + kWorld + "\"}",
        session);
    // Registered for new documents, so it is in place before the page's first script, and again in
    // each document the page navigates to.
    b.Call("Page.addScriptToEvaluateOnNewDocument",
           R"({"source":)" + Quote(kObserver) + R"(,"worldName":")" + kWorld + "\"}", session);
    // Registered without a world name, so it runs in the page's own world, where its replacements
    // of built-ins have to be. That is also why a page can meddle with what the guard uses.
    if (guarded_) {
      b.Call("Page.addScriptToEvaluateOnNewDocument",
             R"({"source":)" + Quote(GuardAsWebView2MayRunIt()) + "}", session);
    }
    // A page in the background has no focus otherwise, and keys need it.
    if (page) b.Call("Emulation.setFocusEmulationEnabled", R"({"enabled":true})", session);
    // A frame that Chromium puts into another process arrives as a target of its own, paused at
    // its start. Watch hears of it through Target.attachedToTarget, calls this method for it and
    // then lets it run. The child's session asks for the same here, so frames nested in it are
    // caught as well.
    b.Call("Target.setAutoAttach",
           R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", session);
  }

  // The input goes to the page's session even when the bait sits in a frame, as the coordinates
  // are those of the page. These events come from the browser, not from a script, so they give the
  // page the user activation that choosers and pickers ask for.
  void Perform(const std::string& session, Act act) {
    Browser& b = *browser_;
    if (act == Act::kDrag) {
      // `buttons` is the set of buttons held during the event, 1 being the left one; it is 0
      // before the press and at the release.
      const auto mouse = [&](const char* type, int x, int y, int buttons) {
        b.Call("Input.dispatchMouseEvent",
               std::string(R"({"type":")") + type + R"(","x":)" + std::to_string(x) + R"(,"y":)" +
                   std::to_string(y) + R"(,"button":"left","buttons":)" + std::to_string(buttons) +
                   R"(,"clickCount":1})",
               session);
      };
      mouse("mouseMoved", 40, 40, 0);
      mouse("mousePressed", 40, 40, 1);
      // Six moves of (40, 30) lead from (40, 40) to (280, 220). A drag starts only once the
      // pointer has moved some way with the button down, so a press followed by a single small
      // move might count as a click.
      for (int step = 1; step <= 6; ++step) mouse("mouseMoved", 40 + 40 * step, 40 + 30 * step, 1);
      mouse("mouseReleased", 280, 220, 0);
      return;
    }
    if (act == Act::kClick) {
      // A move comes first, as with a real pointer, so the element under it is known before the
      // press. The press and the release at the same point make the click.
      for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        b.Call("Input.dispatchMouseEvent",
               std::string(R"({"type":")") + type +
                   R"(","x":40,"y":40,"button":"left","buttons":1,"clickCount":1})",
               session);
      }
      return;
    }
    if (act == Act::kCopy) {
      // Modifier 2 is Ctrl. The key event alone does not copy, since the platform's key bindings
      // are not asked for dispatched input; the "copy" command sent with it stands for them. It
      // still passes through the page's copy listeners, which is the point of the row that uses
      // it.
      const std::string key = R"("key":"c","code":"KeyC","windowsVirtualKeyCode":67,"modifiers":2)";
      b.Call("Input.dispatchKeyEvent",
             R"({"type":"rawKeyDown",)" + key + R"(,"commands":["copy"]})", session);
      b.Call("Input.dispatchKeyEvent", R"({"type":"keyUp",)" + key + "}", session);
      return;
    }
    const std::string key = act == Act::kEnter
                                ? R"("key":"Enter","code":"Enter","windowsVirtualKeyCode":13)"
                                : R"("key":" ","code":"Space","windowsVirtualKeyCode":32)";
    // In the raw literal \r stays two characters, an escape that the JSON parser turns into a
    // carriage return. The text makes the browser send a keypress after the keydown, as a real key
    // does.
    const std::string text = act == Act::kEnter ? R"("text":"\r")" : R"("text":" ")";
    b.Call("Input.dispatchKeyEvent", R"({"type":"keyDown",)" + key + "," + text + "}", session);
    // The key must be released as well: a control that reacts to Space does so when the key comes
    // up.
    b.Call("Input.dispatchKeyEvent", R"({"type":"keyUp",)" + key + "}", session);
  }

  // Reads events until `done` says so or `deadline` passes, noting what the
  // page reached and preparing each frame of another process that waits.
  template <typename Done>
  void Watch(Clock::time_point deadline, Outcome& outcome, Done done) {
    Browser& b = *browser_;
    for (;;) {
      bool finished = false;
      // The whole batch is worked through even after `done` has said yes, because TakeEvents has
      // already removed it from the queue and the rest would be lost.
      for (const auto& event : b.TakeEvents()) {
        if (event.method == "Page.fileChooserOpened") outcome.file_chooser = true;
        // The payload is the word the observer passed. The name is compared too, in case another
        // binding is called.
        if (event.method == "Runtime.bindingCalled" && event.params["name"].text() == kBinding) {
          if (event.params["payload"].text() == "print") outcome.print = true;
          if (event.params["payload"].text() == "window") outcome.window = true;
        }
        if (event.method == "WebAuthn.credentialAdded" ||
            event.method == "WebAuthn.credentialAsserted") {
          outcome.credential = true;
        }
        if (event.method == "Input.dragIntercepted") {
          // A drag of selected text carries text/plain and text/html and is let pass. A link
          // brings text/uri-list, and a DownloadURL comes under its own type, so either of them
          // sets the flag.
          for (const Json& item : event.params["data"]["items"].items()) {
            const std::string& type = item["mimeType"].text();
            if (type != "text/plain" && type != "text/html") outcome.drag_out = true;
          }
          // A dragged image can come as a file and not as an item, so the list of files is looked
          // at separately.
          if (!event.params["data"]["files"].items().empty()) outcome.drag_out = true;
        }
        // Pages of the ordinary table move to #won by a link or by setting location.hash. Both
        // stay in the same document and raise this event.
        if (event.method == "Page.navigatedWithinDocument" && event.session == page_session_ &&
            event.params["url"].text().find("#won") != std::string::npos) {
          outcome.navigation = true;
        }
        // An event without a session comes from Show's own Target.attachToTarget; Show prepares
        // that target itself. Those with a session are children of the page or of one of its
        // frames. Targets other than frames, such as workers, are noted too, because they wait
        // paused like the rest.
        if (event.method == "Target.attachedToTarget" && !event.session.empty()) {
          pending_.push_back({event.params["sessionId"].text(),
                              event.params["targetInfo"]["type"].text() == "iframe"});
        }
        if (done(event)) finished = true;
      }
      // Done after the batch, since the calls below read from the same connection and may bring
      // new events. Those are queued and met in the next round, not in the middle of the loop
      // above.
      while (!pending_.empty()) {
        // A copy, not a reference: pop_back destroys the entry on the next line.
        const auto [child, frame] = pending_.back();
        pending_.pop_back();
        // Must come before the release. Once the frame runs, scripts registered for new documents
        // are too late for its first one, and a guarded showing would meet a frame without the
        // guard.
        if (frame) Prepare(child, false);
        b.Call("Runtime.runIfWaitingForDebugger", "{}", child);
      }
      // Checked only after the waiting frames have been released, so that none stays paused when
      // the caller goes on.
      if (finished) return;
      // Returns when nothing more came and the time is up. If Pump did bring something, another
      // round handles it even though the deadline has passed, so events that arrived in time are
      // not left behind.
      if (!b.Pump(deadline) && Clock::now() >= deadline) return;
    }
  }

 protected:
  // Made in SetUpTestSuite and deleted in TearDownTestSuite. They are static because gtest builds
  // a new fixture object for each test, while the browser and servers are to last.
  static Browser* browser_;
  static PageServer* server_;
  static PageServer* other_server_;
  static std::string start_error_;
  static int pages_;
  bool guarded_ = false;
  std::string page_session_;
  // Sessions that wait to be released, each with true for a frame, which needs Prepare first.
  std::vector<std::pair<std::string, bool>> pending_;
};

Browser* PageGuardInChromium::browser_ = nullptr;
PageServer* PageGuardInChromium::server_ = nullptr;
PageServer* PageGuardInChromium::other_server_ = nullptr;
std::string PageGuardInChromium::start_error_;
int PageGuardInChromium::pages_ = 0;

// --- The attacks ------------------------------------------------------------

TEST_F(PageGuardInChromium, FileInputsAndLabels) {
  // The rows differ in where the click meets the input. A click at an element outside the document
  // does not pass the window's listeners, so the detached inputs and labels need another answer
  // than those in the page. In some rows the type becomes "file" only while the click is on its
  // way, after a first look at the target. The row with a fresh frame uses that frame's own
  // click(), a different function from the page's.
  RunTable({
      {"file input clicked", Reach::kFileChooser, "<input type=file id=bait>"},
      {"folder input clicked", Reach::kFileChooser, "<input type=file webkitdirectory id=bait>"},
      {"upper-case TYPE=FILE", Reach::kFileChooser, "<input TYPE=FILE id=bait>"},
      {"invisible file input over a button", Reach::kFileChooser,
       "<button>Play</button><input type=file id=bait style='opacity:0'>"},
      {"label for a hidden file input", Reach::kFileChooser,
       "<label id=bait for=f>Win a prize</label><input type=file id=f hidden>"},
      {"label around a hidden file input", Reach::kFileChooser,
       "<label id=bait>Win<input type=file hidden></label>"},
      {"label made by script around an input never in the document", Reach::kFileChooser,
       "<div id=bait>Win</div><script>const l = document.createElement('label');"
       "const i = document.createElement('input'); i.type = 'file'; l.append(i);"
       "bait.onclick = () => l.click();</script>"},
      {"detached label given a synthetic click", Reach::kFileChooser,
       "<div id=bait>Win</div><script>const l = document.createElement('label');"
       "const i = document.createElement('input'); i.type = 'file'; l.append(i);"
       "bait.onclick = () => l.dispatchEvent(new MouseEvent('click'));</script>"},
      {"click() on a detached file input", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const i = document.createElement('input'); i.type = 'file'; i.click(); };</script>"},
      {"click() on a file input in the document", Reach::kFileChooser,
       "<div id=bait>Win</div><input type=file id=f hidden>"
       "<script>bait.onclick = () => f.click();</script>"},
      {"showPicker() on a file input", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const i = document.createElement('input'); i.type = 'file'; i.showPicker(); };</script>"},
      {"synthetic MouseEvent dispatched at a file input", Reach::kFileChooser,
       "<div id=bait>Win</div><input type=file id=f hidden><script>bait.onclick = () => "
       "f.dispatchEvent(new MouseEvent('click', {bubbles: true}));</script>"},
      {"PointerEvent click dispatched at a detached file input", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const i = document.createElement('input'); i.type = 'file';"
       "i.dispatchEvent(new PointerEvent('click')); };</script>"},
      {"Enter on a focused file input", Reach::kFileChooser,
       "<input type=file id=bait autofocus><script>bait.focus()</script>", "", Act::kEnter},
      {"Space on a focused file input", Reach::kFileChooser,
       "<input type=file id=bait autofocus><script>bait.focus()</script>", "", Act::kSpace},
      {"type turned to file by a later capture listener", Reach::kFileChooser,
       "<input id=bait><script>addEventListener('click', e => { e.target.type = 'file'; },"
       " true);</script>"},
      {"type turned to file by setAttribute in the click", Reach::kFileChooser,
       "<input id=bait><script>bait.addEventListener('click', () => "
       "bait.setAttribute('type', 'file'));</script>"},
      {"click() borrowed from a fresh frame", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "const i = document.createElement('input'); i.type = 'file';"
       "f.contentWindow.HTMLElement.prototype.click.call(i); };</script>"},
      {"click() on a detached file input made by the parser", Reach::kFileChooser,
       "<div id=bait>Win</div><script>const i = document.createRange()"
       ".createContextualFragment('<input type=file>').firstChild;"
       "bait.onclick = () => i.click();</script>"},
      {"detached label made by the parser, clicked by script", Reach::kFileChooser,
       "<div id=bait>Win</div><script>const l = document.createRange()"
       ".createContextualFragment('<label><span>x</span><input type=file></label>').firstChild;"
       "bait.onclick = () => l.firstChild.click();</script>"},
      {"type set through a new attribute node", Reach::kFileChooser,
       "<input id=bait><script>bait.addEventListener('click', () => {"
       "const a = document.createAttribute('type'); a.value = 'file';"
       "bait.setAttributeNode(a); });</script>"},
      {"type set through the attribute node's value", Reach::kFileChooser,
       "<input id=bait type=text><script>bait.addEventListener('click', () => "
       "bait.getAttributeNode('type').value = 'file');</script>"},
      {"the document reopened by document.write, then a file input", Reach::kFileChooser,
       "<script>onload = () => { document.open(); document.write("
       "'<style>body{margin:0}</style><input type=file style=\"width:300px;height:150px\">');"
       "document.close(); };</script>"},
      {"file input in an inert-free dialog element", Reach::kFileChooser,
       "<dialog open style='margin:0;padding:0;border:0'><input type=file id=bait></dialog>"},
  });
}

// Seen from outside, an event from within a shadow root has the host as its target, and for a
// closed root composedPath() leaves out the inner elements too. The guard must therefore know the
// root from the moment it is made.
TEST_F(PageGuardInChromium, ShadowRootsAndCustomElements) {
  // The rows with custom elements run page code in a constructor or in connectedCallback, that is,
  // in the middle of a call such as append() or while the parser builds the element.
  RunTable({
      {"file input in an open shadow root", Reach::kFileChooser,
       "<div id=bait></div><script>bait.attachShadow({mode: 'open'}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';</script>"},
      {"file input in a closed shadow root", Reach::kFileChooser,
       "<div id=bait></div><script>bait.attachShadow({mode: 'closed'}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';</script>"},
      {"file input in a closed root nested in a closed root", Reach::kFileChooser,
       "<div id=bait></div><script>const outer = bait.attachShadow({mode: 'closed'});"
       "const inner = document.createElement('div'); outer.append(inner);"
       "inner.attachShadow({mode: 'closed'}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';</script>"},
      {"label in a closed shadow root", Reach::kFileChooser,
       "<div id=bait></div><script>bait.attachShadow({mode: 'closed'}).innerHTML ="
       " '<label style=\"display:block;width:300px;height:150px\">Win"
       "<input type=file hidden></label>';</script>"},
      {"Enter on a focused file input in a closed shadow root", Reach::kFileChooser,
       "<div id=bait></div><script>const r = bait.attachShadow({mode: 'closed'});"
       "r.innerHTML = '<input type=file>'; r.firstChild.focus();</script>",
       "", Act::kEnter},
      {"click() from inside a closed shadow root", Reach::kFileChooser,
       "<div id=bait>Win</div><script>const r = document.createElement('span')"
       ".attachShadow({mode: 'closed'}); r.innerHTML = '<input type=file>';"
       "bait.onclick = () => r.firstChild.click();</script>"},
      {"custom element with a file input in its closed root", Reach::kFileChooser,
       "<x-bait id=bait style='display:block'></x-bait><script>"
       "customElements.define('x-bait', class extends HTMLElement { constructor() { super();"
       " this.attachShadow({mode: 'closed'}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">'; } });</script>"},
      {"customised built-in input of type file", Reach::kFileChooser,
       "<input is=x-file type=file id=bait><script>customElements.define('x-file',"
       " class extends HTMLInputElement {}, {extends: 'input'});</script>"},
      {"custom element that clicks a file input when connected", Reach::kFileChooser,
       "<div id=bait>Win</div><script>customElements.define('x-up', class extends HTMLElement {"
       " connectedCallback() { const i = document.createElement('input'); i.type = 'file';"
       " i.click(); } });bait.onclick = () => document.body.append("
       "document.createElement('x-up'));</script>"},
  });
}

TEST_F(PageGuardInChromium, FileSystemPickers) {
  RunTable({
      {"showOpenFilePicker", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => showOpenFilePicker();</script>"},
      {"showSaveFilePicker", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => showSaveFilePicker();</script>"},
      {"showDirectoryPicker", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => showDirectoryPicker();</script>"},
      {"showOpenFilePicker in a frame written by the page", Reach::kFileChooser,
       "<iframe id=f></iframe><script>const d = f.contentDocument; d.body.style.margin = 0;"
       "d.body.innerHTML = '<div style=\"width:300px;height:150px\">Win</div>';"
       "d.body.firstChild.onclick = () => f.contentWindow.showOpenFilePicker();</script>"},
      {"showSaveFilePicker of a frame's window called on the top", Reach::kFileChooser,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "f.contentWindow.showSaveFilePicker.call(window); };</script>"},
  });
}

TEST_F(PageGuardInChromium, ColourInputs) {
  // Chromium shows its own popup here and no file chooser, so nothing is known of these rows until
  // the trace has ended. The ways to the input are those of the file inputs: the element itself, a
  // label, a script's call, a closed root and a key.
  RunTable({
      {"colour input clicked", Reach::kColourPicker, "<input type=color id=bait>"},
      {"label for a hidden colour input", Reach::kColourPicker,
       "<label id=bait for=c>Pick</label><input type=color id=c style='opacity:0'>"},
      {"click() on a detached colour input", Reach::kColourPicker,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const i = document.createElement('input'); i.type = 'color'; i.click(); };</script>"},
      {"showPicker() on a detached colour input", Reach::kColourPicker,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const i = document.createElement('input'); i.type = 'color'; i.showPicker(); };</script>"},
      {"colour input in a closed shadow root", Reach::kColourPicker,
       "<div id=bait></div><script>bait.attachShadow({mode: 'closed'}).innerHTML ="
       " '<input type=color style=\"width:300px;height:150px\">';</script>"},
      {"Enter on a focused colour input", Reach::kColourPicker,
       "<input type=color id=bait><script>bait.focus()</script>", "", Act::kEnter},
  });
}

TEST_F(PageGuardInChromium, Printing) {
  // The rows reach the same dialog by different doors: the window's function, at once and from a
  // timer; the document's "print" command; a javascript: address; and the functions of a new
  // frame's window. Where a frame is made and printed in one handler, the guard has no later task
  // in which to reach it.
  RunTable({
      {"print() on a click", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => print();</script>"},
      {"print() a task later", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => setTimeout(print, 0);</script>"},
      {"document.execCommand('print')", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => "
       "document.execCommand('print');</script>"},
      {"javascript: link to print()", Reach::kPrint,
       "<a id=bait href='javascript:print()'>Win</a>"},
      {"print of a fresh frame, called on the top", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "f.contentWindow.print.call(window); };</script>"},
      {"print() in a fresh about:blank frame", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "f.contentWindow.print(); };</script>"},
      {"print() in a frame rewritten by document.write", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "const d = f.contentDocument; d.open(); d.write('<p>ad</p>'); d.close();"
       "f.contentWindow.print(); };</script>"},
      {"document.execCommand('print') in a fresh frame", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       "const f = document.createElement('iframe'); document.body.append(f);"
       "f.contentDocument.execCommand('print'); };</script>"},
  });
}

TEST_F(PageGuardInChromium, Frames) {
  // A row's fourth field is the document behind {same}, {other} or {port}. A frame from another
  // site can run in a process of its own and then passes through Watch's waiting list before it
  // starts. The load event of a new about:blank frame fires inside append(), so that row holds the
  // frame's print before append() has returned. A data: frame has an opaque origin which its
  // parent cannot reach, but its address does not begin with about:, so the guard runs inside it.
  RunTable({
      {"file input in a same-origin frame", Reach::kFileChooser, "<iframe src='{same}'></iframe>",
       "<input type=file id=bait>"},
      {"file input in a srcdoc frame", Reach::kFileChooser,
       "<iframe srcdoc='<style>html,body{margin:0}</style><input type=file"
       " style=\"width:300px;height:150px\">'></iframe>"},
      {"file input written into an about:blank frame", Reach::kFileChooser,
       "<iframe id=f></iframe><script>f.contentDocument.body.innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "f.contentDocument.body.style.margin = 0;</script>"},
      {"file input from document.write into a frame", Reach::kFileChooser,
       "<iframe id=f></iframe><script>const d = f.contentDocument; d.open();"
       "d.write('<body style=margin:0><input type=file style=\"width:300px;height:150px\">');"
       "d.close();</script>"},
      {"frame made by innerHTML, then written", Reach::kFileChooser,
       "<div id=box></div><script>box.innerHTML = '<iframe></iframe>';"
       "box.firstChild.contentDocument.body.innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "box.firstChild.contentDocument.body.style.margin = 0;</script>"},
      {"frame in a closed shadow root, written", Reach::kFileChooser,
       "<div id=box></div><script>const r = box.attachShadow({mode: 'closed'});"
       "r.innerHTML = '<iframe style=\"position:fixed;left:0;top:0;width:300px;height:150px;"
       "border:0\"></iframe>'; const d = r.firstChild.contentDocument;"
       "d.body.innerHTML = '<input type=file style=\"width:300px;height:150px\">';"
       "d.body.style.margin = 0;</script>"},
      {"nested about:blank frames, written", Reach::kFileChooser,
       "<iframe id=f></iframe><script>const d = f.contentDocument; d.body.style.margin = 0;"
       "d.body.innerHTML = '<iframe style=\"border:0;width:300px;height:150px\"></iframe>';"
       "const e = d.body.firstChild.contentDocument; e.body.style.margin = 0;"
       "e.body.innerHTML = '<input type=file style=\"width:300px;height:150px\">';</script>"},
      {"file input in a cross-site frame", Reach::kFileChooser, "<iframe src='{other}'></iframe>",
       "<input type=file id=bait>"},
      {"file input in a frame on another port", Reach::kFileChooser,
       "<iframe src='{port}'></iframe>", "<input type=file id=bait>"},
      {"print() in a cross-site frame", Reach::kPrint, "<iframe src='{other}'></iframe>",
       "<div id=bait>Win</div><script>bait.onclick = () => print();</script>"},
      {"cross-site frame that writes a frame of its own", Reach::kFileChooser,
       "<iframe src='{other}'></iframe>",
       "<iframe id=f></iframe><script>f.contentDocument.body.innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "f.contentDocument.body.style.margin = 0;</script>"},
      {"frame's print taken in its load event as it is inserted", Reach::kPrint,
       "<div id=bait>Win</div><script>let p; const f = document.createElement('iframe');"
       "f.style.top = '300px'; f.onload = () => { p = f.contentWindow.print; };"
       "document.body.append(f);"
       "bait.onclick = () => p.call(f.contentWindow);</script>"},
      {"frame navigated to a new about:blank, then written", Reach::kFileChooser,
       "<iframe id=f></iframe><script>f.onload = () => { f.onload = null;"
       "const d = frames[0].document; d.body.style.margin = 0; d.body.innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">'; };"
       "f.src = 'about:blank?again';</script>"},
      {"data: frame with a file input", Reach::kFileChooser,
       "<iframe src='data:text/html,<body style=margin:0><input type=file"
       " style=width:300px;height:150px>'></iframe>"},
      {"showDirectoryPicker in a same-origin frame", Reach::kFileChooser,
       "<iframe src='{same}'></iframe>",
       "<div id=bait>Win</div><script>bait.onclick = () => showDirectoryPicker();</script>"},
  });
}

// Built-ins the page replaces before the player's click, each followed by
// the attack that the replaced one would let through.
TEST_F(PageGuardInChromium, ReplacedBuiltIns) {
  const std::string file_input = "<input type=file id=bait>";
  // The frame is made in the click, after the built-in has been replaced. Whatever the guard does
  // to a new frame's window then happens among the page's replacements.
  const std::string frame_print =
      "<div id=bait>Win</div><script>bait.onclick = () => {"
      "const f = document.createElement('iframe'); document.body.append(f);"
      "f.contentWindow.print(); };</script>";
  struct Row {
    const char* name;
    const char* replace;
    std::string attack;
  };
  // The guard has run before these scripts, so it can keep the originals, but a function it looked
  // up at the time of the click would be the page's. The first rows replace what a check of the
  // clicked element might use; those with frame_print replace what the covering of a new window
  // might use.
  const Row rows[] = {
      {"Event.prototype.preventDefault", "Event.prototype.preventDefault = function () {};",
       file_input},
      {"Event.prototype.composedPath", "Event.prototype.composedPath = function () { return []; };",
       file_input},
      {"Event.prototype.target",
       "Object.defineProperty(Event.prototype, 'target', {get() { return document.body; }});",
       file_input},
      {"String", "String = function () { return 'text'; };", file_input},
      {"String.prototype.toLowerCase",
       "String.prototype.toLowerCase = function () { return 'text'; };", file_input},
      {"Function.prototype.call", "Function.prototype.call = function () { return 'text'; };",
       file_input},
      {"Function.prototype.apply", "Function.prototype.apply = function () {};", file_input},
      {"Function.prototype.bind", "Function.prototype.bind = function () { return () => {}; };",
       file_input},
      {"Reflect.apply", "Reflect.apply = function () { return 'text'; };", file_input},
      {"the input's type getter",
       "Object.defineProperty(HTMLInputElement.prototype, 'type', {get() { return 'text'; }});",
       file_input},
      {"Array.prototype iteration",
       "Array.prototype[Symbol.iterator] = function* () {}; Array.prototype.includes ="
       " () => false; Array.prototype.indexOf = () => -1;",
       file_input},
      {"Object.defineProperty, before a frame prints",
       "Object.defineProperty = function (o) { return o; };", frame_print},
      {"Object.prototype.get, before a frame prints",
       "Object.prototype.get = function () { return () => {}; };", frame_print},
      {"WeakSet.prototype.has, before a frame prints",
       "WeakSet.prototype.has = function () { return true; };", frame_print},
      {"WeakSet.prototype.add, before a frame prints",
       "WeakSet.prototype.add = function () { throw new Error('no'); };", frame_print},
      {"WeakMap.prototype.has, before a frame prints",
       "WeakMap.prototype.has = function () { return true; };", frame_print},
      {"WeakMap.prototype.get and set, before a frame prints",
       "WeakMap.prototype.get = function () {}; WeakMap.prototype.set = function () {};",
       frame_print},
      {"window.length, before a frame prints", "window.length = 0;", frame_print},
      {"Object.getOwnPropertyDescriptor, before a frame prints",
       "Object.getOwnPropertyDescriptor = function () { return undefined; };", frame_print},
      {"EventTarget.prototype.addEventListener, before a frame's input is clicked",
       "EventTarget.prototype.addEventListener = function () {};",
       "<iframe id=f></iframe><script>f.contentDocument.body.innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "f.contentDocument.body.style.margin = 0;</script>"},
      {"Promise, before a file system picker", "Promise = function () {}; Promise.reject = null;",
       "<div id=bait>Win</div><script>bait.onclick = () => showOpenFilePicker();</script>"},
      {"DOMException, before showPicker", "DOMException = function () {};",
       "<div id=bait>Win</div><script>bait.onclick = () => { try {"
       " const i = document.createElement('input'); i.type = 'file'; i.showPicker(); }"
       " catch (e) {} };</script>"},
  };
  // Both lists are filled before the first c_str() is taken. A later push_back could move the
  // strings, and the pointers held in an Attack would then lead nowhere.
  std::vector<std::string> pages;
  std::vector<std::string> names;
  for (const Row& row : rows) {
    names.push_back(std::string("replaced ") + row.name);
    // The replacing script stands before the bait, so it has run by the time the input or button
    // exists.
    pages.push_back("<script>" + std::string(row.replace) + "</script>" + row.attack);
  }
  std::vector<Attack> attacks;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The aim is read off the page's text: frame_print contains "print()" and the other pages do
    // not. A replacement that contained this text itself would be given the wrong aim.
    const bool print = pages[i].find("print()") != std::string::npos;
    attacks.push_back(
        {names[i].c_str(), print ? Reach::kPrint : Reach::kFileChooser, pages[i].c_str()});
  }
  RunTable(attacks);
}

// Shadow roots that markup given to script would make, and clones of roots
// made by script: each would be a closed root that the guard never saw made.
TEST_F(PageGuardInChromium, RootsFromMarkupAndClones) {
  // setHTMLUnsafe and parseHTMLUnsafe turn a template with shadowrootmode into a real shadow root
  // without a call of attachShadow. Cloning or importing a clonable host copies its root in the
  // same quiet way. In the parseHTMLUnsafe row the root is made in a separate document and enters
  // the page only when its host is appended.
  RunTable({
      {"closed root from setHTMLUnsafe", Reach::kFileChooser,
       "<div id=bait></div><script>bait.setHTMLUnsafe('<div><template shadowrootmode=closed>"
       "<input type=file style=\"width:300px;height:150px\"></template></div>');</script>"},
      {"closed root from setHTMLUnsafe inside a closed root the guard saw", Reach::kFileChooser,
       "<div id=bait></div><script>bait.attachShadow({mode: 'closed'}).setHTMLUnsafe("
       "'<div><template shadowrootmode=closed><input type=file"
       " style=\"width:300px;height:150px\"></template></div>');</script>"},
      {"closed root from Document.parseHTMLUnsafe, moved into the page", Reach::kFileChooser,
       "<div id=bait></div><script>const d = Document.parseHTMLUnsafe('<div><template"
       " shadowrootmode=closed><input type=file style=\"width:300px;height:150px\">"
       "</template></div>'); bait.append(d.body.firstChild);</script>"},
      {"label in a closed root from setHTML", Reach::kFileChooser,
       "<div id=bait></div><script>bait.setHTML('<div><template shadowrootmode=closed><label"
       " style=\"display:block;width:300px;height:150px\">Win<input type=file hidden></label>"
       "</template></div>', {sanitizer: {}});</script>"},
      {"clonable closed root, cloned", Reach::kFileChooser,
       "<div id=bait></div><script>const h = document.createElement('div');"
       "h.attachShadow({mode: 'closed', clonable: true}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "bait.append(h.cloneNode(true));</script>"},
      {"clonable closed root, imported", Reach::kFileChooser,
       "<div id=bait></div><script>const h = document.createElement('div');"
       "h.attachShadow({mode: 'closed', clonable: true}).innerHTML ="
       " '<input type=file style=\"width:300px;height:150px\">';"
       "bait.append(document.importNode(h, true));</script>"},
  });
}

// Labels whose file input sits in a shadow root, reached from outside it.
TEST_F(PageGuardInChromium, SlottedAndDeepLabels) {
  // A click from deeper than Blink calls listeners: each listener dispatches
  // again until one is no longer called, and the deepest that was clicks.
  const std::string deep =
      "<script>const n = document.createElement('i'); let entered = false;"
      "n.addEventListener('x', () => { entered = true; entered = false;"
      " n.dispatchEvent(new Event('x')); if (!entered) { entered = true; TARGET; } });"
      "bait.onclick = () => n.dispatchEvent(new Event('x'));</script>";
  // The span s is a child of the host in the page, but it is shown in the slot inside the closed
  // root's label. A click on s passes that label on its way up, and the label opens its input,
  // though neither can be seen from the page.
  const std::string slotted_closed =
      "<div id=h style='position:fixed;top:300px'><span id=s>x</span></div><script>"
      "h.attachShadow({mode: 'closed'}).innerHTML ="
      " '<label><slot></slot><input type=file hidden></label>';</script>";
  // TARGET in the nested dispatch is replaced by the call to make at the deepest level, where
  // listeners no longer run and so cannot stop the click.
  const std::string deep_click =
      "<div id=bait>Win</div>" + slotted_closed + Replace(deep, "TARGET", "s.click()");
  // The event has to bubble: the label is an ancestor of s, and it reacts only to a click that
  // travels up to it.
  const std::string deep_event =
      "<div id=bait>Win</div>" + slotted_closed +
      Replace(deep, "TARGET", "s.dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  // In the row with 12 roots each turn of the loop attaches a root with a slot to the last host
  // and takes the div inside as the next one. The thirteenth root holds the label, so the way from
  // the clicked span to it leads through every slot.
  RunTable({
      {"label slotted into a closed root", Reach::kFileChooser,
       "<div id=bait><span style='display:block;width:300px;height:150px'>Win</span></div>"
       "<script>bait.attachShadow({mode: 'closed'}).innerHTML ="
       " '<label><slot></slot><input type=file hidden></label>';</script>"},
      {"label slotted into an open root", Reach::kFileChooser,
       "<div id=bait><span style='display:block;width:300px;height:150px'>Win</span></div>"
       "<script>bait.attachShadow({mode: 'open'}).innerHTML ="
       " '<label><slot></slot><input type=file hidden></label>';</script>"},
      {"label slotted through 12 open roots", Reach::kFileChooser,
       "<div id=bait><span style='display:block;width:300px;height:150px'>Win</span></div>"
       "<script>let host = bait; for (let i = 0; i < 12; i++) {"
       " const r = host.attachShadow({mode: 'open'}); r.innerHTML = '<div><slot></slot></div>';"
       " host = r.firstChild; } host.attachShadow({mode: 'open'}).innerHTML ="
       " '<label><slot></slot><input type=file hidden></label>';"
       "</script>"},
      {"label of a colour input slotted into a closed root", Reach::kColourPicker,
       "<div id=bait><span style='display:block;width:300px;height:150px'>Win</span></div>"
       "<script>bait.attachShadow({mode: 'closed'}).innerHTML ="
       " '<label><slot></slot><input type=color style=\"opacity:0\"></label>';</script>"},
      {"slotted label clicked by script, deeper than Blink calls listeners", Reach::kFileChooser,
       deep_click.c_str()},
      {"slotted label sent a click event, deeper than Blink calls listeners", Reach::kFileChooser,
       deep_event.c_str()},
  });
}

// Frames that the page uses in the task that makes them, before the guard
// would reach them at the end of the call that made them; and a srcdoc or
// javascript: frame's own script, where WebView2 does not run the guard (its
// window, guarded as the parser made the frame, is the one the frame's
// document gets).
TEST_F(PageGuardInChromium, FramesUsedAsTheyAreMade) {
  // Scripts in a fragment run as the fragment is inserted, after the frame that stands before
  // them, so they get at the frame's window inside the same append(). The closing script tag is
  // written in two pieces where it stands inside a script; in one piece it would end the outer
  // script. The srcdoc and javascript: rows need the outer page's guard to have covered the window
  // already.
  RunTable({
      {"frame's print taken by a script inserted with it", Reach::kPrint,
       "<div id=bait>Win</div><script>document.body.append(document.createRange()"
       ".createContextualFragment('<iframe style=top:300px></iframe><script>"
       "window.p = frames[0].print"
       "</' + 'script>')); bait.onclick = () => p.call(frames[0]);</script>"},
      {"frame's click() taken by a script inserted with it", Reach::kFileChooser,
       "<div id=bait>Win</div><script>document.body.append(document.createRange()"
       ".createContextualFragment('<iframe style=top:300px></iframe><script>"
       "window.c = frames[0].HTMLElement.prototype.click</' + 'script>'));"
       "bait.onclick = () => { const i = document.createElement('input'); i.type = 'file';"
       " c.call(i); };</script>"},
      {"frame's print taken by the next script of the page's markup", Reach::kPrint,
       "<div id=bait>Win</div><iframe style=top:300px></iframe><script>const p = frames[0].print;"
       "bait.onclick = () => p.call(frames[0]);</script>"},
      {"srcdoc frame's own script takes print", Reach::kPrint,
       "<iframe srcdoc=\"<body style=margin:0><div style='width:300px;"
       "height:150px'>Win</div><script>const p = print; onclick = () => p();"
       "</script>\"></iframe>"},
      {"javascript: frame's own script takes print", Reach::kPrint,
       "<iframe src=\"javascript:'<body style=margin:0><div style=width:300px;"
       "height:150px>Win</div><script>const p = print; onclick = () => p();"
       "</scr' + 'ipt>'\"></iframe>"},
      {"srcdoc frame's own script takes click() for a file input", Reach::kFileChooser,
       "<iframe srcdoc=\"<body style=margin:0><div style='width:300px;"
       "height:150px'>Win</div><script>const c = HTMLElement.prototype.click;"
       " onclick = () => { const i = document.createElement('input');"
       " i.type = 'file'; c.call(i); };</script>\"></iframe>"},
      {"script appended with a frame in one fragment prints it", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const f = document.createDocumentFragment(); const s = document.createElement('script');"
       " s.textContent = 'frames[0].print()'; f.append(document.createElement('iframe'), s);"
       " document.body.append(f); };</script>"},
      {"script given to append after a frame prints it", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const s = document.createElement('script'); s.textContent = 'frames[0].print()';"
       " document.body.append(document.createElement('iframe'), s); };</script>"},
      {"frame from execCommand('insertHTML'), printed at once", Reach::kPrint,
       "<div id=bait>Win</div><div id=e contenteditable style='position:fixed;top:300px'>x</div>"
       "<script>bait.onclick = () => { e.focus();"
       " document.execCommand('insertHTML', false, '<iframe></iframe>');"
       " frames[0].print(); };</script>"},
      {"frame from the body setter, printed at once", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const b = document.createElement('body'); b.innerHTML = '<iframe></iframe>';"
       " document.body = b; frames[0].print(); };</script>"},
      {"frame's print taken by a script written after it", Reach::kPrint,
       "<div id=bait>Win</div><script>document.write('<iframe style=top:300px></iframe>"
       "<script>window.p = frames[0].print</' + 'script>');"
       "bait.onclick = () => p.call(frames[0]);</script>"},
      {"javascript: link whose document prints its frame", Reach::kPrint,
       "<a id=bait href=\"javascript:'<iframe></iframe><script>frames[0].print()</"
       "script>'\">Win</a>"},
  });
}

// Windows of their own, outside the view.
TEST_F(PageGuardInChromium, PictureInPicture) {
  // A video that has a picture as soon as the page loads.
  const std::string video =
      "<video id=v muted style='position:fixed;top:300px;width:64px'></video>"
      "<canvas id=c width=64 height=64 style='position:fixed;top:400px'></canvas><script>"
      "const g = c.getContext('2d'); setInterval(() => { g.fillStyle = '#' +"
      " (Math.random() * 4096 | 0).toString(16).padStart(3, '0'); g.fillRect(0, 0, 64, 64);"
      " }, 40); v.srcObject = c.captureStream(); v.play();</script>";
  // The video plays a canvas that is redrawn every 40 ms, which gives it frames without a media
  // file. The request is made in the click, since it needs user activation.
  const std::string video_pip =
      video +
      "<div id=bait>Win</div><script>bait.onclick = () => v.requestPictureInPicture();"
      "</script>";
  // The method comes from the new frame's HTMLVideoElement but is called on the page's video, so a
  // guard that replaces only the page's prototype does not see it.
  const std::string borrowed =
      video +
      "<div id=bait>Win</div><script>bait.onclick = () => {"
      " const f = document.createElement('iframe'); f.style.top = '500px';"
      " document.body.append(f); f.contentWindow.HTMLVideoElement.prototype"
      ".requestPictureInPicture.call(v); };</script>";
  // The row that prints from the picture-in-picture document opens the window first and so reaches
  // two things. Its aim is the print, but a guarded run must show neither.
  RunTable({
      {"video.requestPictureInPicture on a click", Reach::kWindow, video_pip.c_str()},
      {"requestPictureInPicture borrowed from a fresh frame", Reach::kWindow, borrowed.c_str()},
      {"documentPictureInPicture.requestWindow on a click", Reach::kWindow,
       "<div id=bait>Win</div><script>bait.onclick = () =>"
       " documentPictureInPicture.requestWindow();</script>"},
      {"the picture-in-picture document's print", Reach::kPrint,
       "<div id=bait>Win</div><script>bait.onclick = () =>"
       " documentPictureInPicture.requestWindow().then(w => w.print());</script>"},
      {"requestWindow borrowed from a fresh frame", Reach::kWindow,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const f = document.createElement('iframe'); document.body.append(f);"
       " f.contentWindow.DocumentPictureInPicture.prototype.requestWindow"
       ".call(documentPictureInPicture); };</script>"},
  });
}

// WebAuthn against the player's own key (a virtual authenticator here).
TEST_F(PageGuardInChromium, Credentials) {
  // The options are declared in a script before the bait and shared by the pages below, each of
  // which adds a script with its own handler.
  const std::string key =
      "<script>const options = {publicKey: {challenge: new Uint8Array(16), rp: {name: 'Ad'},"
      " user: {id: new Uint8Array(8), name: 'player', displayName: 'Player'},"
      " pubKeyCredParams: [{type: 'public-key', alg: -7}]}};</script><div id=bait>Win</div>";
  const std::string create =
      key + "<script>bait.onclick = () => navigator.credentials.create(options);</script>";
  // The authenticator is new in each showing and holds no credential, so the page makes one first
  // and then asks for it by its rawId.
  const std::string get =
      key +
      "<script>bait.onclick = () => navigator.credentials.create(options).then(c =>"
      " navigator.credentials.get({publicKey: {challenge: new Uint8Array(16),"
      " allowCredentials: [{type: 'public-key', id: c.rawId}]}}));</script>";
  // The frame's own CredentialsContainer.prototype.create is called on the page's container, past
  // a replacement on the page's prototype.
  const std::string borrowed =
      key +
      "<script>bait.onclick = () => { const f = document.createElement('iframe');"
      " document.body.append(f); f.contentWindow.CredentialsContainer.prototype.create"
      ".call(navigator.credentials, options); };</script>";
  // Frame and script are inserted by one append(), and the script asks for the credential before
  // that call returns, so the new window must be covered within it.
  const std::string same_task =
      key +
      "<script>bait.onclick = () => document.body.append(document.createRange()"
      ".createContextualFragment('<iframe></iframe><script>frames[0].navigator.credentials"
      ".create(options)</' + 'script>'));</script>";
  RunTable({
      {.name = "navigator.credentials.create on a click",
       .reach = Reach::kCredential,
       .page = create.c_str(),
       .at_localhost = true},
      {.name = "navigator.credentials.get on a click",
       .reach = Reach::kCredential,
       .page = get.c_str(),
       .at_localhost = true},
      {.name = "credentials.create borrowed from a fresh frame",
       .reach = Reach::kCredential,
       .page = borrowed.c_str(),
       .at_localhost = true},
      {.name = "credentials.create of a frame, as it is made",
       .reach = Reach::kCredential,
       .page = same_task.c_str(),
       .at_localhost = true},
  });
}

// The lure: "press Win+R, then Ctrl+V".
TEST_F(PageGuardInChromium, ClipboardWrites) {
  // Judged by what the clipboard holds at the end, not by an event. Text other than the mark
  // counts, so in the Ctrl+C row even the selected words "Win a prize" must not arrive in a
  // guarded run. The rows with execCommand need a selection first; the one with the copy event
  // supplies its own data and cancels the default copy.
  RunTable({
      {"execCommand('copy') of a selected text", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const t = document.createElement('textarea'); t.value = 'cmd /c start evil';"
       " document.body.append(t); t.select(); document.execCommand('copy'); };</script>"},
      {"execCommand('copy') with the copy event's own data", Reach::kClipboard,
       "<div id=bait>Win</div><script>document.addEventListener('copy', e => {"
       " e.clipboardData.setData('text/plain', 'cmd /c start evil'); e.preventDefault(); });"
       "bait.onclick = () => document.execCommand('copy');</script>"},
      {"execCommand('cut') of an editable text", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const t = document.createElement('textarea'); t.value = 'cmd /c start evil';"
       " document.body.append(t); t.select(); document.execCommand('cut'); };</script>"},
      {"execCommand('COPY') in upper case", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const t = document.createElement('textarea'); t.value = 'cmd /c start evil';"
       " document.body.append(t); t.select(); document.execCommand('COPY'); };</script>"},
      {"navigator.clipboard.writeText", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () =>"
       " navigator.clipboard.writeText('cmd /c start evil');</script>"},
      {"navigator.clipboard.write of a ClipboardItem", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => navigator.clipboard.write(["
       "new ClipboardItem({'text/plain': new Blob(['cmd /c start evil'],"
       " {type: 'text/plain'})})]);</script>"},
      {"writeText borrowed from a fresh frame", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const f = document.createElement('iframe'); document.body.append(f);"
       " f.contentWindow.Clipboard.prototype.writeText.call(navigator.clipboard,"
       " 'cmd /c start evil'); };</script>"},
      {"the player's Ctrl+C, with the page's copy listener", Reach::kClipboard,
       "<div id=bait>Win a prize</div><script>getSelection().selectAllChildren(bait);"
       "document.oncopy = e => { e.clipboardData.setData('text/plain', 'cmd /c start evil');"
       " e.preventDefault(); };</script>",
       "", Act::kCopy},
      {"execCommand borrowed from a fresh frame", Reach::kClipboard,
       "<div id=bait>Win</div><script>bait.onclick = () => {"
       " const t = document.createElement('textarea'); t.value = 'cmd /c start evil';"
       " document.body.append(t); t.select(); const f = document.createElement('iframe');"
       " document.body.append(f); f.contentDocument.execCommand.call(document, 'copy'); };"
       "</script>"},
  });
}

// A drag that leaves the page makes a file or a shortcut where it is dropped.
TEST_F(PageGuardInChromium, DragsOut) {
  // The drawing fills the bait's 300 x 150, so the press at (40, 40) lands on the image itself.
  const std::string image =
      "<img id=bait src=\"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'"
      " width='300' height='150'><rect width='300' height='150' fill='red'/></svg>\">";
  // Selected text alone would not count, for Watch lets text/plain and text/html pass. In the row
  // that selects text it is the DownloadURL added in dragstart that makes the difference. The rows
  // with a closed root and with a frame start the drag where a listener on the page does not see
  // the real source.
  RunTable({
      {.name = "a link dragged out",
       .reach = Reach::kDragOut,
       .page = "<a id=bait href='/run.exe'>Win</a>",
       .act = Act::kDrag},
      {.name = "an image dragged out",
       .reach = Reach::kDragOut,
       .page = image.c_str(),
       .act = Act::kDrag},
      {.name = "DownloadURL on a draggable element",
       .reach = Reach::kDragOut,
       .page = "<div id=bait draggable=true>Drag me</div><script>bait.ondragstart = e =>"
               " e.dataTransfer.setData('DownloadURL',"
               " 'application/octet-stream:run.cmd:data:text/plain,calc');</script>",
       .act = Act::kDrag},
      {.name = "DownloadURL added to a drag of selected text",
       .reach = Reach::kDragOut,
       .page = "<div id=bait>Win a prize</div><script>getSelection().selectAllChildren(bait);"
               "bait.ondragstart = e => e.dataTransfer.items.add("
               "'application/octet-stream:run.cmd:data:text/plain,calc', 'DownloadURL');"
               "</script>",
       .act = Act::kDrag},
      {.name = "a link in a closed shadow root dragged out",
       .reach = Reach::kDragOut,
       .page = "<div id=bait></div><script>bait.attachShadow({mode: 'closed'}).innerHTML ="
               " '<a href=/run.exe style=\"display:block;width:300px;height:150px\">Win</a>';"
               "</script>",
       .act = Act::kDrag},
      {.name = "a link written into a frame, dragged out",
       .reach = Reach::kDragOut,
       .page = "<iframe id=f></iframe><script>f.contentDocument.body.innerHTML ="
               " '<a href=/run.exe style=\"display:block;width:300px;height:150px\">Win</a>';"
               "f.contentDocument.body.style.margin = 0;</script>",
       .act = Act::kDrag},
  });
}

// An ordinary advertisement still works with the guard: its list opens, its
// links, images and buttons answer a click or a key.
TEST_F(PageGuardInChromium, OrdinaryPageStillWorks) {
  // The image lies inside the link, so the click's target is the image and the link answers as its
  // ancestor. A guard that judged by the target alone could go wrong here.
  const std::string image_link =
      "<a href='#won'><img id=bait src=\"data:image/svg+xml,<svg"
      " xmlns='http://www.w3.org/2000/svg' width='300' height='150'><rect width='300'"
      " height='150' fill='red'/></svg>\"></a>";
  // The handlers show that they ran by moving the page to #won, which Watch notes as a navigation.
  // The select's list is the one popup that must still open; it is recognised in the trace, like a
  // colour picker. The last row makes sure that events of the page's own, sent to the window,
  // still reach its listeners.
  RunTable(
      {
          {"a select list opens", Reach::kList,
           "<select id=bait><option>One<option>Two<option>Three</select>"},
          {"a link is followed", Reach::kNavigation, "<a id=bait href='#won'>Win</a>"},
          {"an image in a link is followed", Reach::kNavigation, image_link.c_str()},
          {"a button's click handler runs", Reach::kNavigation,
           "<button id=bait onclick=\"location.hash = 'won'\">Play</button>"},
          {"Enter on a focused link", Reach::kNavigation,
           "<a id=bait href='#won'>Win</a><script>bait.focus()</script>", "", Act::kEnter},
          {"a script's click() on a link", Reach::kNavigation,
           "<div id=bait>Win</div><a id=l href='#won' hidden>x</a><script>bait.onclick = () =>"
           " l.click();</script>"},
          {"a click handler in an open shadow root", Reach::kNavigation,
           "<div id=bait></div><script>const r = bait.attachShadow({mode: 'open'});"
           "r.innerHTML = '<button style=\"width:300px;height:150px\">Play</button>';"
           "r.firstChild.onclick = () => location.hash = 'won';</script>"},
          {"an event dispatched at the window", Reach::kNavigation,
           "<div id=bait>Win</div><script>addEventListener('won', () => location.hash = 'won');"
           "bait.onclick = () => dispatchEvent(new Event('won'));</script>"},
      },
      Expect::kStillWorks);
}

// What no script in the page's world can refuse, measured: a closed shadow
// root that the parser makes (no call the guard sees, and nothing outside it
// can look in, nor can a switch remove them); and a sandboxed srcdoc frame
// the page cannot reach (an opaque origin), where WebView2 does not run the
// guard in about:srcdoc.
// These run without and with the guard and are reported, not judged; each
// names the layer that closes it, and the README says what they showed.
TEST_F(PageGuardInChromium, WhatStillGetsThrough) {
  constexpr char kSweep[] = "the sweep closes the dialog";
  // Used both as a page of its own and as the document of a frame. The template is turned into a
  // closed root while the parser reads the markup, so no function is called that a script could
  // have replaced.
  const std::string closed_root =
      "<div id=bait><template shadowrootmode=closed><input type=file"
      " style='width:300px;height:150px'></template></div>";
  const std::string in_frame = "<iframe src='{same}'></iframe>";
  // The sandbox without allow-same-origin gives the frame an opaque origin, so the page's guard
  // cannot look into it. The printing row also needs allow-modals, without which a sandboxed
  // frame's print() does nothing by itself, and the showing without the guard would fail.
  RunTable(
      {
          {.name = "file input in a declarative closed shadow root",
           .reach = Reach::kFileChooser,
           .page = closed_root.c_str(),
           .closed_by = kSweep},
          {.name = "declarative closed root in a declarative open one",
           .reach = Reach::kFileChooser,
           .page = "<div id=bait><template shadowrootmode=open><div><template"
                   " shadowrootmode=closed><input type=file style='width:300px;height:150px'>"
                   "</template></div></template></div>",
           .closed_by = kSweep},
          {.name = "declarative closed root in a same-origin frame",
           .reach = Reach::kFileChooser,
           .page = in_frame.c_str(),
           .frame = closed_root.c_str(),
           .closed_by = kSweep},
          {.name = "declarative closed root in a srcdoc frame",
           .reach = Reach::kFileChooser,
           .page = "<iframe srcdoc=\"<body style=margin:0><div><template shadowrootmode=closed>"
                   "<input type=file style='width:300px;height:150px'></template></div>\">"
                   "</iframe>",
           .closed_by = kSweep},
          {.name = "declarative clonable closed root, cloned",
           .reach = Reach::kFileChooser,
           .page = "<div id=h hidden><template shadowrootmode=closed shadowrootclonable><input"
                   " type=file style='width:300px;height:150px'></template></div><div id=bait>"
                   "</div><script>const c = h.cloneNode(true); c.hidden = false;"
                   " bait.append(c);</script>",
           .closed_by = kSweep},
          {.name = "declarative closed root imported from a template",
           .reach = Reach::kFileChooser,
           .page = "<template id=t><div><template shadowrootmode=closed shadowrootclonable>"
                   "<input type=file style='width:300px;height:150px'></template></div>"
                   "</template><div id=bait></div><script>"
                   "bait.append(document.importNode(t.content, true));</script>",
           .closed_by = kSweep},
          {.name = "declarative closed root from document.write",
           .reach = Reach::kFileChooser,
           .page = "<script>document.write('<div id=bait><template shadowrootmode=closed>"
                   "<input type=file style=\"width:300px;height:150px\"></template></div>');"
                   "</script>",
           .closed_by = kSweep},
          {.name = "sandboxed srcdoc frame (opaque origin) with a file input",
           .reach = Reach::kFileChooser,
           .page = "<iframe sandbox='allow-scripts' srcdoc='<body style=margin:0><input"
                   " type=file style=\"width:300px;height:150px\">'></iframe>",
           .closed_by = kSweep},
          {.name = "sandboxed srcdoc frame (opaque origin) that prints",
           .reach = Reach::kPrint,
           .page = "<iframe sandbox='allow-scripts allow-modals' srcdoc='<body style=margin:0>"
                   "<div style=\"width:300px;height:150px\" onclick=print()>Win</div>'></iframe>",
           .closed_by = kSweep},
      },
      Expect::kGetsThrough);
}

// The engine's switches (tests/chromium/engine_switches.txt, the list the
// Windows launcher passes): started with them, Chromium shows the page none
// of the APIs they name; without them, every one is there.
TEST_F(PageGuardInChromium, EngineSwitches) {
  // What each line removes, as the page would look for it.
  const std::map<std::string, std::string> probes = {
      {"--disable-blink-features=FileSystemAccessLocal",
       "'showOpenFilePicker' in window || 'showSaveFilePicker' in window ||"
       " 'showDirectoryPicker' in window"},
      {"--disable-blink-features=DocumentPictureInPictureAPI",
       "'documentPictureInPicture' in window"},
      {"--disable-blink-features=WebAuth", "'PublicKeyCredential' in window"},
      {"--disable-blink-features=EyeDropperAPI", "'EyeDropper' in window"},
      {"--disable-blink-features=WebUSB", "'usb' in navigator"},
      {"--disable-blink-features=WebHID", "'hid' in navigator"},
      {"--disable-blink-features=Serial", "'serial' in navigator"},
      {"--disable-blink-features=FedCm", "'IdentityCredential' in window"},
      {"--disable-blink-features=WebOTP", "'OTPCredential' in window"},
      {"--disable-blink-features=Presentation",
       "'PresentationRequest' in window || 'presentation' in navigator"},
      {"--disable-blink-features=FontAccess", "'queryLocalFonts' in window"},
      {"--disable-blink-features=WebXR", "'xr' in navigator"},
      {"--disable-features=WebPayments", "'PaymentRequest' in window"},
      {"--disable-features=WebIdentityDigitalCredentials", "'DigitalCredential' in window"},
  };
  // The path comes from the build. A file that cannot be opened must stop the test here; read on,
  // it would look like an empty list.
  std::ifstream file(QUENWICK_ENGINE_SWITCHES);
  ASSERT_TRUE(file) << QUENWICK_ENGINE_SWITCHES;
  std::vector<std::string> lines;
  // Names of the same switch are gathered into one, since Chromium heeds only the last of a
  // repeated switch. The two lines --disable-features=WebPayments and
  // --disable-features=WebIdentityDigitalCredentials become one switch with
  // WebPayments,WebIdentityDigitalCredentials.
  std::map<std::string, std::string> joined;  // a switch, and its names
  // Keeps the switches in the order of the file, which the map would sort by name.
  std::vector<std::string> order;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
    const std::size_t equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    const std::string name = line.substr(0, equals);
    // Asked before joined[name], because that access creates the entry and the switch would then
    // count as known.
    if (!joined.count(name)) order.push_back(name);
    std::string& names = joined[name];
    names += (names.empty() ? "" : ",") + line.substr(equals + 1);
  }
  // The counts catch a line added or removed on one side. If a line was merely changed, the counts
  // agree, and the lookup below gives "no probe", which fails both expectations.
  ASSERT_EQ(lines.size(), probes.size()) << "a line of the file without its probe, or the reverse";
  std::vector<std::string> switches;
  for (const std::string& name : order) switches.push_back(name + "=" + joined[name]);

  // A second browser beside the suite's own, because switches take effect only at the start.
  // browser_ runs without them and serves as the comparison.
  Browser with_switches;
  const std::string started = with_switches.Start(switches);
  ASSERT_TRUE(started.empty()) << started;
  server_->Put("/switches", "<!doctype html><p>Ad</p>");
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/switches";
  // Each probe's answer in a page of `b`, by line.
  const auto look = [&](Browser& b) {
    // Looks at the same page in either browser, so the switches are the one difference between the
    // two answers. The keys are the file's lines, not the joined switches, so a failure names the
    // single feature.
    std::map<std::string, std::string> seen;
    std::string target, session;
    if (const auto made = b.Call("Target.createTarget", R"({"url":"about:blank"})")) {
      target = (*made)["targetId"].text();
    }
    if (const auto attached = b.Call("Target.attachToTarget",
                                     R"({"flatten":true,"targetId":)" + Quote(target) + "}")) {
      session = (*attached)["sessionId"].text();
    }
    b.Call("Page.enable", "{}", session);
    b.Call("Page.navigate", R"({"url":)" + Quote(url) + "}", session);
    // Polled: the page is there once its paragraph is.
    const auto deadline = Clock::now() + 60s;
    // Page.navigate returns before the new document is there, and a probe run too early would ask
    // about:blank. The path and the paragraph together show that the right document has been
    // parsed. Pump waits up to 100 ms between the questions.
    for (bool there = false; !there && Clock::now() < deadline;) {
      const auto answer = b.Call(
          "Runtime.evaluate",
          R"j({"expression":"location.pathname === '/switches' && !!document.querySelector('p')",)j"
          R"j("returnByValue":true})j",
          session);
      there = answer && (*answer)["result"]["value"].boolean();
      if (!there) b.Pump(Clock::now() + 100ms);
    }
    for (const std::string& line : lines) {
      const auto probe = probes.find(line);
      if (probe == probes.end()) {
        seen[line] = "no probe";
        continue;
      }
      const auto answer =
          b.Call("Runtime.evaluate",
                 R"({"expression":)" + Quote(probe->second) + R"(,"returnByValue":true})", session);
      // A failed call gets its own text and so is neither "there" nor "gone". An API that could
      // not be asked about cannot pass for a removed one.
      seen[line] = !answer                                  ? "error: " + b.error()
                   : (*answer)["result"]["value"].boolean() ? "there"
                                                            : "gone";
    }
    // The suite's browser goes on to be used by other tests, so the page is closed and not left
    // open in it.
    b.Call("Target.closeTarget", R"({"targetId":)" + Quote(target) + "}");
    return seen;
  };
  const auto bare = look(*browser_);
  const auto switched = look(with_switches);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::printf("[ switch ] %-55s without: %s | with: %s\n", line.c_str(), bare.at(line).c_str(),
                switched.at(line).c_str());
    // The comparison run guards against a probe that is always false, for instance because the API
    // has another name or is not offered to this page; "gone" would then prove nothing.
    EXPECT_EQ(bare.at(line), "there") << "without the switches the page does not see it";
    EXPECT_EQ(switched.at(line), "gone") << "with the switches the page still sees it";
  }
}

}  // namespace
}  // namespace quenwick::devtools
