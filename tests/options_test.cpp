#include "options/options.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "options/local_path.h"
#include "tests/fake_host.h"

namespace quenwick {
namespace {

using Lines = std::vector<std::string>;
using testing::Utf16Bytes;

const Lines kSampleLines = {
    "http://127.0.0.1:8080/tavro.txt",
    "http://127.0.0.1:8080/ad.html",
    "10",
    "15",
    "30",
    "800 600",
    "Quenwick Ads",
    "icon.ico",
    "game.exe",
    "1",
};

Options SampleOpt() {
  Options opt;
  opt.options_url = "http://127.0.0.1:8080/tavro.txt";
  opt.ad_url = "http://127.0.0.1:8080/ad.html";
  opt.refresh_budget_s = 10;
  opt.ad_load_timeout_s = 15;
  opt.ad_display_s = 30;
  opt.window_size = {800, 600};
  opt.caption = "Quenwick Ads";
  opt.icon_path = "icon.ico";
  opt.game_path = "game.exe";
  opt.close_opens_game = 1;
  return opt;
}

std::string Join(const Lines& lines, std::string_view end) {
  std::string text;
  for (const auto& line : lines) text += line + std::string(end);
  return text;
}

Lines WithLine(Lines lines, std::size_t number, std::string value) {
  lines[number - 1] = std::move(value);
  return lines;
}

TEST(ParseInteger, AcceptedTexts) {
  struct Row {
    std::string_view text;
    std::int32_t value;
  };
  const Row rows[] = {
      {"15", 15},
      {"  15", 15},
      {"+15", 15},
      {"015", 15},
      {"-0", 0},
      {"-15", -15},
      {"$1E", 30},
      {"x1E", 30},
      {"X1e", 30},
      {"0x1e", 30},
      {"0X1e", 30},
      {"-$10", -16},
      {"+$10", 16},
      {"  -x10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000000001", 1},  // leading zeros are not significant
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000002147483647", INT32_MAX},
      {"$7fffffff", INT32_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseInteger(row.text), std::optional<std::int32_t>(row.value));
  }
}

TEST(ParseInteger, RejectedTexts) {
  using namespace std::string_view_literals;
  // clang-format off
  const std::string_view rejected[] = {
      "", "   ", "+", "-", "$", "x", "0x", "-0X",              // no digits
      "15 ", "15.0", "15s", "1 5", "1e3", "15\0"sv,            // something follows
      "\t15", "\n15", "- 15", "+-15", "--15", "$-1", "0x-1",  // wrong lead-in
      "$G", "$ 1", "0b1",                                    // not a number at all
      "2147483648", "-2147483649", "99999999999999999999",   // out of range
      "$123456789", "0x100000000", "-$000123456789",         // nine significant digits
  };
  // clang-format on
  for (const auto text : rejected) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(ParseInteger(text), std::nullopt);
  }
}

TEST(ParseOptions, SizeLine) {
  struct Row {
    std::string line;
    std::optional<WindowSize> size;
  };
  const Row rows[] = {
      {"800 600", WindowSize{800, 600}},
      {"800   600", WindowSize{800, 600}},
      {"-1 $10", WindowSize{-1, 16}},
      {"0 0", WindowSize{0, 0}},
      {" 800 600", std::nullopt},
      {"800 600 ", std::nullopt},
      {"800\t600", std::nullopt},
      {"800x600", std::nullopt},
      {"800 x 600", std::nullopt},
      {"800 600 400", std::nullopt},
      {"800", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Options opt;
    const bool ok = ParseOptions(WithLine(kSampleLines, 6, row.line), opt);
    EXPECT_EQ(ok, row.size.has_value());
    if (row.size) {
      EXPECT_EQ(opt.window_size, *row.size);
    }
  }
}

TEST(ParseOptions, ReadsTenLines) {
  Options opt;
  ASSERT_TRUE(ParseOptions(kSampleLines, opt));
  EXPECT_EQ(opt, SampleOpt());
}

TEST(ParseOptions, NeedsTenLinesAndIgnoresTheRest) {
  Options opt;
  EXPECT_FALSE(ParseOptions(Lines(kSampleLines.begin(), kSampleLines.end() - 1), opt));
  EXPECT_FALSE(ParseOptions({}, opt));

  Lines eleven = kSampleLines;
  eleven.push_back("not a number, not anything");
  eleven.push_back("");
  opt = {};
  ASSERT_TRUE(ParseOptions(eleven, opt));
  EXPECT_EQ(opt, SampleOpt());
}

TEST(ParseOptions, CloseOpensGameKeepsLowEightBits) {
  struct Row {
    std::string line;
    std::uint8_t close_opens_game;
  };
  const Row rows[] = {{"0", 0}, {"256", 0}, {"257", 1}, {"-1", 255}, {"$1FF", 255}, {"255", 255}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Options opt;
    ASSERT_TRUE(ParseOptions(WithLine(kSampleLines, 10, row.line), opt));
    EXPECT_EQ(opt.close_opens_game, row.close_opens_game);
  }
}

TEST(ParseOptions, TextsAreKeptExactly) {
  Lines lines = kSampleLines;
  lines[0] = " ";  // one blank is not empty: the refresh is still tried
  lines[1] = "";
  lines[6] = "  \"Quenwick\"\t ";
  lines[7] = "'icon.ico'";
  lines[8] = "\"C:\\Games\\Tavro\\game.exe\"";
  Options opt;
  ASSERT_TRUE(ParseOptions(lines, opt));
  EXPECT_EQ(opt.options_url, " ");
  EXPECT_EQ(opt.ad_url, "");
  EXPECT_EQ(opt.caption, "  \"Quenwick\"\t ");
  EXPECT_EQ(opt.icon_path, "'icon.ico'");
  EXPECT_EQ(opt.game_path, "\"C:\\Games\\Tavro\\game.exe\"");
}

TEST(ParseOptions, FailureKeepsWhatEarlierLinesFilled) {
  Options opt;
  opt.caption = "old caption";
  opt.ad_display_s = 99;
  EXPECT_FALSE(ParseOptions(WithLine(kSampleLines, 5, "30 "), opt));
  EXPECT_EQ(opt.options_url, kSampleLines[0]);
  EXPECT_EQ(opt.ad_url, kSampleLines[1]);
  EXPECT_EQ(opt.refresh_budget_s, 10);
  EXPECT_EQ(opt.ad_load_timeout_s, 15);
  EXPECT_EQ(opt.ad_display_s, 99);
  EXPECT_EQ(opt.caption, "old caption");

  // The size line fills X before it reads Y.
  opt = {};
  EXPECT_FALSE(ParseOptions(WithLine(kSampleLines, 6, "800 six"), opt));
  EXPECT_EQ(opt.window_size, (WindowSize{800, 0}));

  // Short of line 10, everything else is in.
  opt = {};
  EXPECT_FALSE(ParseOptions(Lines(kSampleLines.begin(), kSampleLines.end() - 1), opt));
  Options expected = SampleOpt();
  expected.close_opens_game = 0;
  EXPECT_EQ(opt, expected);
}

TEST(SplitOptionLines, LineEnds) {
  struct Row {
    std::string text;
    Lines lines;
  };
  const Row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {" a \t", {" a \t"}},
      {std::string("a\0b\nc", 5), {"a"}},
      {std::string("a\n\0b", 4), {"a"}},
      {std::string("\0a", 2), {""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(SplitOptionLines(row.text), row.lines);
  }
}

TEST(SplitOptionLines, MixedLineEndsReadAlike) {
  const std::string mixed =
      "http://127.0.0.1:8080/tavro.txt\r\nhttp://127.0.0.1:8080/ad.html\n"
      "10\r15\r\n30\n800 600\rQuenwick Ads\r\nicon.ico\ngame.exe\r1";
  EXPECT_EQ(SplitOptionLines(mixed), kSampleLines);
  // LF CR is two line ends: every later field moves down one line.
  EXPECT_EQ(SplitOptionLines("a\n\rb\r\n").size(), 3u);
}

TEST(DecodeAnsi, KeepsValidUtf8) {
  for (const std::string_view text :
       {std::string_view(""), std::string_view("plain"), std::string_view("Caf\xC3\xA9"),
        std::string_view("\xE4\xB8\xAD\xF0\x9F\x8E\xAE"), std::string_view("\xEF\xBF\xBF"),
        std::string_view("\xF4\x8F\xBF\xBF"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(DecodeAnsi(text), text);
  }
}

TEST(DecodeAnsi, OtherBytesAreWindows1252) {
  struct Row {
    std::string_view bytes;
    std::string_view text;
  };
  const Row rows[] = {
      {"Caf\xE9", "Caf\xC3\xA9"},
      {"\x80", "\xE2\x82\xAC"},
      {"\x80\x81\x8D\x8F\x90\x9D", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"\x9F\xFF", "\xC5\xB8\xC3\xBF"},
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                  // overlong '/'
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},  // above U+10FFFF
      {"\xC3", "\xC3\x83"},                                              // cut short
      {std::string_view("\0\xE9", 2), std::string_view("\0\xC3\xA9", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.bytes)));
    EXPECT_EQ(DecodeAnsi(row.bytes), row.text);
  }
}

TEST(DecodeOptionBytes, ByteOrderMarks) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  const std::string le = "\xFF\xFE";
  const std::string be = "\xFE\xFF";
  const std::string utf8 = "\xEF\xBB\xBF";
  const std::string replacement = "\xEF\xBF\xBD";
  const Row rows[] = {
      {le + Utf16Bytes(u"Caf\u00e9\r\n\u4e2d", false), "Caf\xC3\xA9\r\n\xE4\xB8\xAD"},
      {be + Utf16Bytes(u"Caf\u00e9\r\n\u4e2d", true), "Caf\xC3\xA9\r\n\xE4\xB8\xAD"},
      {le + Utf16Bytes(u"\U0001F3AE", false), "\xF0\x9F\x8E\xAE"},
      {utf8 + "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {le, ""},
      {be, ""},
      {utf8, ""},
      {utf8 + "good\nbad\xE9\n", ""},               // one invalid sequence empties the text
      {le + Utf16Bytes(u"ab", false) + "c", "ab"},  // odd last byte dropped
      {le + Utf16Bytes({u'a', 0xD800, u'b', 0xDC00}, false), "a" + replacement + "b" + replacement},
      {be + Utf16Bytes({0xDBFF}, true), replacement},
      {le + Utf16Bytes(std::u16string(u"a\0b", 3), false), std::string("a\0b", 3)},
      {"\xFFz", "\xC3\xBFz"},  // half a mark is just a 1252 byte
      {"\xEF\xBBz", "\xC3\xAF\xC2\xBBz"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(DecodeOptionBytes(row.bytes), row.text);
  }
}

class OptionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempFolder("quenwick-options-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;  // a leftover temp folder must not fail the test
    std::filesystem::remove_all(testing::PathFromUtf8(dir_), ignored);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(testing::PathFromUtf8(path), std::ios::binary) << bytes;
    return path;
  }

  // What start-up does with tavro.ini: the file's lines into a fresh record.
  std::optional<Options> Load(const std::string& bytes) {
    const auto lines = LoadOptionLines(Write("tavro.ini", bytes));
    if (!lines) {
      ADD_FAILURE() << "file did not open";
      return std::nullopt;
    }
    Options opt;
    if (!ParseOptions(*lines, opt)) return std::nullopt;
    return opt;
  }

  std::string dir_;
};

TEST_F(OptionFiles, EveryEncodingReadsAlike) {
  const std::u16string wide =
      u"http://127.0.0.1:8080/tavro.txt\r\nhttp://127.0.0.1:8080/ad.html\r\n"
      u"10\r\n15\r\n30\r\n800 600\r\nQuenwick Ads\r\nicon.ico\r\ngame.exe\r\n1";
  const std::string narrow = Join(kSampleLines, "\r\n");
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"ansi, line end after line 10", narrow},
      {"ansi, none after line 10", narrow.substr(0, narrow.size() - 2)},
      {"ansi, LF only", Join(kSampleLines, "\n")},
      {"utf-8 mark", "\xEF\xBB\xBF" + narrow},
      {"utf-16le mark", "\xFF\xFE" + Utf16Bytes(wide, false)},
      {"utf-16be mark", "\xFE\xFF" + Utf16Bytes(wide, true)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Load(row.bytes), SampleOpt());
  }
}

TEST_F(OptionFiles, ContentThatCannotParse) {
  const std::u16string wide = u"a\r\nb\r\n10\r\n15\r\n30\r\n800 600\r\nc\r\nd\r\ne\r\n1\r\n";
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"empty", ""},
      {"utf-8 mark alone", "\xEF\xBB\xBF"},
      {"utf-16le mark alone", "\xFF\xFE"},
      {"utf-16le without mark", Utf16Bytes(wide, false)},  // "a", then a NUL ends the text
      {"utf-16be without mark", Utf16Bytes(wide, true)},
      {"nine lines", Join(Lines(kSampleLines.begin(), kSampleLines.end() - 1), "\r\n")},
      {"LF CR shifts the fields", Join(kSampleLines, "\n\r")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Load(row.bytes), std::nullopt);
  }
}

