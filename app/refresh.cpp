// The options refresh: two seconds after start-up, probe the options server's
// host, fetch its options text and take it over, all but the game's path.

#include <exception>

#include "app/launcher.h"
#include "host/trace.h"
#include "remote/http_client.h"
#include "remote/icmp_client.h"
#include "remote/probe_host.h"

namespace quenwick {

void Launcher::RefreshOptions() {
  if (ending_) return;
  Trace("refresh: tick");
  refresh_delay_.SetEnabled(false);
  ShowBrowserPane();
  Trace("refresh: pane shown");

  ProbeOptionsServer();
  if (ending_) return;
  host_.HandlePendingEvents();
  if (ending_) return;
  if (!probe_ok_) return StartGame();
  Trace("refresh: probe answered");

  // Both waits come from tavro.ini: the server's budget arrives only with its answer.
  http_client_->read_timeout_ms = remote::ReadWaitMs(options_.refresh_budget_s);
  std::string text;
  try {
    text = http_client_->Get(options_.options_url);
  } catch (const std::exception&) {
    // Any failed download keeps the local options; nothing is reported.
    probe_ok_ = false;
  }
  if (ending_) return;
  Trace("refresh: options downloaded");
  if (!probe_ok_) return ShowAd();

  if (!ParseOptions(SplitOptionLines(text), server_options_)) probe_ok_ = false;
  if (probe_ok_) {
    // Only tavro.ini decides which program is opened.
    options_ = MergeServerOptions(server_options_, local_game_path_);
    ad_source_ = PageSource::kServer;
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
