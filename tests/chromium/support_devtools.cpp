/*
 * Drives a headless Chromium over a pair of pipes and serves it pages from a small loopback HTTP
 * server. Call writes a numbered command, then runs Pump until the answer with that number has
 * arrived; events read meanwhile queue up for TakeEvents. Each message read passes through the
 * recursive JSON reader, whose values are looked up by member name. The browser side has no
 * locking, while the page server runs one accepting thread plus one thread per connection, sharing
 * the page table under a mutex and a stop flag that is polled.
 */
#include "tests/chromium/support_devtools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quenwick::devtools {

// --- JSON -------------------------------------------------------------------

class JsonReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Whitespace may follow the value but nothing else: "{} x" fails although its first value is
  // complete.
  std::optional<Json> Whole() {
    Json value;
    if (!Value(value, 0)) return std::nullopt;
    Space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Deeper than any message the browser sends.
  static constexpr int kMaxDepth = 200;

  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  // Skips whitespace before comparing, so callers need no Space of their own. The whitespace stays
  // consumed even when the character does not match.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word: in "truex" the word matches, and the leftover "x"
  // makes the caller's next Take, or Whole, fail.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Expects a freshly made `out`: the null branch returns without touching it, and the false
  // branch leaves boolean_ at its default.
  bool Value(Json& out, int depth) {
    // Each nested object or array is one recursion, so this limit bounds the stack a deeply nested
    // message can use.
    if (depth > kMaxDepth) return false;
    Space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      out.kind_ = Json::Kind::kObject;
      // The empty object is settled here, so the loop can demand a key after each comma; that is
      // why a trailing comma as in {"a":1,} is refused.
      if (Take('}')) return true;
      do {
        std::string key;
        Space();
        if (!String(key) || !Take(':')) return false;
        Json member;
        if (!Value(member, depth + 1)) return false;
        // Duplicate keys are kept in order, and lookup returns the first: {"a":1,"a":2} gives 1
        // for "a".
        out.members_.emplace_back(std::move(key), std::move(member));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      out.kind_ = Json::Kind::kArray;
      if (Take(']')) return true;
      do {
        Json item;
        if (!Value(item, depth + 1)) return false;
        out.items_.push_back(std::move(item));
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      out.kind_ = Json::Kind::kString;
      return String(out.text_);
    }
    if (Word("true")) {
      out.kind_ = Json::Kind::kBool;
      out.boolean_ = true;
      return true;
    }
    if (Word("false")) {
      out.kind_ = Json::Kind::kBool;
      return true;
    }
    if (Word("null")) return true;
    // Gathers the longest run of number characters, then requires from_chars to use up the whole
    // run. "1-2" is gathered whole but conversion stops after the 1, so it is refused; so are a
    // leading plus and a value too large for a double.
    std::size_t end = at_;
    while (end < text_.size() && std::strchr("+-0123456789.eE", text_[end]) != nullptr) ++end;
    const auto [ptr, ec] = std::from_chars(text_.data() + at_, text_.data() + end, out.number_);
    if (ec != std::errc() || ptr != text_.data() + end || end == at_) return false;
    out.kind_ = Json::Kind::kNumber;
    at_ = end;
    return true;
  }

  // Appends one code point as one to four bytes: six bits go into each trailing byte and the rest
  // into the first. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void Utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += char(code);
    } else if (code < 0x800) {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += char(0xE0 | (code >> 12));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    } else {
      out += char(0xF0 | (code >> 18));
      out += char(0x80 | ((code >> 12) & 0x3F));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    }
  }
  bool Hex4(unsigned& code) {
    if (at_ + 4 > text_.size()) return false;
    // from_chars stops quietly at the first character that is not a hex digit, hence the check
    // that it reached the fourth.
    const auto [ptr, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
    if (ec != std::errc() || ptr != text_.data() + at_ + 4) return false;
    at_ += 4;
    return true;
  }
  // Appends to `out` and leaves at_ just behind the closing quote. Bytes outside escapes are
  // copied unchanged, so UTF-8 in the text passes through as it is.
  bool String(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && Word("\\u")) {
            unsigned low = 0;
            if (!Hex4(low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view text_;
  // Index of the next unread character. It never exceeds text_.size(), which the substr in Word
  // relies on, since a larger start would throw.
  std::size_t at_ = 0;
};

std::optional<Json> Json::Parse(std::string_view text) { return JsonReader(text).Whole(); }

// Searches the members in order. A missing key, or a value that is not an object, yields one
// shared null value, so lookups can be chained, as in answer["error"]["message"], without testing
// each step. A found reference lives only as long as this object.
const Json& Json::operator[](std::string_view key) const {
  static const Json kNone;
  for (const auto& [name, value] : members_) {
    if (name == key) return value;
  }
  return kNone;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative there,
        // compare below 0x20, and UTF-8 text would be torn into escapes.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// --- The browser ------------------------------------------------------------

Browser::~Browser() { Stop(); }

// A failure may leave a profile folder, pipes or a running process behind in the members; Stop,
// run by the destructor, cleans up whatever was recorded there.
std::string Browser::Start(const std::vector<std::string>& switches) {
  if (access(kChromiumBinary, X_OK) != 0) {
    return std::string(kChromiumBinary) +
           " is missing: Debian's chromium package (scripts/install-deps installs it)";
  }
  char folder[] = "/tmp/quenwick-chromium-XXXXXX";
  if (mkdtemp(folder) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  profile_ = folder;
  int in[2], out[2];  // in: to the browser, out: from it
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return std::string("pipe2: ") + std::strerror(errno);
  }
  const std::string profile = "--user-data-dir=" + profile_;
  std::vector<std::string> args = {kChromiumBinary,
                                   "--headless",
                                   "--remote-debugging-pipe",
                                   profile,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--disable-background-networking",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--mute-audio"};
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back("about:blank");
  // Root runs it without the sandbox, which Chromium refuses for root.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // These pointers refer into `args`, so the list must be complete by now: a later insertion could
  // move the strings. It is also built before fork because the child must not allocate.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. dup2 clears close-on-exec.
    if (dup2(in[0], 3) < 0 || dup2(out[1], 4) < 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    // Makes the child leader of its own process group, which lets Stop signal the browser and its
    // helpers together through the negative pid.
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  // The parent drops the child's ends. If it kept the write end of `out`, reading would not report
  // end of file once the browser is gone.
  close(in[0]);
  close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  // Writing to a pipe whose reader has gone then fails with EPIPE, which Call reports, instead of
  // killing the test process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  // The first answer says the browser is there.
  if (!Call("Browser.getVersion", "{}", "", std::chrono::seconds(60))) {
    return "Chromium did not answer on its pipe: " + error_;
  }
  return "";
}

// Copes with a start that got only part of the way, and resets each member it releases, so a
// second run finds nothing to do.
void Browser::Stop() {
  if (pid_ > 0) {
    if (to_browser_ >= 0) {
      // Call numbers its commands from 1, so id 0 clashes with none of them; the answer is not
      // read. The size + 1 below sends the string's terminator as the NUL that ends the message.
      const std::string close_message = R"({"id":0,"method":"Browser.close"})";
      [[maybe_unused]] const ssize_t sent =
          write(to_browser_, close_message.c_str(), close_message.size() + 1);
    }
    // Up to 10 s to end by itself, then the whole group goes.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) usleep(100 * 1000);
    }
    if (!ended) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Its helpers are in its group.
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  to_browser_ = from_browser_ = -1;
  if (!profile_.empty()) {
    std::error_code ignored;  // a leftover temporary folder is no failure of the test
    std::filesystem::remove_all(profile_, ignored);
    profile_.clear();
  }
}

// Hands over at most one message per run, into answers_ or events_. buffer_ holds bytes across
// runs, since one read may bring half a message or several. It is searched before the clock is
// checked, so a complete message already received counts even after the deadline.
bool Browser::Pump(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      const std::string message = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto json = Json::Parse(message);
      // A message that does not parse is dropped and the wait goes on.
      if (!json) continue;
      const Json& id = (*json)["id"];
      if (id.kind() == Json::Kind::kNumber) {
        // std::move is just a cast here: `id` points into *json and is read for the index before
        // the assignment empties the object.
        answers_[long(id.number())] = std::move(*json);
      } else {
        events_.push_back(
            {(*json)["sessionId"].text(), (*json)["method"].text(), (*json)["params"]});
      }
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_browser_ < 0) return false;
    pollfd p{from_browser_, POLLIN, 0};
    // Waits in slices of at most a second and works out the rest anew: 2500 ms left means about
    // 1000, 1000 and 500.
    const int ready = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t got = read(from_browser_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = "the browser closed its pipe";
      close(from_browser_);
      // Marks the reading side as gone, so later runs fail at once instead of polling a closed
      // descriptor, after using up complete messages still in the buffer.
      from_browser_ = -1;
      return false;
    }
    buffer_.append(chunk, std::size_t(got));
  }
}

// `params` is pasted in unquoted and must already be valid JSON; the method and session are quoted
// here.
std::optional<Json> Browser::Call(const std::string& method, const std::string& params,
                                  const std::string& session, std::chrono::milliseconds wait) {
  const long id = ++next_id_;
  std::string message =
      "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" + params;
  if (!session.empty()) message += ",\"sessionId\":" + Quote(session);
  message += '}';
  message += '\0';
  // A pipe may take just part of a long message, so writing resumes after the bytes already sent.
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n =
        to_browser_ < 0 ? -1 : write(to_browser_, message.data() + sent, message.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = method + ": the browser's pipe is closed";
      return std::nullopt;
    }
    sent += std::size_t(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looks before pumping, and again after each message, since Pump may have delivered an event
    // or the answer to another id.
    const auto found = answers_.find(id);
    if (found != answers_.end()) {
      Json answer = std::move(found->second);
      answers_.erase(found);
      if (!answer["error"].IsNull()) {
        error_ = method + ": " + answer["error"]["message"].text();
        return std::nullopt;
      }
      return answer["result"];
    }
    if (!Pump(deadline)) {
      // Pump fails both for time and for a lost pipe. Past the deadline the time-out text replaces
      // any older error; before it, the reason already in error_ is kept.
      if (error_.empty() || std::chrono::steady_clock::now() >= deadline) {
        error_ = method + ": no answer in time";
      }
      return std::nullopt;
    }
  }
}

std::vector<Browser::Event> Browser::TakeEvents() { return std::exchange(events_, {}); }

// --- The page server --------------------------------------------------------

PageServer::~PageServer() {
  // The order matters: the flag goes first so the threads see it, the accepting thread is joined
  // before connections_ is walked because it adds to that list, and the listening socket is closed
  // when nobody polls it any more.
  stop_ = true;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string PageServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is still zero, so the system picks a free one; getsockname then reads
  // back which.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::string("listen: ") + std::strerror(errno);
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket and port are set.
  thread_ = std::thread([this] { Loop(); });
  return "";
}

// Replaces an earlier page at the same path, and may be used while the server is running.
void PageServer::Put(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  pages_[path] = std::move(body);
}

void PageServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Wakes every 200 ms at the latest to look at stop_.
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A thread each: the browser opens connections ahead that may never ask.
    connections_.emplace_back([this, fd] {
      Answer(fd);
      close(fd);
    });
  }
}

// Reads up to the blank line that ends the headers, or until 64 KiB have come, then answers once;
// the caller closes the connection. The request's method is not examined.
void PageServer::Answer(int fd) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (stop_) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready == 0) continue;
    if (ready < 0) return;
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return;
    request.append(chunk, std::size_t(got));
  }
  // Takes what stands between the first two spaces, without the query: "GET /a.html?x=1 HTTP/1.1"
  // has them at 3 and 15, giving "/a.html?x=1" and then "/a.html". With no second space the rest
  // of the request is taken.
  const std::size_t start = request.find(' ');
  const std::size_t end = request.find(' ', start + 1);
  std::string path = start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
  path = path.substr(0, path.find('?'));
  std::string answer;
  {
    // Held just while the answer is copied together, so a slow receiver does not block Put.
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = pages_.find(path);
    if (found == pages_.end()) {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(found->second.size()) +
               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + found->second;
    }
  }
  for (std::size_t sent = 0; sent < answer.size();) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of
    // SIGPIPE.
    const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

}  // namespace quenwick::devtools
