#include "host/resolve.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "remote/ascii.h"

namespace quenwick::host {

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::array<unsigned char, 4> octets{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    octets[static_cast<std::size_t>(part)] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  // Network byte order is the octets in memory as written, whatever the host's order.
  std::uint32_t address = 0;
  std::memcpy(&address, octets.data(), sizeof address);
  return address;
}

namespace {

// What the thread and the waiter share; whichever lets go last frees it.
struct SharedLookUp {
  std::mutex mutex;
  std::condition_variable ended;
  remote::LookUpResult result;
};

class ThreadLookUp final : public remote::NameLookUp {
 public:
  explicit ThreadLookUp(std::shared_ptr<SharedLookUp> shared) : shared_(std::move(shared)) {}

  remote::LookUpResult Wait(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended.wait_for(lock, wait, [this] { return shared_->result.ended; });
    return shared_->result;
  }

 private:
  std::shared_ptr<SharedLookUp> shared_;
};

}  // namespace

std::unique_ptr<remote::NameLookUp> StartLookUpIPv4(const std::string& name) {
  if (remote::EqualsIgnoringCase(name, "localhost")) {
    return std::make_unique<remote::EndedLookUp>(*ParseDottedQuad("127.0.0.1"));
  }
  if (auto quad = ParseDottedQuad(name)) return std::make_unique<remote::EndedLookUp>(*quad);
  return LookUpOnThread(name, LookUpIPv4);
}

std::unique_ptr<remote::NameLookUp> LookUpOnThread(
    std::string name, std::function<std::uint32_t(const std::string&)> look_up) {
  auto shared = std::make_shared<SharedLookUp>();
  try {
    // Detached: the launcher ends (std::_Exit, TerminateProcess) without waiting
    // for a resolver that may take minutes, and nothing of the thread's lives
    // outside the lambda and `shared`.
    StartDetachedThread([shared, name = std::move(name), look_up = std::move(look_up)] {
      remote::LookUpResult result;
      result.ended = true;
      try {
        result.address = look_up(name);
      } catch (const std::exception& error) {
        result.error = error.what();
      } catch (...) {
        result.error = "the look-up of \"" + name + "\" failed";
      }
      const std::lock_guard<std::mutex> lock(shared->mutex);
      shared->result = std::move(result);
      shared->ended.notify_all();
    });
  } catch (const std::system_error& error) {
    // No thread to be had: the look-up fails, as the probe does without an answer.
    return std::make_unique<remote::EndedLookUp>(std::string("no thread for the look-up: ") +
                                                 error.what());
  }
  return std::make_unique<ThreadLookUp>(std::move(shared));
}

}  // namespace quenwick::host
