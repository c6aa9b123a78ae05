// The options refresh: two seconds after start-up, probe the options server's
// host, fetch its options text and take it over, all but the game's path.

#include <cmath>
#include <exception>
#include <limits>

#include "remote/http_client.h"
#include "remote/icmp_client.h"
#include "remote/probe_host.h"
#include "window/form1.h"

namespace quenwick {
namespace {

// Four fifths of the options budget, in ms; 0 means no limit. Negative budgets
// get no limit too, and the product is clamped to what the timeout can hold.
std::int32_t ReadWaitMs(std::int32_t max_time_ldng_conf) {
  const double ms = std::round(max_time_ldng_conf / 5.0 * 4000.0);
  if (ms <= 0) return 0;
  if (ms >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

}  // namespace

void TForm1::Timer3Timer() {
  if (ending_) return;
  Timer3.SetEnabled(false);
  ShowBrowserPane();

  ProbeOptionsServer();
  if (ending_) return;
  host_.ProcessMessages();
  if (ending_) return;
  if (!probe_ok) return StartGame();

  // Both waits come from tavro.ini: the server's budget arrives only with its answer.
  IdHTTP1->ReadTimeout = ReadWaitMs(opt.max_time_ldng_conf);
  std::string text;
  try {
    text = IdHTTP1->Get(opt.url_tavro);
  } catch (const std::exception&) {
    // Any failed download keeps the local options; nothing is reported.
    probe_ok = false;
  }
  if (ending_) return;
  if (!probe_ok) return ShowAd();

  if (!ParseOptions(SplitOptionLines(text), opt_remote)) probe_ok = false;
  if (probe_ok) {
    opt = opt_remote;
    // Only tavro.ini decides which program is opened.
    opt.path_execute = local_path_execute;
  }
  ShowAd();
}

void TForm1::ProbeOptionsServer() {
  probe_ok = false;
  IdIcmpClient1->ReceiveTimeout = remote::EchoWaitMs(opt.max_time_ldng_conf);
  IdIcmpClient1->Host = remote::ExtractProbeHost(opt.url_tavro);
  try {
    IdIcmpClient1->Ping({}, 0);
  } catch (const std::exception&) {
    // A probe that cannot be made counts as no answer: the game starts.
    probe_ok = false;
  }
}

void TForm1::IdIcmpClient1Reply(const remote::TReplyStatus& status) {
  probe_ok = status.ReplyStatusType == remote::ReplyStatusTypes::rsEcho;
}

}  // namespace quenwick
