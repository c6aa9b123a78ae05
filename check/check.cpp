/*
 * Predicts, without opening a window or starting the game, what the launcher would do with a
 * folder's tavro.ini, and writes the reasons as a report. RunCheck vets the arguments, CheckFolder
 * makes the path absolute and turns exceptions into a result, and Checker::Run does the work. Run
 * decides the start-up road, explains the lines, may visit the options server, and hands one Road
 * to Finish, which prints it and picks the exit code. The local and the server's options pass
 * through the same Meaning and AdRoad, with Source telling them apart. Unlike the launcher it
 * reports why it stops, so the wording here has to follow the launcher's decisions.
 */
#include "check/check.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <system_error>

#include "app/road.h"
#include "app/timer.h"
#include "check/explain.h"
#include "check/server.h"
#include "host/host.h"
#include "host/icon_file.h"
#include "options/local_path.h"
#include "options/options.h"
#include "remote/http_request.h"
#include "remote/probe_host.h"

namespace quenwick::check {
namespace {

namespace fs = std::filesystem;

// Whose line the report explains: the server's values are taken over but for
// the game, and its waits come too late to matter.
enum class Source { kLocal, kServer };

// The end of the report: the road a player takes.
struct Road {
  std::string text;
  // Decides the exit code in Finish; the text alone has no effect on it.
  bool reaches_game = false;
};

// What lies at a path that is not a regular file, for "the game ... <what>".
std::string WhatIsThere(const fs::path& path) {
  // The error_code overload keeps a failed look-up from throwing, so the failure can become part
  // of the sentence.
  std::error_code error;
  // status() follows symbolic links, so a link whose target is gone counts as "does not exist".
  const fs::file_status status = fs::status(path, error);
  switch (status.type()) {
    case fs::file_type::not_found:
      return "does not exist";
    case fs::file_type::directory:
      return "is a folder";
    case fs::file_type::fifo:
      return "is a FIFO (a named pipe)";
    case fs::file_type::socket:
      return "is a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "is a device";
    // The look-up itself failed, for instance because a parent folder may not be searched; this is
    // the case where `error` explains the result.
    case fs::file_type::none:
      return "cannot be looked at (" + error.message() + ")";
    default:
      return "is not a regular file";
  }
}

// The timer's wait for `seconds` as the launcher sets it, in words, when it
// differs from the plain product.
std::string TimerNote(std::int32_t seconds) {
  // The product is compared in 64 bits, where it cannot overflow. For 5,000,000 seconds it is
  // 5,000,000,000, more than an unsigned 32-bit value can hold, so no interval can equal it and a
  // note follows. A negative number of seconds gets a note too, because the interval is unsigned.
  const std::uint32_t ms = TimerIntervalMs(seconds);
  if (std::int64_t{seconds} * 1000 == std::int64_t{ms}) return {};
  // Zero seconds with a zero interval has already returned above, so this is a non-zero setting
  // whose interval came out as 0.
  if (ms == 0) return "; the launcher's timer gets an interval of 0, which never ends the wait";
  return "; the launcher's timer holds 32 bits of milliseconds: it waits " + Seconds(ms) + " s";
}

// Carries the folder and the two outside dependencies through one run. It keeps `system` and `out`
// by reference, so both must outlive it. The const methods can still write to the report, because
// constness does not reach through the reference.
class Checker {
 public:
  Checker(const fs::path& folder, CheckSystem& system, std::ostream& out)
      : folder_(folder), system_(system), out_(out) {}

  int Run();

 private:
  struct GameCheck {
    // False for an empty game_path as well as for a path with no regular file; callers that word
    // the two differently must test for the empty path first.
    bool regular = false;
    std::string words;  // "bin/x → /abs/bin/x, an executable file"
  };
  struct IconCheck {
    // A missing icon file does not set this. It is set for a file over the size limit or one that
    // PickIconImage rejects, and it sends AdRoad down the error report's road.
    bool broken = false;  // the launcher reports an error instead of the advertisement
    std::string error;
    std::string words;
  };

  // `relative` taken from the launcher's folder, its working directory.
  fs::path Resolve(const std::string& relative) const { return folder_ / PathFromUtf8(relative); }
  // Normalised for the reader's eyes. The file tests use the path as Resolve gives it, because
  // removing ".." as text can name another file where a symbolic link is involved.
  std::string Shown(const fs::path& path) const { return Utf8FromPath(path.lexically_normal()); }

