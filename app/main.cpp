// Quenwick's entry: build the real host, the window and its network, run the
// event loop, and end with 0 on every road.

#include <exception>

#include "host/gtk_host.h"
#include "host/posix_children.h"
#include "host/posix_icmp.h"
#include "host/posix_tcp.h"
#include "window/form1.h"

int main(int argc, char** argv) {
  using namespace quenwick;
  // Never destroyed: the process ends where the end request is taken.
  auto* host = new GtkHost(argc, argv);  // Initialize
  host::PosixIcmpNetwork icmp;
  host::PosixTcpTransport tcp;
  try {
    auto* form = new TForm1(*host, Network{icmp, tcp});  // CreateForm
    host->SetEvents(form);
    // The end request ends the process where it is taken, even inside a loop
    // that something of the page's might hold open.
    host->SetEndAtOnce(&host::EndProcess);
    form->Create();
    host->Run();
  } catch (const std::exception&) {
    // Handlers report their own errors; what reaches here can only be the
    // end of the process, which ends with 0 like every other road.
  }
  host::EndProcess();
}
