/*
 * Runs install and uninstall sessions of the workspace service with small shell-script plans and
 * checks the events they stream, how cancelling ends them, and which tool statuses are shown or
 * stored afterwards. A test sets the plans first, then starts a session and drives its progress
 * stream to the end through runUntilComplete. Messages and terminal states tell what the session
 * reported, while marker files tell what its scripts really did. A cancel event can arrive while
 * the step's processes are still being stopped, so tests wait for sessionWorkFinished before they
 * conclude from a missing marker that a later step did not run.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "tools/corvane_platform_extension_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

// Hands the session engine plans of the test's own, so no real plan (and no network) runs.
struct InstallSessionTestAccess {
  using Plans = std::map<std::string, tools::InstallPlan>;
  // Both maps are copied into the callback, so callers may pass temporaries and the lookup still
  // works after this returns. A second call replaces the earlier plans as a whole; the ensure test
  // relies on that to give "cv" a new plan for each of its cases.
  static void usePlans(DeveloperWorkspaceService& service, Plans installs, Plans removals) {
    service.planOverride_ = [installs, removals](DeveloperWorkspaceService::PlanSessionKind kind,
                                                 const std::string& key) -> std::optional<tools::InstallPlan> {
      const auto& plans = kind == DeveloperWorkspaceService::PlanSessionKind::install ? installs : removals;
      auto found = plans.find(key);
      // An unknown key gives an empty plan rather than nullopt. The session then has no steps to
      // run, which the empty-plan test expects to end in a failure naming the key.
      return found != plans.end() ? found->second : tools::InstallPlan{};
    };
  }
  // The sink is written through a raw pointer while the task runs, so the vector must outlive the
  // task. The cancel callback is taken by value because the coroutine may use it after the
  // caller's argument is gone.
  static runtime::Task<bool> ensureCvCliInstalled(DeveloperWorkspaceService& service, std::vector<std::string>* sink,
                                                  std::function<bool()> shouldCancel) {
    std::function<void(const std::string&)> onMessage = [sink](const std::string& m) { sink->push_back(m); };
    co_return co_await service.ensureCvCliInstalled(std::move(onMessage), std::move(shouldCancel));
  }
};

}  // namespace lumora::workspace

using namespace lumora;
using tools::DeveloperToolInstallState;
using tools::InstallStep;
using tools::ToolInstallProgress;
using Access = workspace::InstallSessionTestAccess;

namespace {

using Clock = std::chrono::steady_clock;

// Real bash, recorders for sudo and pkexec, a private HOME, PATH and system root.
struct SessionWorld {
  SessionWorld() {
    workspace::DeveloperWorkspaceService::Options options;
    options.privilegeCommands = {world.sudo.path(), world.pkexec.path()};
    options.temporaryDirectory = world.temp.path();
    options.rootDirectory = root.path();
    options.appVersion = [] { return std::string("1.0.0"); };
    service = std::make_unique<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(prefs.path()), world.processRunner, options);
  }
  // The body runs before the members are destroyed, so the wait happens while the service and the
  // folders its scripts write to still exist.
  ~SessionWorld() {
    // Cancelled sessions may still be taking their process groups down.
    runtime::runUntilComplete(service->sessionWorkFinished());
  }
  // The path comes back unquoted: fit for filesystem checks as it is, but a script has to wrap it
  // in shellQuote.
  std::string marker(const std::string& name) const { return files.file(name); }

  test::PrivilegeWorld world;
  test::TempDir prefs;
  test::TempDir root;
  test::TempDir files;
  // Declared last and so destroyed first, while the process runner and the temporary folders it
  // was given are still alive.
  std::unique_ptr<workspace::DeveloperWorkspaceService> service;
};

// Takes the session by value, so the coroutine frame keeps it alive until the stream ends, even
// when the caller passes a temporary. An empty optional from next() marks that end.
runtime::Task<std::vector<ToolInstallProgress>> readAll(tools::ToolInstallSession session) {
  std::vector<ToolInstallProgress> events;
  while (auto event = co_await session.progress.next()) events.push_back(*event);
  co_return events;
}

// Reads until an event with this message arrived (inclusive).
runtime::Task<std::vector<ToolInstallProgress>> readUntil(runtime::EventStream<ToolInstallProgress>* stream,
                                                          std::string message) {
  std::vector<ToolInstallProgress> events;
  // The stream is only borrowed, so events after the wanted message stay in it for the next
  // reader. If the stream ends first, the loop ends too and the result lacks the message; a caller
  // that depends on it has to check.
  while (auto event = co_await stream->next()) {
    events.push_back(*event);
    if (event->message == message) break;
  }
  co_return events;
}

// Reads a single event and gives nullopt once the stream has ended, which lets a test assert that
// nothing follows.
runtime::Task<std::optional<ToolInstallProgress>> nextEvent(runtime::EventStream<ToolInstallProgress>* stream) {
  co_return co_await stream->next();
}

std::vector<std::string> messages(const std::vector<ToolInstallProgress>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

// Terminal states of the events, in order: exactly one, and last, in a sound session.
std::vector<DeveloperToolInstallState> terminalStates(const std::vector<ToolInstallProgress>& events) {
  std::vector<DeveloperToolInstallState> out;
  for (const auto& e : events) {
    if (e.state != DeveloperToolInstallState::running) out.push_back(e.state);
  }
  return out;
}

// Alive means running: a zombie left for init to reap has been stopped.
bool processRuns(pid_t pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  gchar* contents = nullptr;
  // No readable stat file means the process has gone and was already reaped.
  if (!g_file_get_contents(stat.c_str(), &contents, nullptr, nullptr)) return false;
  std::string text(contents);
  g_free(contents);
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the right. In "4711 (sleep) S 1" the state letter sits two characters after
  // the last parenthesis, here 'S', which counts as running; 'Z' and 'X' do not.
  auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// stol skips the line end that echo writes but throws on an empty file, so call this only after
// the script is known to have written its pid.
pid_t pidFrom(const std::string& file) { return static_cast<pid_t>(std::stol(test::readFile(file))); }

TEST(InstallSession, RunsTheStepsInOrderAndForwardsTrimmedNonBlankLines) {
  struct Case {
    bool install;
    std::string terminal;
  };
  for (const auto& c : {Case{true, "Installation abgeschlossen."}, Case{false, "Deinstallation abgeschlossen."}}) {
    SCOPED_TRACE(c.terminal);
    SessionWorld w;
    // The first script covers the line handling: "  eins  " must arrive as "eins" and the line of
    // blanks must give no event. The second prints "drei" without a line end, so the last piece of
    // output has to be delivered when the step ends, not only when a newline comes.
    tools::InstallPlan plan{{"Erster Schritt", "echo '  eins  '; echo '   '; echo zwei", false, false},
                            {"Zweiter Schritt", "printf drei", false, false}};
    Access::usePlans(*w.service, {{"jq", plan}}, {{"jq", plan}});
    auto session = c.install ? w.service->installTool("jq") : w.service->uninstallTool("jq");
    auto events = runtime::runUntilComplete(readAll(std::move(session)));
    EXPECT_EQ(messages(events), (std::vector<std::string>{"Starte: Erster Schritt", "eins", "zwei",
                                                          "Starte: Zweiter Schritt", "drei", c.terminal}));
    EXPECT_EQ(terminalStates(events), std::vector{DeveloperToolInstallState::success});
  }
}

TEST(InstallSession, StopsAtTheFirstFailingStepWithItsExitCode) {
  struct Case {
    bool install;
    std::string failure;
  };
  // Installing and removing word the failure differently, so each case carries its full text. The
  // 3 in both comes from the second step's "exit 3".
  for (const auto& c : {Case{true, "Fehlgeschlagen bei: Zweiter Schritt (Exit-Code 3)"},
                        Case{false, "Zweiter Schritt fehlgeschlagen (Exit-Code 3)."}}) {
    SCOPED_TRACE(c.failure);
    SessionWorld w;
    tools::InstallPlan plan{{"Erster Schritt", "true", false, false},
                            {"Zweiter Schritt", "echo kaputt; exit 3", false, false},
                            {"Dritter Schritt", "touch " + tools::shellQuote(w.marker("third")), false, false}};
    Access::usePlans(*w.service, {{"jq", plan}}, {{"jq", plan}});
    auto session = c.install ? w.service->installTool("jq") : w.service->uninstallTool("jq");
    auto events = runtime::runUntilComplete(readAll(std::move(session)));
    EXPECT_EQ(messages(events),
              (std::vector<std::string>{"Starte: Erster Schritt", "Starte: Zweiter Schritt", "kaputt", c.failure}));
    EXPECT_EQ(terminalStates(events), std::vector{DeveloperToolInstallState::failure});
    // The messages show that the third step was not announced; the missing marker shows that it
    // was not run silently either.
    EXPECT_FALSE(std::filesystem::exists(w.marker("third")));
  }
}

TEST(InstallSession, AnEmptyPlanFailsAtOnceNamingTheKey) {
  SessionWorld w;
  // With both maps empty, each lookup gives an empty plan, whatever the key.
  Access::usePlans(*w.service, {}, {});
  auto install = runtime::runUntilComplete(readAll(w.service->installTool("claude-desktop")));
  // A single event means that no "Starte:" line comes before the failure. The assertion also
  // guards the index below.
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0].message, "Für \"claude-desktop\" ist keine Installation hinterlegt.");
  EXPECT_EQ(install[0].state, DeveloperToolInstallState::failure);
  auto removal = runtime::runUntilComplete(readAll(w.service->uninstallTool("brew")));
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].message, "Für \"brew\" ist keine Deinstallation hinterlegt.");
  EXPECT_EQ(removal[0].state, DeveloperToolInstallState::failure);
}

TEST(InstallSession, EventsWaitUntilTheSessionIsRead) {
  SessionWorld w;
  Access::usePlans(*w.service, {{"jq", {{"Schritt", "echo da", false, false}}}}, {});
  auto session = w.service->installTool("jq");
  // The work runs without a reader; reading later still yields every event.
  runtime::runUntilComplete(w.service->sessionWorkFinished());
  auto events = runtime::runUntilComplete(readAll(std::move(session)));
  EXPECT_EQ(messages(events), (std::vector<std::string>{"Starte: Schritt", "da", "Installation abgeschlossen."}));
}

TEST(InstallSession, CancelEndsTheWholeProcessGroupWithOneCancelEvent) {
  SessionWorld w;
  // Quoted once for the whole script: the shell joins the quoted folder and the plain "/sleep.pid"
  // that follows it into one word.
  const std::string dir = tools::shellQuote(w.files.path());
  // A background sleep, and a child that ignores SIGTERM: only SIGKILL to the group ends it.
  const std::string script = "sleep 300 & echo $! > " + dir +
                             "/sleep.pid\n"
                             "bash -c 'trap \"\" TERM; echo $$ > \"$0/stubborn.pid\"; while :; do sleep 0.2; done' " +
                             dir +
                             " &\n"
                             "while [ ! -s " +
                             dir +
                             "/stubborn.pid ]; do sleep 0.05; done\n"
                             "echo bereit\n"
                             "wait\n";
  // The script prints "bereit" only after sleep.pid was written and stubborn.pid is no longer
  // empty, and the child writes its pid after setting its trap. Once "bereit" has been read, both
  // files can be parsed and SIGTERM is already being ignored. The child receives the folder as $0,
  // which avoids quoting inside its quoted script.
  Access::usePlans(*w.service,
                   {{"brew",
                     {{"Homebrew sicherstellen", script, false, false},
                      {"Danach", "touch " + tools::shellQuote(w.marker("after")), false, false}}}},
                   {});
  auto session = w.service->installTool("brew");
  // Borrows the stream instead of moving the session, because the session is still needed for the
  // cancel requests.
  auto before = runtime::runUntilComplete(readUntil(&session.progress, "bereit"));
  ASSERT_EQ(messages(before), (std::vector<std::string>{"Starte: Homebrew sicherstellen", "bereit"}));
  const pid_t sleeper = pidFrom(w.marker("sleep.pid"));
  const pid_t stubborn = pidFrom(w.marker("stubborn.pid"));
  // Both must be seen running first; otherwise finding them stopped at the end would prove nothing
  // about the cancel.
  ASSERT_TRUE(processRuns(sleeper));
  ASSERT_TRUE(processRuns(stubborn));

  // Asked twice on purpose: the second request must not add an event, which shows below when the
  // stream ends right after the one cancel event.
  session.requestCancel();
  session.requestCancel();
  auto cancelled = runtime::runUntilComplete(nextEvent(&session.progress));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->message, "Installation abgebrochen.");
  EXPECT_EQ(cancelled->state, DeveloperToolInstallState::cancelled);
  EXPECT_FALSE(runtime::runUntilComplete(nextEvent(&session.progress)).has_value());

  // The step ends once the group is gone: SIGTERM for the sleep, SIGKILL five seconds later
  // for the stubborn child.
  const auto start = Clock::now();
  runtime::runUntilComplete(w.service->sessionWorkFinished());
  // The clock starts only after the cancel event was read, when part of the five seconds may
  // already have passed, hence the bound of four. It also shows that the event does not wait for
  // the group: had it come after the SIGKILL, hardly any waiting would be left here.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(processRuns(sleeper));
  EXPECT_FALSE(processRuns(stubborn));
  EXPECT_FALSE(std::filesystem::exists(w.marker("after")));
  session.requestCancel();  // after the end: nothing happens
  EXPECT_TRUE(session.progress.finished());
}

TEST(InstallSession, TheCancelEventNamesTheKindOfSession) {
  struct Case {
    bool install;
    std::string cancelled;
  };
  for (const auto& c : {Case{true, "Installation abgebrochen."}, Case{false, "Deinstallation abgebrochen."}}) {
    SCOPED_TRACE(c.cancelled);
    SessionWorld w;
    // The "bereit" line proves that the step is under way, so the cancel hits a running script and
    // not a session that has yet to start. The long sleep keeps it from finishing by itself.
    tools::InstallPlan plan{{"Langsam", "echo bereit; sleep 300", false, false},
                            {"Danach", "touch " + tools::shellQuote(w.marker("after")), false, false}};
    Access::usePlans(*w.service, {{"jq", plan}}, {{"jq", plan}});
    auto session = c.install ? w.service->installTool("jq") : w.service->uninstallTool("jq");
    runtime::runUntilComplete(readUntil(&session.progress, "bereit"));
    session.requestCancel();
    auto rest = runtime::runUntilComplete(readAll(std::move(session)));
    // The events up to "bereit" were read before, so the rest is the cancel event alone.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].message, c.cancelled);
    EXPECT_EQ(rest[0].state, DeveloperToolInstallState::cancelled);
    // Without this wait the marker could be checked while the first step is still being stopped,
    // too early to tell whether the second one follows.
    runtime::runUntilComplete(w.service->sessionWorkFinished());
    EXPECT_FALSE(std::filesystem::exists(w.marker("after")));
  }
}

TEST(InstallSession, ARootStepThroughPkexecIsWaitedForBeforeTheCancelEvent) {
  struct Case {
    std::string name;
    bool passwordlessSudo;
    bool waitsForTheStep;
  };
  for (const auto& c : {Case{"sudo relays the signal", true, false}, Case{"pkexec is out of reach", false, true}}) {
    SCOPED_TRACE(c.name);
    SessionWorld w;
    // The stand-in keeps running through SIGTERM the way a root process would.
    const std::string hook =
        "trap '' TERM\n"
        "echo läuft\n"
        "sleep 1\n"
        "touch \"$rec/finished\"\n";
    if (c.passwordlessSudo) {
      // A successful validation sends the root step through sudo. This hook sets no trap, so the
      // relayed signal ends it during its sleep, before it can touch "finished".
      w.world.sudo.setValidateExitCode(0);
      w.world.sudo.setHook("echo läuft\nsleep 30\ntouch \"$rec/finished\"\n");
    } else {
      // A signal ignored by the shell stays ignored in the sleep it starts, so the hook runs its
      // full second and touches "finished" in spite of the cancel.
      w.world.pkexec.setHook(hook);
    }
    // The last flag makes the first step run with administrator rights, through sudo or pkexec
    // depending on the case. The second step has it off and would run as the user.
    Access::usePlans(*w.service,
                     {{"snap",
                       {{"Paket installieren", "apt-get install -y snapd", false, true},
                        {"Danach", "touch " + tools::shellQuote(w.marker("after")), false, false}}}},
                     {});
    auto session = w.service->installTool("snap");
    runtime::runUntilComplete(readUntil(&session.progress, "läuft"));
    session.requestCancel();
    // The hooks write to $rec, the folder of the recorder that ran them, so the file is looked for
    // with the recorder this case uses.
    const std::string finished = (c.passwordlessSudo ? w.world.sudo : w.world.pkexec).folder() + "/finished";
    auto rest = runtime::runUntilComplete(readAll(session));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().message, "Installation abgebrochen.");
    EXPECT_EQ(terminalStates(rest), std::vector{DeveloperToolInstallState::cancelled});
    if (c.waitsForTheStep) {
      // The first message is a notice and not an end: the terminal states checked above hold one
      // entry for these two events. The file is then checked without waiting for the session work,
      // since the point is that the step was over before the cancel event came.
      EXPECT_EQ(messages(rest),
                (std::vector<std::string>{"Abbruch angefordert: Der laufende Schritt mit Administratorrechten lässt "
                                          "sich nicht abbrechen. Warte auf sein Ende…",
                                          "Installation abgebrochen."}));
      // The step had ended when the cancel event came.
      EXPECT_TRUE(std::filesystem::exists(finished));
    } else {
      EXPECT_EQ(messages(rest), std::vector<std::string>{"Installation abgebrochen."});
      // Here the cancel event does not wait for the step, so a missing file says something only
      // once the work has ended.
      runtime::runUntilComplete(w.service->sessionWorkFinished());
      EXPECT_FALSE(std::filesystem::exists(finished));
    }
    runtime::runUntilComplete(w.service->sessionWorkFinished());
    EXPECT_FALSE(std::filesystem::exists(w.marker("after")));
  }
}

// Uses the key as both executable and name and leaves the other fields at their defaults, so two
// statuses built from the same arguments compare equal.
tools::DeveloperToolStatus statusOf(const std::string& key, bool installed) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.name = key;
  status.installed = installed;
  return status;
}

std::vector<std::string> keysOf(const std::vector<tools::DeveloperToolStatus>& statuses) {
  std::vector<std::string> keys;
  for (const auto& s : statuses) keys.push_back(s.executable);
  return keys;
}

// A plan for "cv" that puts a working cv where detection looks for it (HOME/.local/bin).
tools::InstallPlan cvPlan(const SessionWorld& w) {
  // The shell expands $HOME when the step runs, so cv lands in the private HOME of that world.
  // printf turns its escapes into line ends and writes a two-line script that prints "cv version
  // 1.4.2" whatever its arguments. The marker is touched last, after the file is in place and
  // executable.
  const std::string script =
      "mkdir -p \"$HOME/.local/bin\"\n"
      "printf '#!/bin/bash\\necho \"cv version 1.4.2\"\\n' > \"$HOME/.local/bin/cv\"\n"
      "chmod +x \"$HOME/.local/bin/cv\"\n"
      "touch " +
      tools::shellQuote(w.marker("cv-plan-ran")) + "\n";
  return {{"cv CLI installieren", script, false, false}};
}

TEST(CvCliAutoInstall, LeavesTheListAloneWithoutAMissingCvCli) {
  SessionWorld w;
  // A working plan is on offer, so an unchanged list means that the service chose not to install,
  // not that it had nothing to run.
  Access::usePlans(*w.service, {{"cv", cvPlan(w)}}, {});
  // The first list has no entry for cv, the second has cv installed. In both git is missing, which
  // must not set off an install either.
  std::vector<std::vector<tools::DeveloperToolStatus>> lists{
      {statusOf("git", false), statusOf("brew", true)},
      {statusOf("git", false), statusOf("cv", true)},
  };
  for (const auto& list : lists) {
    EXPECT_EQ(runtime::runUntilComplete(w.service->autoInstallCvCliIfNeeded(list)), list);
  }
  EXPECT_FALSE(std::filesystem::exists(w.marker("cv-plan-ran")));
}

TEST(CvCliAutoInstall, InstallsInspectsAgainAndPersistsInPlace) {
  SessionWorld w;
  Access::usePlans(*w.service, {{"cv", cvPlan(w)}}, {});
  // cv stands in the middle so that its position can be checked: an entry removed and appended
  // again would give git, brew, cv.
  std::vector<tools::DeveloperToolStatus> list{statusOf("git", true), statusOf("cv", false), statusOf("brew", true)};
  auto updated = runtime::runUntilComplete(w.service->autoInstallCvCliIfNeeded(list));
  EXPECT_TRUE(std::filesystem::exists(w.marker("cv-plan-ran")));
  EXPECT_EQ(keysOf(updated), (std::vector<std::string>{"git", "cv", "brew"}));
  EXPECT_TRUE(updated[1].installed);
  EXPECT_EQ(updated[0], list[0]);
  // Reads the statuses back from the store: what was saved has to be the whole updated list, not
  // just the cv entry.
  auto stored = runtime::runUntilComplete(w.service->loadPersistedToolStatuses());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, updated);

  // A failed install leaves the list as it was and stores nothing new.
  SessionWorld failing;
  // This needs a world of its own, because the HOME of the first one already holds a working cv.
  Access::usePlans(*failing.service, {{"cv", {{"cv CLI installieren", "exit 7", false, false}}}}, {});
  EXPECT_EQ(runtime::runUntilComplete(failing.service->autoInstallCvCliIfNeeded(list)), list);
}

TEST(CvCliAutoInstall, EnsureReportsTheInstallAndStopsWhenAskedTo) {
  struct Case {
    std::string name;
    tools::InstallPlan plan;
    bool cancelAtOnce;
    bool usable;
    std::vector<std::string> messages;
  };
  // The cases share one world and their order matters. The first two leave no cv behind,
  // "installs" puts it into HOME, and "already there" finds it and so must report nothing at all,
  // not even the opening message.
  SessionWorld w;
  const std::vector<Case> cases{
      {"fails",
       {{"cv CLI installieren", "echo '  nein  '; exit 7", false, false}},
       false,
       false,
       {"cv CLI wird installiert...", "Starte: cv CLI installieren", "nein",
        "Fehlgeschlagen bei: cv CLI installieren (Exit-Code 7)"}},
      {"cancelled", cvPlan(w), true, false, {"cv CLI wird installiert..."}},
      {"installs",
       cvPlan(w),
       false,
       true,
       {"cv CLI wird installiert...", "Starte: cv CLI installieren", "Installation abgeschlossen."}},
      {"already there", cvPlan(w), false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access::usePlans(*w.service, {{"cv", c.plan}}, {});
    std::vector<std::string> messages;
    // The callback gives the same answer each time it is asked. When that is true, the list ends
    // after the opening message, so the request takes effect before a step is announced.
    const bool cancel = c.cancelAtOnce;
    bool usable =
        runtime::runUntilComplete(Access::ensureCvCliInstalled(*w.service, &messages, [cancel] { return cancel; }));
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(messages, c.messages);
    // Lets leftover work of this case end before the next one replaces the plans and uses the same
    // HOME.
    runtime::runUntilComplete(w.service->sessionWorkFinished());
  }
}

TEST(InstallSession, AFinishedTaskRefreshesRelatedToolsOnSuccessElseTheToolAlone) {
  SessionWorld w;
  // Placeholders that no inspection would give: kept exactly when not inspected again.
  auto brew = statusOf("brew", true);
  brew.versionLabel = "placeholder";
  auto cv = statusOf("cv", true);
  cv.versionLabel = "placeholder";
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.tools = {brew, cv};
  // Success and failure must give the same result for cv: its own entry is inspected again,
  // turning the claimed true into false, while brew keeps its placeholder because it is not
  // related to cv.
  for (bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded);
    auto after = runtime::runUntilComplete(w.service->refreshAfterInstallTask(snapshot, "cv", succeeded, std::nullopt));
    ASSERT_EQ(keysOf(after.tools), (std::vector<std::string>{"brew", "cv"}));
    EXPECT_EQ(after.tools[0], brew);
    EXPECT_FALSE(after.tools[1].installed);  // no cv on this PATH
  }
  // "git" also touches Homebrew, but only after a successful install.
  auto git = statusOf("git", true);
  git.versionLabel = "placeholder";
  snapshot.tools = {brew, git};
  // An entry that was inspected again cannot keep the label "placeholder", so equality means
  // untouched and inequality means inspected. After a failure that holds for git alone; after a
  // success it holds for brew as well.
  auto failed = runtime::runUntilComplete(w.service->refreshAfterInstallTask(snapshot, "git", false, std::nullopt));
  EXPECT_EQ(failed.tools[0], brew);
  EXPECT_NE(failed.tools[1], git);
  auto succeeded = runtime::runUntilComplete(w.service->refreshAfterInstallTask(snapshot, "git", true, std::nullopt));
  EXPECT_NE(succeeded.tools[0], brew);
  EXPECT_NE(succeeded.tools[1], git);
}

TEST(InstallSession, AnEditorInstallAddsThePlatformExtensionToThatEditor) {
  struct Case {
    int extensionExit;
    std::string terminal;
  };
  for (const auto& c : {Case{0, "Installation abgeschlossen."},
                        Case{1,
                             "Installation fehlgeschlagen: Corvane-Platform-Extension konnte nicht installiert "
                             "werden."}}) {
    SCOPED_TRACE(c.terminal);
    // Set up by hand instead of through SessionWorld, which offers no way to pass an extension
    // manager.
    test::PrivilegeWorld world;
    test::TempDir dir;
    // A fake VS Code whose extension install exits with the case's code; a package on disk,
    // so nothing is downloaded (the manifest address answers nobody).
    const std::string editors = dir.path() + "/editors";
    std::filesystem::create_directories(editors);
    // The fake editor appends the arguments of each install call to "installs" before it exits
    // with the case's code, so the log exists for the failing case too. Other calls succeed
    // without output.
    test::writeFile(editors + "/code", "#!/bin/bash\nif [ \"$1\" = --install-extension ]; then echo \"$*\" >> " +
                                           tools::shellQuote(dir.file("installs")) + "; exit " +
                                           std::to_string(c.extensionExit) + "; fi\nexit 0\n");
    ::chmod((editors + "/code").c_str(), 0755);
    test::writeFile(dir.file("corvane-platform.vsix"), "PK");
    tools::CorvanePlatformExtensionOptions extension;
    extension.editorCliFolders = std::vector<std::string>{editors};
    extension.localPackagePaths = {dir.file("corvane-platform.vsix")};
    extension.manifestUrl = "http://127.0.0.1:9/manifest.json";
    extension.temporaryDirectory = world.temp.path();
    workspace::DeveloperWorkspaceService::Options options;
    options.privilegeCommands = {world.sudo.path(), world.pkexec.path()};
    options.temporaryDirectory = world.temp.path();
    options.rootDirectory = dir.path();
    options.extensionManager = std::make_shared<tools::CorvanePlatformExtensionService>(
        world.processRunner, std::make_shared<runtime::HttpClient>(), extension);
    workspace::DeveloperWorkspaceService service(std::make_shared<runtime::PreferenceStore>(dir.path()),
                                                 world.processRunner, options);
    // The plan's only step is "true" and cannot fail, so the extension alone decides how the
    // session ends.
    Access::usePlans(service, {{"code", {{"VS Code installieren", "true", false, false}}}}, {});
    auto events = runtime::runUntilComplete(readAll(service.installTool("code")));
    // The start of the step, the start of the extension install and the end are the least to
    // expect. Other messages may come in between, so only the first two and the last are compared.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].message, "Starte: VS Code installieren");
    EXPECT_EQ(events[1].message, "Installiere Corvane-Platform-Extension aus VSIX...");
    EXPECT_EQ(events.back().message, c.terminal);
    EXPECT_EQ(terminalStates(events).size(), 1u);
    EXPECT_NE(test::readFile(dir.file("installs")).find("--install-extension"), std::string::npos);
    // No SessionWorld destructor does this wait here, so it has to happen before the local service
    // goes out of scope.
    runtime::runUntilComplete(service.sessionWorkFinished());
  }
}

TEST(InstallSession, RemovingTheEditorExtensionIsTheExtensionsOwnSession) {
  SessionWorld w;
  // The plan is a decoy under the extension's own key. If the session used it, a "Starte: Nie"
  // message and the marker would give it away.
  Access::usePlans(
      *w.service, {},
      {{"corvane-platform-extension", {{"Nie", "touch " + tools::shellQuote(w.marker("ran")), false, false}}}});
  auto events = runtime::runUntilComplete(readAll(w.service->uninstallTool("corvane-platform-extension")));
  // Asks for exactly one end but leaves open which one, as the outcome of the removal is not the
  // subject here.
  EXPECT_EQ(terminalStates(events).size(), 1u);
  for (const auto& e : events) EXPECT_FALSE(e.message.starts_with("Starte: ")) << e.message;
  EXPECT_FALSE(std::filesystem::exists(w.marker("ran")));
}

}  // namespace

namespace {

// Turns "nothing stored" into an empty list, so a test fails on a comparison instead of reading an
// empty optional. The service is only borrowed and must outlive the task.
runtime::Task<std::vector<tools::DeveloperToolStatus>> storedStatuses(workspace::DeveloperWorkspaceService* service) {
  auto stored = co_await service->loadPersistedToolStatuses();
  co_return stored.value_or(std::vector<tools::DeveloperToolStatus>{});
}

}  // namespace

// Whatever reads the statuses after a session's end (remote development's prerequisites, the
// snapshot after a clone) finds the change, without waiting for a screen to refresh them.
TEST(InstallSession, EveryChangeRefreshesTheStoredStatusesBeforeItsEnd) {
  {
    SCOPED_TRACE("a tool from the queue, installed then removed");
    SessionWorld w;
    // Both plans work on the same file in HOME, so the removal undoes what the install put there.
    Access::usePlans(*w.service, {{"cv", cvPlan(w)}},
                     {{"cv", {{"cv CLI entfernen", "rm -f \"$HOME/.local/bin/cv\"", false, false}}}});
    auto brew = statusOf("brew", true);
    brew.versionLabel = "placeholder";  // not related to cv: kept as it is
    runtime::runUntilComplete(w.service->persistToolStatuses({brew, statusOf("cv", false)}));
    // The order matters: removing needs the cv from the first pass. Each pass also flips the
    // stored value, from false to true and back to false, so a refresh that was left out would
    // show up as the old value.
    for (bool install : {true, false}) {
      SCOPED_TRACE(install);
      auto events = runtime::runUntilComplete(readAll(install ? w.service->installTool("cv") : w.service->uninstallTool("cv")));
      ASSERT_EQ(terminalStates(events), std::vector<DeveloperToolInstallState>{DeveloperToolInstallState::success});
      // Read straight after the stream has ended, without waiting for the session work: the new
      // statuses must already be stored by then.
      auto stored = runtime::runUntilComplete(storedStatuses(w.service.get()));
      ASSERT_EQ(keysOf(stored), (std::vector<std::string>{"brew", "cv"}));
      EXPECT_EQ(stored[0], brew);
      EXPECT_EQ(stored[1].installed, install);
    }
  }
  {
    SCOPED_TRACE("the editor extension, as the clone and the queue install it");
    test::PrivilegeWorld world;
    test::TempDir dir;
    // A fake VS Code that lists the extension once it was installed.
    const std::string editors = dir.path() + "/editors";
    std::filesystem::create_directories(editors);
    const std::string installed = tools::shellQuote(dir.file("installed"));
    // The fake editor keeps its state in one file: installing creates it, and listing prints the
    // extension's id with version 1.0.0 only while it exists. The final "exit 0" keeps a listing
    // without the extension from looking like a failed call.
    test::writeFile(editors + "/code", "#!/bin/bash\ncase \"$1\" in\n  --install-extension) touch " + installed +
                                           " ;;\n  --list-extensions) [ -e " + installed + " ] && echo '" +
                                           tools::CorvanePlatformExtensionService::kExtensionId +
                                           "@1.0.0' ;;\nesac\nexit 0\n");
    ::chmod((editors + "/code").c_str(), 0755);
    test::writeFile(dir.file("corvane-platform.vsix"), "PK");
    tools::CorvanePlatformExtensionOptions extension;
    extension.editorCliFolders = std::vector<std::string>{editors};
    extension.localPackagePaths = {dir.file("corvane-platform.vsix")};
    extension.manifestUrl = "http://127.0.0.1:9/manifest.json";
    extension.temporaryDirectory = world.temp.path();
    workspace::DeveloperWorkspaceService::Options options;
    options.privilegeCommands = {world.sudo.path(), world.pkexec.path()};
    options.temporaryDirectory = world.temp.path();
    options.rootDirectory = dir.path();
    options.appVersion = [] { return std::string("1.0.0"); };
    options.extensionManager = std::make_shared<tools::CorvanePlatformExtensionService>(
        world.processRunner, std::make_shared<runtime::HttpClient>(), extension);
    workspace::DeveloperWorkspaceService service(std::make_shared<runtime::PreferenceStore>(dir.path()),
                                                 world.processRunner, options);
    // Stores the extension as missing first, so the true found at the end can only come from a
    // refresh made by this session.
    runtime::runUntilComplete(service.persistToolStatuses({statusOf("corvane-platform-extension", false)}));
    auto events = runtime::runUntilComplete(readAll(service.installCorvanePlatformExtension(false)));
    // On a mismatch the session's messages are printed, since the terminal state alone would not
    // tell which part went wrong.
    ASSERT_EQ(terminalStates(events), std::vector<DeveloperToolInstallState>{DeveloperToolInstallState::success})
        << testing::PrintToString(messages(events));
    auto stored = runtime::runUntilComplete(storedStatuses(&service));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].installed) << stored[0].versionLabel;
    runtime::runUntilComplete(service.sessionWorkFinished());
  }
}
