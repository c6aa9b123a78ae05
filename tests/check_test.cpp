// quenwick-check on the fake networks and real files: each broken tavro.ini
// names its line and the launcher's road, the roads agree with the launcher's
// own on the fake host, and the options server is asked with the launcher's
// bytes, its answer shown and merged, within the launcher's limits.

#include "check/check.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/launcher.h"
#include "check/explain.h"
#include "host/icon_file.h"
#include "options/options.h"
#include "tests/fake_host.h"
#include "tests/fake_network.h"
#ifdef _WIN32
#include "host/windows/win_files.h"
#else
#include "host/linux/posix_files.h"
#include "host/linux/posix_spawn.h"
#endif

namespace quenwick {
namespace {

using testing::PathFromUtf8;
using testing::Utf16Bytes;

using Lines = std::array<std::string, 10>;

const Lines kSample = {
    "", "http://ads.example/ad", "10", "15", "8", "800 600", "Game Ad", "", "game.sh", "1",
};

// `number` counts from 1 as the report does, so With(kSample, 4, "0") changes lines[3]; 0 or a
// number above 10 would index outside the array. The array comes in by value, so kSample keeps its
// lines and calls can be nested to change two of them.
Lines With(Lines lines, std::size_t number, std::string value) {
  lines[number - 1] = std::move(value);
  return lines;
}

// The last line gets its ending too, so Join(kSample, "\r\n", 9) is a text of nine complete lines.
// `count` must not pass 10.
std::string Join(const Lines& lines, std::string_view end = "\r\n", std::size_t count = 10) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += lines[i] + std::string(end);
  return text;
}

// Content-Length is taken from the finished body, so a test edits the body before it calls this; a
// length that disagrees would make the row a broken download. `type` is the whole header value and
// may carry a charset.
std::string OkAnswer(const std::string& body, const std::string& type = "text/plain") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

const char* const kServerOptions =
    "http://ignored/\r\nhttp://server.example/ad\r\n10\r\n7\r\n4\r\n1024 768\r\nFrom the "
    "server\r\n\r\nother-game.sh\r\n0\r\n";

// A test writes tavro.ini into a temporary folder, calls Check() and looks at the exit code,
// `report_` and RoadLine(). Where the launcher is compared, it runs over the same folder on fake
// time and a fake network, so both can be held against each other without a real wait or
// connection.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempFolder("quenwick-check-");
    ASSERT_FALSE(dir_.empty());
    WriteFile("game.sh", "#!/bin/sh\n");
#ifndef _WIN32
    ::chmod(InDir("game.sh").c_str(), 0755);
#endif
  }
  // The launcher goes first, since it still holds the host. The test for an empty dir_ comes
  // before remove_all, and a deletion that fails lands in `ignored`, so left-over files do not
  // fail a test.
  void TearDown() override {
    launcher_.reset();
    if (dir_.empty() || !testing::LeaveFolder()) return;
    std::error_code ignored;
    std::filesystem::remove_all(PathFromUtf8(dir_), ignored);
  }
  // A fresh folder and network, for the next row of a table.
  void Reset() {
    // TearDown comes first, so that no launcher is left holding host_ while it is replaced. host_
    // is assigned in place and keeps its address, which net_ was built on; both peers are made
    // anew, so pings, requests and answers of the last row are gone.
    TearDown();
    host_ = testing::FakeHost{};
    net_.echo = testing::FakeEchoPeer(host_);
    net_.http = testing::FakeHttpPeer(host_);
    SetUp();
  }

  // make_preferred turns the separators into the platform's own, so the path has one spelling on
  // Windows too. The result is UTF-8, like dir_.
  std::string InDir(const std::string& name) const {
    return testing::Utf8FromPath((PathFromUtf8(dir_) / PathFromUtf8(name)).make_preferred());
  }
  // Binary mode keeps "\r\n", lone CRs and NULs exactly as the row gives them. The stream is a
  // temporary, closed at the end of the statement, so the bytes are written before Check() opens
  // the file.
  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(PathFromUtf8(InDir(name)), std::ios::binary) << bytes;
  }

  // The launcher's file tests and the fake network.
  check::CheckSystem System() {
    // On Windows no test for executable files is supplied, only the one for regular files. The
    // peers are those of net_, so a test sets its answers there before Check() and reads the
    // requests and pings there afterwards.
    return check::CheckSystem{
#ifdef _WIN32
        .is_regular_file = [](const std::string& path) { return host::IsRegularFile(path); },
        .is_executable_file = {},
#else
        .is_regular_file = host::IsRegularFile,
        .is_executable_file = host::IsExecutableFile,
#endif
        .icmp = net_.echo,
        .tcp = net_.http,
        .ansi_name = "Windows-1252"};
  }
  // The check of the folder, its report in `report_`.
  int Check() {
    // `report_` is replaced by each call, so RoadLine() and the searches in the tests speak of the
    // latest run.
    check::CheckSystem system = System();
    std::ostringstream out;
    const int code = check::CheckFolder(dir_, system, out);
    report_ = out.str();
    return code;
  }
  // Takes the last "\nroad: " (7 characters) and returns the text up to the next line end. In
  // "x\nroad: quits\n" the match is at 1 and the next line end at 13, which gives 13 - 1 - 7 = 5
  // characters, "quits". Without a closing line end the length is huge and substr stops at the end
  // of the report.
  std::string RoadLine() const {
    const std::size_t at = report_.rfind("\nroad: ");
    if (at == std::string::npos) return "(no road in the report)";
    return report_.substr(at + 7, report_.find('\n', at + 1) - at - 7);
  }

  // The launcher itself on the fake host, with a network of its own, over
  // the same folder: whether its time-outs alone bring the game.
  bool LauncherOpensTheGame(testing::FakeNetwork& network, testing::FakeHost& host) {
    // The launcher finds the folder through executable_path, and its events must be connected
    // before OnStart. Run handles what is due at once; Advance then moves the fake clock by ten
    // minutes, far past the sample's 15 + 8 s. The launcher stays alive in launcher_ afterwards,
    // so `host` must outlive it or launcher_ must be reset first.
    host.executable_path = InDir("quenwick");
    launcher_.emplace(host, network.network());
    host.SetEvents(&*launcher_);
    launcher_->OnStart();
    host.Run();
    host.Advance(10 * 60 * 1000);
    return !host.opened.empty();
  }

  std::string dir_;
  // Declared before net_ and launcher_, which work on it: members are destroyed in reverse order,
  // so the host goes after both.
  testing::FakeHost host_;
  testing::FakeNetwork net_{host_};
  std::string report_;
  std::optional<Launcher> launcher_;
};

