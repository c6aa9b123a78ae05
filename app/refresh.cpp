// The options refresh: two seconds after start-up, probe the options server's
// host, fetch its options text and take it over, all but the game's path. The
// probe and the download are taken on from the event loop a step at a time,
// each within its own deadline; nothing waits for the network.

#include <chrono>
#include <exception>

#include "app/launcher.h"
#include "host/trace.h"
#include "remote/probe_host.h"

namespace quenwick {
namespace {

// The most network steps one tick takes while each makes progress: enough
// for a whole answer at once, never a loop that a fast peer keeps going.
constexpr int kStepsPerTick = 64;

}  // namespace

void Launcher::RefreshOptions() {
  Trace("refresh: tick");
  refresh_delay_.SetEnabled(false);
  ShowBrowserPane();
  Trace("refresh: pane shown");
  ProbeOptionsServer();
}

void Launcher::ProbeOptionsServer() {
  probe_ok_ = false;
  echo_client_->receive_timeout_ms = remote::EchoWaitMs(options_.refresh_budget_s);
  echo_client_->host = remote::ExtractProbeHost(options_.options_url);
  try {
    probe_.emplace(echo_client_->Start());
  } catch (const std::exception& error) {
    // A probe that cannot be made counts as no answer: the game starts.
    return OnProbeOver(remote::EchoOutcome{std::nullopt, error.what(), false});
  }
  network_step_.SetEnabled(true);
  // The request goes out now, not at the first tick.
  StepNetwork();
}

void Launcher::StepNetwork() {
  for (int i = 0; i < kStepsPerTick; ++i) {
    if (probe_) {
      std::optional<remote::EchoOutcome> outcome;
      try {
        outcome = probe_->Step(std::chrono::milliseconds(0));
      } catch (const std::exception& error) {
        outcome = remote::EchoOutcome{std::nullopt, error.what(), false};
      }
      if (!outcome) {
        if (probe_->Idle()) return;
        continue;
      }
      probe_.reset();
      network_step_.SetEnabled(false);
      return OnProbeOver(*outcome);
    }
    if (download_) {
      std::optional<remote::HttpOutcome> outcome;
      try {
        outcome = download_->Step(std::chrono::milliseconds(0));
      } catch (const std::exception& error) {
        outcome = remote::HttpOutcome{std::nullopt, remote::HttpFailure::kClosed, error.what()};
      }
      if (!outcome) {
        if (download_->Idle()) return;
        continue;
      }
      options_connection_ = download_->TakeOpenConnection();
      download_.reset();
      network_step_.SetEnabled(false);
      return OnOptionsDownloaded(*outcome);
    }
    return;
  }
}

void Launcher::OnProbeOver(const remote::EchoOutcome& outcome) {
  if (outcome.reply) OnEchoReply(*outcome.reply);
  // The events that came while the probe waited go first: a close that was
  // on its way when the answer came wins over the download.
  PostStep(&Launcher::DownloadOptions);
}

void Launcher::OnEchoReply(const remote::EchoReply& reply) {
  probe_ok_ = reply.status == remote::EchoStatus::kEcho;
}

void Launcher::DownloadOptions() {
  if (!probe_ok_) return StartGame();
  Trace("refresh: probe answered");
  // Both waits come from tavro.ini: the server's budget arrives only with its answer.
  http_client_->read_timeout_ms = remote::ReadWaitMs(options_.refresh_budget_s);
  try {
    download_.emplace(http_client_->Start(options_.options_url));
  } catch (const std::exception& error) {
    return OnOptionsDownloaded(
        remote::HttpOutcome{std::nullopt, remote::HttpFailure::kClosed, error.what()});
  }
  network_step_.SetEnabled(true);
  StepNetwork();
}

void Launcher::OnOptionsDownloaded(const remote::HttpOutcome& outcome) {
  Trace("refresh: options downloaded");
  // Any failed download keeps the local options; nothing is reported.
  if (!outcome.text) {
    probe_ok_ = false;
    return ShowAd();
  }
  if (ParseOptions(SplitOptionLines(*outcome.text), server_options_)) {
    // Only tavro.ini decides which program is opened.
    options_ = MergeServerOptions(server_options_, local_game_path_);
    ad_source_ = PageSource::kServer;
  } else {
    probe_ok_ = false;
  }
  ShowAd();
}

}  // namespace quenwick
