/*
 * Runs the probe and then the download through the launcher's own clients, and reports what passed
 * between them and the system. The Watched classes wrap the system's networks, pass every call on
 * and note addresses, a refusal, the bytes sent and the answer's head. The clients need not know
 * they are observed, and the notes survive when a client throws, so a failed download can still be
 * shown. One PatientEventPump serves both steps and must be restarted before each.
 */
#include "check/server.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ostream>

#include "check/explain.h"
#include "remote/ascii.h"
#include "remote/http_client.h"
#include "remote/http_request.h"
#include "remote/http_response.h"
#include "remote/icmp_client.h"
#include "remote/probe_host.h"

namespace quenwick::check {
namespace {

using std::chrono::milliseconds;

// The address is in network byte order, so its bytes in memory are already the octets in reading
// order on any machine: 7F 00 00 01 gives 127.0.0.1.
std::string DottedQuad(std::uint32_t address_be) {
  unsigned char octets[4];
  std::memcpy(octets, &address_be, sizeof octets);
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

// Handles nothing, as the launcher's window would, but begins to end once a
// wait has run kPatience: the clients then stop where they are.
class PatientEventPump final : public remote::EventPump {
 public:
  explicit PatientEventPump(remote::TcpTransport& clock) : clock_(clock) {}
  // Sets one deadline for a whole step, however many waits the client makes in it. Before the
  // first call the deadline is the clock's epoch, and Ending would normally be true at once.
  void Restart() { deadline_ = clock_.Now() + kPatience; }
  void HandlePendingEvents() override {}
  bool Ending() override { return clock_.Now() >= deadline_; }

 private:
  remote::TcpTransport& clock_;
  std::chrono::steady_clock::time_point deadline_{};
};

// A look-up of the system's, noting the address it found.
class WatchedLookUp final : public remote::NameLookUp {
 public:
  WatchedLookUp(std::unique_ptr<remote::NameLookUp> inner, std::optional<std::uint32_t>& address)
      : inner_(std::move(inner)), address_(address) {}
  remote::LookUpResult Wait(milliseconds wait) override {
    remote::LookUpResult result = inner_->Wait(wait);
    // A wait that brings no address leaves an earlier one in place.
    if (result.address) address_ = result.address;
    return result;
  }

 private:
  std::unique_ptr<remote::NameLookUp> inner_;
  std::optional<std::uint32_t>& address_;
};

// The system's ICMP, noting the address looked up and whether the system
// refused every ICMP socket (the probe then connects to port 80 instead).
class WatchedIcmpNetwork final : public remote::IcmpNetwork {
 public:
  explicit WatchedIcmpNetwork(remote::IcmpNetwork& inner) : inner_(inner) {}
  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override {
    // The look-up writes into this object's `address`, so it must not outlive the network that
    // made it.
    return std::make_unique<WatchedLookUp>(inner_.StartLookUp(host), address);
  }
  std::uint16_t Identifier() override { return inner_.Identifier(); }
  std::unique_ptr<remote::IcmpSocket> Open(std::uint16_t identifier) override {
    try {
      return inner_.Open(identifier);
    } catch (const remote::IcmpRefused& error) {
      refused = error.what();
      throw;
    }
  }
  milliseconds Now() override { return inner_.Now(); }

  std::optional<std::uint32_t> address;
  std::optional<std::string> refused;

 private:
  remote::IcmpNetwork& inner_;
};

// One connection of the system's, keeping the bytes sent and reading what
// comes back with a response reader of its own, for its status and headers.
class WatchedStream final : public remote::TcpStream {
 public:
  WatchedStream(std::unique_ptr<remote::TcpStream> inner, std::string& sent,
                remote::HttpResponseReader& answer)
      : inner_(std::move(inner)), sent_(sent), answer_(answer) {}
  Connect WaitConnected(milliseconds wait) override { return inner_->WaitConnected(wait); }
  bool SendAll(std::string_view bytes) override {
    // Noted before sending, so the report shows the request even when the send fails.
    sent_.append(bytes);
    return inner_->SendAll(bytes);
  }
  Received Receive(milliseconds wait, std::span<char> buffer) override {
    const Received received = inner_->Receive(wait, buffer);
    // Only the bytes received are fed, not the whole buffer. A close is passed on as the end of
    // the answer; any other outcome leaves the reader as it was.
    if (received.status == Read::kData) {
      answer_.Feed(std::string_view(buffer.data(), received.size));
    } else if (received.status == Read::kClosed) {
      answer_.FeedEnd();
    }
    return received;
  }

 private:
  std::unique_ptr<remote::TcpStream> inner_;
  std::string& sent_;
  remote::HttpResponseReader& answer_;
};

// Hands out streams that write into its own `sent` and `answer`, so it must outlive them. Every
// connection made through it adds to the same two records.
class WatchedTransport final : public remote::TcpTransport {
 public:
  explicit WatchedTransport(remote::TcpTransport& inner) : inner_(inner) {}
  std::unique_ptr<remote::NameLookUp> StartLookUp(const std::string& host) override {
    return std::make_unique<WatchedLookUp>(inner_.StartLookUp(host), address);
  }
  std::unique_ptr<remote::TcpStream> StartConnect(std::uint32_t ipv4, std::uint16_t port) override {
    auto stream = inner_.StartConnect(ipv4, port);
    // A null stream is passed on as null; wrapped, it would look to the client like a connection
    // that had started.
    if (!stream) return nullptr;
    return std::make_unique<WatchedStream>(std::move(stream), sent, answer);
  }
  std::chrono::steady_clock::time_point Now() override { return inner_.Now(); }

  std::optional<std::uint32_t> address;
  std::string sent;
  remote::HttpResponseReader answer;

 private:
  remote::TcpTransport& inner_;
};

// The request's lines up to the empty one that ends it, prefixed.
void WriteRequest(std::ostream& out, std::string_view text) {
  if (text.empty()) return;
  out << "    the request, byte for byte the launcher's:\n";
  // Prints one line per turn and stops at an empty one: "GET / HTTP/1.1", "Host: a" and an empty
  // line give two printed lines. Text without a final CR LF is printed to its end.
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    if (end == 0) return;
    if (end == std::string_view::npos) end = text.size();
    out << "  > " << VisibleBare(text.substr(0, end)) << "\n";
    // The last piece may have no CR LF after it, and removing more than the text holds would be
    // undefined.
    text.remove_prefix(std::min(text.size(), end + 2));
  }
}

// The probe, as Launcher::ProbeOptionsServer makes it. True when it answered.
bool Probe(const Options& local, CheckSystem& system, PatientEventPump& pump, bool& gave_up,
           std::ostream& out) {
  WatchedIcmpNetwork icmp(system.icmp);
  remote::IcmpClient client(icmp, pump, &system.tcp);
  client.receive_timeout_ms = remote::EchoWaitMs(local.refresh_budget_s);
  client.host = remote::ExtractProbeHost(local.options_url);
  std::optional<remote::EchoReply> reply;

  out << "  probe: echo request to " << VisibleText(client.host) << ", waiting at most "
      << client.receive_timeout_ms << " ms\n";
  pump.Restart();
  try {
    reply = client.Ping({}, 0);
  } catch (const remote::WaitAborted&) {
    // Tells a wait cut short by the check from a server that stayed silent; both return false.
    gave_up = true;
    out << "    the check stopped waiting after " << kPatience.count()
        << " s; the launcher would wait on, up to " << client.receive_timeout_ms << " ms\n";
    return false;
  } catch (const std::exception& error) {
    out << "    no probe: " << error.what() << "\n";
    return false;
  }
  if (icmp.address) out << "    address " << DottedQuad(*icmp.address) << "\n";
  if (icmp.refused) {
    out << "    no ICMP socket for this user (" << *icmp.refused
        << "): a connection to port 80 stands in for the echo, as in the launcher\n";
  }
  // Only an echo counts. No reply at all and a timestamp reply both end as unanswered.
  const bool answered = reply && reply->status == remote::EchoStatus::kEcho;
  if (answered) {
    out << "    answered after " << reply->round_trip_ms << " ms\n";
  } else if (reply && reply->status == remote::EchoStatus::kTimestamp) {
    out << "    a timestamp reply came, which is no echo: no answer\n";
  } else {
    out << "    no answer within " << client.receive_timeout_ms << " ms\n";
  }
  return answered;
}

void WriteAnswerHead(const remote::HttpResponseReader& answer, std::ostream& out) {
  // A status of 0 means that no status line has been read, so there is no head to show.
  if (answer.status() == 0) return;
  out << "  < status " << answer.status() << "\n";
  for (const auto& [name, value] : answer.headers()) {
    for (const char* wanted :
         {"Content-Type", "Content-Length", "Transfer-Encoding", "Connection", "Location"}) {
      if (remote::EqualsIgnoringCase(name, wanted)) {
        out << "  < " << name << ": " << VisibleBare(value) << "\n";
      }
    }
  }
  // A second pass, so that the note on the charset follows all the headers shown. Without a
  // Content-Type header nothing is said of it.
  for (const auto& [name, value] : answer.headers()) {
    if (!remote::EqualsIgnoringCase(name, "Content-Type")) continue;
    const std::string charset = remote::CharsetOfContentType(value);
    out << "    the body is read as "
        << (charset.empty() ? std::string("ISO-8859-1 (no charset named)")
                            : VisibleText(charset) +
                                  " (ISO-8859-1 when that name is unknown here or the body "
                                  "is not valid in it)")
        << "\n";
  }
}

}  // namespace

// The result is read from its fields together: `gave_up` without `probe_answered` means the probe
// was cut short, with it the download. `text` is set only when the download ran to its end.
ServerVisit VisitOptionsServer(const Options& local, CheckSystem& system, std::ostream& out) {
  ServerVisit visit;
  out << "\noptions server: " << VisibleText(local.options_url, 200) << "\n";
  out << "  the launcher waits 2 s in its window, then:\n";
  // Patience is measured on the transport's clock, so a scripted clock can use it up without real
  // waiting.
  PatientEventPump pump(system.tcp);
  visit.probe_answered = Probe(local, system, pump, visit.gave_up, out);
  if (!visit.probe_answered) {
    out << "  no answer to the probe: the launcher downloads nothing and opens the game\n";
    return visit;
  }

  WatchedTransport transport(system.tcp);
  remote::HttpClient client(transport, pump);
  client.read_timeout_ms = remote::ReadWaitMs(local.refresh_budget_s);
  out << "  download: GET " << VisibleText(local.options_url, 200) << ", waiting at most "
      << (client.read_timeout_ms > 0 ? std::to_string(client.read_timeout_ms) + " ms"
                                     : std::string("with no limit"))
      << " for each piece of the answer\n";
  // The download gets a full patience of its own, whatever the probe has used.
  pump.Restart();
  try {
    visit.text = client.Get(local.options_url);
  } catch (const remote::WaitAborted&) {
    visit.gave_up = true;
    // The client has thrown, but the transport still holds what was sent and how much of the head
    // arrived.
    WriteRequest(out, transport.sent);
    WriteAnswerHead(transport.answer, out);
    out << "    the check stopped waiting after " << kPatience.count()
        << " s; the launcher would wait on"
        << (client.read_timeout_ms > 0 ? "" : ", with no limit (line 3 is 0 or less)")
        << " until the answer ends or the player closes the window\n";
    out << "  the local options stay, if the download fails\n";
    return visit;
  } catch (const std::exception& error) {
    WriteRequest(out, transport.sent);
    WriteAnswerHead(transport.answer, out);
    out << "    the download failed: " << error.what() << "\n";
    out << "  the local options stay\n";
    return visit;
  }
  // Both handlers return, so `text` is certain to hold a value from here on.
  WriteRequest(out, transport.sent);
  WriteAnswerHead(transport.answer, out);
  out << "    the answer's text: " << visit.text->size() << " bytes\n";
  return visit;
}

}  // namespace quenwick::check
