/*
 * Reduces a multi-image icon file to a file with one image, working only on bytes in memory. The
 * header is checked first, then one pass over the directory ranks the entries by size and depth,
 * and the winner's data is copied behind a fresh header and entry. Numbers are read and written
 * byte by byte, low byte first, so neither the host's byte order nor alignment matters.
 */
#include "host/icon_file.h"

#include <cstdint>
#include <cstdlib>

#include "host/host.h"

namespace quenwick::host {
namespace {

constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kEntryBytes = 16;

// Does no bounds check: the caller must have made sure that at + 1 lies inside the view.
std::uint16_t Word(std::string_view s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

std::uint32_t Dword(std::string_view s, std::size_t at) {
  return std::uint32_t(Word(s, at)) | std::uint32_t(Word(s, at + 2)) << 16;
}

void PutWord(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

void PutDword(std::string& out, std::uint32_t v) {
  PutWord(out, std::uint16_t(v & 0xffff));
  PutWord(out, std::uint16_t(v >> 16));
}

// The colour depth of a directory entry. Older files leave the bit count at 0
// and give only the palette size.
int EntryDepth(std::string_view entry) {
  int bits = Word(entry, 6);
  if (bits != 0) return bits;
  int colors = std::uint8_t(entry[2]);
  if (colors == 0) return 8;
  // Rounds up to the bits that can index the palette: 16 colours give 4, 20 give 5.
  int depth = 1;
  while ((1 << depth) < colors && depth < 8) ++depth;
  return depth;
}

// A width or height byte of 0 stands for 256.
int EntryEdge(char byte) { return std::uint8_t(byte) == 0 ? 256 : std::uint8_t(byte); }

}  // namespace

std::string PickIconImage(std::string_view file, int size) {
  if (file.size() < kHeaderBytes) throw HostError("Stream read error");
  const std::uint16_t reserved = Word(file, 0);
  const std::uint16_t type = Word(file, 2);  // 1 icon, 2 cursor
  const std::uint16_t count = Word(file, 4);
  // A count of 0 is refused here, so the loop below always sets best.
  if (reserved != 0 || type != 1 || count == 0) throw HostError("Icon image is not valid");
  if (file.size() < kHeaderBytes + std::size_t(count) * kEntryBytes) {
    throw HostError("Stream read error");
  }

  std::string_view best;
  int best_distance = 0;
  int best_depth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view entry = file.substr(kHeaderBytes + i * kEntryBytes, kEntryBytes);
    const int distance =
        std::abs(EntryEdge(entry[0]) - size) + std::abs(EntryEdge(entry[1]) - size);
    const int depth = EntryDepth(entry);
    // With size 32, entries of 16 x 16 and 48 x 48 both score 32, so depth decides; on a full tie
    // the earlier entry stays.
    if (best.empty() || distance < best_distance ||
        (distance == best_distance && depth > best_depth)) {
      best = entry;
      best_distance = distance;
      best_depth = depth;
    }
  }

  const std::uint32_t length = Dword(best, 8);
  const std::uint32_t offset = Dword(best, 12);
  // Testing offset first keeps the subtraction from wrapping; adding the two 32-bit values could
  // overflow.
  if (offset > file.size() || length > file.size() - offset) throw HostError("Stream read error");

  std::string one;
  PutWord(one, 0);
  PutWord(one, 1);
  PutWord(one, 1);
  one.append(best.substr(0, 12));  // size, colours, planes, depth, length
  // Replaces the old offset: the data now starts at 6 + 16 = 22.
  PutDword(one, std::uint32_t(kHeaderBytes + kEntryBytes));
  one.append(file.substr(offset, length));
  return one;
}

}  // namespace quenwick::host
