// The end of the desktop session, as GNOME's session manager tells it to the
// clients that registered with it: a session manager of the test's own, on a
// private session bus, asks the launcher whether the session may end, cancels,
// and ends it. Signing out is never refused and never starts the game.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/support_e2e.h"

namespace quenwick::e2e {
namespace {

// GDBus checks incoming calls against this XML before OnCall sees them: a method or argument
// signature not declared here is turned down with a D-Bus error. The out types also bind OnCall,
// whose answers must match them, such as (o) for RegisterClient and (u) for Inhibit.
constexpr char kManagerXml[] = R"(<node>
  <interface name='org.gnome.SessionManager'>
    <method name='RegisterClient'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='o' direction='out'/>
    </method>
    <method name='UnregisterClient'><arg type='o' direction='in'/></method>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='Uninhibit'><arg type='u' direction='in'/></method>
    <method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>
  </interface>
</node>)";

// The method runs from the launcher to the manager, the signals the other way. Tell must send
// arguments of the types given here: one u for QueryEndSession and EndSession, none for
// CancelEndSession and Stop.
constexpr char kClientXml[] = R"(<node>
  <interface name='org.gnome.SessionManager.ClientPrivate'>
    <method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>
    <signal name='QueryEndSession'><arg type='u'/></signal>
    <signal name='EndSession'><arg type='u'/></signal>
    <signal name='CancelEndSession'/>
    <signal name='Stop'/>
  </interface>
</node>)";

// One path serves as the reply to RegisterClient, as the registered object and as the source of
// Tell's signals. The three must agree, or the client would listen on another object.
constexpr char kClientPath[] = "/org/gnome/SessionManager/Client1";