TEST(ParseOptionsWithFault, NamesTheFirstBadLineAsParseOptionsStops) {
  // `number` is the line of the sample that `line` replaces; `fault` carries the line number
  // again, together with the kind and the text the parser objects to.
  struct Row {
    std::size_t number;
    std::string line;
    OptionLineFault fault;
  };
  const Row rows[] = {
      {3, "$G", {3, OptionFault::kNotInteger, "$G"}},
      {4, "15 ", {4, OptionFault::kNotInteger, "15 "}},
      {5, "", {5, OptionFault::kNotInteger, ""}},
      {6, "800\t600", {6, OptionFault::kNoBlank, ""}},
      {6, "800x600", {6, OptionFault::kNoBlank, ""}},
      {6, " 800 600", {6, OptionFault::kBadWidth, ""}},
      {6, "800 600 ", {6, OptionFault::kBadHeight, "600 "}},
      {6, "800 600 400", {6, OptionFault::kBadHeight, "600 400"}},
      {10, "1.0", {10, OptionFault::kNotInteger, "1.0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const Lines lines = With(kSample, row.number, row.line);
    const std::vector<std::string> list(lines.begin(), lines.end());
    Options with_fault;
    Options plain;
    EXPECT_EQ(ParseOptionsWithFault(list, with_fault), std::optional(row.fault));
    EXPECT_FALSE(ParseOptions(list, plain));
    EXPECT_EQ(with_fault, plain);  // the same fields filled before the stop
  }
  Options options;
  EXPECT_EQ(ParseOptionsWithFault({"a", "b"}, options),
            std::optional(OptionLineFault{3, OptionFault::kMissing, ""}));
  const std::vector<std::string> good(kSample.begin(), kSample.end());
  EXPECT_EQ(ParseOptionsWithFault(good, options), std::nullopt);
}

TEST(MergeServerOptions, KeepsOnlyTheLocalGame) {
  // `expected` is a copy of the server's options with one field changed, and the comparison covers
  // the whole struct. A field that the merge dropped, or took from the local file, would show here
  // if its value is not the default.
  Options server;
  server.caption = "server";
  server.game_path = "other.sh";
  server.close_opens_game = 7;
  Options expected = server;
  expected.game_path = "game.sh";
  EXPECT_EQ(MergeServerOptions(server, "game.sh"), expected);
}

TEST(CheckWords, ValuesAreMadeVisible) {
  struct Row {
    std::string text;
    std::string shown;
  };
  // Valid UTF-8 that can be seen stays as it is, controls and invisible characters get a name, and
  // a byte that is not UTF-8 is shown in hexadecimal. Of 300 characters 100 are shown, with the
  // full size behind them. "no\xC2\xA0" and "break" are two literals because the b would otherwise
  // count as a further digit of the escape.
  const Row rows[] = {
      {"15 ", "\"15 \""},
      {"800\t600", "\"800<tab>600\""},
      {"a\rb", "\"a<CR>b\""},
      {"\xEF\xBB\xBFx", "\"<U+FEFF>x\""},
      {"no\xC2\xA0"
       "break",
       "\"no<U+00A0>break\""},
      {"Caf\xC3\xA9 \xE2\x86\x92", "\"Caf\xC3\xA9 \xE2\x86\x92\""},
      {"\xFF", "\"<xFF>\""},
      {std::string(300, 'x'), "\"" + std::string(100, 'x') + "\"... (300 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(check::VisibleText(row.text), row.shown);
  }
}

TEST(CheckWords, WhyANumberIsRefused) {
  struct Row {
    std::string text;
    std::string why;
  };
  // Searched for as a part of the answer, so the wording around it may change. 2147483648 is one
  // more than the largest signed 32-bit value, and "$123456789" has nine hexadecimal digits, one
  // too many.
  const Row rows[] = {
      {"", "it is empty"},
      {"   ", "it holds only blanks"},
      {"15 ", "it ends with a blank"},
      {"\t15", "it holds a tab"},
      {"1 5", "it holds a blank inside"},
      {"15.0", "it holds \".\", which no number has"},
      {"2147483648", "outside the signed 32-bit range"},
      {"$123456789", "at most 8 digits"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // An explanation has a meaning only for a text the parser refuses, so a row that began to
    // parse stops the test here.
    ASSERT_EQ(ParseInteger(row.text), std::nullopt);
    EXPECT_NE(check::WhyNotInteger(row.text).find(row.why), std::string::npos)
        << check::WhyNotInteger(row.text);
  }
}

// The kinds of broken files the options tests use, and those a publisher's
// editor makes: each names its line, and the launcher quits.
TEST_F(CheckTest, BrokenFilesNameTheLineAndTheLauncherQuits) {
  const std::u16string wide = u"a\r\nb\r\n10\r\n15\r\n30\r\n800 600\r\nc\r\nd\r\ne\r\n1\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    std::string road;
    std::string also = {};  // another part of the report
  };
  const Row rows[] = {
      {"empty", "", "line 1 is missing (the text has 0 lines)"},
      {"utf-8 mark alone", "\xEF\xBB\xBF", "line 1 is missing (the text has 0 lines)"},
      {"invalid utf-8 after the mark", "\xEF\xBB\xBF" + Join(With(kSample, 7, "Caf\xE9")),
       "line 1 is missing (the text has 0 lines)", "what follows is not valid UTF-8"},
      {"utf-16le without mark", Utf16Bytes(wide, false), "line 2 is missing (the text has 1 line)",
       "UTF-16 without a byte-order mark?"},
      {"utf-16be without mark", Utf16Bytes(wide, true), "line 2 is missing (the text has 1 line)",
       "a NUL character ends the text on line 1"},
      {"nine lines", Join(kSample, "\r\n", 9), "line 10 is missing (the text has 9 lines)"},
      {"LF CR shifts the fields", Join(kSample, "\n\r"),
       "line 3 is not an integer (\"http://ads.example/ad\")"},
      {"trailing blank on line 4", Join(With(kSample, 4, "15 ")),
       "line 4 is not an integer (\"15 \")", "it ends with a blank"},
      {"trailing blank on line 5", Join(With(kSample, 5, "8 ")),
       "line 5 is not an integer (\"8 \")"},
      {"tab in line 6", Join(With(kSample, 6, "800\t600")),
       "line 6 has no blank between width and height (\"800<tab>600\")", "a tab is no blank"},
      {"800x600", Join(With(kSample, 6, "800x600")),
       "line 6 has no blank between width and height (\"800x600\")"},
      {"blank before the width", Join(With(kSample, 6, " 800 600")),
       "line 6's width is not an integer (\" 800 600\")", "the width before it is empty"},
      {"blank after the height", Join(With(kSample, 6, "800 600 ")),
       "line 6's height is not an integer (\"800 600 \")"},
      {"decimal point on line 10", Join(With(kSample, 10, "1.0")),
       "line 10 is not an integer (\"1.0\")"},
      {"out of range", Join(With(kSample, 3, "2147483648")),
       "line 3 is not an integer (\"2147483648\")", "outside the signed 32-bit range"},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20),
       "line 3 is missing (the text has 2 lines)", "not UTF-8 and no byte-order mark"},
      {"NUL after line 5", Join(kSample, "\r\n", 5) + std::string(1, '\0') + Join(kSample),
       "line 6 is missing (the text has 5 lines)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    WriteFile("tavro.ini", row.bytes);
    EXPECT_EQ(Check(), check::kQuits) << report_;
    EXPECT_EQ(RoadLine(), "quits: " + row.road) << report_;
    if (!row.also.empty()) {
      EXPECT_NE(report_.find(row.also), std::string::npos) << report_;
    }
    // The check's verdict is held against the launcher itself: on the same file it must open no
    // game, even after ten minutes of fake time.
    EXPECT_FALSE(LauncherOpensTheGame(net_, host_));
  }
}

TEST_F(CheckTest, TavroIniThatIsNoFileIsNotOpened) {
  struct Row {
    const char* name;
    // Returns void, since the ASSERT_EQ in the FIFO row leaves the lambda it stands in; a failure
    // there fails the test, but the loop goes on to Check().
    std::function<void()> make;
    std::string road;
  };
  const Row rows[] = {
      {"missing", [] {}, "quits: tavro.ini does not exist"},
      {"a folder", [this] { std::filesystem::create_directory(PathFromUtf8(InDir("tavro.ini"))); },
       "quits: tavro.ini is a folder"},
      {"larger than the launcher reads",
       [this] { WriteFile("tavro.ini", Join(kSample) + std::string(kMaxOptionFileBytes, ' ')); },
       "quits: tavro.ini holds " + std::to_string(Join(kSample).size() + kMaxOptionFileBytes) +
           " bytes, more than the 1048576 the launcher reads"},
#ifndef _WIN32
      // Opening a FIFO would wait for a writer for ever.
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(InDir("tavro.ini").c_str(), 0644), 0); },
       "quits: tavro.ini is a FIFO (a named pipe)"},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.make();
    EXPECT_EQ(Check(), check::kQuits) << report_;
    EXPECT_EQ(RoadLine(), row.road) << report_;
  }
}

