#include "runtime/preference_store.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/json.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace lumora::runtime;
using lumora::test::readFile;
using lumora::test::TempDir;
using lumora::test::writeFile;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path);
  return info.st_mode & 07777;
}

bool isSymlink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Names in a folder, without the preference lock file, which stays once made.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name != PreferenceStore::kLockFileName) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Collects log records for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    previous_ = AppLogger::setSinkForTesting([this](LogLevel, const std::string& text) { records.push_back(text); });
  }
  ~LogCapture() { AppLogger::setSinkForTesting(previous_); }
  std::vector<std::string> records;

 private:
  AppLogger::Sink previous_;
};

}  // namespace

// ---- writeFileAtomically ----

TEST(AtomicFile, ModeIsExactOrKeptWhateverTheUmask) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    FileMode mode;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"new file, exact", std::nullopt, FileMode::exactly(0644), 0644},
      {"existing file, exact", 0644, FileMode::exactly(0600), 0600},
      {"existing file, kept", 0755, FileMode::keepExistingOr(0600), 0755},
      {"new file, kept falls back", std::nullopt, FileMode::keepExistingOr(0640), 0640},
  };
  TempDir dir;
  mode_t oldMask = ::umask(0077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".txt");
    if (c.existing) {
      writeFile(path, "old");
      ::chmod(path.c_str(), *c.existing);
    }
    writeFileAtomically(path, "new content", c.mode);
    EXPECT_EQ(readFile(path), "new content");
    EXPECT_EQ(modeOf(path), c.expected);
  }
  ::umask(oldMask);
}

TEST(AtomicFile, WritesThroughSymlinkChainsAndLinksStay) {
  TempDir dir;
  fs::create_directories(dir.file("real"));
  writeFile(dir.file("real/target.txt"), "old");
  fs::create_symlink("real/target.txt", dir.file("middle"));
  fs::create_symlink(dir.file("middle"), dir.file("link"));
  fs::create_symlink("real/not-yet.txt", dir.file("dangling"));

  writeFileAtomically(dir.file("link"), "through two links");
  writeFileAtomically(dir.file("dangling"), "created");

  EXPECT_TRUE(isSymlink(dir.file("link")));
  EXPECT_TRUE(isSymlink(dir.file("middle")));
  EXPECT_TRUE(isSymlink(dir.file("dangling")));
  EXPECT_EQ(readFile(dir.file("real/target.txt")), "through two links");
  EXPECT_EQ(readFile(dir.file("real/not-yet.txt")), "created");
  EXPECT_EQ(namesIn(dir.file("real")), (std::vector<std::string>{"not-yet.txt", "target.txt"}));
}

