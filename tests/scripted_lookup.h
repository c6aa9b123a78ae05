#pragma once
// A name look-up on a test's manual clock, for the network clients' tests:
// it ends at a set time (or never), and every wait before then passes on the
// test's clock as the client asked.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "remote/name_lookup.h"

namespace quenwick::testing {

class ScriptedLookUp final : public remote::NameLookUp {
 public:
  using Ms = std::chrono::milliseconds;
  // `now` reads the test's clock and `pass` moves it on; the look-up ends with
  // `result` at `ends_at` on that clock, or never when that is nullopt.
  // `waits`, when given, gets every wait asked for.
  ScriptedLookUp(std::function<Ms()> now, std::function<void(Ms)> pass, std::optional<Ms> ends_at,
                 remote::LookUpResult result, std::vector<Ms>* waits = nullptr)
      : now_(std::move(now)),
        pass_(std::move(pass)),
        ends_at_(ends_at),
        result_(std::move(result)),
        waits_(waits) {
    result_.ended = true;
  }

  remote::LookUpResult Wait(Ms wait) override {
    if (waits_ != nullptr) waits_->push_back(wait);
    if (ends_at_ && *ends_at_ <= now_() + wait) {
      if (*ends_at_ > now_()) pass_(*ends_at_ - now_());
      return result_;
    }
    pass_(wait);
    return {};
  }

 private:
  std::function<Ms()> now_;
  std::function<void(Ms)> pass_;
  std::optional<Ms> ends_at_;
  remote::LookUpResult result_;
  std::vector<Ms>* waits_;
};

}  // namespace quenwick::testing
