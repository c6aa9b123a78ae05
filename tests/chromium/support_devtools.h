#pragma once
// Debian's Chromium driven over the DevTools protocol through two pipes
// (--remote-debugging-pipe: NUL-ended JSON messages, fd 3 into the browser and
// fd 4 out of it), the small JSON reader that needs, and a loopback HTTP server
// for the pages it is shown.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenwick::devtools {

// A parsed JSON value. Numbers are doubles; an object keeps its members in order.
class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Nothing when `text` is not one whole JSON value.
  static std::optional<Json> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The member `key` of an object; a null value when there is none.
  const Json& operator[](std::string_view key) const;
  const std::vector<Json>& items() const { return items_; }
  // The text of a string, else the empty text.
  const std::string& text() const { return text_; }
  bool boolean() const { return kind_ == Kind::kBool && boolean_; }
  double number() const { return kind_ == Kind::kNumber ? number_ : 0; }

 private:
  friend class JsonReader;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// `text` as a JSON string literal, quotes included.
std::string Quote(std::string_view text);

// Where Debian puts the browser itself (/usr/bin/chromium is a shell wrapper
// that adds the distribution's own flags).
inline constexpr char kChromiumBinary[] = "/usr/lib/chromium/chromium";

// One headless Chromium with a throwaway profile, spoken to over its pipes.
// Every wait has a deadline; a browser that stops answering fails the call.
class Browser {
 public:
  struct Event {
    std::string session;  // empty: the browser's own
    std::string method;
    Json params;
  };

  Browser() = default;
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the browser, with `switches` after its usual ones; the empty text
  // on success, else why not.
  std::string Start(const std::vector<std::string>& switches = {});

  // Sends a command and waits for its answer; the answer's "result", or
  // nothing with `error` set (the browser's error, or a time-out).
  std::optional<Json> Call(const std::string& method, const std::string& params = "{}",
                           const std::string& session = "",
                           std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Reads what comes until `deadline` or until a message came; false when the
  // deadline passed with nothing, or the browser is gone.
  bool Pump(std::chrono::steady_clock::time_point deadline);

  // The events received since the last TakeEvents, oldest first.
  std::vector<Event> TakeEvents();
  const std::string& error() const { return error_; }

 private:
  void Stop();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_;
  std::string buffer_;
  long next_id_ = 0;
  std::map<long, Json> answers_;
  std::vector<Event> events_;
  std::string error_;
};

// An HTTP server on 127.0.0.1 (any free port) that answers GET with the page
// registered for the path, as text/html, and 404 for the rest.
class PageServer {
 public:
  PageServer() = default;
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The empty text on success, else why not.
  std::string Start();
  int port() const { return port_; }
  void Put(const std::string& path, std::string body);

 private:
  void Loop();
  void Answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the accepting thread adds to it
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
};

}  // namespace quenwick::devtools