TEST(AtomicFile, FailureThrowsNamingThePathAndLeavesNoTempFile) {
  TempDir dir;
  fs::create_directories(dir.file("occupied"));
  fs::create_symlink("loop-b", dir.file("loop-a"));
  fs::create_symlink("loop-a", dir.file("loop-b"));
  const std::vector<std::string> targets = {
      dir.file("occupied"),        // rename onto a folder fails after the temp file was written
      dir.file("no-folder/file"),  // nowhere to put the temp file
      dir.file("loop-a"),          // a symlink loop has no target
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    try {
      writeFileAtomically(target, "content");
      ADD_FAILURE() << "expected an error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"loop-a", "loop-b", "occupied"}));
  EXPECT_TRUE(fs::is_empty(dir.file("occupied")));
}

TEST(AtomicFile, PrivateDirectoryIsCreatedOrTightened) {
  TempDir dir;
  ensurePrivateDirectory(dir.file("a/b/c"));
  EXPECT_EQ(modeOf(dir.file("a/b/c")), 0700u);
  fs::create_directories(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 0755);
  ensurePrivateDirectory(dir.file("open"));
  EXPECT_EQ(modeOf(dir.file("open")), 0700u);
  writeFile(dir.file("plain"), "");
  EXPECT_THROW(ensurePrivateDirectory(dir.file("plain")), std::system_error);
}

// ---- PreferenceStore ----

TEST(PreferenceStore, WritesInCallOrderAndReloadsWithPrivateModes) {
  TempDir root;
  const std::string dir = root.file("data/lumora-toolbox");
  {
    PreferenceStore store(dir);
    EXPECT_FALSE(fs::exists(dir)) << "reading alone must not create anything";
    store.setString("b", "1");
    store.setString("a", "2");
    store.setString("b", "3");
    store.setString("c", "ünïcode \"quoted\"\n");
    store.remove("a");
    store.remove("never-set");
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b", "c"}));
  }
  PreferenceStore reloaded(dir);
  EXPECT_EQ(reloaded.keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(reloaded.getString("b"), "3");
  EXPECT_EQ(reloaded.getString("c"), "ünïcode \"quoted\"\n");
  EXPECT_FALSE(reloaded.containsKey("a"));
  EXPECT_EQ(modeOf(reloaded.filePath()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  // A folder and file made by someone else are made private on the next write.
  ::chmod(dir.c_str(), 0755);
  ::chmod(reloaded.filePath().c_str(), 0644);
  reloaded.setString("d", "4");
  EXPECT_EQ(modeOf(reloaded.filePath()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(PreferenceStore, RejectedOrFailedWriteLeavesTheStoreAsItWas) {
  TempDir root;
  PreferenceStore store(root.file("prefs"));
  store.setString("kept", "yes");
  EXPECT_THROW(store.setString("bad", "\xff\xfe"), std::invalid_argument);
  EXPECT_THROW(store.setString("\xc3", "v"), std::invalid_argument);

  writeFile(root.file("blocker"), "a file where a folder should be");
  PreferenceStore blocked(root.file("blocker/prefs"));
  EXPECT_THROW(blocked.setString("k", "v"), std::system_error);
  EXPECT_FALSE(blocked.containsKey("k"));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(PreferenceStore(root.file("prefs")).keys(), (std::vector<std::string>{"kept"}));
}

TEST(PreferenceStore, NonStringValuesReadAsAbsentAndSurviveWrites) {
  TempDir root;
  const std::string original =
      R"({"n": 1, "z": null, "b": true, "o": {"x": "y"}, "l": ["s"], "s": "text", "replace": 2})";
  writeFile(root.file("prefs/preferences.json"), original);
  PreferenceStore store(root.file("prefs"));
  for (const char* key : {"n", "z", "b", "o", "l", "replace", "missing"}) {
    EXPECT_FALSE(store.getString(key).has_value()) << key;
    EXPECT_FALSE(store.containsKey(key)) << key;
  }
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"s"}));

  store.setString("replace", "now text");
  store.setString("new", "v");
  Json written = parseObject(readFile(store.filePath()));
  Json expected = parseObject(original);
  expected["replace"] = "now text";
  expected["new"] = "v";
  EXPECT_EQ(written, expected);
  store.remove("o");
  EXPECT_FALSE(parseObject(readFile(store.filePath())).contains("o"));
}

TEST(PreferenceStore, UnreadableFileStartsEmptyAndIsKeptAsideOnFirstWrite) {
  const std::vector<std::string> contents = {
      "", "not json", "[1, 2]", "\"text\"", "null", "{\"token\": ", "{\"a\": \"\xff\"}", "{\"a\": \"1\"} {}",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempDir root;
    const std::string dir = root.file("prefs");
    writeFile(dir + "/preferences.json", content);
    LogCapture logs;

    PreferenceStore store(dir);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_FALSE(store.containsKey("a"));
    EXPECT_EQ(readFile(store.filePath()), content) << "untouched until the first write";
    EXPECT_EQ(logs.records.size(), 1u);

    store.setString("k", "v");
    store.setString("k2", "v2");
    auto names = namesIn(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "preferences.json");
    EXPECT_TRUE(names[1].starts_with("preferences.json.corrupt-")) << names[1];
    EXPECT_EQ(readFile(dir + "/" + names[1]), content);
    EXPECT_EQ(PreferenceStore(dir).keys(), (std::vector<std::string>{"k", "k2"}));
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_NE(logs.records[1].find(names[1]), std::string::npos) << logs.records[1];
  }
}

TEST(PreferenceStore, SymlinkedFileStaysASymlink) {
  TempDir root;
  fs::create_directories(root.file("prefs"));
  writeFile(root.file("dotfiles/prefs.json"), R"({"a": "1"})");
  fs::create_symlink("../dotfiles/prefs.json", root.file("prefs/preferences.json"));

  PreferenceStore store(root.file("prefs"));
  EXPECT_EQ(store.getString("a"), "1");
  store.setString("b", "2");

  EXPECT_TRUE(isSymlink(store.filePath()));
  EXPECT_EQ(fs::read_symlink(store.filePath()), "../dotfiles/prefs.json");
  EXPECT_EQ(PreferenceStore(root.file("prefs")).keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(modeOf(root.file("dotfiles/prefs.json")), 0600u);
  EXPECT_EQ(namesIn(root.file("dotfiles")), (std::vector<std::string>{"prefs.json"}));
}

// ---- crash safety ----

namespace {

constexpr int kOtherKeys = 40;

// Long enough that a write spans several pages; the counter is spelled into the filler
// so that a torn or mixed file cannot pass as a whole value.
std::string valueFor(long n) {
  return std::to_string(n) + "|" +
         std::string(3000 + static_cast<std::size_t>(n % 997), static_cast<char>('a' + n % 26));
}

std::optional<long> counterIn(const std::string& value) {
  auto bar = value.find('|');
  if (bar == std::string::npos) return std::nullopt;
  long n = std::stol(value.substr(0, bar));
  if (value != valueFor(n)) return std::nullopt;
  return n;
}

// Runs in the forked child: loads the store, then writes counter values n+1, n+2, ...
// until killed, reporting each finished write on `report`.
[[noreturn]] void runWriter(const std::string& dir, int report) {
  try {
    PreferenceStore store(dir);
    long n = counterIn(store.getString("counter").value()).value();
    char ready = 'r';
    if (::write(report, &ready, 1) != 1) ::_exit(4);
    for (;;) {
      ++n;
      store.setString("counter", valueFor(n));
      if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
    }
  } catch (...) {
    ::_exit(3);
  }
}

struct Round {
  bool started = false;
  long lastReported = -1;
};

// Forks a writer, kills it with SIGKILL `delay` after it is ready, and tells what it reported.
Round killWriterAfter(const std::string& dir, std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    runWriter(dir, fds[1]);
  }
  ::close(fds[1]);
  Round round;
  char ready = 0;
  round.started = ::read(fds[0], &ready, 1) == 1;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  round.started = round.started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  long n = 0;
  while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) round.lastReported = n;
  ::close(fds[0]);
  return round;
}

}  // namespace

TEST(PreferenceStoreCrash, KilledWriterAlwaysLeavesTheOldOrTheNewValue) {
  TempDir root;
  const std::string dir = root.file("data/lumora-toolbox");
  {
    PreferenceStore seed(dir);
    for (int i = 0; i < kOtherKeys; ++i) seed.setString("other" + std::to_string(i), "value " + std::to_string(i));
    seed.setString("counter", valueFor(0));
  }
  const std::string path = dir + "/" + PreferenceStore::kFileName;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 4000);

  long current = 0;
  int rounds = 0;
  int advancedPastReport = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    Round round = killWriterAfter(dir, std::chrono::microseconds(delayMicros(random)));
    ASSERT_TRUE(round.started) << "round " << rounds;
    long reported = round.lastReported < 0 ? current : round.lastReported;

    auto parsed = tryParse(readFile(path));
    ASSERT_TRUE(parsed && parsed->is_object()) << "round " << rounds;
    ASSERT_TRUE((*parsed)["counter"].is_string());
    auto onDisk = counterIn((*parsed)["counter"].get<std::string>());
    ASSERT_TRUE(onDisk.has_value()) << "torn value in round " << rounds;
    // The last write reported done, or the one in flight when the kill came.
    ASSERT_TRUE(*onDisk == reported || *onDisk == reported + 1)
        << "round " << rounds << ": file has " << *onDisk << ", writer reported " << reported;
    for (int i = 0; i < kOtherKeys; ++i) {
      ASSERT_EQ((*parsed)["other" + std::to_string(i)], "value " + std::to_string(i));
    }
    ASSERT_EQ(modeOf(path), 0600u);
    ASSERT_EQ(modeOf(dir), 0700u);
    if (*onDisk == reported + 1) ++advancedPastReport;
    current = *onDisk;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("killedBetweenRenameAndReport", advancedPastReport);
  EXPECT_GE(rounds, 50);
  EXPECT_GT(current, 0) << "the writers never got a write done";

  // Whatever temp files the kills left are ignored by a load, and swept once stale.
  std::vector<std::string> leftovers;
  for (const auto& name : namesIn(dir)) {
    if (name == PreferenceStore::kFileName) continue;
    ASSERT_TRUE(isAtomicWriteTempFile(name, PreferenceStore::kFileName)) << name;
    leftovers.push_back(name);
  }
  RecordProperty("tempFilesLeft", static_cast<int>(leftovers.size()));
  {
    PreferenceStore after(dir);
    EXPECT_EQ(counterIn(after.getString("counter").value()), current);
    EXPECT_EQ(after.keys().size(), static_cast<std::size_t>(kOtherKeys + 1));
  }
  const auto longAgo = std::chrono::system_clock::now() - std::chrono::minutes(5);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(longAgo), 0},
                             {std::chrono::system_clock::to_time_t(longAgo), 0}};
  for (const auto& name : leftovers) ::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0);
  PreferenceStore sweeper(dir);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{PreferenceStore::kFileName}));
}

