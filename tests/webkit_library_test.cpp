// The WebKitGTK builds the browser tries, in order: the libsoup 3 build that
// current systems ship, then the libsoup 2 one of Debian 11 and its runtimes.

#include <gtest/gtest.h>

#include <string_view>

#include "host/linux/webkit_library.h"

namespace quenwick::host {
namespace {

TEST(WebKitLibraries, SoupThreeBuildFirstThenSoupTwo) {
  ASSERT_EQ(kWebKitLibraries.size(), 2u);
  EXPECT_EQ(std::string_view(kWebKitLibraries[0]), "libwebkit2gtk-4.1.so.0");
  EXPECT_EQ(std::string_view(kWebKitLibraries[1]), "libwebkit2gtk-4.0.so.37");
}

}  // namespace
}  // namespace quenwick::host
