// The browser in the window: whether it can be had, made on first use, and
// the pane it fills once the page is shown.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/linux/gtk_browser.h"
#include "host/linux/gtk_host_internal.h"
#include "host/page_address.h"
#include "host/stderr_lines.h"
#include "options/options.h"

namespace quenwick {

GtkWidget* GtkHost::browser_widget() const {
  return browser_ != nullptr ? browser_->widget() : nullptr;
}

void GtkHost::EnsureBrowser() {
  if (browser_ != nullptr) return;
  if (!browser_failure_.empty()) throw HostError(browser_failure_);
  // A page that is never drawn needs no GPU compositing, and without it the
  // page is asked for 40-80 ms sooner (README, Performance); nor the buffers
  // that would carry its frames to us, whose set-up costs this process about
  // 4.5 MiB. WebKit reads these before its first view; the web processes
  // inherit them, and the game gets the environment as we were started.
  if (!page_will_show_) {
    host::SetIfUnset("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    host::SetIfUnset("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  }
  browser_ = std::make_unique<host::GtkBrowser>(
      [this](std::optional<std::string> bytes) {
        Guard([&] {
          if (events_ == nullptr) return;
          std::optional<std::string> text;
          if (bytes.has_value()) text = DecodeAnsi(*bytes);
          events_->OnDocumentComplete(std::move(text));
        });
      },
      [this](const std::string& why) {
        BrowserFailed(why);
        Guard([&] {
          if (events_ != nullptr) events_->OnBrowserUnavailable();
        });
      });
  // Until the pane fills the window the page loads out of sight, in one pixel
  // under the loading picture. It is left unmapped there: a mapped view would
  // render along with every frame of the picture's animation, for nobody.
  gtk_overlay_add_overlay(GTK_OVERLAY(client_), browser_->widget());
}

void GtkHost::BrowserFailed(const std::string& why) {
  if (!browser_failure_.empty()) return;
  browser_failure_ = why;
  // The one line we write: a player who misses the advertisement, or its
  // owner, can learn why. Nothing else is reported.
  host::SayOnStderr(title_ + ": no advertisement: " + why);
}

void GtkHost::ShowBrowserPane() {
  browser_fills_ = true;
  page_will_show_ = true;
  gtk_widget_hide(image_);
  // Without a browser the pane stays empty; the launcher learns of it from
  // BrowserAvailable before it shows a page.
  if (!BrowserAvailable()) return;
  gtk_widget_show(browser_->widget());
  gtk_widget_queue_resize(browser_->widget());
}

bool GtkHost::BrowserAvailable() {
  if (browser_failure_.empty()) {
    try {
      EnsureBrowser();
    } catch (const HostError& error) {
      BrowserFailed(error.what());
    }
  }
  return browser_failure_.empty();
}

void GtkHost::PrepareBrowser() {
  page_will_show_ = true;
  if (BrowserAvailable()) browser_->Prewarm();
}

void GtkHost::Navigate(const std::string& url, PageSource source) {
  if (!MayOpenPage(url, source)) throw HostError("The page's address is refused");
  EnsureBrowser();
  browser_->Navigate(url, source == PageSource::kLocal);
}

}  // namespace quenwick
