// Quenwick's entry: build the real host, the window and its network, run the
// event loop, and end with 0 on every road.

#include <exception>

#include "host/gtk_host.h"
#include "host/posix_icmp.h"
#include "host/posix_tcp.h"
#include "window/form1.h"

int main(int argc, char** argv) {
  using namespace quenwick;
  GtkHost host(argc, argv);  // Initialize
  host::PosixIcmpNetwork icmp;
  host::PosixTcpTransport tcp;
  try {
    TForm1 form(host, Network{icmp, tcp});  // CreateForm
    host.SetEvents(&form);
    form.Create();
    host.Run();
    host.SetEvents(nullptr);
  } catch (const std::exception&) {
    // Handlers report their own errors; what reaches here can only be the
    // end of the process, which ends with 0 like every other road.
  }
  return 0;
}