  // Both checks return their words instead of printing them, so AdRoad and GameAtOnce can use the
  // verdict without repeating the line's explanation in the report.
  GameCheck CheckGame(const std::string& game_path) const;
  IconCheck CheckIcon(const std::string& icon_path) const;
  std::string Meaning(std::size_t number, const std::string& text, Source source) const;
  void ExplainLines(const std::vector<std::string>& lines, Source source) const;
  void WriteInForce(const Options& local, const Options& in_force) const;
  Road GameAtOnce(const std::string& why, const Options& options, bool why_first = false) const;
  Road AdRoad(const Options& options, Source source) const;
  int Finish(const Road& road) const;

  fs::path folder_;
  CheckSystem& system_;
  std::ostream& out_;
};

// Goes from the most decisive finding to the least: no path, no regular file, then how the file
// would be opened. The first two leave `regular` false, which makes a road end without the game; a
// file without execute permission still counts as reaching it.
Checker::GameCheck Checker::CheckGame(const std::string& game_path) const {
  if (game_path.empty()) return {false, "game_path is empty: Quenwick just quits"};
  // Joining paths with an absolute right-hand side drops the left, so an absolute game_path is
  // taken as it stands and a relative one is looked for under folder_.
  const fs::path path = Resolve(game_path);
  GameCheck check;
  check.words = "game_path = " + VisibleBare(game_path) + " \u2192 " + Shown(path) + ", ";
  check.regular = system_.is_regular_file(Utf8FromPath(path));
  if (!check.regular) {
    check.words += "which " + WhatIsThere(path) + ": the launcher quits instead of opening it";
  } else if (!system_.is_executable_file) {
    check.words += "a file: the shell's \"open\" starts it, or opens it in its program";
  } else if (system_.is_executable_file(Utf8FromPath(path))) {
    check.words += "an executable file";
  } else {
    check.words +=
        "a file that may not be executed: it opens as a document in its default application "
        "(not at all without a display)";
  }
  return check;
}

// Three outcomes leave `broken` false: no path, no regular file, and a file whose size cannot be
// read. Past those the file is judged as the launcher would, first by its size and then by its
// contents.
Checker::IconCheck Checker::CheckIcon(const std::string& icon_path) const {
  if (icon_path.empty()) return {false, {}, "icon_path is empty: the window keeps its own icon"};
  const fs::path path = Resolve(icon_path);
  IconCheck check;
  check.words = "icon_path = " + VisibleBare(icon_path) + " \u2192 " + Shown(path) + ", ";
  if (!system_.is_regular_file(Utf8FromPath(path))) {
    check.words += "which " + WhatIsThere(path) + ": no icon, and nothing is said";
    return check;
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    check.words += "which cannot be looked into here (" + error.message() + ")";
    return check;
  }
  // Tested before the read, so the buffer below is never larger than kMaxIconFileBytes, whatever
  // the file's size.
  if (size > host::kMaxIconFileBytes) {
    check.broken = true;
    check.error = host::kTooLargeForAnIcon;
    check.words += "larger than any icon (" + std::to_string(size) + " bytes; the launcher reads " +
                   std::to_string(host::kMaxIconFileBytes) + " at most), so not a usable .ico (" +
                   check.error +
                   "): the launcher reports this instead of showing the advertisement";
    return check;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps just the bytes that arrived: the file may have shrunk since its size was taken, and a
  // failed open yields 0 bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  try {
    // Throws HostError for bytes that make no usable icon. The reads of fixed offsets below
    // therefore come after it and rely on its having accepted the file.
    const std::string picked = host::PickIconImage(bytes);
    // The .ico format stores an edge in one byte and writes 256 as 0. Offsets 6 and 7 are the
    // width and height of the first directory entry, just after the 6-byte header.
    const auto edge = [&](std::size_t at) {
      const auto byte = static_cast<unsigned char>(picked[at]);
      return std::to_string(byte == 0 ? 256 : byte);
    };
    // The image count is a little-endian 16-bit number at offsets 4 and 5: bytes 3, 0 give 3, and
    // bytes 0, 1 give 256. The casts to unsigned char keep bytes from 0x80 up from turning
    // negative before they are combined.
    const auto count = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5])
                                                                  << 8;
    check.words += "a usable .ico (" + std::to_string(count) + (count == 1 ? " image" : " images") +
                   "; the " + edge(6) + " x " + edge(7) + " one is shown)";
  } catch (const HostError& bad) {
    check.broken = true;
    check.error = bad.what();
    check.words += "not a usable .ico (" + check.error +
                   "): the launcher reports this instead of showing the advertisement";
  }
  return check;
}

