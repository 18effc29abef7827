#include "runtime/preference_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/time_format.h"
#include "runtime/unique_fd.h"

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

// Holds an exclusive advisory lock on the lock file for its lifetime. flock, unlike fcntl
// locks, belongs to this open file alone, so nothing else in the process can drop it.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : file_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!file_.valid()) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot lock " + path);
    }
  }

 private:
  UniqueFd file_;
};

// Returns 0 or the errno of the failed read.
int readAll(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

PreferenceStore::PreferenceStore() : PreferenceStore(defaultDirectory()) {}

PreferenceStore::PreferenceStore(std::string directory)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + kFileName),
      lockPath_(directory_ + "/" + kLockFileName) {
  removeStaleTempFiles(path_, kStaleTempAge);
  load();
}

std::string PreferenceStore::defaultDirectory() { return std::string(g_get_user_data_dir()) + "/" + kFolderName; }

bool PreferenceStore::FileIdentity::operator==(const FileIdentity& other) const {
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (exists != other.exists) return false;
  return !exists || (device == other.device && inode == other.inode && size == other.size &&
                     same(modified, other.modified) && same(changed, other.changed));
}

PreferenceStore::FileIdentity PreferenceStore::identityFrom(const struct stat& info) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modified = info.st_mtim;
  identity.changed = info.st_ctim;
  return identity;
}

void PreferenceStore::refresh() const {
  struct stat info {};
  FileIdentity now;
  if (::stat(path_.c_str(), &info) == 0) now = identityFrom(info);
  if (loaded_ && *loaded_ == now) return;
  load();
}

void PreferenceStore::load() const {
  const auto previous = loaded_;
  values_ = Json::object();
  corruptFilePending_ = false;
  std::string contents;
  FileIdentity identity;
  int readError = 0;
  {
    UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
      readError = errno;
    } else {
      identity = identityFrom(info);
      readError = readAll(file.get(), contents);
    }
  }
  if (readError == ENOENT || readError == ENOTDIR) {
    loaded_ = FileIdentity{};
    return;
  }
  if (readError != 0) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) identity = identityFrom(info);
  }
  loaded_ = identity;
  // A version of the file already reported is not reported again.
  const bool firstLook = !previous || !(*previous == identity);
  if (readError != 0) {
    // Unreadable is handled like unparsable: start empty but never overwrite it unseen.
    corruptFilePending_ = true;
    if (firstLook) {
      AppLogger::error("[PreferenceStore] Cannot read " + path_ + " (" + std::strerror(readError) +
                       "); starting empty and keeping the file aside before the first change");
    }
    return;
  }
  auto parsed = tryParse(contents);
  if (!parsed || !parsed->is_object()) {
    corruptFilePending_ = true;
    // The parser's message could quote a fragment of a secret; say only what is wrong.
    if (firstLook) {
      AppLogger::error("[PreferenceStore] " + path_ +
                       " is not a JSON object; starting empty and keeping the file aside before the first change");
    }
    return;
  }
  values_ = std::move(*parsed);
}

std::optional<std::string> PreferenceStore::getString(const std::string& key) const {
  refresh();
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool PreferenceStore::containsKey(const std::string& key) const { return getString(key).has_value(); }

std::vector<std::string> PreferenceStore::keys() const {
  refresh();
  std::vector<std::string> result;
  for (const auto& [key, value] : values_.items()) {
    if (value.is_string()) result.push_back(key);
  }
  return result;
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
  requireUtf8(key, "key");
  requireUtf8(value, "value");
  change(key, value);
}

void PreferenceStore::remove(const std::string& key) { change(key, std::nullopt); }

bool PreferenceStore::hasValue(const std::string& key, const std::optional<std::string>& value) const {
  auto it = values_.find(key);
  if (!value) return it == values_.end();
  return it != values_.end() && it->is_string() && it->get_ref<const std::string&>() == *value;
}

void PreferenceStore::change(const std::string& key, const std::optional<std::string>& value) {
  refresh();
  if (hasValue(key, value)) return;
  ensurePrivateDirectory(directory_);
  FileLock lock(lockPath_);
  // Read again whatever the identity says: two writes within one tick of the file system's
  // clock can leave the same size and times, and a freed inode number can come back.
  load();
  if (hasValue(key, value)) return;
  Json next = values_;
  if (value) {
    next[key] = *value;
  } else {
    next.erase(key);
  }
  if (corruptFilePending_) keepCorruptFileAside();
  writeFileAtomically(path_, next.dump(2) + "\n", FileMode::exactly(0600));
  values_ = std::move(next);
  struct stat info {};
  // Our own write needs no read; should the stat fail, the next read simply reads again.
  loaded_ = ::stat(path_.c_str(), &info) == 0 ? std::optional(identityFrom(info)) : std::nullopt;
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
