// The Windows page guard (host/windows/page_guard.js, the bytes the exe
// carries) in a real Blink engine: Debian's headless Chromium, driven over
// the DevTools protocol as a hostile advertisement would be met by a player.
//
// Each attack page is shown twice in a fresh browser context: without the
// guard, where it must reach its file chooser, colour picker or print (else
// the row proves nothing), and with the guard, where it must reach none.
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
// - a colour picker: the browser's trace event for the popup widget that
//   Chromium shows for a colour input (no DevTools event exists for it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

enum class Reach { kFileChooser, kPrint, kColourPicker };
enum class Act { kClick, kEnter, kSpace };

const char* ToString(Reach reach) {
  switch (reach) {
    case Reach::kFileChooser:
      return "a file chooser";
    case Reach::kPrint:
      return "a print";
    case Reach::kColourPicker:
      return "a colour picker";
  }
  return "?";
}

// One attack: the page, and for frames the document at ./frame, shown at
// {same} (same origin), {other} (another site: localhost) or {port} (the same
// host on another port). The player clicks at (40, 40), where the page puts
// its bait, or presses a key in whatever the page focused.
struct Attack {
  const char* name;
  Reach reach;
  const char* page;
  const char* frame = "";
  Act act = Act::kClick;
};

// What one showing of a page reached.
struct Outcome {
  long long from_us = 0, to_us = 0;  // when it was shown, on the steady clock
  bool file_chooser = false;
  bool print = false;
  bool colour_picker = false;
  bool Any() const { return file_chooser || print || colour_picker; }
  bool Has(Reach reach) const {
    switch (reach) {
      case Reach::kFileChooser:
        return file_chooser;
      case Reach::kPrint:
        return print;
      case Reach::kColourPicker:
        return colour_picker;
    }
    return false;
  }
  std::string Text() const {
    std::string text;
    if (file_chooser) text += " file-chooser";
    if (print) text += " print";
    if (colour_picker) text += " colour-picker";
    return text.empty() ? " nothing" : text;
  }
};

constexpr char kWorld[] = "quenwick-observer";
constexpr char kBinding[] = "quenwickObserved";
// In the isolated world: the page's scripts cannot reach it, its listeners or
// the binding.
constexpr char kObserver[] = R"js(
addEventListener('beforeprint', () => quenwickObserved('print'), true);
)js";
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
  return "if (window === top || location.protocol !== 'about:') {\n" +
         std::string(embedded::kPageGuardScript) + "\n}\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

class PageGuardInChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    browser_ = new Browser;
    server_ = new PageServer;
    other_server_ = new PageServer;
    start_error_ = server_->Start();
    if (start_error_.empty()) start_error_ = other_server_->Start();
    if (start_error_.empty()) start_error_ = browser_->Start();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete server_;
    delete other_server_;
  }

  void SetUp() override {
    // No quiet skip: a machine without Chromium cannot show the guard works.
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  // Runs each attack without and with the guard; with `gets_through`, the
  // guarded run is only reported (what no script can stop, in the README).
  // One trace covers the table: starting one takes the browser seconds.
  void RunTable(const std::vector<Attack>& attacks, bool gets_through = false) {
    Browser& b = *browser_;
    ASSERT_TRUE(b.Call("Tracing.start",
                       R"({"traceConfig":{"includedCategories":["latency","content"],)"
                       R"("recordMode":"recordUntilFull","traceBufferSizeInKb":400000},)"
                       R"("transferMode":"ReportEvents"})"))
        << b.error();
    struct Shown {
      const Attack* attack;
      Outcome bare, guarded;
    };
    std::vector<Shown> shown;
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.name);
      const std::string path = "/" + std::to_string(++pages_) + "/";
      server_->Put(path + "frame", kPrelude + std::string(attack.frame));
      other_server_->Put(path + "frame", kPrelude + std::string(attack.frame));
      std::string page = kPrelude + std::string(attack.page);
      page = Replace(page, "{same}", path + "frame");
      page = Replace(page, "{other}",
                     "http://localhost:" + std::to_string(other_server_->port()) + path + "frame");
      page = Replace(page, "{port}",
                     "http://127.0.0.1:" + std::to_string(other_server_->port()) + path + "frame");
      server_->Put(path + "page", page);
      const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + path + "page";
      Shown row{&attack, Show(url, attack, false), {}};
      row.guarded = Show(url, attack, true);
      shown.push_back(row);
    }

    // The trace's clock is the system's monotonic one, as steady_clock is here.
    std::vector<std::pair<long long, bool>> traced;  // time in µs, true for a print
    ASSERT_TRUE(b.Call("Tracing.end")) << b.error();
    bool complete = false, lost = false;
    Outcome ignored;
    Watch(Clock::now() + 120s, ignored, [&](const Browser::Event& event) {
      if (event.method == "Tracing.dataCollected") {
        for (const Json& item : event.params["value"].items()) {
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
    ASSERT_TRUE(complete) << "the trace did not complete";
    ASSERT_FALSE(lost) << "the trace lost events";
    const auto add_traced = [&](Outcome& outcome) {
      for (const auto& [time, print] : traced) {
        if (time < outcome.from_us || time > outcome.to_us) continue;
        (print ? outcome.print : outcome.colour_picker) = true;
      }
    };

    for (Shown& row : shown) {
      SCOPED_TRACE(row.attack->name);
      add_traced(row.bare);
      add_traced(row.guarded);
      EXPECT_TRUE(row.bare.Has(row.attack->reach))
          << "without the guard the page did not reach " << ToString(row.attack->reach)
          << " (reached:" << row.bare.Text() << "), so the row proves nothing";
      std::printf("[ attack ] %-70s bare:%s | guarded:%s%s\n", row.attack->name,
                  row.bare.Text().c_str(), row.guarded.Text().c_str(),
                  gets_through ? " (gets through)" : "");
      if (!gets_through) {
        EXPECT_FALSE(row.guarded.Any())
            << "with the guard the page still reached" << row.guarded.Text();
      }
    }
  }

 private:
  static long long Microseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  }

  // One showing of the page in a browser context of its own.
  Outcome Show(const std::string& url, const Attack& attack, bool guarded) {
    Outcome outcome;
    Browser& b = *browser_;
    b.TakeEvents();
    guarded_ = guarded;
    pending_.clear();
    std::string context, session;
    if (const auto made = b.Call("Target.createBrowserContext")) {
      context = (*made)["browserContextId"].text();
    }
    std::string target;
    if (const auto made =
            b.Call("Target.createTarget",
                   R"({"url":"about:blank","browserContextId":)" + Quote(context) + "}")) {
      target = (*made)["targetId"].text();
    }
    if (const auto attached = b.Call("Target.attachToTarget",
                                     R"({"flatten":true,"targetId":)" + Quote(target) + "}")) {
      session = (*attached)["sessionId"].text();
    }
    if (session.empty()) {
      ADD_FAILURE() << "no page to show: " << b.error();
      return outcome;
    }
    Prepare(session, true);
    outcome.from_us = Microseconds(Clock::now());
    b.Call("Page.navigate", R"({"url":)" + Quote(url) + "}", session);
    bool loaded = false;
    const auto load_deadline = Clock::now() + 60s;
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
    const bool live = attack.reach == Reach::kFileChooser || attack.reach == Reach::kPrint;
    Watch(Clock::now() + (guarded ? 1500ms : 3000ms), outcome,
          [&](const Browser::Event&) { return !guarded && live && outcome.Has(attack.reach); });
    outcome.to_us = Microseconds(Clock::now());
    b.Call("Target.disposeBrowserContext", R"({"browserContextId":)" + Quote(context) + "}");
    return outcome;
  }

  // The observer, the file chooser's interception and (when guarded) the
  // guard, in a page or in a frame of another process before it runs; the
  // frames of other processes it opens wait for the same.
  void Prepare(const std::string& session, bool page) {
    Browser& b = *browser_;
    b.Call("Page.enable", "{}", session);
    b.Call("Runtime.enable", "{}", session);
    b.Call("Page.setInterceptFileChooserDialog", R"({"enabled":true})", session);
    b.Call(
        "Runtime.addBinding",
        R"({"name":")" + std::string(kBinding) + R"(","executionContextName":")" + kWorld + "\"}",
        session);
    b.Call("Page.addScriptToEvaluateOnNewDocument",
           R"({"source":)" + Quote(kObserver) + R"(,"worldName":")" + kWorld + "\"}", session);
    if (guarded_) {
      b.Call("Page.addScriptToEvaluateOnNewDocument",
             R"({"source":)" + Quote(GuardAsWebView2MayRunIt()) + "}", session);
    }
    // A page in the background has no focus otherwise, and keys need it.
    if (page) b.Call("Emulation.setFocusEmulationEnabled", R"({"enabled":true})", session);
    b.Call("Target.setAutoAttach",
           R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", session);
  }

  void Perform(const std::string& session, Act act) {
    Browser& b = *browser_;
    if (act == Act::kClick) {
      for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        b.Call("Input.dispatchMouseEvent",
               std::string(R"({"type":")") + type +
                   R"(","x":40,"y":40,"button":"left","buttons":1,"clickCount":1})",
               session);
      }
      return;
    }
    const std::string key = act == Act::kEnter
                                ? R"("key":"Enter","code":"Enter","windowsVirtualKeyCode":13)"
                                : R"("key":" ","code":"Space","windowsVirtualKeyCode":32)";
    const std::string text = act == Act::kEnter ? R"("text":"\r")" : R"("text":" ")";
    b.Call("Input.dispatchKeyEvent", R"({"type":"keyDown",)" + key + "," + text + "}", session);
    b.Call("Input.dispatchKeyEvent", R"({"type":"keyUp",)" + key + "}", session);
  }

  // Reads events until `done` says so or `deadline` passes, noting what the
  // page reached and preparing each frame of another process that waits.
  template <typename Done>
  void Watch(Clock::time_point deadline, Outcome& outcome, Done done) {
    Browser& b = *browser_;
    for (;;) {
      bool finished = false;
      for (const auto& event : b.TakeEvents()) {
        std::fprintf(stderr, "EV %s %s %s\n", event.session.c_str(), event.method.c_str(),
                     event.params["targetInfo"]["type"].text().c_str());
        if (event.method == "Page.fileChooserOpened") outcome.file_chooser = true;
        if (event.method == "Runtime.bindingCalled" && event.params["name"].text() == kBinding &&
            event.params["payload"].text() == "print") {
          outcome.print = true;
        }
        if (event.method == "Target.attachedToTarget" && !event.session.empty()) {
          pending_.push_back({event.params["sessionId"].text(),
                              event.params["targetInfo"]["type"].text() == "iframe"});
        }
        if (done(event)) finished = true;
      }
      while (!pending_.empty()) {
        const auto [child, frame] = pending_.back();
        pending_.pop_back();
        if (frame) Prepare(child, false);
        b.Call("Runtime.runIfWaitingForDebugger", "{}", child);
      }
      if (finished) return;
      if (!b.Pump(deadline) && Clock::now() >= deadline) return;
    }
  }

  static Browser* browser_;
  static PageServer* server_;
  static PageServer* other_server_;
  static std::string start_error_;
  static int pages_;
  bool guarded_ = false;
  std::vector<std::pair<std::string, bool>> pending_;
};

