#pragma once
// The embedded browser behind a small class, so that only gtk_browser.cpp sees
// WebKit. A web view on an ephemeral data manager: no cache, cookies or storage
// on disk. The page is untrusted: its downloads, printing, dialogs, choosers,
// context menu, fullscreen, new windows, permission requests and addresses of
// other programs are all refused.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenwick::host {

class GtkBrowser {
 public:
  // Runs once per finished main-frame load, failed loads included, with the
  // main resource's raw bytes (nullopt when there are none), strictly in the
  // order the loads finished and never after the browser is destroyed.
  using Completion = std::function<void(std::optional<std::string> bytes)>;
  // Runs at most once, when the web process ends (or never starts) before the
  // first completion was handed out; says why. No completion follows it.
  using Gone = std::function<void(const std::string& why)>;

  // Throws HostError when WebKit cannot be loaded.
  GtkBrowser(Completion on_complete, Gone on_gone);
  ~GtkBrowser();
  GtkBrowser(const GtkBrowser&) = delete;
  GtkBrowser& operator=(const GtkBrowser&) = delete;

  // The view; the browser holds a reference of its own to it.
  GtkWidget* widget() const;
  // Starts the web process with an empty page whose completion is not
  // reported, so that the first real page comes sooner. No-op after Navigate.
  void Prewarm();
  // Starts loading `url` unchanged; returns at once. A file: `url` loads only
  // with `local_file` (tavro.ini named it); the page never goes to one.
  void Navigate(const std::string& url, bool local_file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenwick::host
