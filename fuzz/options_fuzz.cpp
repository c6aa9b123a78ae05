// Options text from any bytes: the file decoders, the line split and the parse.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  quenwick::Options opt;
  quenwick::ParseOptions(quenwick::SplitOptionLines(quenwick::DecodeOptionBytes(bytes)), opt);

  // The refresh reads the server's answer without a byte-order mark.
  const auto lines = quenwick::SplitOptionLines(quenwick::DecodeAnsi(bytes));
  quenwick::ParseOptions(lines, opt);
  for (const auto& line : lines) quenwick::ParseInteger(line);
  return 0;
}
