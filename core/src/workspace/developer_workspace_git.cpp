// The platform's Git files (private config, credential store, hooks, the scope block in the
// global config) and the GitLab token.

#include <glib.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <utility>

#include "app/build_settings.h"
#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"
#include "session/backend_request_exception.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_git_files.h"

namespace lumora::workspace {

using runtime::Task;
using runtime::trim;

namespace {

// Keeps the platform's git settings in private files of its own and ties them to the workspace
// root through one block in ~/.gitconfig. The paths of those files come from
// platformConfigDirectory(), and git itself runs through runGit, which reports a failed command in
// its result instead of throwing. The setters read before they write, so repeated runs leave
// correct settings untouched. storeGitAccessTokenLocally writes the private config first, then the
// block that refers to it, and only then passes the token to git's credential machinery.
// resolveGitAccessTokenForOperations reads that store first and asks the backend only when it
// yields no token.
constexpr std::chrono::seconds kGitConfigTimeLimit{30};

std::string join(std::string_view base, std::string_view name) { return std::string(base) + "/" + std::string(name); }

bool isDirectory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

// Gives an empty string for a missing or unreadable file, so a caller cannot tell either from an
// empty file.
std::string readTextFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
  // The explicit length keeps any NUL bytes in the file; building from the pointer alone would
  // stop at the first one.
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// Mode 0700 applies only to directories created here. One that already exists counts as success
// and keeps its mode.
void createDirectories(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    throw std::runtime_error("Verzeichnis " + path + " konnte nicht angelegt werden: " + g_strerror(errno));
  }
}

}  // namespace

// Looked up anew on each call and never cached. The config, credential and hooks paths all build
// on it, so creating the new directory while the legacy one is in use moves all three at once.
std::string DeveloperWorkspaceService::platformConfigDirectory() const {
  const std::string config = join(homeDirectory(), ".config");
  const std::string lumora = join(config, "lumora");
  const std::string legacy = join(config, "corvane-platform");
  // The legacy directory wins only when it exists alone. With both present, or neither, the result
  // is the new one, so a fresh machine never gets the old name.
  return !isDirectory(lumora) && isDirectory(legacy) ? legacy : lumora;
}

std::string DeveloperWorkspaceService::workspaceGitConfigPath() const {
  return join(platformConfigDirectory(), "workspace-git.config");
}

std::string DeveloperWorkspaceService::gitCredentialStorePath() const {
  return join(platformConfigDirectory(), "workspace-git-credentials");
}

// This exact text is compared with what git prints back, both when the helper list is checked and
// when old global entries are recognised. Changing its form makes existing entries look foreign.
std::string DeveloperWorkspaceService::credentialStoreHelper() const {
  return credentialStoreHelperValue(normalizePathForGitConfig(gitCredentialStorePath()));
}

std::string DeveloperWorkspaceService::gitHooksDirectory() const {
  return join(platformConfigDirectory(), "git-hooks");
}

// A non-zero exit is no exception here: each caller decides whether it means failure or just a
// missing key. Arguments go to the process as separate argv entries, so spaces in paths or names
// need no quoting.
Task<runtime::ProcessResult> DeveloperWorkspaceService::runGit(std::string git, std::vector<std::string> arguments,
                                                               std::optional<std::string> input) {
  runtime::ProcessRequest request;
  request.command.argv.push_back(std::move(git));
  for (auto& argument : arguments) request.command.argv.push_back(std::move(argument));
  // No prompt may ever wait for a terminal nobody sees.
  request.command.environment["GIT_TERMINAL_PROMPT"] = "0";
  request.stdinText = std::move(input);
  // The limit covers one git process, not a whole sequence; a method that runs git three times
  // gets it three times.
  request.timeLimit = kGitConfigTimeLimit;
  co_return co_await processRunner_->run(std::move(request), nullptr);
}

Task<void> DeveloperWorkspaceService::setGitConfigValue(std::string git, std::string file, std::string key,
                                                        std::string value) {
  // An unchanged value is not written again: git rewrites the whole file on every set.
  std::vector<std::string> reading{"config", "--file", file, "--get", key};
  std::string readGit = git;
  std::optional<std::string> noReadInput;
  auto current = co_await runGit(std::move(readGit), std::move(reading), std::move(noReadInput));
  // git ends the printed value with a newline, so a stored "false" reads back as "false\n" and
  // matches value + "\n". A missing key or file makes git exit with an error, which leads on to
  // the write.
  if (current.succeeded() && current.stdoutText == value + "\n") co_return;
  std::vector<std::string> arguments{"config", "--file", file, key, value};
  // Copied before the arguments are moved into the process request, since the error below still
  // has to show the command.
  auto shown = arguments;
  std::string gitPath = git;
  std::optional<std::string> noInput;
  auto result = co_await runGit(std::move(gitPath), std::move(arguments), std::move(noInput));
  if (result.succeeded()) co_return;
  std::string message = trim(result.stderrText);
  if (message.empty()) message = "Git-Konfiguration für " + key + " konnte nicht gesetzt werden.";
  // A process that ended without an exit code is reported as 1, so the error never carries a
  // success code.
  throw ProcessError(git, std::move(shown), message, result.exitCode.value_or(1));
}

