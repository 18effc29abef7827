#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"

namespace lumora::runtime {

// The app's key-value store of text values: one JSON object in `preferences.json`, in a
// private folder (0700) as a private file (0600), because it may hold secrets when no
// Secret Service is there.
//
// The file is read once, on construction. Every change is written at once and atomically,
// in call order; a change whose write fails throws std::system_error and leaves the store
// as it was. A value that is not a string reads as absent but is kept in the file. A file
// that is not a JSON object reads as empty and is moved aside, as
// preferences.json.corrupt-<UTC time>, before the first write replaces it.
class PreferenceStore {
 public:
  static constexpr const char* kFileName = "preferences.json";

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

  // Key and value must be valid UTF-8 (std::invalid_argument otherwise).
  void setString(const std::string& key, const std::string& value);
  // Removing an absent key writes nothing.
  void remove(const std::string& key);

  const std::string& directory() const { return directory_; }
  const std::string& filePath() const { return path_; }

 private:
  void load();
  void save(const Json& values);
  void keepCorruptFileAside();

  std::string directory_;
  std::string path_;
  Json values_ = Json::object();
  bool corruptFilePending_ = false;
};

}  // namespace lumora::runtime