// Parses the one line into a fresh Options, so a case may read just the field its own line sets;
// the others hold their defaults. A line that does not parse is reported as broken before any case
// looks at its value. `number` counts from 1, as in the report.
std::string Checker::Meaning(std::size_t number, const std::string& text, Source source) const {
  Options value;
  const std::string name(FieldName(number));
  if (const auto fault = ParseOptionLine(number, text, value)) {
    const std::string what =
        fault->fault == OptionFault::kNotInteger ? " is not an integer: " : ": ";
    return "BROKEN: " + name + what + FaultReason(*fault, text);
  }
  const bool server = source == Source::kServer;
  switch (number) {
    case 1: {
      if (server) return name + ": not used (the launcher asks the server once)";
      if (text.empty()) return name + " is empty: no options server";
      std::string words = name + ": the options server; the probe asks host " +
                          VisibleText(remote::ExtractProbeHost(text));
      // The probe and the download read the address by different rules, so one line can yield a
      // probe host and still be unusable for the download. Both facts go into the same sentence.
      if (!remote::ParseHttpUrl(text)) {
        words += "; the download cannot use this address (http:// and a host, in 7-bit ASCII)";
      }
      return words;
    }
    case 2:
      return name + " = " + VisibleBare(text);
    case 3: {
      const std::string budget = name + " = " + std::to_string(value.refresh_budget_s);
      if (server) return budget + " (no effect: the waits come from tavro.ini)";
      // A wait that is not positive stands for no limit, hence the test below instead of printing
      // the number.
      const std::int32_t read_ms = remote::ReadWaitMs(value.refresh_budget_s);
      return budget + ": the probe waits " +
             std::to_string(remote::EchoWaitMs(value.refresh_budget_s)) +
             " ms for its echo, the download " +
             (read_ms > 0 ? std::to_string(read_ms) + " ms" : std::string("with no limit")) +
             " for each piece of the answer";
    }
    case 4:
      return name + " = " + std::to_string(value.ad_load_timeout_s) +
             (value.ad_load_timeout_s == 0 ? ": 0 skips the advertisement"
                                           : TimerNote(value.ad_load_timeout_s));
    case 5:
      // Zero and negative are settled before TimerNote, since neither is a wait: zero skips the
      // advertisement, and a negative value leaves the page up with no display timer.
      if (value.ad_display_s == 0) return name + " = 0: 0 skips the advertisement";
      if (value.ad_display_s < 0) {
        return name + " = " + std::to_string(value.ad_display_s) +
               ": the page stays until it or the player closes it";
      }
      return name + " = " + std::to_string(value.ad_display_s) + TimerNote(value.ad_display_s);
    case 6:
      return name + " = " + std::to_string(value.window_size.width) + " x " +
             std::to_string(value.window_size.height);
    case 7:
      return name + " = " + VisibleBare(text);
    case 8:
      // Has to come before CheckIcon, which touches the file system: a path sent by the server
      // must not make the check reach for a share or a device. A local icon_path is not held to
      // this.
      if (server && !NamesLocalFile(text)) {
        return "icon_path = " + VisibleBare(text) +
               ": from the server, a path that may lead off this machine (a share, a device) is "
               "never opened: no icon, and nothing is said";
      }
      return CheckIcon(text).words;
    case 9:
      if (server) return name + ": ignored; only tavro.ini names the game";
      return CheckGame(text).words;
    case 10: {
      // Parsed again because value.close_opens_game has already been cut to its low 8 bits. A line
      // of 256 is written as 256 but counts as 0, so closing the window would end Quenwick without
      // the game; the report shows both numbers.
      const std::int32_t written = ParseInteger(text).value_or(0);
      std::string words = name + " = " + std::to_string(written);
      if (written != value.close_opens_game) {
        words += " (only its low 8 bits count: " + std::to_string(value.close_opens_game) + ")";
      }
      return words + (value.close_opens_game != 0
                          ? ": closing the window opens the game"
                          : ": closing the window ends Quenwick without the game");
    }
  }
  // Reached for a number outside 1 to 10, which ExplainLines does not pass.
  return {};
}