// Good files without an options server: the road the check tells is the one
// the launcher takes on the fake host.
TEST_F(CheckTest, RoadsOfGoodFilesAreTheLaunchersRoads) {
  struct Row {
    Lines lines;
    std::string road;
    int code;
  };
  const std::string ad = "the advertisement http://ads.example/ad";
  const Row rows[] = {
      {kSample, ad + " for at most 15 + 8 s, then game.sh; the player's close opens it too", 0},
      {With(kSample, 4, "0"), "the game at once: line 4 is 0", 0},
      {With(kSample, 5, "$0"), "the game at once: line 5 is 0", 0},
      {With(kSample, 5, "-1"),
       ad + " (at most 15 s to load) until the page or the player closes it, then game.sh; "
            "the player's close opens it too",
       0},
      {With(kSample, 10, "256"),
       ad + " for at most 15 + 8 s, then game.sh; the player's close ends Quenwick without the "
            "game (line 10 is 0)",
       0},
      // The timer holds 32 bits of milliseconds: 4294968 s is 704 ms.
      {With(kSample, 4, "4294968"),
       ad + " for at most 0.704 + 8 s, then game.sh; the player's close opens it too", 0},
      {With(kSample, 9, ""), "quits: line 9 is empty, there is no game", 1},
      {With(kSample, 9, "missing.sh"),
       ad + " for at most 15 + 8 s, then quits: the game \"missing.sh\" does not exist", 1},
      {With(With(kSample, 9, "missing.sh"), 4, "0"),
       "quits: line 4 is 0, and the game \"missing.sh\" does not exist", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.road);
    Reset();
    WriteFile("tavro.ini", Join(row.lines));
    EXPECT_EQ(Check(), row.code) << report_;
    EXPECT_EQ(RoadLine(), row.road) << report_;
    // Code 0 must go together with a launched program and code 1 with none, so a road whose words
    // are right but whose verdict is wrong fails too.
    EXPECT_EQ(LauncherOpensTheGame(net_, host_), row.code == 0);
  }
}