// A bus without service files: nothing is started on the launcher's behalf.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A private session bus (dbus-daemon) with a session manager on it that notes
// the calls its clients make. Calls are answered only while Pump runs.
class FakeSessionManager {
 public:
  // Brings the bus up step by step. A step that fails sets error and returns, leaving the later
  // members at null or 0, which the destructor tests for; callers must look at error before using
  // the object.
  FakeSessionManager() {
    std::ofstream(config_.path() / "bus.conf") << kBusConfig;
    const std::string config = "--config-file=" + (config_.path() / "bus.conf").string();
    // With --nofork the daemon stays the spawned child, so daemon_ is the process to stop later.
    // --print-address makes it write its address to stdout, the pipe read below.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address", nullptr};
    int out = -1;
    GError* failure = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &daemon_, nullptr, &out, nullptr, &failure)) {
      error = std::string("cannot start dbus-daemon: ") + failure->message;
      g_error_free(failure);
      return;
    }
    // Blocks until the daemon has printed its address, which also shows that it is up before the
    // connection is tried.
    address = ReadLine(out);
    ::close(out);
    if (address.empty()) {
      error = "dbus-daemon gave no address";
      return;
    }
    // The message bus flag makes GDBus say Hello and get a unique name, without which the bus
    // would refuse the later RequestName.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (bus_ == nullptr) {
      error = std::string("cannot connect to the private bus: ") + failure->message;
      g_error_free(failure);
      return;
    }
    manager_info_ = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    client_info_ = g_dbus_node_info_new_for_xml(kClientXml, nullptr);
    // One table serves both objects. The property handlers are null because neither interface
    // declares a property.
    static const GDBusInterfaceVTable vtable = {&FakeSessionManager::OnCall, nullptr, nullptr, {}};
    // Both objects are registered before the name is requested, so a client that finds the name
    // also finds them. GDBus delivers their calls through this thread's main context, hence the
    // need to pump.
    manager_id_ = g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager",
                                                    manager_info_->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
    client_id_ = g_dbus_connection_register_object(bus_, kClientPath, client_info_->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (owned == nullptr) {
      error = std::string("cannot own org.gnome.SessionManager: ") + failure->message;
      g_error_free(failure);
      return;
    }
    g_variant_unref(owned);
  }

  // Copes with a constructor that stopped halfway. The objects go before their connection, and the
  // daemon last; waitpid reaps it, which G_SPAWN_DO_NOT_REAP_CHILD left to this class.
  ~FakeSessionManager() {
    if (bus_ != nullptr) {
      if (manager_id_ != 0) g_dbus_connection_unregister_object(bus_, manager_id_);
      if (client_id_ != 0) g_dbus_connection_unregister_object(bus_, client_id_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (manager_info_ != nullptr) g_dbus_node_info_unref(manager_info_);
    if (client_info_ != nullptr) g_dbus_node_info_unref(client_info_);
    if (daemon_ != 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      g_spawn_close_pid(daemon_);
    }
  }

  // The registered objects hold this as their callback data, and the destructor stops the daemon,
  // so a copy would break both.
  FakeSessionManager(const FakeSessionManager&) = delete;
  FakeSessionManager& operator=(const FakeSessionManager&) = delete;

  // Answers the clients' calls until `done` holds or the deadline passes.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds gives true even with a
    // deadline of zero.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // Handles what is pending without blocking, then sleeps so the loop does not spin. OnCall
      // runs inside this call, on the test's own thread, so calls and client need no lock.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A signal of the client interface to the client that registered.
  void Tell(const char* signal, GVariant* parameters = nullptr) {
    // Addressed to the one registered client, so RegisterClient must have been handled first.
    // GDBus takes over a floating parameters value, and the caller need not free it.
    g_dbus_connection_emit_signal(bus_, client.c_str(), kClientPath,
                                  "org.gnome.SessionManager.ClientPrivate", signal, parameters,
                                  nullptr);
    // Emitting only queues the message; the flush waits until it has been written out.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Matches the whole recorded text, and calls is never cleared: an answer from an earlier step
  // still counts in a later one.
  bool Called(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::string error;               // why there is no bus; "" when there is
  std::string address;             // DBUS_SESSION_BUS_ADDRESS of the bus
  std::string client;              // the unique name of the client that registered
  std::vector<std::string> calls;  // "RegisterClient", "EndSessionResponse true", ...

 private:
  // Reads byte by byte to stop exactly at the newline. Polling in 100 ms slices keeps the 10 s
  // limit in force while the daemon is silent. End of file or the deadline before a newline gives
  // "", even if part of a line had come.
  static std::string ReadLine(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  // Handles both objects, telling calls apart by method name alone. Methods without a branch, such
  // as Uninhibit, are recorded and get an empty reply.
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    std::string call = method;
    GVariant* answer = nullptr;
    if (call == "RegisterClient") {
      // A later registration replaces the earlier one, so Tell reaches the latest client.
      self->client = sender;
      answer = g_variant_new("(o)", kClientPath);
    } else if (call == "Inhibit") {
      answer = g_variant_new("(u)", 1u);
    } else if (call == "IsInhibited") {
      answer = g_variant_new("(b)", FALSE);
    } else if (call == "EndSessionResponse") {
      gboolean ok = FALSE;
      const gchar* reason = nullptr;
      // The & makes reason point into parameters, so it must not be freed. A consent is recorded
      // as "EndSessionResponse true", the text the test looks for.
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      call += ok ? " true" : " false";
    }
    self->calls.push_back(call);
    // Consumes both the invocation and the floating answer; a null answer stands for an empty
    // reply.
    g_dbus_method_invocation_return_value(invocation, answer);
  }

  TempDir config_{"quenwick-e2e-bus"};
  GPid daemon_ = 0;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* manager_info_ = nullptr;
  GDBusNodeInfo* client_info_ = nullptr;
  guint manager_id_ = 0;
  guint client_id_ = 0;
};

TEST(E2eSession, SigningOutIsNeverRefusedAndEndsWithoutTheGame) {
  // EndSession: the session ends; Stop: the manager sends a client away.
  for (const char* end : {"EndSession", "Stop"}) {
    SCOPED_TRACE(end);
    FakeSessionManager manager;
    // Skipping leaves the whole test, so the second way of ending is not tried either.
    if (!manager.error.empty()) GTEST_SKIP() << manager.error;
    HttpServer server;
    server.Serve("/ad.html", {.never_answer = true});
    LauncherDir dir;
    dir.WriteGame();
    // The close rule says the game: the session's end must not follow it.
    dir.WriteIni(Ini{.ad_url = server.Url("/ad.html"),
                     .ad_load_timeout_s = "-1",
                     .ad_display_s = "-1",
                     .close_opens_game = "1"});
    Launcher launcher(
        dir, LaunchOptions{
                 .environment = {"DBUS_SESSION_BUS_ADDRESS=" + manager.address, "NO_AT_BRIDGE=1"}});
    // The wait has to pump: the launcher registers while starting, and a plain wait would leave
    // its call unanswered.
    ASSERT_TRUE(
        manager.PumpUntil([&] { return !VisibleWindows(launcher.pid()).empty(); }, kWindowDeadline))
        << "no window; stderr:\n"
        << launcher.Stderr();
    // Also the precondition of each Tell below, which needs the client's name.
    ASSERT_TRUE(manager.Called("RegisterClient"));

    // The question: consent at once, no inhibitor, nothing opened.
    manager.Tell("QueryEndSession", g_variant_new("(u)", 0u));
    EXPECT_TRUE(manager.PumpUntil([&] { return manager.Called("EndSessionResponse true"); },
                                  kWindowDeadline));
    // Another program refuses: the launcher goes on as before.
    manager.Tell("CancelEndSession");
    // The condition never holds, so this pumps for the full settle time and its false result means
    // nothing. A wrong exit, inhibitor or game start gets time to show.
    manager.PumpUntil([] { return false; }, kSettleTime);
    EXPECT_TRUE(launcher.Running());
    EXPECT_FALSE(manager.Called("Inhibit"));
    EXPECT_TRUE(dir.GameStarts().empty());

    // The end: the launcher goes, without the game.
    manager.Tell("QueryEndSession", g_variant_new("(u)", 0u));
    // The second answer is not waited for, as Called would still find the first. Signals from one
    // connection arrive in order, so the question still precedes the end.
    if (std::string(end) == "EndSession") {
      manager.Tell(end, g_variant_new("(u)", 0u));
    } else {
      manager.Tell(end);
    }
    // Pumps while the launcher shuts down, so that calls it makes on its way out are answered;
    // WaitExit then gives the exit code.
    EXPECT_TRUE(manager.PumpUntil([&] { return !launcher.Running(); }, kExitDeadline));
    EXPECT_EQ(launcher.WaitExit(), 0);
    // Covers the whole run, both questions included, since calls keeps everything from the start.
    EXPECT_FALSE(manager.Called("Inhibit"));
    EXPECT_TRUE(dir.SettledGameStarts().empty());
  }
}

}  // namespace
}  // namespace quenwick::e2e
