#include "host/linux/gtk_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/host.h"
#include "host/icon_file.h"

namespace quenwick::host {
namespace {

// The bytes of a regular file, up to one byte past kMaxIconFileBytes; nullopt
// for anything else. The open cannot wait (a FIFO without a writer would hold
// it for ever) and the kind is asked of what was opened, so that nothing put
// in the file's place after a look at its name is read.
std::optional<std::string> ReadIconBytes(const std::string& path) {
  const auto fail = [&](int error) {
    return HostError("Cannot open file \"" + path + "\". " + std::strerror(error));
  };
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fail(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kMaxIconFileBytes) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      throw fail(error);
    }
    if (n == 0) break;
    bytes.append(buffer, std::size_t(n));
  }
  close(fd);
  if (bytes.size() > kMaxIconFileBytes) throw HostError(kTooLargeForAnIcon);
  return bytes;
}

}  // namespace

GdkPixbuf* LoadIconFile(const std::string& path, int size) {
  const std::optional<std::string> bytes = ReadIconBytes(path);
  if (!bytes) return nullptr;
  const std::string icon = PickIconImage(*bytes, size);

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &error);
  if (loader == nullptr) {
    std::string message = error != nullptr ? error->message : "Icon image is not valid";
    g_clear_error(&error);
    throw HostError(message);
  }
  gboolean ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()),
                                        icon.size(), &error);
  // close() must run even after a failed write, or the loader complains when
  // it is finalized.
  GError* close_error = nullptr;
  gboolean closed = gdk_pixbuf_loader_close(loader, ok ? &error : &close_error);
  g_clear_error(&close_error);
  GdkPixbuf* pixbuf = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (pixbuf == nullptr) {
    std::string message = error != nullptr ? error->message : "Icon image is not valid";
    g_clear_error(&error);
    throw HostError(message);
  }
  g_clear_error(&error);
  return pixbuf;
}

}  // namespace quenwick::host