TEST_F(CheckTest, IconThatIsNoIcoStopsTheAdvertisement) {
  // A header alone: its type field is 2, a cursor, where an icon has 1, and it promises one image
  // that does not follow. The length is given because the bytes start with NULs.
  WriteFile("bad.cur", std::string("\0\0\2\0\1\0", 6));
  for (const char* close : {"1", "0"}) {
    SCOPED_TRACE(close);
    WriteFile("tavro.ini", Join(With(With(kSample, 8, "bad.cur"), 10, close)));
    const bool opens = std::string(close) == "1";
    EXPECT_EQ(Check(), opens ? check::kReachesGame : check::kQuits) << report_;
    EXPECT_NE(report_.find("not a usable .ico (Icon image is not valid)"), std::string::npos)
        << report_;
    EXPECT_EQ(RoadLine().rfind("an error report (\"Icon image is not valid\", line 8) instead of "
                               "the advertisement; the player's close then ",
                               0),
              0u)
        << RoadLine();
  }
  // A usable one, and a name with nothing behind it, which the launcher passes over.
  std::string ico("\0\0\1\0\1\0\x20\x20\0\0\1\0\x20\0\x04\0\0\0\x16\0\0\0abcd", 26);
  // The 26 bytes are a header of 6, one directory entry of 16 (32 x 32, 4 bytes of data at offset
  // 0x16 = 22) and the 4 data bytes. The image data is not a picture; the check accepts the entry.
  WriteFile("good.ico", ico);
  WriteFile("tavro.ini", Join(With(kSample, 8, "good.ico")));
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("a usable .ico (1 image; the 32 x 32 one is shown)"), std::string::npos)
      << report_;
  WriteFile("tavro.ini", Join(With(kSample, 8, "none.ico")));
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("which does not exist: no icon, and nothing is said"), std::string::npos);

  // A usable one with more after it than any icon has: the launcher stops reading.
  ico.resize(host::kMaxIconFileBytes + 1, '\0');
  WriteFile("huge.ico", ico);
  WriteFile("tavro.ini", Join(With(With(kSample, 8, "huge.ico"), 10, "0")));
  EXPECT_EQ(Check(), check::kQuits) << report_;
  EXPECT_NE(report_.find("larger than any icon"), std::string::npos) << report_;
  EXPECT_EQ(RoadLine().rfind("an error report (\"Icon image is not valid\", line 8)", 0), 0u)
      << RoadLine();
}

