#include "host/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace quenwick::host {
namespace {

TEST(ResolveIPv4, LocalhostAndDottedQuadsNeedNoLookUp) {
  const std::uint32_t loopback = htonl(0x7f000001);
  EXPECT_EQ(ResolveIPv4("LOCALHOST"), loopback);
  EXPECT_EQ(ResolveIPv4("Localhost"), loopback);
  EXPECT_EQ(ResolveIPv4("127.0.0.1"), loopback);
  EXPECT_EQ(ResolveIPv4("10.1.2.3"), htonl(0x0a010203));
}

TEST(ResolveIPv4, DottedQuadIsStrict) {
  for (const char* text :
       {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDottedQuad(text).has_value());
  }
}

TEST(ResolveIPv4, UnresolvableNamesThrow) {
  EXPECT_THROW(ResolveIPv4("host:8080"), std::runtime_error);
  EXPECT_THROW(ResolveIPv4("https:"), std::runtime_error);
  EXPECT_THROW(ResolveIPv4("no-such-host.invalid"), std::runtime_error);
}

}  // namespace
}  // namespace quenwick::host