Task<void> DeveloperWorkspaceService::setWorkspaceCredentialHelpers(std::string git, std::string file,
                                                                    std::string helper) {
  // An empty value first empties the list of helpers the user's own configuration set up:
  // inside the workspace only the platform's store is asked for the token, and only it is
  // handed the token git approves (or rejects) after a fetch or push.
  std::vector<std::string> reading{"config", "--file", file, "--get-all", "credential.helper"};
  std::string readGit = git;
  std::optional<std::string> noReadInput;
  auto current = co_await runGit(std::move(readGit), std::move(reading), std::move(noReadInput));
  // For a helper H the wanted list is an empty value followed by H, which --get-all prints as
  // "\nH\n". H alone, a second H or a foreign entry gives other text and has the list rebuilt.
  if (current.succeeded() && current.stdoutText == "\n" + helper + "\n") co_return;
  {
    std::string gitPath = git;
    std::string configFile = file;
    std::string key = "credential.helper";
    // --add only appends, so the old list has to go first. Otherwise earlier entries would stay in
    // front and H could appear twice.
    co_await unsetGitConfigValue(std::move(gitPath), std::move(configFile), std::move(key));
  }
  // The order matters: with the empty value last, git would clear the platform's helper as well.
  // If the second --add fails, the half-built list does not match the check above and the next
  // call starts over.
  const std::vector<std::string> values{std::string(), helper};
  for (const auto& value : values) {
    std::vector<std::string> arguments{"config", "--file", file, "--add", "credential.helper", value};
    auto shown = arguments;
    std::string gitPath = git;
    std::optional<std::string> noInput;
    auto result = co_await runGit(std::move(gitPath), std::move(arguments), std::move(noInput));
    if (result.succeeded()) continue;
    std::string message = trim(result.stderrText);
    if (message.empty()) message = "Git-Konfiguration für credential.helper konnte nicht gesetzt werden.";
    throw ProcessError(git, std::move(shown), message, result.exitCode.value_or(1));
  }
}

// The result of git is not looked at, so this never reports whether something was removed.
// --unset-all also handles a key with several values, which plain --unset refuses.
Task<void> DeveloperWorkspaceService::unsetGitConfigValue(std::string git, std::string file, std::string key) {
  std::vector<std::string> arguments{"config", "--file", std::move(file), "--unset-all", std::move(key)};
  // Missing keys and files are fine: there is nothing to remove then.
  std::optional<std::string> noInput;
  co_await runGit(std::move(git), std::move(arguments), std::move(noInput));
}