TEST_F(CheckTest, AServersIconOnAShareIsNeverOpened) {
  WriteFile("tavro.ini", Join(With(With(kSample, 1, "http://127.0.0.1/opts.txt"), 8, "own.ico")));
  std::string text = kServerOptions;
  text.replace(text.find("server\r\n\r\n") + 8, 0, "//host/share/x.ico");
  net_.http.answer = OkAnswer(text, "text/plain");
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("from the server, a path that may lead off this machine"),
            std::string::npos)
      << report_;
  // The server's path is dropped and leaves no icon; the local "own.ico" does not come back in its
  // place.
  EXPECT_NE(report_.find("   8  icon_path = \"\"   (tavro.ini: \"own.ico\")"), std::string::npos)
      << report_;
}

class CheckRefresh : public CheckTest {
 protected:
  void WriteIni(Lines lines = kSample) {
    if (lines[0].empty()) lines[0] = "http://127.0.0.1/opts.txt";
    WriteFile("tavro.ini", Join(lines));
  }
};

TEST_F(CheckRefresh, ShowsTheAnswerAndMergesItButNotItsGame) {
  WriteIni();
  net_.http.answer = OkAnswer(kServerOptions, "text/plain; charset=utf-8");
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  for (const char* part : {
           "probe: echo request to \"127.0.0.1\", waiting at most 2000 ms",
           "  > GET /opts.txt HTTP/1.1\n",
           "  < status 200\n",
           "  < Content-Type: text/plain; charset=utf-8\n",
           "the body is read as \"utf-8\"",
           "   9  \"other-game.sh\"\n      game_path: ignored; only tavro.ini names the game",
           "   7  caption = \"From the server\"   (tavro.ini: \"Game Ad\")\n",
           "   9  game_path = \"game.sh\"\n",
       }) {
    EXPECT_NE(report_.find(part), std::string::npos) << part << "\nin:\n" << report_;
  }
  EXPECT_EQ(RoadLine(),
            "the advertisement http://server.example/ad for at most 7 + 4 s, then game.sh; the "
            "player's close ends Quenwick without the game (the server's line 10 is 0)");

  // The launcher, asked through a network of its own, sends the same bytes
  // and ends with the same options.
  testing::FakeHost host;
  // A host and network apart from host_ and net_ keep the two runs' clocks and requests separate,
  // so the requests can be compared byte for byte.
  testing::FakeNetwork network(host);
  network.http.answer = net_.http.answer;
  host.executable_path = InDir("quenwick");
  launcher_.emplace(host, network.network());
  host.SetEvents(&*launcher_);
  launcher_->OnStart();
  host.Run();
  // The launcher asks the options server two seconds after its start, so without this step it
  // would have sent nothing.
  host.Advance(2000);
  ASSERT_EQ(net_.http.requests.size(), 1u);
  EXPECT_EQ(network.http.requests, net_.http.requests);
  EXPECT_EQ(net_.http.connect_ports, std::vector<std::uint16_t>{80});
  EXPECT_EQ(launcher_->options().caption, "From the server");
  EXPECT_EQ(host.navigations, std::vector<std::string>{"http://server.example/ad"});
  launcher_.reset();  // before the host it holds
}