// Goes through ten numbers whatever the count of lines, so a short file shows which ones are
// missing. A broken line does not stop it either, though the launcher itself stops at the first.
void Checker::ExplainLines(const std::vector<std::string>& lines, Source source) const {
  for (std::size_t number = 1; number <= 10; ++number) {
    out_ << (number < 10 ? "   " : "  ") << number << "  ";
    if (number > lines.size()) {
      out_ << "(missing)\n";
      continue;
    }
    out_ << VisibleText(lines[number - 1]) << "\n";
    out_ << "      " << Meaning(number, lines[number - 1], source) << "\n";
  }
  // With 12 lines this reports "2 more lines", with 11 "1 more line".
  if (lines.size() > 10) {
    out_ << "      (" << lines.size() - 10 << " more line" << (lines.size() == 11 ? "" : "s")
         << " after the tenth, ignored)\n";
  }
}

// The order of the list in `values` is the order of the lines in tavro.ini, because the index
// selects both the number and FieldName. Values are compared as the text shown, which lets numbers
// and strings share one loop.
void Checker::WriteInForce(const Options& local, const Options& in_force) const {
  const auto values = [](const Options& o) {
    return std::vector<std::string>{
        VisibleText(o.options_url, 200),
        VisibleText(o.ad_url, 200),
        std::to_string(o.refresh_budget_s),
        std::to_string(o.ad_load_timeout_s),
        std::to_string(o.ad_display_s),
        std::to_string(o.window_size.width) + " x " + std::to_string(o.window_size.height),
        VisibleText(o.caption, 200),
        VisibleText(o.icon_path, 200),
        VisibleText(o.game_path, 200),
        std::to_string(o.close_opens_game),
    };
  };
  const auto now = values(in_force);
  const auto before = values(local);
  out_ << "  in force after the refresh: the server's options, but line 9 from tavro.ini\n";
  for (std::size_t i = 0; i < now.size(); ++i) {
    out_ << (i < 9 ? "   " : "  ") << i + 1 << "  " << FieldName(i + 1) << " = " << now[i];
    if (now[i] != before[i]) out_ << "   (tavro.ini: " << before[i] << ")";
    out_ << "\n";
  }
}

Road Checker::GameAtOnce(const std::string& why, const Options& options, bool why_first) const {
  const GameCheck game = CheckGame(options.game_path);
  if (!game.regular) {
    return {"quits: " + why + ", and the game " + VisibleText(options.game_path) + " " +
                WhatIsThere(Resolve(options.game_path)),
            false};
  }
  return {why_first ? why + ": the game at once" : "the game at once: " + why, true};
}

// Follows the launcher's order: the gate on the game and the two times, then the icon, then the
// advertisement with its timers, and last the game. An earlier stop hides the later ones, so
// moving a step changes the predicted road. `options` must be those in force, and `source` says
// whose line numbers the text cites.
Road Checker::AdRoad(const Options& options, Source source) const {
  const std::string whose = source == Source::kServer ? "the server's " : "";
  switch (PassAdGate(options)) {
    case AdGate::kNoGame:
      return {"quits: line 9 is empty, there is no game", false};
    case AdGate::kZeroLoadTime:
      return GameAtOnce(whose + "line 4 is 0", options);
    case AdGate::kZeroDisplayTime:
      return GameAtOnce(whose + "line 5 is 0", options);
    case AdGate::kOpen:
      break;
  }

  const GameCheck game = CheckGame(options.game_path);
  const std::string close_rule =
      options.close_opens_game != 0
          ? "the player's close opens it too"
          : "the player's close ends Quenwick without the game (" + whose + "line 10 is 0)";
  const IconCheck icon = CheckIcon(options.icon_path);
  if (icon.broken) {
    const bool reaches = options.close_opens_game != 0 && game.regular;
    return {"an error report (\"" + icon.error + "\", " + whose +
                "line 8) instead of the advertisement; " +
                (options.close_opens_game != 0
                     ? "the player's close then opens " + VisibleText(options.game_path)
                     : "the player's close then ends Quenwick without the game (" + whose +
                           "line 10 is 0)"),
            reaches};
  }

  // An interval of 0 is a timer that never ends the wait, as TimerNote also says, so the load time
  // is then the page's own and the sentence below drops its "at most".
  const std::uint32_t load_ms = TimerIntervalMs(options.ad_load_timeout_s);
  const std::string load = load_ms == 0 ? "as long as the page takes to load" : Seconds(load_ms);
  std::string shown = "the advertisement " + VisibleBare(options.ad_url);
  // Must be settled before the conversion below: a negative display time means no limit, not an
  // interval to compute.
  if (options.ad_display_s < 0) {
    shown += load_ms == 0 ? " (" + load + ")" : " (at most " + load + " s to load)";
    shown += " until the page or the player closes it";
  } else {
    const std::string display = Seconds(TimerIntervalMs(options.ad_display_s));
    shown += load_ms == 0 ? " for " + load + " + " + display + " s"
                          : " for at most " + load + " + " + display + " s";
  }
  if (!game.regular) {
    return {shown + ", then quits: the game " + VisibleText(options.game_path) + " " +
                WhatIsThere(Resolve(options.game_path)),
            false};
  }
  // Written after the missing-game return above, since its promise that the game comes at once
  // holds only if there is a game. It appears before the road line, which Finish prints later.
  out_ << "\nnote: the advertisement needs a display and a browser where the player runs "
          "Quenwick (WebKitGTK 4.1 or 4.0 on Linux, the WebView2 runtime on Windows); without "
          "them the game comes at once\n";
  return {shown + ", then " + VisibleBare(options.game_path) + "; " + close_rule, true};
}

