#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"

namespace lumora::runtime {

// The app's key-value store of text values: one JSON object in `preferences.json`, in a
// private folder (0700) as a private file (0600), because it may hold secrets when no
// Secret Service is there.
//
// Several processes may share the file (the app and any number of kestrix-cli runs). A read
// sees what another process wrote once the file changed (its inode, size or times); a
// change takes an advisory lock on preferences.json.lock beside the file, reads the file
// again, applies only this one change and writes the result atomically, so no process
// drops another's keys. A change whose write fails throws std::system_error and leaves the
// file as it was. A value that is not a string reads as absent but is kept in the file. A
// file that is not a JSON object reads as empty and is moved aside, as
// preferences.json.corrupt-<UTC time>, before the first write replaces it.
class PreferenceStore {
 public:
  static constexpr const char* kFileName = "preferences.json";
  static constexpr const char* kLockFileName = "preferences.json.lock";

  // In the user's data folder: $XDG_DATA_HOME/lumora-toolbox.
  PreferenceStore();
  explicit PreferenceStore(std::string directory);
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  static std::string defaultDirectory();

  std::optional<std::string> getString(const std::string& key) const;
  bool containsKey(const std::string& key) const;
  // Keys with text values, in file order.
  std::vector<std::string> keys() const;

  // Key and value must be valid UTF-8 (std::invalid_argument otherwise). Setting the value
  // a key already has writes nothing.
  void setString(const std::string& key, const std::string& value);
  // Removing an absent key writes nothing.
  void remove(const std::string& key);

  const std::string& directory() const { return directory_; }
  const std::string& filePath() const { return path_; }

 private:
  // What tells one version of the file from the next without reading it.
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& other) const;
  };
  static FileIdentity identityFrom(const struct stat& info);

  // Reads the file again when it is not the one last read.
  void refresh() const;
  void load() const;
  // Applies one change (a value, or nullopt to remove) under the lock.
  void change(const std::string& key, const std::optional<std::string>& value);
  bool hasValue(const std::string& key, const std::optional<std::string>& value) const;
  void keepCorruptFileAside();

  std::string directory_;
  std::string path_;
  std::string lockPath_;
  // The file as last read or written; reads refresh it, hence mutable.
  mutable Json values_ = Json::object();
  mutable bool corruptFilePending_ = false;
  mutable std::optional<FileIdentity> loaded_;
};

}  // namespace lumora::runtime
