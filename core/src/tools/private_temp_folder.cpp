/*
 * Makes a folder that only its owner can enter, writes new files into it, and removes it with its
 * contents when the object is destroyed. Creating and writing report failure by throwing
 * std::system_error with the errno value, while removal, which runs in the destructor, only logs.
 */
#include "tools/private_temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/app_logger.h"
#include "runtime/glib_ptr.h"

namespace lumora::tools {

namespace {

std::system_error errnoError(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// Removes the entries of the folder (one level; nothing we put there has sub-folders),
// then the folder. Entries are removed by name relative to the open folder, so nothing
// outside it can be reached.
void removeFolder(const std::string& path) {
  // O_NOFOLLOW makes this fail when the path has become a symbolic link, so no entries are deleted
  // through it.
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    // closedir closes the descriptor it was given; the duplicate keeps `folder` usable for
    // unlinkat.
    if (DIR* listing = ::fdopendir(::dup(folder))) {
      while (dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Linux reports EISDIR for a directory; the second call removes it only if it is empty.
        if (::unlinkat(folder, entry->d_name, 0) != 0 && errno == EISDIR) {
          ::unlinkat(folder, entry->d_name, AT_REMOVEDIR);
        }
      }
      ::closedir(listing);
    }
    ::close(folder);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    runtime::AppLogger::info("[Shell] Could not remove a private temp folder: " + std::string(std::strerror(errno)));
  }
}

}  // namespace

// With O_EXCL a name that already exists, even as a symbolic link, is an error and its target
// stays untouched.
void writeNewFileExclusively(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw errnoError(errno, "Cannot create " + path);
  // The code comes in as a value because close and unlink may change errno.
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return errnoError(code, "Cannot write " + path);
  };
  // The umask may have taken bits away; the caller asked for exactly these.
  if (::fchmod(fd, mode) != 0) throw fail(errno);
  const char* data = content.data();
  size_t left = content.size();
  // write may take fewer bytes than offered: if 4 of 10 are accepted, the next round starts at
  // byte 4 with 6 left.
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // close can still report a failed write. The descriptor must not be closed a second time, so
  // `fail` is not used here.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    throw errnoError(code, "Cannot write " + path);
  }
}

PrivateTempFolder::PrivateTempFolder(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  // g_mkdtemp_full replaces the X characters in place, so it needs a writable copy, and path_ is
  // taken from that copy afterwards.
  runtime::GCharPtr made(g_strdup(pattern.c_str()));
  if (g_mkdtemp_full(made.get(), 0700) == nullptr)
    throw errnoError(errno, "Cannot create a private folder in " + parent);
  path_ = made.get();
}

PrivateTempFolder::~PrivateTempFolder() { removeFolder(path_); }

// Using the same name twice throws, and the first file keeps its content.
std::string PrivateTempFolder::createFile(std::string_view name, std::string_view content, mode_t mode) {
  std::string file = path_ + "/" + std::string(name);
  writeNewFileExclusively(file, content, mode);
  return file;
}

}  // namespace lumora::tools
