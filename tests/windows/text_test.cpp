// The Windows leaves of the portable code: charsets by code page, the ANSI
// code page, and reading tavro.ini with Windows' share modes.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/windows/win_text.h"
#include "options/options.h"
#include "remote/charset.h"

namespace quenwick {
namespace {

using namespace std::string_literals;

TEST(WinCharset, NamesAndAliasesInAnyCase) {
  struct Row {
    const char* charset;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"UTF-8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"Utf8", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},  // the mark stays
      {"utf-8", "\xED\xA0\x80", std::nullopt},       // an encoded surrogate
      {"ISO_8859-1:1987", "\x80\xE9", "\xC2\x80\xC3\xA9"},
      {"l2", "\xB1", "\xC4\x85"},           // ą
      {"Latin-9", "\xA4", "\xE2\x82\xAC"},  // €
      {"CP1252", "\x80", "\xE2\x82\xAC"},
      {"windows-1251", "\xC0", "\xD0\x90"},            // А
      {"cskoi8r", "\xC1", "\xD0\xB0"},                 // а
      {"koi8-u", "\xA4", "\xD1\x94"},                  // є
      {"IBM866", "\x80", "\xD0\x90"},                  // А
      {"ms_kanji", "\x82\xA0", "\xE3\x81\x82"},        // あ
      {"Shift_JIS", "\x82", std::nullopt},             // a lead byte alone
      {"GB2312", "\xC4\xE3", "\xE4\xBD\xA0"},          // 你
      {"Big5", "\xA4\xA4", "\xE4\xB8\xAD"},            // 中
      {"ks_c_5601-1987", "\xB0\xA1", "\xEA\xB0\x80"},  // 가
      {"US-ASCII", "ok", "ok"},
      {"ascii", "\x80", std::nullopt},
      {"UTF-16LE", "o\0k\0"s, "ok"},
      {"utf-16be", "\0o\0k"s, "ok"},
      {"UTF-16", "o\0k\0"s, "ok"},  // no mark: little-endian
      {"utf-16", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
      {"utf-16le", "\x00\xD8"s, std::nullopt},  // a lone surrogate
      {"utf-16le", "o\0k"s, std::nullopt},      // an odd byte
      {"UTF-32", "\0\0\xFE\xFF\0\0\0o"s, "\xEF\xBB\xBFo"},
      {"utf-32le", "\0\0\x11\0"s, std::nullopt},  // beyond U+10FFFF
      {"", "x", std::nullopt},
      {"x-no-such-set", "x", std::nullopt},
      {"utf-8//IGNORE", "x", std::nullopt},
      {" utf-8", "x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.charset << " " << ::testing::PrintToString(row.bytes));
    EXPECT_EQ(remote::CharsetToUtf8(row.bytes, row.charset), row.text);
  }
}

TEST(WinAnsiCodePage, MapsEveryByteOfTheSystemsPage) {
  // Each byte alone, as the system's own conversion reads it; NUL included.
  const UINT code_page = GetACP();
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[std::size_t(i)] = char(i);
  const std::string text = DecodeAnsiCodePage(all);
  if (code_page == 1252 || code_page == CP_UTF8) {
    EXPECT_EQ(text, DecodeWindows1252(all));
  } else {
    wchar_t wide[256];
    const int units = MultiByteToWideChar(code_page, 0, all.data(), 256, wide, 256);
    if (units == 256) {
      EXPECT_EQ(text, host::Narrow(std::wstring_view(wide, 256)));
    }
  }
  EXPECT_EQ(DecodeAnsi("a\0\xE9"s).substr(0, 2), "a\0"s);
  // Valid UTF-8 is read as UTF-8 whatever the page.
  EXPECT_EQ(DecodeAnsi("Caf\xC3\xA9"), "Caf\xC3\xA9");
}

class WinOptionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenwick-options-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Writes `bytes` to `name` (UTF-8) in the test's folder; returns the UTF-8 path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / std::filesystem::u8path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return Utf8(path);
  }
  static std::string Utf8(const std::filesystem::path& path) {
    return host::Narrow(path.wstring());
  }

  std::filesystem::path dir_;
};

const std::vector<std::string> kLines = {"http://h/t.txt", "http://h/ad.html", "10"};

TEST_F(WinOptionFile, ReadsUnderANonAsciiName) {
  for (const char* name : {"tavro.ini",
                           "\xD0\xBD\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9"
                           "\xE3\x81\x82.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadOptionLines(Write(name, "http://h/t.txt\r\nhttp://h/ad.html\r\n10")), kLines);
  }
}

TEST_F(WinOptionFile, WhatCannotBeRead) {
  EXPECT_EQ(LoadOptionLines(Utf8(dir_)), std::nullopt);
  EXPECT_EQ(LoadOptionLines(Utf8(dir_ / "missing.ini")), std::nullopt);
  EXPECT_EQ(LoadOptionLines(""), std::nullopt);
  EXPECT_EQ(LoadOptionLines(Write("empty.ini", "")), std::vector<std::string>{});
  // Up to the limit a file is read; one byte more and it is not an options file.
  const std::string at_limit = Write("full.ini", "a\n" + std::string(kMaxOptionFileBytes - 2, 'b'));
  const auto lines = LoadOptionLines(at_limit);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(LoadOptionLines(Write("over.ini", std::string(kMaxOptionFileBytes + 1, 'b'))),
            std::nullopt);
}

}  // namespace
}  // namespace quenwick
