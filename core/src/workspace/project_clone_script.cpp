/*
 * Builds the bash script that clones or updates a project's repositories, by filling a fixed
 * template with shell-quoted values; nothing is run here. The repositories travel as one text with
 * a line each, which the script reads back field by field. A failed clone or update does not stop
 * the others, but makes the script exit with 1 at the end. The staging folder's name is formed
 * both in the script and in cloneStagingPath, so the two must change together.
 */
#include "workspace/project_clone_script.h"

#include <stdexcept>

#include "tools/install_plan_template.h"
#include "tools/shell_script_runner.h"
#include "workspace/project_clone_layout.h"

namespace lumora::workspace {

namespace {

// Shell quoting does not help against these characters, because the script splits the list after
// the shell has unquoted it: a tab inside a path would push its rest into the next field, and a
// line break would start another repository.
void requireListField(std::string_view value, std::string_view what, std::string_view repository) {
  if (containsControlCharacter(value)) {
    throw std::invalid_argument(std::string(what) + " von \"" + std::string(repository) +
                                "\" enthält Steuerzeichen und wird nicht geklont.");
  }
}

// The list is read from descriptor 3, so no git command can swallow part of it from its
// standard input; git reads /dev/null. A clone lands in a hidden sibling folder first and
// is renamed into place when complete, so a run stopped midway leaves no checkout that the
// next run would mistake for a finished one (that run clears the leftover).
constexpr std::string_view kScript = R"SCRIPT(set -e
set -o pipefail
export GIT_TERMINAL_PROMPT=0
unset GIT_ASKPASS SSH_ASKPASS
mkdir -p -- __PROJECT_DIR__
cd -- __PROJECT_DIR__
REPO_LIST=__REPO_LIST__
if [ -z "$REPO_LIST" ]; then
  echo "Keine Repositories zum Klonen hinterlegt."
  exit 1
fi
CLONE_FAILED=0
WORKING_BRANCH='main'
ORIGIN=__ORIGIN__
git_with_token() {
  git -c credential.helper= \
    -c 'credential.helper=!f() { test "$1" = get || exit 0; echo username=oauth2; printf "password=%s\n" "$TOKEN"; }; f' \
    "$@" </dev/null
}
while IFS=$'\t' read -r REPO_PATH LOCAL_PATH REPO_NAME <&3; do
  if [ -z "$REPO_PATH" ]; then
    continue
  fi
  if [ -z "$LOCAL_PATH" ]; then
    LOCAL_PATH="$REPO_NAME"
  fi
  REMOTE_URL="$ORIGIN/$REPO_PATH.git"
  if [ -d "$LOCAL_PATH/.git" ]; then
    if [ -n "$(git -C "$LOCAL_PATH" status --porcelain --untracked-files=no </dev/null)" ]; then
      echo "Übersprungen (lokale Änderungen): $LOCAL_PATH"
      continue
    fi
    echo "Aktualisiere: $LOCAL_PATH"
    if git -C "$LOCAL_PATH" remote set-url -- origin "$REMOTE_URL" </dev/null &&
      git_with_token -C "$LOCAL_PATH" fetch origin &&
      git -C "$LOCAL_PATH" checkout "$WORKING_BRANCH" -- </dev/null &&
      git_with_token -C "$LOCAL_PATH" pull --ff-only origin "$WORKING_BRANCH"; then
      echo "Abgeschlossen: $LOCAL_PATH"
    else
      echo "Aktualisieren fehlgeschlagen: $LOCAL_PATH"
      CLONE_FAILED=1
    fi
    continue
  fi
  echo "Klonen: $REPO_PATH -> $LOCAL_PATH"
  # Shell expansions and tests instead of dirname, basename and needless mkdir or rm: each
  # process costs about as much as a small clone's own work.
  case "$LOCAL_PATH" in
    */*) PARENT_DIR="${LOCAL_PATH%/*}" ;;
    *) PARENT_DIR="." ;;
  esac
  STAGING_DIR="$PARENT_DIR/.${LOCAL_PATH##*/}.partial-clone"
  if { [ -d "$PARENT_DIR" ] || mkdir -p -- "$PARENT_DIR"; } &&
    { { [ ! -e "$STAGING_DIR" ] && [ ! -L "$STAGING_DIR" ]; } || rm -rf -- "$STAGING_DIR"; } &&
    git_with_token clone --quiet --branch "$WORKING_BRANCH" -- "$REMOTE_URL" "$STAGING_DIR" &&
    mv -T -- "$STAGING_DIR" "$LOCAL_PATH"; then
    echo "Abgeschlossen: $LOCAL_PATH"
  else
    if [ -e "$STAGING_DIR" ] || [ -L "$STAGING_DIR" ]; then rm -rf -- "$STAGING_DIR" || true; fi
    echo "Klonen fehlgeschlagen: $LOCAL_PATH"
    CLONE_FAILED=1
  fi
done 3<<<"$REPO_LIST"
exit "$CLONE_FAILED"
)SCRIPT";

}  // namespace

// The origin is expected without a trailing slash, as the script puts one between it and the path.
// Local paths must have passed the layout checks before; here they are tested for control
// characters alone.
std::string buildCloneScript(std::string_view cloneOrigin, std::string_view projectDirectory,
                             const std::vector<CloneScriptRepository>& repositories) {
  if (cloneOrigin.empty()) throw std::invalid_argument("GIT_API_BASE_URL or GitLab web origin must be configured.");
  if (projectDirectory.empty() || containsControlCharacter(projectDirectory)) {
    throw std::invalid_argument("Projektordner für das Klonen fehlt oder ist ungültig.");
  }
  if (containsControlCharacter(cloneOrigin)) throw std::invalid_argument("GitLab-Adresse ist ungültig.");
  std::string list;
  for (const auto& repository : repositories) {
    // An unnamed repository is left out without an error. If none remains, the list is empty, and
    // the script says so and exits with 1.
    if (repository.name.empty()) continue;
    requireListField(repository.gitlabPath, "Der GitLab-Pfad", repository.name);
    requireListField(repository.localPath, "Der Ablageort", repository.name);
    requireListField(repository.name, "Der Name", repository.name);
    if (!list.empty()) list += "\n";
    // The field order must match the script's read of REPO_PATH, LOCAL_PATH and REPO_NAME.
    list += repository.gitlabPath + "\t" + repository.localPath + "\t" + repository.name;
  }
  // The markers stand without quotes in the template because shellQuote supplies them.
  return tools::fillScriptTemplate(kScript, {
                                                {"PROJECT_DIR", tools::shellQuote(projectDirectory)},
                                                {"REPO_LIST", tools::shellQuote(list)},
                                                {"ORIGIN", tools::shellQuote(cloneOrigin)},
                                            });
}

// For "/p" and "packages/project/npm/ui" this gives "/p/packages/project/npm/.ui.partial-clone",
// and for plain "ui" it gives "/p/.ui.partial-clone". The leading dot keeps it apart from checked
// local paths, whose segments never start with one.
std::string cloneStagingPath(std::string_view projectDirectory, std::string_view localPath) {
  const auto slash = localPath.rfind('/');
  // The slash stays on the parent, so a path without one adds nothing.
  const std::string parent = slash == std::string_view::npos ? std::string() : std::string(localPath.substr(0, slash + 1));
  const std::string name(slash == std::string_view::npos ? localPath : localPath.substr(slash + 1));
  return std::string(projectDirectory) + "/" + parent + "." + name + ".partial-clone";
}

}  // namespace lumora::workspace