TEST_F(CheckRefresh, FailedDownloadsKeepTheLocalOptions) {
  struct Row {
    std::optional<std::string> answer;
    std::string failure;
  };
  // The row without an answer waits for headers until the read wait ends: four fifths of the 10 s
  // budget, 8000 ms. The 2 MiB row has no Content-Length, so its size shows only while the body is
  // read.
  const Row rows[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "error status: status 404"},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       "redirection not followed: status 302"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nhttp://x/\r\n",
       "connection closed before the answer was complete: status 200"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", "answer too large: status 200"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * 1024 * 1024, 'x'),
       "answer too large: status 200"},
      {"SSH-2.0-OpenSSH\r\n", "malformed answer"},
      {std::nullopt, "read timed out: no data for 8000 ms"},  // headers never come
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    Reset();
    WriteIni();
    net_.http.answer = row.answer;
    EXPECT_EQ(Check(), check::kReachesGame) << report_;
    EXPECT_NE(report_.find("the download failed: " + row.failure + "\n  the local options stay\n"),
              std::string::npos)
        << report_;
    EXPECT_EQ(RoadLine().rfind("the advertisement http://ads.example/ad for at most 15 + 8 s", 0),
              0u)
        << report_;
  }
}

TEST_F(CheckRefresh, ServerTextThatBreaksKeepsTheLocalOptions) {
  WriteIni();
  std::string options = kServerOptions;
  options.replace(options.find("\r\n7\r\n"), 5, "\r\n7 \r\n");
  net_.http.answer = OkAnswer(options);
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("the server's line 4 is not an integer (\"7 \"): the local options stay"),
            std::string::npos)
      << report_;
  EXPECT_EQ(RoadLine().rfind("the advertisement http://ads.example/ad", 0), 0u) << report_;
}

