#include "host/resolve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quenwick::host {
namespace {

using namespace std::chrono_literals;
using remote::LookUpResult;
using remote::NameLookUp;

std::uint32_t Address(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char octets[4] = {a, b, c, d};
  std::uint32_t address = 0;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

// The look-up's result once it has ended; gives up (not ended) after 30 s.
LookUpResult Finish(NameLookUp& look_up) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  LookUpResult result = look_up.Wait(0ms);
  while (!result.ended && std::chrono::steady_clock::now() < give_up) result = look_up.Wait(100ms);
  return result;
}

TEST(StartLookUpIPv4, LocalhostAndDottedQuadsNeedNoLookUp) {
  struct Row {
    const char* name;
    std::uint32_t address;
  };
  const Row rows[] = {{"LOCALHOST", Address(127, 0, 0, 1)},
                      {"Localhost", Address(127, 0, 0, 1)},
                      {"127.0.0.1", Address(127, 0, 0, 1)},
                      {"10.1.2.3", Address(10, 1, 2, 3)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Ended before anyone waits: no thread, no resolver.
    const LookUpResult result = StartLookUpIPv4(row.name)->Wait(0ms);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.address, row.address);
  }
}

TEST(StartLookUpIPv4, DottedQuadIsStrict) {
  for (const char* text :
       {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDottedQuad(text).has_value());
  }
}

TEST(StartLookUpIPv4, UnresolvableNamesFail) {
  for (const char* name : {"host:8080", "https:", "no-such-host.invalid"}) {
    SCOPED_TRACE(name);
    const LookUpResult result = Finish(*StartLookUpIPv4(name));
    EXPECT_TRUE(result.ended);
    EXPECT_FALSE(result.address.has_value());
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(LookUpOnThread, ResultsAndFailuresReachTheWaiter) {
  const LookUpResult found =
      Finish(*LookUpOnThread("a", [](const std::string&) { return Address(10, 0, 0, 9); }));
  EXPECT_EQ(found.address, Address(10, 0, 0, 9));
  const LookUpResult failed =
      Finish(*LookUpOnThread("b", [](const std::string& name) -> std::uint32_t {
        throw std::runtime_error("no " + name);
      }));
  EXPECT_TRUE(failed.ended);
  EXPECT_FALSE(failed.address.has_value());
  EXPECT_EQ(failed.error, "no b");
  const LookUpResult odd =
      Finish(*LookUpOnThread("c", [](const std::string&) -> std::uint32_t { throw 42; }));
  EXPECT_TRUE(odd.ended);
  EXPECT_FALSE(odd.error.empty());
}

// A resolver that holds the look-up until released, and says when the thread
// has let go of everything it was given.
struct HeldResolver {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::promise<void> thread_done;  // set when the thread's copy of us dies
};

TEST(LookUpOnThread, AbandonedLookUpEndsOnItsOwnWithoutTheWaiter) {
  auto held = std::make_shared<HeldResolver>();
  std::future<void> thread_done = held->thread_done.get_future();
  {
    // The thread's only link to the test: a shared_ptr whose deleter tells.
    std::shared_ptr<HeldResolver> link(held.get(), [held](HeldResolver*) mutable {
      held->thread_done.set_value();
      held.reset();
    });
    std::unique_ptr<NameLookUp> look_up =
        LookUpOnThread("slow.example", [link](const std::string&) {
          std::unique_lock<std::mutex> lock(link->mutex);
          link->changed.wait(lock, [&] { return link->released; });
          return Address(10, 0, 0, 1);
        });
    link.reset();
    EXPECT_FALSE(look_up->Wait(20ms).ended);
  }  // abandoned while the resolver still holds it
  {
    const std::lock_guard<std::mutex> lock(held->mutex);
    held->released = true;
  }
  held->changed.notify_all();
  // The thread writes its result into what it shares with nobody now, and
  // frees it (AddressSanitizer, in the unit-asan build, sees any use after).
  EXPECT_EQ(thread_done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace quenwick::host
