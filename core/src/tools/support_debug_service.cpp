/*
 * Writes a text report about a tool installation, builds a mailto link that refers to it and opens
 * its folder in the file manager. The constructor fills the gaps in the environment, and the
 * report and mail text then draw on those values and on the task's log. A report is built in
 * memory, written to a temporary file and linked in under a free name. The mail carries the
 * report's path and the last log messages, so the report has to be written before the link is
 * built.
 */
#include "tools/support_debug_service.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"

namespace lumora::tools {

namespace {

// A failing uname yields "unknown", so a report can still be written.
std::string operatingSystemVersion() {
  struct utsname names {};
  if (uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.version;
}

// Checks the variables in the order in which the C library ranks them for messages, and treats an
// empty one as unset. "C" is the locale that applies when none is set.
std::string processLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// GLib's character functions used below expect valid UTF-8; invalid bytes are replaced here rather
// than rejected.
std::string validUtf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The text after the "T" of a local ISO-8601 date-time.
std::string timePart(TimePoint time) {
  auto text = formatLocalIsoDateTime(time);
  auto t = text.find('T');
  return t == std::string::npos ? text : text.substr(t + 1);
}

// Reads errno at the moment of the call, so cleanup that can change it must not run in between
// unless the value is saved and restored.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// One write may take fewer bytes than offered, so the loop drops what was written and goes on with
// the rest. A call interrupted by a signal is repeated; any other error throws.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throwErrno("Cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes `content` as a new private file in `directory` under `fileName`, or under
// fileName with "-2", "-3", ... before ".txt" when that name is taken. The content goes to
// a temporary file first and is linked in under the free name, so no report is replaced
// and none is ever seen half-written.
std::string createNewFile(const std::string& directory, const std::string& fileName, std::string_view content) {
  // The temporary file sits in the target directory because a hard link cannot cross file systems.
  std::string temp = directory + "/." + fileName + ".XXXXXX";
  // The call replaces the X characters in temp itself, so temp holds the real name from here on.
  int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("Cannot create a file in " + directory);
  try {
    writeAll(fd, content, temp);
    // Flushes the content to disk before a final name exists, so that a write error surfaces while
    // the temporary file can still be dropped.
    if (::fsync(fd) != 0) throwErrno("Cannot write " + temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  // Relies on the name ending in ".txt"; a name shorter than four characters would make the
  // subtraction wrap around.
  const std::string stem = fileName.substr(0, fileName.size() - 4);  // without ".txt"
  // Number 1 stands for the plain name, so the tries run from "x.txt" over "x-2.txt" up to
  // "x-999.txt", 999 names in all.
  for (int number = 1; number < 1000; ++number) {
    std::string target = directory + "/" + (number == 1 ? fileName : stem + "-" + std::to_string(number) + ".txt");
    // link fails with EEXIST if the name is taken, so testing and claiming the name are one step
    // and two writers cannot get the same one.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return target;
    }
    if (errno != EEXIST) {
      // unlink may overwrite errno, so the cause of the failed link is kept and put back for
      // throwErrno.
      int error = errno;
      ::unlink(temp.c_str());
      errno = error;
      throwErrno("Cannot write " + target);
    }
  }
  ::unlink(temp.c_str());
  errno = EEXIST;
  throwErrno("Cannot write a new report in " + directory);
}

}  // namespace

// Only values the caller left empty are filled in, which lets a caller fix the clock, version or
// home directory. The system version, locale and home directory are read once here; the version
// label and clock are called anew whenever they are needed.
SupportDebugService::SupportDebugService(std::shared_ptr<runtime::ProcessRunner> processRunner, Environment environment)
    : processRunner_(processRunner ? std::move(processRunner) : std::make_shared<runtime::ProcessRunner>()),
      environment_(std::move(environment)) {
  auto& env = environment_;
  if (!env.versionLabel) env.versionLabel = [] { return app::AppVersionInfo::versionLabel(); };
  if (env.operatingSystemVersion.empty()) env.operatingSystemVersion = operatingSystemVersion();
  if (env.localeName.empty()) env.localeName = processLocaleName();
  if (!env.clock) env.clock = [] { return std::chrono::system_clock::now(); };
  if (env.homeDirectory.empty()) {
    const char* home = g_getenv("HOME");
    // Without a usable HOME the report folder ends up below the current working directory.
    env.homeDirectory = home != nullptr && *home != '\0' ? home : ".";
  }
  if (env.supportEmail.empty()) env.supportEmail = app::trim(app::readCompileTimeEnv(app::kSupportEmailSetting));
}

std::string SupportDebugService::supportDirectory() const {
  return environment_.homeDirectory + "/.config/corvane-platform/support";
}

// Walks over whole characters, so a multi-byte one becomes a single underscore: "my tool/ü" gives
// "my_tool__". Slashes are replaced too, which keeps the key from adding a directory level. The
// stamp is inserted unchanged and must already suit a file name.
std::string SupportDebugService::reportFileName(std::string_view toolKey, std::string_view stamp) {
  std::string key = validUtf8(toolKey);
  std::string safe;
  for (const char* p = key.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    char c = *p;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    safe += keep ? c : '_';
  }
  return "debug-" + safe + "-" + std::string(stamp) + ".txt";
}

// Drops the fraction and everything after it, then replaces the colons: "2024-05-01T14:03:09.123"
// becomes "2024-05-01T14-03-09". Two reports within one second therefore share a stamp, and
// createNewFile tells them apart by number.
std::string SupportDebugService::fileTimeStamp(TimePoint time) {
  auto text = formatLocalIsoDateTime(time);
  if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot);
  for (auto& c : text) {
    if (c == ':') c = '-';
  }
  return text;
}

std::string SupportDebugService::buildDebugReport(const ToolInstallTask& task) const {
  // A task that has not started or finished has no time, and its line shows "-" instead.
  auto stamp = [](const std::optional<TimePoint>& time) {
    return time ? formatLocalIsoDateTime(*time) : std::string("-");
  };
  std::string report;
  auto line = [&report](const std::string& text) {
    report += text;
    report += '\n';
  };
  line("Lumora – Toolbox Debug-Report");
  line(std::string(50, '='));
  line("Erstellt am: " + formatLocalIsoDateTime(environment_.clock()));
  line("App-Version: " + environment_.versionLabel());
  line("Betriebssystem: linux");
  line("OS-Version: " + environment_.operatingSystemVersion);
  line("Locale: " + environment_.localeName);
  line("");
  line("Tool: " + task.name() + " (" + task.tool().executable + ")");
  line("Status: " + std::string(toString(task.status())));
  line("Gestartet: " + stamp(task.startedAt()));
  line("Beendet: " + stamp(task.finishedAt()));
  line("");
  line("Installationsprotokoll:");
  line(std::string(50, '-'));
  for (const auto& entry : task.log()) {
    // Entries carry just the time of day; the date can be taken from the start and end lines
    // above.
    line("[" + timePart(entry.timestamp) + "] [" + std::string(toString(entry.state)) + "] " + entry.message);
  }
  return report;
}

// The directory must exist before createNewFile puts its temporary file there. The clock is read
// once for the name and again inside the report, so the two times can differ slightly. Errors
// leave as exceptions through the task.
runtime::Task<std::string> SupportDebugService::writeDebugReport(std::shared_ptr<ToolInstallTask> task) {
  const std::string directory = supportDirectory();
  runtime::ensurePrivateDirectory(directory);
  const auto name = reportFileName(task->tool().executable, fileTimeStamp(environment_.clock()));
  co_return createNewFile(directory, name, buildDebugReport(*task));
}

// Counts characters, not bytes, so a cut never splits one: "Grüße Welt" with limit 5 gives
// "Grüße", a line break and "…". The marker comes on top of the limit.
std::string SupportDebugService::cutMailBody(std::string_view body, std::size_t limit) {
  std::string text = validUtf8(body);
  const auto length = static_cast<std::size_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
  if (length <= limit) return text;
  const char* end = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(limit));
  return std::string(text.c_str(), end) + "\n…";
}

// Works byte by byte, so "ü" (C3 BC in UTF-8) becomes "%C3%BC" and a space "%20". The loop
// variable must be unsigned: a negative char would give a negative index into kHex.
std::string SupportDebugService::encodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep =
        g_ascii_isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The log lines stand last in the body because the cut takes text from the end; the version, tool
// and report path are then the last to be lost.
std::string SupportDebugService::buildMailtoUri(const std::string& reportPath, const ToolInstallTask& task) const {
  const std::string subject = "Lumora Toolbox: Installation fehlgeschlagen – " + task.name();
  std::vector<std::string> lines{
      "Hallo Support-Team,",
      "",
      "bei der Installation von \"" + task.name() + "\" in der Lumora Toolbox ist ein Fehler aufgetreten.",
      "",
      "App-Version: " + environment_.versionLabel(),
      "System: linux (" + environment_.operatingSystemVersion + ")",
      "Tool: " + task.name() + " (" + task.tool().executable + ")",
      "",
      "Debug-Datei (bitte als Anhang beifügen):",
      reportPath,
      "",
      "Letzte Log-Zeilen:",
  };
  const auto& log = task.log();
  // The size is compared before subtracting, since an unsigned difference would wrap around for a
  // log shorter than kMailLogLines.
  const std::size_t first = log.size() > kMailLogLines ? log.size() - kMailLogLines : 0;
  for (std::size_t i = first; i < log.size(); ++i) lines.push_back("- " + log[i].message);
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  // The address comes from our own build; only its "@" stays as it is.
  gchar* address = g_uri_escape_string(environment_.supportEmail.c_str(), "@", FALSE);
  std::string uri = std::string("mailto:") + address;
  g_free(address);
  // The body is cut before encoding, as a later cut could split a "%XX" sequence. The limit thus
  // applies to the readable text, and the finished link can be longer.
  uri += "?subject=" + encodeUriComponent(subject) + "&body=" + encodeUriComponent(cutMailBody(body));
  return uri;
}

// Opens the folder that holds the file, not the file itself. A failed start is logged and returned
// as false, like an unsuccessful exit, so the caller has one result to check.
runtime::Task<bool> SupportDebugService::revealInFileManager(std::string filePath) {
  gchar* folder = g_path_get_dirname(filePath.c_str());
  runtime::ProcessRequest request;
  request.command.argv = {"xdg-open", folder};
  g_free(folder);
  request.collectOutput = false;
  try {
    auto result = co_await processRunner_->run(std::move(request), nullptr);
    co_return result.succeeded();
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[SupportDebug] Could not open the file manager: ") + error.what());
    co_return false;
  }
}

}  // namespace lumora::tools
