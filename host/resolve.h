#pragma once
// Host names to IPv4 addresses, the same way for the echo probe and the HTTP
// download: LOCALHOST in any case and dotted quads without a look-up, other
// names by the system resolver on a thread of their own, so that the window
// keeps handling events while a name server takes its time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/name_lookup.h"

namespace quenwick::host {

// A dotted IPv4 address of exactly four numbers 0 to 255, network byte order.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

// Starts looking up one IPv4 address for `name` and returns at once.
std::unique_ptr<remote::NameLookUp> StartLookUpIPv4(const std::string& name);

// Runs `look_up(name)` on a short-lived detached thread, which shares the
// result with the returned look-up: dropping that before the thread ends
// abandons it, and the thread frees what it holds when it ends. The thread
// never keeps the process from ending. An exception of `look_up` is the
// look-up's failure, its text the error.
std::unique_ptr<remote::NameLookUp> LookUpOnThread(
    std::string name, std::function<std::uint32_t(const std::string&)> look_up);

// Runs `work` on a new thread that nobody joins and that does not keep the
// process from ending; throws std::system_error when no thread can be had.
// In host/<platform>/core_resolve.cpp.
void StartDetachedThread(std::function<void()> work);

// The system resolver's first IPv4 address for `name`, network byte order;
// throws std::runtime_error when it has none. Blocks, for as long as the name
// servers take. In host/<platform>/core_resolve.cpp.
std::uint32_t LookUpIPv4(const std::string& name);

}  // namespace quenwick::host