void DeveloperWorkspaceService::ensurePlatformGitHooks() {
  const std::string hooks = gitHooksDirectory();
  const std::string hook = join(hooks, "pre-commit");
  // Checked at every start: an intact hook is left alone instead of being rewritten.
  if (readTextFile(hook) == preCommitHookScript() && g_file_test(hook.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return;
  createDirectories(hooks);
  // git skips a hook that is not executable, hence the exact 0755 whatever the umask says.
  // Replacing the file atomically keeps a commit running at that moment from reading half a
  // script.
  runtime::writeFileAtomically(hook, preCommitHookScript(), runtime::FileMode::exactly(0755));
}

// The script is put in place before core.hooksPath names its directory. git runs no hook and
// reports no error when that directory lacks one, so the reverse order could let commits pass
// unchecked.
Task<void> DeveloperWorkspaceService::configurePlatformGitHooks(std::string configPath, std::string git) {
  ensurePlatformGitHooks();
  std::string key = "core.hooksPath";
  std::string value = normalizePathForGitConfig(gitHooksDirectory());
  co_await setGitConfigValue(std::move(git), std::move(configPath), std::move(key), std::move(value));
}

// Lets git parse the whole file with --list and turns a syntax error into a ProcessError. A
// missing file passes, as there is nothing in it to damage.
Task<void> DeveloperWorkspaceService::requireReadableGlobalGitConfig(std::string git) {
  const std::string path = join(homeDirectory(), ".gitconfig");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) co_return;
  std::vector<std::string> arguments{"config", "--file", path, "--list"};
  auto shown = arguments;
  std::string gitPath = git;
  std::optional<std::string> noInput;
  auto check = co_await runGit(std::move(gitPath), std::move(arguments), std::move(noInput));
  if (check.succeeded()) co_return;
  std::string reason = trim(check.stderrText);
  throw ProcessError(git, std::move(shown),
                     "~/.gitconfig ist fehlerhaft und wird nicht verändert" + (reason.empty() ? "." : ": " + reason),
                     check.exitCode.value_or(1));
}

Task<void> DeveloperWorkspaceService::syncWorkspaceGitScope() {
  const std::string path = join(homeDirectory(), ".gitconfig");
  const std::string block = gitScopeBlock(workspaceRoot(), workspaceGitConfigPath());
  const std::string current = readTextFile(path);
  const std::string updated = replaceGitScopeBlock(current, block);
  // Comparing the finished text skips both the git check and the write when the block is already
  // current. A changed workspace root or config path alters the block and so gets past this line.
  if (updated == current) co_return;
  // A file git cannot read stays as it is: rewriting it could only lose what the user meant.
  std::string gitName = "git";
  auto git = co_await resolveExecutable(std::move(gitName));
  if (git) {
    std::string gitPath = *git;
    co_await requireReadableGlobalGitConfig(std::move(gitPath));
  }
  createDirectories(std::filesystem::path(path).parent_path().string());
  // Through a symlink to its target, keeping the file's mode.
  runtime::writeFileAtomically(path, updated, runtime::FileMode::keepExistingOr(0644));
}

// Repairs an existing set-up without needing a token or an account. Without git it ends quietly,
// whereas storeGitAccessTokenLocally throws in that case.
Task<void> DeveloperWorkspaceService::ensureWorkspaceGitHooksConfigured() {
  std::string gitName = "git";
  auto git = co_await resolveExecutable(std::move(gitName));
  if (!git) co_return;
  // git config --file does not create missing parent directories, so the directory has to exist
  // before the first write.
  runtime::ensurePrivateDirectory(platformConfigDirectory());
  std::string configPath = workspaceGitConfigPath();
  {
    // A file from an earlier version names our store alone, so the user's own helpers
    // were asked (and given the token) first: put the reset in front of it.
    std::vector<std::string> reading{"config", "--file", configPath, "--get-all", "credential.helper"};
    std::string readGit = *git;
    std::optional<std::string> noInput;
    auto current = co_await runGit(std::move(readGit), std::move(reading), std::move(noInput));
    const std::string helper = credentialStoreHelper();
    // A failed read usually means no helper is set; the list is then left for the token set-up to
    // create. Only an existing list of another shape is rebuilt here.
    if (current.succeeded() && current.stdoutText != "\n" + helper + "\n") {
      std::string gitPath = *git;
      std::string file = configPath;
      std::string helperText = helper;
      co_await setWorkspaceCredentialHelpers(std::move(gitPath), std::move(file), std::move(helperText));
    }
  }
  std::string gitPath = *git;
  co_await configurePlatformGitHooks(std::move(configPath), std::move(gitPath));
  // Comes last so that the config file already exists when ~/.gitconfig starts to refer to it.
  co_await syncWorkspaceGitScope();
}

// ---- GitLab token ---------------------------------------------------------------------------

Task<session::NativeAppGitTokenResult> DeveloperWorkspaceService::ensureNativeAppGitToken() {
  // The same exception type as a backend refusal, so runGitSetup shows this text as its failure
  // message instead of falling through to its general handler.
  if (!nativeAppGitToken_) throw session::BackendRequestException("Nicht angemeldet.");
  const bool hasLocal = co_await hasLocalGitAccessToken();
  std::string hostname = g_get_host_name();
  co_return co_await nativeAppGitToken_(std::move(hostname), hasLocal);
}

// Reads the store file directly instead of running git. No store file, no usable web origin and no
// matching entry all come out as no token.
Task<std::optional<std::string>> DeveloperWorkspaceService::loadLocalGitAccessToken() {
  const std::string store = gitCredentialStorePath();
  if (!g_file_test(store.c_str(), G_FILE_TEST_IS_REGULAR)) co_return std::nullopt;
  auto config = co_await ensureGitlabPublicConfigLoaded();
  if (webOriginHost(config.webOrigin).empty()) co_return std::nullopt;
  co_return findStoredGitToken(readTextFile(store), config.webOrigin);
}

Task<bool> DeveloperWorkspaceService::hasLocalGitAccessToken() {
  auto token = co_await loadLocalGitAccessToken();
  co_return token && !token->empty();
}

Task<void> DeveloperWorkspaceService::storeGitCredential(std::string helper, std::string git, std::string webOrigin,
                                                         std::string token) {
  std::vector<std::string> arguments;
  // The -c options hold for this one command only. With an empty helper, git falls back to
  // whatever its configuration names.
  if (!helper.empty()) {
    // Only our store: a helper the user configured elsewhere must not get a copy.
    arguments = {"-c", "credential.helper=", "-c", "credential.helper=" + helper};
  }
  arguments.push_back("credential");
  arguments.push_back("approve");
  auto shown = arguments;
  // The token travels over standard input, so neither the process arguments nor the copy kept for
  // the error message contain it.
  std::optional<std::string> input = credentialApproveInput(webOrigin, token);
  std::string gitPath = git;
  auto result = co_await runGit(std::move(gitPath), std::move(arguments), std::move(input));
  if (result.succeeded()) co_return;
  std::string message = trim(result.stderrText);
  if (message.empty()) message = "GitLab Zugangsdaten konnten nicht in Git gespeichert werden.";
  throw ProcessError(git, std::move(shown), message, result.exitCode.value_or(1));
}

Task<void> DeveloperWorkspaceService::storeGitAccessTokenLocally(std::string token) {
  std::string gitName = "git";
  auto git = co_await resolveExecutable(std::move(gitName));
  // 127 is the code a shell gives for a command it cannot find.
  if (!git) throw ProcessError("git", {"config"}, "Git wurde nicht gefunden.", 127);
  runtime::ensurePrivateDirectory(platformConfigDirectory());
  const std::string configPath = workspaceGitConfigPath();
  const std::string helper = credentialStoreHelper();
  {
    std::string gitPath = *git;
    std::string file = configPath;
    std::string helperText = helper;
    co_await setWorkspaceCredentialHelpers(std::move(gitPath), std::move(file), std::move(helperText));
  }
  auto config = co_await ensureGitlabPublicConfigLoaded();
  if (webOriginHost(config.webOrigin).empty()) {
    throw ProcessError("git", {"config"}, "GitLab Web-Origin konnte nicht gelesen werden.", 1);
  }
  const std::string usernameKey = credentialUsernameKey(config.webOrigin);
  co_await gitConfigSet(*git, configPath, usernameKey, "oauth2");
  // The old host's user name entry is dropped, unless both origins yield the same key: removing
  // that would undo the value set just above.
  if (const auto legacy = legacyGitlabWebOrigin(); !legacy.empty()) {
    std::string legacyKey = credentialUsernameKey(legacy);
    if (legacyKey != usernameKey) {
      std::string gitPath = *git;
      std::string file = configPath;
      co_await unsetGitConfigValue(std::move(gitPath), std::move(file), std::move(legacyKey));
    }
  }
  co_await gitConfigSet(*git, configPath, "pull.rebase", "false");
  {
    std::string file = configPath;
    std::string gitPath = *git;
    co_await configurePlatformGitHooks(std::move(file), std::move(gitPath));
  }
  co_await syncWorkspaceGitScope();
  {
    std::string helperText = helper;
    std::string gitPath = *git;
    std::string origin = config.webOrigin;
    std::string value = trim(token);
    co_await storeGitCredential(std::move(helperText), std::move(gitPath), std::move(origin), std::move(value));
  }
  std::string gitPath = *git;
  std::function<void(const std::string&)> noReports;
  // Remotes are switched only after the credential for the current origin is stored, so a failure
  // further up leaves them as they were.
  co_await migrateWorkspaceGitlabRemotes(std::move(gitPath), std::move(noReports));
}

// Whitespace alone counts as no token, locally and from the backend. A fresh token is stored
// before it is returned, so a failure while storing it throws and the caller gets no token.
Task<std::optional<std::string>> DeveloperWorkspaceService::resolveGitAccessTokenForOperations() {
  auto local = co_await loadLocalGitAccessToken();
  if (local && !trim(*local).empty()) co_return trim(*local);
  auto result = co_await ensureNativeAppGitToken();
  const std::string token = trim(result.token.value_or(""));
  if (token.empty()) co_return std::nullopt;
  std::string stored = token;
  co_await storeGitAccessTokenLocally(std::move(stored));
  co_return token;
}

}  // namespace lumora::workspace
