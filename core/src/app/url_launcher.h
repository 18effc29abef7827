#pragma once

#include <gio/gio.h>

#include <string>

#include "runtime/task.h"

namespace lumora::app {

// Opens links outside the program: web pages in the browser, "mailto:" links in the mail
// program. Screens and services reach it through the registry.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;

  // True when a handler took the URL; false when the URL is not a valid absolute URI or no
  // handler could open it (logged). Throws CancelledError when cancelled.
  virtual runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable = nullptr) = 0;
};

// Hands URLs to the desktop's default handler for their scheme (the same lookup as
// "xdg-open"), without a shell in between.
class DesktopUrlLauncher : public UrlLauncher {
 public:
  runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable = nullptr) override;
};

}  // namespace lumora::app
