#include "runtime/preference_store.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/glib_ptr.h"
#include "runtime/time_format.h"

namespace lumora::runtime {

namespace {

constexpr const char* kFolderName = "lumora-toolbox";
// A temp file this old cannot belong to a write still in progress.
constexpr std::chrono::seconds kStaleTempAge{60};

void requireUtf8(const std::string& text, const char* what) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    throw std::invalid_argument(std::string("Preference ") + what + " is not valid UTF-8");
  }
}

// A compact UTC time for file names: 20261215T040506.123Z.
std::string fileNameTimestamp() {
  std::string text = formatIsoUtcNow();
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

PreferenceStore::PreferenceStore() : PreferenceStore(defaultDirectory()) {}

PreferenceStore::PreferenceStore(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + "/" + kFileName) {
  removeStaleTempFiles(path_, kStaleTempAge);
  load();
}

std::string PreferenceStore::defaultDirectory() { return std::string(g_get_user_data_dir()) + "/" + kFolderName; }

void PreferenceStore::load() {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path_.c_str(), &contents, &length, &error)) {
    GErrorPtr owned(error);
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
        g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOTDIR)) {
      return;
    }
    // Unreadable is handled like unparsable: start empty but never overwrite it unseen.
    corruptFilePending_ = true;
    AppLogger::error("[PreferenceStore] Cannot read " + path_ + " (" + error->message +
                     "); starting empty and keeping the file aside before the first change");
    return;
  }
  GCharPtr owned(contents);
  auto parsed = tryParse(std::string_view(contents, length));
  if (!parsed || !parsed->is_object()) {
    corruptFilePending_ = true;
    // The parser's message could quote a fragment of a secret; say only what is wrong.
    AppLogger::error("[PreferenceStore] " + path_ +
                     " is not a JSON object; starting empty and keeping the file aside before the first change");
    return;
  }
  values_ = std::move(*parsed);
}

std::optional<std::string> PreferenceStore::getString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool PreferenceStore::containsKey(const std::string& key) const { return getString(key).has_value(); }

std::vector<std::string> PreferenceStore::keys() const {
  std::vector<std::string> result;
  for (const auto& [key, value] : values_.items()) {
    if (value.is_string()) result.push_back(key);
  }
  return result;
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
  requireUtf8(key, "key");
  requireUtf8(value, "value");
  if (getString(key) == value) return;
  Json next = values_;
  next[key] = value;
  save(next);
  values_ = std::move(next);
}

void PreferenceStore::remove(const std::string& key) {
  if (!values_.contains(key)) return;
  Json next = values_;
  next.erase(key);
  save(next);
  values_ = std::move(next);
}

void PreferenceStore::save(const Json& values) {
  ensurePrivateDirectory(directory_);
  if (corruptFilePending_) keepCorruptFileAside();
  writeFileAtomically(path_, values.dump(2) + "\n", FileMode::exactly(0600));
}

void PreferenceStore::keepCorruptFileAside() {
  std::string aside = path_ + ".corrupt-" + fileNameTimestamp();
  for (int n = 1; pathExists(aside); ++n) aside = path_ + ".corrupt-" + fileNameTimestamp() + "-" + std::to_string(n);
  if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "Cannot move " + path_ + " aside");
  }
  corruptFilePending_ = false;
  AppLogger::info("[PreferenceStore] Kept the unreadable preferences file as " + aside);
}

}  // namespace lumora::runtime
