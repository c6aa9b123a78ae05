// The response reader on any bytes, split at a few points the input picks,
// then the peer closes. It must end in a road of the status table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/http_response.h"

using quenwick::remote::HttpResponseReader;
using quenwick::remote::kMaxHttpBodyBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses how the rest arrives: in pieces of 1 to 256 bytes.
  std::size_t piece = size > 0 ? std::size_t{data[0]} + 1 : 1;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty()) bytes.remove_prefix(1);

  HttpResponseReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(bytes.substr(at, piece));
    piece = piece * 3 % 509 + 1;  // uneven splits, also across CR LF pairs
  }
  if (reader.FeedEnd() == HttpResponseReader::Progress::kNeedMore) std::abort();
  if (reader.text().size() > 4 * kMaxHttpBodyBytes) std::abort();
  return 0;
}