TEST_F(OptionFiles, InvalidUtf8FailsOnlyWithTheMark) {
  const std::string text = Join(WithLine(kSampleLines, 7, "Caf\xE9"), "\r\n");
  EXPECT_EQ(Load("\xEF\xBB\xBF" + text), std::nullopt);

  const auto opt = Load(text);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->caption, "Caf\xC3\xA9");
}

TEST_F(OptionFiles, NulByteEndsTheText) {
  const std::string text = Join(kSampleLines, "\r\n") + std::string("\0junk", 5);
  EXPECT_EQ(Load(text), SampleOpt());
  const std::string early = Join(Lines(kSampleLines.begin(), kSampleLines.begin() + 5), "\r\n");
  EXPECT_EQ(Load(early + std::string("\0", 1) + Join(kSampleLines, "\r\n")), std::nullopt);
}

TEST_F(OptionFiles, UnreadableFilesFail) {
  EXPECT_EQ(LoadOptionLines(dir_ + "/missing.ini"), std::nullopt);
  EXPECT_EQ(LoadOptionLines(dir_), std::nullopt);
  EXPECT_EQ(LoadOptionLines(""), std::nullopt);

  const std::string empty = Write("empty.ini", "");
  EXPECT_EQ(LoadOptionLines(empty), Lines{});
}

