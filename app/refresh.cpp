// The options refresh: two seconds after start-up, probe the options server's
// host, fetch its options text and take it over, all but the game's path.

#include <cmath>
#include <exception>
#include <limits>

#include "app/launcher.h"
#include "remote/http_client.h"
#include "remote/icmp_client.h"
#include "remote/probe_host.h"

namespace quenwick {
namespace {

// Four fifths of the options budget, in ms; 0 means no limit. Negative budgets
// get no limit too, and the product is clamped to what the timeout can hold.
std::int32_t ReadWaitMs(std::int32_t refresh_budget_s) {
  const double ms = std::round(refresh_budget_s / 5.0 * 4000.0);
  if (ms <= 0) return 0;
  if (ms >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

}  // namespace

void Launcher::RefreshOptions() {
  if (ending_) return;
  refresh_delay_.SetEnabled(false);
  ShowBrowserPane();

  ProbeOptionsServer();
  if (ending_) return;
  host_.HandlePendingEvents();
  if (ending_) return;
  if (!probe_ok_) return StartGame();

  // Both waits come from tavro.ini: the server's budget arrives only with its answer.
  http_client_->read_timeout_ms = ReadWaitMs(options_.refresh_budget_s);
  std::string text;
  try {
    text = http_client_->Get(options_.options_url);
  } catch (const std::exception&) {
    // Any failed download keeps the local options; nothing is reported.
    probe_ok_ = false;
  }
  if (ending_) return;
  if (!probe_ok_) return ShowAd();

  if (!ParseOptions(SplitOptionLines(text), server_options_)) probe_ok_ = false;
  if (probe_ok_) {
    options_ = server_options_;
    // Only tavro.ini decides which program is opened.
    options_.game_path = local_game_path_;
  }
  ShowAd();
}

void Launcher::ProbeOptionsServer() {
  probe_ok_ = false;
  echo_client_->receive_timeout_ms = remote::EchoWaitMs(options_.refresh_budget_s);
  echo_client_->host = remote::ExtractProbeHost(options_.options_url);
  try {
    echo_client_->Ping({}, 0);
  } catch (const std::exception&) {
    // A probe that cannot be made counts as no answer: the game starts.
    probe_ok_ = false;
  }
}

void Launcher::OnEchoReply(const remote::EchoReply& reply) {
  probe_ok_ = reply.status == remote::EchoStatus::kEcho;
}

}  // namespace quenwick
