#include "support/temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumora::test {

TempDir::TempDir(const char* pattern) {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp(pattern, &error);
  if (made == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot make temp dir: " + message);
  }
  path_ = made;
  g_free(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* home = g_getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = home;
  }
  g_setenv("HOME", dir_.path().c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (dir_.path() + "/.local/share").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (dir_.path() + "/.config").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (dir_.path() + "/.cache").c_str(), TRUE);
  // Sockets (code-server's) go to a runtime folder of the test's own, as private as the
  // user's real one.
  const auto runtimeDir = dir_.path() + "/.run";
  std::filesystem::create_directories(runtimeDir);
  std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
  g_setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), TRUE);
}

TempHome::~TempHome() {
  if (hadHome_) {
    g_setenv("HOME", oldHome_.c_str(), TRUE);
  } else {
    g_unsetenv("HOME");
  }
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace lumora::test
