#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/process_runner.h"
#include "runtime/task.h"
#include "tools/local_date_time.h"
#include "tools/tool_install_queue_service.h"

namespace lumora::tools {

// Helps the user report a failed task: a plain-text debug report on disk, an e-mail draft
// to the support team that points to it, and the report's folder in the file manager.
class SupportDebugService {
 public:
  // What the report says about this computer; every empty field is filled from the real one.
  struct Environment {
    std::function<std::string()> versionLabel;  // AppVersionInfo
    std::string operatingSystemVersion;         // uname: system, release and version
    std::string localeName;                     // LC_ALL, LC_MESSAGES or LANG, else "C"
    std::function<TimePoint()> clock;           // the system clock
    std::string homeDirectory;                  // HOME, or "." when unset
    std::string supportEmail;                   // the SUPPORT_EMAIL build setting
  };

  static constexpr std::size_t kMailBodyLimit = 1800;
  static constexpr std::size_t kMailLogLines = 20;

  explicit SupportDebugService(std::shared_ptr<runtime::ProcessRunner> processRunner = nullptr,
                               Environment environment = {});

  std::string buildDebugReport(const ToolInstallTask& task) const;
  // Writes the report into HOME/.config/corvane-platform/support (a private folder) as a new
  // private file and returns its path. Never replaces an existing report: a second report
  // in the same second gets a numbered name. Throws when it cannot be written.
  runtime::Task<std::string> writeDebugReport(std::shared_ptr<ToolInstallTask> task);
  // A mailto URI with subject and body; the body names the report and the last log lines.
  std::string buildMailtoUri(const std::string& reportPath, const ToolInstallTask& task) const;
  // Opens the report's folder with xdg-open; true when it exits with 0.
  runtime::Task<bool> revealInFileManager(std::string filePath);

  // "debug-" + the key with everything outside [A-Za-z0-9_-] as "_" + "-" + stamp + ".txt".
  static std::string reportFileName(std::string_view toolKey, std::string_view stamp);
  // The local time as 2025-03-01T14-07-31.
  static std::string fileTimeStamp(TimePoint time);
  // The body's first `limit` characters, never a broken UTF-8 sequence, then "\n…".
  static std::string cutMailBody(std::string_view body, std::size_t limit = kMailBodyLimit);
  // encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) percent-encoded.
  static std::string encodeUriComponent(std::string_view text);

  const std::string& supportEmail() const { return environment_.supportEmail; }
  std::string supportDirectory() const;

 private:
  std::shared_ptr<runtime::ProcessRunner> processRunner_;
  Environment environment_;
};

}  // namespace lumora::tools
