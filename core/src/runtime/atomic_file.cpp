/*
 * Replaces files by writing a temp file beside the target and renaming it over, and clears away
 * temp files left by interrupted writes. A write resolves symlinks first, because the folder, the
 * temp name and the kept mode all depend on the real target. The cleanup resolves the path in the
 * same way and recognises files by the same name prefix, so a change to the naming must fit both.
 */
#include "runtime/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "runtime/errors.h"

namespace lumora::runtime {

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit

// The result can always be opened as a folder: "a.txt" gives ".", "/a" gives "/" and "/x/y" gives
// "/x".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks at the last component by hand rather than with realpath(3), so that a
// link to a file that does not exist yet still leads to where that file belongs.
std::string resolveFinalSymlinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      throwErrno(errno, "Cannot inspect " + current);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    // One byte more than the reported size, so that a completely filled buffer reveals a link that
    // has grown: a 10-byte link gets 11 bytes. Some file systems report size 0 for links, hence
    // the fallback.
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throwErrno(errno, "Cannot read link " + current);
    // A link that grew between lstat and readlink: read it again next round.
    if (static_cast<std::size_t>(length) >= target.size()) continue;
    std::string next(target.data(), static_cast<std::size_t>(length));
    // A relative link counts from the folder that holds the link, so "/etc/a" pointing to "b"
    // leads to "/etc/b".
    current = next.starts_with('/') ? next : directoryOf(current) + "/" + next;
  }
  throwErrno(ELOOP, "Cannot resolve " + path);
}

std::string tempPrefixFor(std::string_view targetName) {
  return "." + std::string(targetName) + std::string(kTempInfix);
}

// The temp file until it has been renamed into place; closes and removes it otherwise.
class TempFile {
 public:
  explicit TempFile(const std::string& directory, const std::string& targetName)
      : path_(directory + "/" + tempPrefixFor(targetName) + "XXXXXX") {
    // mkostemp overwrites the six X characters in path_ with the name it chose. The file sits in
    // the target's folder because rename cannot cross file systems.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throwErrno(errno, "Cannot create a temp file in " + directory);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  void close() {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again when
    // this close fails; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throwErrno(errno, "Cannot write " + path_);
  }
  void renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno(errno, "Cannot replace " + target);
    // Set only after a successful rename, so a failed one still leaves the destructor to remove
    // the temp file.
    committed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

void writeAll(int fd, std::string_view bytes, const std::string& target) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Cannot write " + target);
    }
    // A write may take only part of the data: after 5000 of 8192 bytes the loop goes on with the
    // remaining 3192.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

mode_t modeFor(const std::string& target, FileMode mode) {
  if (!mode.keepExisting) return mode.bits;
  struct stat info {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  if (::stat(target.c_str(), &info) == 0) return info.st_mode & 07777;
  if (errno != ENOENT) throwErrno(errno, "Cannot inspect " + target);
  return mode.bits;
}

// Makes the rename itself durable. Some file systems cannot sync a folder; the data is
// already safe there as far as they allow, so that is not a failure.
void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "Cannot open " + directory);
  int result = ::fsync(fd);
  // Saved at once, because the close below may overwrite errno.
  int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL && error != ENOTSUP && error != EROFS) {
    throwErrno(error, "Cannot sync " + directory);
  }
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, FileMode mode) {
  const std::string target = resolveFinalSymlinks(path);
  const std::string directory = directoryOf(target);
  const mode_t bits = modeFor(target, mode);

  TempFile temp(directory, baseNameOf(target));
  // fchmod, unlike open's mode, ignores the umask, so the file gets exactly these bits.
  if (::fchmod(temp.fd(), bits) != 0) throwErrno(errno, "Cannot set the mode of " + temp.path());
  writeAll(temp.fd(), bytes, target);
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete content.
  if (::fsync(temp.fd()) != 0) throwErrno(errno, "Cannot sync " + temp.path());
  temp.close();
  temp.renameTo(target);
  syncDirectory(directory);
}

void ensurePrivateDirectory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) throwErrno(errno, "Cannot create " + path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throwErrno(errno, "Cannot inspect " + path);
  if (!S_ISDIR(info.st_mode)) throwErrno(ENOTDIR, "Cannot use " + path);
  // An already existing folder passes the mkdir call with its old mode, so the mode is checked
  // here. Special bits count too: 02700 is reset to 0700 just like 0755.
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    throwErrno(errno, "Cannot make " + path + " private");
  }
}

bool isAtomicWriteTempFile(std::string_view fileName, std::string_view targetName) {
  const std::string prefix = tempPrefixFor(targetName);
  // The 6 is the length of the random part. For "settings.json" the prefix ".settings.json.tmp-"
  // has 19 characters, so only names of exactly 25 can match.
  return fileName.size() == prefix.size() + 6 && fileName.starts_with(prefix);
}

std::size_t removeStaleTempFiles(const std::string& path, std::chrono::seconds minAge) {
  std::string target;
  try {
    target = resolveFinalSymlinks(path);
  } catch (const std::system_error&) {
    return 0;
  }
  const std::string directory = directoryOf(target);
  const std::string targetName = baseNameOf(target);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  // With a minimum age of 60 s at time 1000 the cutoff is 940: a file modified at 940 goes, one
  // modified at 941 stays.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(minAge.count());
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isAtomicWriteTempFile(entry->d_name, targetName)) continue;
    struct stat info {};
    // Does not follow links, so a symlink with a matching name fails the regular-file test below
    // and is kept.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_mtime > cutoff) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace lumora::runtime
