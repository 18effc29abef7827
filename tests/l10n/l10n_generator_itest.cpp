/*
 * These tests run the Python script that generates the localisation code, as a separate process on
 * copies of the real catalogue files. The source folder is found through the CMake cache, the
 * files are copied to a temporary directory, and one of them is altered through a JSON edit. The
 * unchanged copy must generate successfully first; after that, each single mistake must end the
 * script with its own error message.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

using lumora::test::readFile;
using lumora::test::TempDir;
using lumora::test::writeFile;

namespace {

// The source folder this build was configured from, as CMake recorded it.
std::string sourceDir() {
  // Without the variable, the current directory is taken as the build directory.
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  std::ifstream cache(std::string(buildDir != nullptr ? buildDir : ".") + "/CMakeCache.txt");
  std::string line;
  const std::string prefix = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  // A cache that can't be opened also ends here, since the loop reads no lines. The empty result
  // is what the test asserts against before it uses any path.
  return {};
}

struct RunResult {
  // The value -1 remains if the process couldn't be started, and is also used if it was ended by a
  // signal, so it can't be confused with a real exit code.
  int exitCode = -1;
  std::string err;
};

RunResult generate(const std::string& dataDir, const std::string& outDir) {
  std::string script = sourceDir() + "/scripts/gen_l10n.py";
  std::string header = outDir + "/catalogue.h";
  std::string source = outDir + "/catalogue.cpp";
  // The array only borrows the strings' memory, so script, header and source must outlive the
  // call. The closing null pointer marks the end of the arguments for GLib.
  std::vector<const char*> argv{"python3", script.c_str(), "--data", dataDir.c_str(), "--header", header.c_str(),
                                "--source", source.c_str(), nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  RunResult result;
  // Standard output is discarded and only the error stream is captured, because the tests look for
  // messages there. The call blocks until the script has ended.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &err, &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  result.err = err;
  g_free(err);
  // GLib hands back the raw wait status, not the exit code, so it has to be decoded first.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A copy of the real catalogue sources with one file changed.
class CatalogueSources {
 public:
  CatalogueSources() {
    // All languages are copied along with the key list, so that an edited file is the one
    // difference from a valid catalogue.
    for (const char* name : {"keys.txt", "de.json", "en.json", "es.json", "fr.json", "it.json", "nl.json", "pl.json"}) {
      writeFile(dir_.file(name), readFile(sourceDir() + "/data/l10n/" + name));
    }
  }
  void edit(const std::string& language, const std::function<void(nlohmann::ordered_json&)>& change) {
    // The ordered JSON type keeps the keys in file order when the text is written back; the plain
    // type would sort them.
    auto json = nlohmann::ordered_json::parse(readFile(dir_.file(language + ".json")));
    change(json);
    writeFile(dir_.file(language + ".json"), json.dump(2));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace

TEST(CatalogueGenerator, RealSourcesGenerateAndMistakesStopTheBuild) {
  // With an empty source folder, every path below would start at the file system root and fail for
  // a misleading reason.
  ASSERT_FALSE(sourceDir().empty());
  TempDir out;
  {
    CatalogueSources sources;
    auto result = generate(sources.path(), out.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The key local_tool_check_progress becomes a camel-case method, and its two number
    // placeholders become long long parameters.
    EXPECT_NE(readFile(out.file("catalogue.h")).find("std::string localToolCheckProgress(long long checked, long long total) const"),
              std::string::npos);
  }
  struct Case {
    const char* what;
    std::string language;
    std::function<void(nlohmann::ordered_json&)> change;
    const char* message;
  };
  // Each entry makes one mistake in one language and names a piece of the expected message. The
  // type error is made in the German file, as the placeholder declarations edited here, under "@"
  // keys, are in that file.
  const std::vector<Case> cases = {
      {"missing key", "fr", [](auto& j) { j.erase("local_action_check"); }, "missing keys: ['local_action_check']"},
      {"unknown key", "it", [](auto& j) { j["local_action_chekc"] = "x"; }, "keys not in keys.txt"},
      {"renamed placeholder", "nl", [](auto& j) { j["local_clone_project_title"] = "{projekt} klonen"; }, "unknown placeholder"},
      {"lost placeholder", "es", [](auto& j) { j["local_tool_check_progress"] = "{checked} comprobadas"; }, "differ from the declared"},
      {"missing Polish form", "pl", [](auto& j) { j["local_org_project_count"].erase("many"); }, "missing plural categories ['many']"},
      {"foreign plural form", "en", [](auto& j) { j["local_org_project_count"]["few"] = "{count} projects"; }, "not used in en"},
      {"count left out", "de", [](auto& j) { j["local_org_project_count"]["other"] = "Projekte"; }, "must show the count"},
      {"plain text counted", "it", [](auto& j) { j["intro_title"] = {{"one", "a"}, {"other", "b"}}; }, "plain text expected"},
      {"empty text", "en", [](auto& j) { j["intro_title"] = " "; }, "empty text"},
      {"stray brace", "fr", [](auto& j) { j["local_clone_project_title"] = "Cloner {project"; }, "stray brace"},
      {"verbatim token lost", "it", [](auto& j) { j["local_remote_overview_clone_in_progress_message"] = "Clonazione…"; },
       "must keep exactly the tokens"},
      {"undeclared type", "de", [](auto& j) { j["@local_clone_progress"]["placeholders"]["count"]["type"] = "float"; },
       "type must be one of"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the mistakes from piling up, which would let an earlier one
    // trigger the error.
    CatalogueSources sources;
    sources.edit(c.language, c.change);
    auto result = generate(sources.path(), out.path());
    EXPECT_EQ(result.exitCode, 1) << c.what;
    // The exit code alone isn't enough, because Python also ends with 1 on an uncaught exception.
    // The message shows that the intended check refused the file.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
  }
}
