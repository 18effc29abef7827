#pragma once

#include <memory>
#include <string>

#include "runtime/process_runner.h"
#include "app/url_launcher.h"

namespace lumora::session {

// Opens URLs with the desktop's "xdg-open", found on PATH. The program is started detached:
// depending on the desktop it may run the browser in the foreground, which must neither
// hold us up nor die with us. The URL is passed as one argument, never through a shell.
class XdgOpenUrlLauncher final : public app::UrlLauncher {
 public:
  explicit XdgOpenUrlLauncher(std::shared_ptr<runtime::ProcessRunner> processes);

  // False when xdg-open is not on PATH or could not be started.
  runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable = nullptr) override;

 private:
  std::shared_ptr<runtime::ProcessRunner> processes_;
};

}  // namespace lumora::session