// The single place where a road becomes an exit code, so the last line of the report and the code
// cannot disagree.
int Checker::Finish(const Road& road) const {
  out_ << "\nroad: " << road.text << "\n";
  return road.reaches_game ? kReachesGame : kQuits;
}

// Returns through Finish on each of its roads. The order matters: `lines` may be dereferenced only
// after the two roads without readable text have returned, and the server is visited only on the
// refresh road.
int Checker::Run() {
  const fs::path ini = folder_ / "tavro.ini";
  const std::string ini_utf8 = Utf8FromPath(ini);
  out_ << "quenwick-check: " << ini_utf8 << "\n\n";

  // Cutting the file name off the full path leaves the folder with its separator, which folder_
  // may lack: "/opt/q/tavro.ini" gives "/opt/q/".
  const StartUp start = DecideStartUp(
      ini_utf8.substr(0, ini_utf8.size() - std::strlen("tavro.ini")), system_.is_regular_file);
  if (start.road == StartRoad::kNoOptionsFile) {
    const std::string what = WhatIsThere(ini);
    out_ << "tavro.ini " << what << "\n";
    return Finish({"quits: tavro.ini " + what, false});
  }
  const auto& lines = start.lines;
  if (start.road == StartRoad::kUnreadable) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(ini, error);
    // On failure file_size returns the largest possible value, so without the test of `error` an
    // unreadable file would be reported as too big.
    const std::string why =
        !error && size > kMaxOptionFileBytes
            ? "tavro.ini holds " + std::to_string(size) + " bytes, more than the " +
                  std::to_string(kMaxOptionFileBytes) + " the launcher reads"
            : "tavro.ini cannot be read (no permission, or a program holds it for writing)";
    out_ << why << "\n";
    return Finish({"quits: " + why, false});
  }

  // The same file again, for its bytes: how they were decoded, and where a
  // NUL ended the text. LoadOptionLines took it whole, so it fits.
  std::string bytes(kMaxOptionFileBytes, '\0');
  {
    std::ifstream in(ini, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  const std::string text = DecodeOptionBytes(bytes);
  out_ << "tavro.ini: " << bytes.size() << " bytes, "
       << DescribeEncoding(bytes, text, system_.ansi_name) << ", " << lines->size()
       << (lines->size() == 1 ? " line" : " lines") << "\n";
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    out_ << "   a NUL character ends the text on line "
         << SplitOptionLines(text.substr(0, nul) + "x").size() << "; nothing after it is read";
    // ASCII text in UTF-16 has a zero in one byte of each pair: "h" is 68 00 or 00 68. A zero
    // among the first two bytes therefore suggests that encoding.
    if (bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0')) {
      out_ << " (UTF-16 without a byte-order mark? save it as UTF-8, or UTF-16 with the mark)";
    }
    out_ << "\n";
  }
  ExplainLines(*lines, Source::kLocal);

  const Options& local = start.options;
  switch (start.road) {
    case StartRoad::kBadOptions: {
      const OptionLineFault& fault = *start.fault;
      // The fault may lie on a line the file does not have, hence the bounds test. The conditional
      // makes a temporary string, and binding it to a const reference keeps it alive to the end of
      // the block.
      const std::string& line_text = fault.line <= lines->size() ? (*lines)[fault.line - 1] : "";
      out_ << "\nthe launcher stops at the first broken line, " << fault.line
           << ", and quits without a word\n";
      return Finish({"quits: " + FaultSummary(fault, line_text, lines->size()), false});
    }
    case StartRoad::kNoGame:
      return Finish({"quits: line 9 is empty, there is no game", false});
    case StartRoad::kShowAd:
      return Finish(AdRoad(local, Source::kLocal));
    // The first two have already returned above and are listed to complete the switch; kRefresh
    // goes on to the server.
    case StartRoad::kNoOptionsFile:
    case StartRoad::kUnreadable:
    case StartRoad::kRefresh:
      break;
  }

  const ServerVisit visit = VisitOptionsServer(local, system_, out_);
  // Tells the reader that the verdict rests on the check's own time limit, since the launcher may
  // wait longer or shorter than that.
  const std::string patience =
      visit.gave_up ? " (as far as the check waited: " + std::to_string(kPatience.count()) + " s)"
                    : "";
  // An unanswered probe skips the advertisement altogether, whereas an answered probe with no
  // usable text falls back to the local options and may still show it.
  if (!visit.probe_answered) {
    Road road = GameAtOnce("the options server did not answer the probe", local, true);
    road.text += patience;
    return Finish(road);
  }
  if (!visit.text) {
    Road road = AdRoad(local, Source::kLocal);
    road.text += patience;
    return Finish(road);
  }
  const std::vector<std::string> server_lines = SplitOptionLines(*visit.text);
  out_ << "  the answer, " << server_lines.size() << (server_lines.size() == 1 ? " line" : " lines")
       << ":\n";
  ExplainLines(server_lines, Source::kServer);
  Options server;
  // One bad line discards the whole answer: the road is worked out from the local options, not
  // from a mix of both.
  if (const auto fault = ParseOptionsWithFault(server_lines, server)) {
    const std::string& line_text =
        fault->line <= server_lines.size() ? server_lines[fault->line - 1] : "";
    out_ << "  the server's " << FaultSummary(*fault, line_text, server_lines.size())
         << ": the local options stay\n";
    return Finish(AdRoad(local, Source::kLocal));
  }
  const Options in_force = MergeServerOptions(server, local.game_path);
  WriteInForce(local, in_force);
  return Finish(AdRoad(in_force, Source::kServer));
}