TEST_F(OptionFiles, PathIsUtf8) {
  // The launcher's folder may have any name; a path is never taken in the
  // ANSI code page.
  for (const char* folder : {"Caf\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x8E\xAE"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(std::filesystem::create_directory(testing::PathFromUtf8(dir_ + "/" + folder)));
    const std::string path = Write(std::string(folder) + "/tavro.ini", Join(kSampleLines, "\r\n"));
    EXPECT_EQ(LoadOptionLines(path), kSampleLines);
  }
}

#ifdef _WIN32
// Other handles on the file decide, as a lock does on Linux: one that may write
// keeps us out whatever it shares, and so does one that shares nothing.
TEST_F(OptionFiles, WriterHoldingTheFileKeepsUsOut) {
  const std::string path = Write("tavro.ini", Join(kSampleLines, "\r\n"));
  const std::wstring wide = testing::PathFromUtf8(path).wstring();
  struct Row {
    const char* name;
    DWORD access;
    DWORD share;
    bool readable;
  };
  const Row rows[] = {
      {"writer sharing nothing", GENERIC_WRITE, 0, false},
      {"writer sharing reads", GENERIC_WRITE, FILE_SHARE_READ, false},
      {"reader sharing nothing", GENERIC_READ, 0, false},
      {"reader sharing reads", GENERIC_READ, FILE_SHARE_READ, true},
      {"reader sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"reader and writer sharing everything", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HANDLE other = ::CreateFileW(wide.c_str(), row.access, row.share, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (row.readable) {
      EXPECT_EQ(LoadOptionLines(path), kSampleLines);
    } else {
      EXPECT_EQ(LoadOptionLines(path), std::nullopt);
    }
    ::CloseHandle(other);
    EXPECT_EQ(LoadOptionLines(path), kSampleLines);  // and once it is gone
  }
}
#else
TEST_F(OptionFiles, WriterHoldingALockKeepsUsOut) {
  const std::string path = Write("tavro.ini", Join(kSampleLines, "\r\n"));
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  if (::flock(writer, LOCK_EX | LOCK_NB) != 0) {
    ::close(writer);
    GTEST_SKIP() << "flock not supported in " << dir_;
  }
  EXPECT_EQ(LoadOptionLines(path), std::nullopt);
  ::close(writer);
  EXPECT_EQ(LoadOptionLines(path), kSampleLines);

  // Other readers are fine.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(LoadOptionLines(path), kSampleLines);
  ::close(reader);
}
#endif

TEST(NamesLocalFile, ServerPathsByTheirForm) {
  struct Row {
    const char* path;
    bool windows;  // names a local file, read as a Windows path
    bool posix;    // the same, read as a POSIX path
  };
  const Row rows[] = {
      {"", true, true},
      {"tavro.ico", true, true},
      {"icons\\tavro.ico", true, true},
      {"C:\\Games\\tavro.ico", true, true},
      {"C:tavro.ico", true, true},  // drive-relative: that drive's current folder
      {"tavro.ico:stream", true, true},
      {"\\Games\\tavro.ico", true, true},  // the current drive's root
      {"/usr/share/tavro.ico", true, true},
      {"///usr/share/tavro.ico", false, false},
      {"..\\..\\tavro.ico", true, true},
      {"console.ico", true, true},
      {"com10.ico", true, true},
      {"nul-free.ico", true, true},
      // Network shares, every spelling the system takes.
      {"\\\\host\\share\\x.ico", false, true},
      {"//host/share/x.ico", false, false},
      {"\\/host/share/x.ico", false, true},
      {"/\\host\\share\\x.ico", false, true},
      {"  \\\\host\\share\\x.ico", false, true},
      {"\\\\127.0.0.1\\c$\\x.ico", false, true},
      {"\\\\?\\UNC\\host\\share\\x.ico", false, true},
      // The Win32 file and device namespaces, and the NT one.
      {"\\\\?\\C:\\x.ico", false, true},
      {"\\\\.\\pipe\\x", false, true},
      {"\\\\.\\PhysicalDrive0", false, true},
      {"//./pipe/x", false, false},
      {"\\??\\UNC\\host\\share\\x.ico", false, true},
      {"\\??\\C:\\x.ico", false, true},
      {R"(/??/C:/x.ico)", false, true},
      // DOS devices, wherever the name stands.
      {"NUL", false, true},
      {"nul.ico", false, true},
      {"C:\\Games\\con.ico", false, true},
      {"C:\\Games\\Aux", false, true},
      {"icons/prn.ico", false, true},
      {"COM1", false, true},
      {"lpt9.ico", false, true},
      {"COM0", false, true},
      {"com\xC2\xB9.ico", false, true},
      {"CONIN$", false, true},
      {"conout$", false, true},
      {"C:nul", false, true},
      {"nul .ico", false, true},
      {"nul:", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(NamesLocalFile(row.path, PathStyle::kWindows), row.windows);
    EXPECT_EQ(NamesLocalFile(row.path, PathStyle::kPosix), row.posix);
  }
}

TEST(MergeServerOptions, ServerIconNamingAShareBecomesNoIcon) {
  Options server;
  for (const std::string icon : {"x.ico", "//host/share/x.ico", "\\\\host\\share\\x.ico"}) {
    SCOPED_TRACE(icon);
    server.icon_path = icon;
    EXPECT_EQ(MergeServerOptions(server, "game").icon_path,
              NamesLocalFile(icon) ? icon : std::string());
  }
  server.icon_path = "//host/share/x.ico";
  EXPECT_EQ(MergeServerOptions(server, "game").icon_path, "");  // on every platform
}

TEST(OptionsCorpus, ReplaysWithoutCrashing) {
  const std::filesystem::path dir = QUENWICK_CORPUS_DIR "/options";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Same road as the fuzzer: both decoders, the split, the parse.
    const std::string text = DecodeOptionBytes(bytes);
    (void)DecodeAnsi(bytes);
    Options opt;
    (void)ParseOptions(SplitOptionLines(text), opt);
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quenwick