// ---- several processes on one file ----

namespace {

constexpr const char* kChildDirVariable = "LUMORA_TEST_PREFERENCE_CHILD_DIR";
constexpr const char* kChildRoleVariable = "LUMORA_TEST_PREFERENCE_CHILD_ROLE";
constexpr int kWritesPerProcess = 200;

void writeNumberedKeys(PreferenceStore& store, const std::string& prefix) {
  for (int i = 0; i < kWritesPerProcess; ++i) store.setString(prefix + std::to_string(i), "value " + std::to_string(i));
}

// Runs this test program again as a real second process, running only
// PreferenceStoreChild.Run in the given role on the given folder.
pid_t startChild(const std::string& dir, const std::string& role) {
  std::vector<std::string> variables = {std::string(kChildDirVariable) + "=" + dir,
                                        std::string(kChildRoleVariable) + "=" + role};
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=PreferenceStoreChild.Run";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data());
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Skipped in a normal run; the tests below start it as their second process.
TEST(PreferenceStoreChild, Run) {
  const char* dir = g_getenv(kChildDirVariable);
  const char* role = g_getenv(kChildRoleVariable);
  if (dir == nullptr || role == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  PreferenceStore store(dir);
  if (std::string(role) == "writer") {
    writeFile(std::string(dir) + "/../child-ready", "");
    writeNumberedKeys(store, "child-");
  } else {
    store.setString("shared", "after");
    store.remove("gone");
    store.setString("added", "by the other process");
  }
}

TEST(PreferenceStoreProcesses, InterleavedWritersKeepEveryKey) {
  TempDir root;
  const std::string dir = root.file("prefs");
  PreferenceStore store(dir);
  store.setString("seed", "before both");
  pid_t child = startChild(dir, "writer");
  ASSERT_TRUE(waitForFile(root.file("child-ready"), std::chrono::seconds(20)));
  writeNumberedKeys(store, "parent-");
  ASSERT_EQ(waitForExit(child), 0);

  std::set<std::string> expected = {"seed"};
  for (int i = 0; i < kWritesPerProcess; ++i) {
    expected.insert("parent-" + std::to_string(i));
    expected.insert("child-" + std::to_string(i));
  }
  auto onDisk = PreferenceStore(dir).keys();
  EXPECT_EQ(std::set<std::string>(onDisk.begin(), onDisk.end()), expected);
  auto seenHere = store.keys();
  EXPECT_EQ(std::set<std::string>(seenHere.begin(), seenHere.end()), expected);
  EXPECT_EQ(store.getString("child-199"), "value 199");
  EXPECT_EQ(modeOf(store.filePath()), 0600u);
  EXPECT_EQ(modeOf(dir + "/" + PreferenceStore::kLockFileName), 0600u);
}

TEST(PreferenceStoreProcesses, AReadSeesWhatAnotherProcessWrote) {
  TempDir root;
  const std::string dir = root.file("prefs");
  PreferenceStore store(dir);
  store.setString("shared", "before");
  store.setString("gone", "soon");
  ASSERT_EQ(store.getString("shared"), "before");

  ASSERT_EQ(waitForExit(startChild(dir, "change")), 0);
  EXPECT_EQ(store.getString("shared"), "after");
  EXPECT_FALSE(store.containsKey("gone"));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"shared", "added"}));

  // Writing what the other process already wrote writes nothing; a later change of ours
  // keeps theirs.
  auto inode = [&store] {
    struct stat info {};
    ::stat(store.filePath().c_str(), &info);
    return info.st_ino;
  };
  const auto before = inode();  // every write renames a new file into place
  store.setString("shared", "after");
  store.remove("gone");
  EXPECT_EQ(inode(), before);
  store.setString("mine", "1");
  EXPECT_EQ(PreferenceStore(dir).getString("added"), "by the other process");
}
