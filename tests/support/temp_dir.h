#pragma once

#include <string>

namespace lumora::test {

// A private folder made with g_dir_make_tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* pattern = "lumora-test-XXXXXX");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points HOME and the XDG folders at a fresh temporary folder for the life of the object.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldHome_;
  bool hadHome_ = false;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

}  // namespace lumora::test