const char kUsage[] =
    "usage: quenwick-check [FOLDER]\n"
    "Tells what Quenwick does with FOLDER/tavro.ini (default: the current folder) and its\n"
    "options server, line by line and why; shows no window and starts no game.\n"
    "Exit code: 0 the player reaches the advertisement or the game, 1 Quenwick would quit\n"
    "without the game, 2 a usage error.\n";

}  // namespace

// Can be called without RunCheck: an empty folder means the current one, and a failure thrown
// during the run ends as a message and kQuits instead of reaching the caller.
int CheckFolder(const std::string& folder, CheckSystem& system, std::ostream& out) {
  std::error_code error;
  fs::path path = fs::absolute(PathFromUtf8(folder.empty() ? "." : folder), error);
  // Making a path absolute can fail, for example when the current folder is gone; the path as
  // given is then used.
  if (error) path = PathFromUtf8(folder);
  try {
    return Checker(path.lexically_normal(), system, out).Run();
  } catch (const std::exception& failure) {
    out << "\nquenwick-check failed: " << failure.what() << "\n";
    return kQuits;
  }
}

// Usage faults go to `err` with kUsageError, while the report and a requested help text go to
// `out`. Help returns kReachesGame because that is the code for success.
int RunCheck(const std::vector<std::string>& args, CheckSystem& system, std::ostream& out,
             std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return kReachesGame;
  }
  // A leading dash is taken as an unknown option, so a folder named "-x" has to be given as
  // "./-x".
  if (args.size() > 1 || (args.size() == 1 && args[0].starts_with('-'))) {
    err << kUsage;
    return kUsageError;
  }
  const std::string folder = args.empty() ? "." : args[0];
  std::error_code error;
  // A look-up that fails gives false here as well, so an unreachable folder gets the same message
  // as a plain file.
  if (!fs::is_directory(PathFromUtf8(folder), error)) {
    err << "quenwick-check: " << VisibleText(folder) << " is not a folder\n" << kUsage;
    return kUsageError;
  }
  return CheckFolder(folder, system, out);
}

}  // namespace quenwick::check