TEST_F(CheckRefresh, ProbeWithoutAnswerMeansTheGameAtOnce) {
  using Answer = testing::FakeEchoPeer::Answer;
  // Both answers lead to the same road and no download, but an unknown host fails at once, while a
  // silent one uses up the echo wait.
  for (const Answer answer : {Answer::kSilent, Answer::kUnknownHost}) {
    Reset();
    WriteIni();
    net_.echo.answer = answer;
    EXPECT_EQ(Check(), check::kReachesGame) << report_;
    EXPECT_EQ(RoadLine(), "the options server did not answer the probe: the game at once");
    EXPECT_TRUE(net_.http.requests.empty());
    // One fifth of the 10 s budget for a silent host.
    EXPECT_EQ(host_.now_ms, answer == Answer::kSilent ? 2000 : 0);
  }
  // A port in the address fails the probe's look-up, as in the launcher.
  Reset();
  WriteIni(With(kSample, 1, "http://127.0.0.1:8080/opts.txt"));
  EXPECT_EQ(Check(), check::kReachesGame);
  EXPECT_EQ(net_.echo.pings, 0);
  EXPECT_EQ(RoadLine(), "the options server did not answer the probe: the game at once");
}

TEST_F(CheckRefresh, WithoutIcmpRightsAConnectionStandsIn) {
  WriteIni();
  net_.echo.answer = testing::FakeEchoPeer::Answer::kRefused;
  net_.http.answer = OkAnswer(kServerOptions);
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("a connection to port 80 stands in for the echo"), std::string::npos)
      << report_;
  EXPECT_EQ(net_.http.connect_ports, (std::vector<std::uint16_t>{80, 80}));
  EXPECT_EQ(RoadLine().rfind("the advertisement http://server.example/ad", 0), 0u);
}

// Waits the launcher would stretch past any patience: no limit on the
// download (line 3 is 0), or an echo wait of weeks. The check gives up.
TEST_F(CheckRefresh, EndlessWaitsAreCutShort) {
  // A budget of 0 means no limit for the download, and the server sends nothing. The fake clock
  // must stop shortly after the check's own 30 s.
  WriteIni(With(kSample, 3, "0"));
  net_.http.answer = std::nullopt;
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("the check stopped waiting after 30 s; the launcher would wait on, with "
                         "no limit"),
            std::string::npos)
      << report_;
  EXPECT_GE(host_.now_ms, 30000);
  EXPECT_LT(host_.now_ms, 31000);

  Reset();
  // One fifth of this budget does not fit 32 bits of milliseconds, so the report names the largest
  // value that does.
  WriteIni(With(kSample, 3, "2147483647"));
  net_.echo.answer = testing::FakeEchoPeer::Answer::kSilent;
  EXPECT_EQ(Check(), check::kReachesGame) << report_;
  EXPECT_NE(report_.find("up to 2147483647 ms"), std::string::npos) << report_;
  EXPECT_EQ(RoadLine(),
            "the options server did not answer the probe: the game at once (as far as the check "
            "waited: 30 s)");
  EXPECT_LT(host_.now_ms, 31000);
}

TEST_F(CheckTest, CommandLine) {
  WriteFile("tavro.ini", Join(kSample));
  struct Row {
    std::vector<std::string> args;
    int code;
  };
  const Row rows[] = {
      {{dir_}, check::kReachesGame},
      {{"--help"}, check::kReachesGame},
      {{dir_, dir_}, check::kUsageError},
      {{"--verbose"}, check::kUsageError},
      {{InDir("tavro.ini")}, check::kUsageError},  // a file, not a folder
      {{InDir("missing")}, check::kUsageError},
  };
  check::CheckSystem system = System();
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(check::RunCheck(row.args, system, out, err), row.code);
    // A usage error is the one outcome that writes to `err`; help and reports leave it empty.
    EXPECT_EQ(err.str().empty(), row.code != check::kUsageError);
    if (row.code == check::kUsageError) {
      EXPECT_NE(err.str().find("usage: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quenwick