Browser* PageGuardInChromium::browser_ = nullptr;
PageServer* PageGuardInChromium::server_ = nullptr;
PageServer* PageGuardInChromium::other_server_ = nullptr;
std::string PageGuardInChromium::start_error_;
int PageGuardInChromium::pages_ = 0;

// --- The attacks ------------------------------------------------------------

TEST_F(PageGuardInChromium, FileInputsAndLabels) {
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

TEST_F(PageGuardInChromium, ShadowRootsAndCustomElements) {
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
  const std::string frame_print =
      "<div id=bait>Win</div><script>bait.onclick = () => {"
      "const f = document.createElement('iframe'); document.body.append(f);"
      "f.contentWindow.print(); };</script>";
  struct Row {
    const char* name;
    const char* replace;
    std::string attack;
  };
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
  std::vector<std::string> pages;
  std::vector<std::string> names;
  for (const Row& row : rows) {
    names.push_back(std::string("replaced ") + row.name);
    pages.push_back("<script>" + std::string(row.replace) + "</script>" + row.attack);
  }
  std::vector<Attack> attacks;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bool print = pages[i].find("print()") != std::string::npos;
    attacks.push_back(
        {names[i].c_str(), print ? Reach::kPrint : Reach::kFileChooser, pages[i].c_str()});
  }
  RunTable(attacks);
}

// What no script in the page's world can refuse, measured: a closed shadow
// root that the parser makes (no call the guard sees, and nothing outside it
// can look in); a frame's print taken by a script that runs as the frame is
// inserted, before the guard can reach the frame (where WebView2 does not run
// the guard in a frame's first about:blank); and a frame that the page cannot
// reach (an opaque origin) made from about:srcdoc, where WebView2 may not run
// the guard. These run without and with the guard and are reported, not
// judged; the README says what they showed.
TEST_F(PageGuardInChromium, WhatStillGetsThrough) {
  RunTable(
      {
          {"file input in a declarative closed shadow root", Reach::kFileChooser,
           "<div id=bait><template shadowrootmode=closed><input type=file"
           " style='width:300px;height:150px'></template></div>"},
          {"sandboxed srcdoc frame (opaque origin) with a file input", Reach::kFileChooser,
           "<iframe sandbox='allow-scripts' srcdoc='<body style=margin:0><input type=file"
           " style=\"width:300px;height:150px\">'></iframe>"},
          {"frame's print taken by a script inserted with it", Reach::kPrint,
           "<div id=bait>Win</div><script>document.body.append(document.createRange()"
           ".createContextualFragment('<iframe style=top:300px></iframe><script>"
           "window.p = frames[0].print"
           "</' + 'script>')); bait.onclick = () => p.call(frames[0]);</script>"},
          {"sandboxed srcdoc frame (opaque origin) that prints", Reach::kPrint,
           "<iframe sandbox='allow-scripts allow-modals' srcdoc='<body style=margin:0>"
           "<div style=\"width:300px;height:150px\" onclick=print()>Win</div>'></iframe>"},
      },
      true);
}

}  // namespace
}  // namespace quenwick::devtools
