#pragma once
// The check's turn with the options server: the launcher's echo probe and its
// one GET, through the same clients, with what each step saw written out.

#include <iosfwd>
#include <optional>
#include <string>

#include "check/check.h"
#include "options/options.h"

namespace quenwick::check {

struct ServerVisit {
  bool probe_answered = false;
  bool gave_up = false;             // the check stopped a wait the launcher would go on with
  std::optional<std::string> text;  // the answer's body as text, when the download succeeded
};

// Probes the host of `local.options_url` and, when it answers, downloads the
// options text, with the waits line 3 gives; writes each step to `out`.
ServerVisit VisitOptionsServer(const Options& local, CheckSystem& system, std::ostream& out);

}  // namespace quenwick::check
