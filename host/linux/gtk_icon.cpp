#include "host/linux/gtk_icon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/icon_file.h"

namespace quenwick::host {
namespace {

std::string ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    throw HostError("Cannot open file \"" + path + "\". " + std::strerror(error));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      // A folder opens but cannot be read; it is no more an icon than a file
      // we may not open.
      throw HostError("Cannot open file \"" + path + "\". " + std::strerror(error));
    }
    if (n == 0) break;
    bytes.append(buffer, std::size_t(n));
  }
  close(fd);
  return bytes;
}

}  // namespace

GdkPixbuf* LoadIconFile(const std::string& path, int size) {
  const std::string icon = PickIconImage(ReadWholeFile(path), size);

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
