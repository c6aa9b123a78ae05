#pragma once
// Winsock must be started before the first socket or look-up of the process.

namespace quenwick::host {

// Starts Winsock 2.2 once per process; later calls return at once. Throws
// std::runtime_error when WSAStartup fails. Never cleaned up: the process's
// end releases it, and a socket may live until then.
void StartWinsock();

}  // namespace quenwick::host
