#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/install_step.h"

namespace lumora::tools {

// The single steps plans are made of. Every value that reaches a script is single-quoted;
// names given here must already have passed isSafeScriptName (install_plan.h).

// The Homebrew ensure step: run by the Linuxbrew routine, so it has no script of its own.
InstallStep homebrewEnsureStep();

// "asdf sicherstellen": fails with 1 when asdf is missing, then puts the shims on the
// default shell's PATH.
InstallStep asdfEnsureStep();
// "asdf in der Standard-Shell einrichten".
InstallStep asdfShellStep();
// Adds the asdf plugin unless it is registered; fails unless it is registered afterwards.
InstallStep asdfPluginStep(std::string label, std::string_view pluginName,
                           std::optional<std::string_view> repositoryUrl);
// "asdf und Plugins sicherstellen": every language plugin the AI tools may need.
InstallStep asdfAndPluginsStep();
// "Node Runtime über asdf sicherstellen".
InstallStep nodeRuntimeStep();
// `npm install -g` of a fixed package, with the asdf shims refreshed afterwards.
InstallStep npmGlobalInstallStep(std::string label, std::string_view package);

// Privileged: Chrome from Google's apt repository, its key checked against the published
// fingerprints before apt may trust it.
InstallStep chromeInstallStep();
// Privileged: IntelliJ IDEA Ultimate from snap (snapd through apt when missing).
InstallStep intellijInstallStep();

// "cv CLI in der Standard-Shell einrichten".
InstallStep cvCliShellStep();
// Downloads the cv CLI named by the manifest at `manifestUrl` (http or https; its scheme
// is the lowest the downloads may use) into ~/.local/bin. Throws std::invalid_argument for
// another scheme.
InstallStep cvCliInstallStep(std::string label, std::string_view manifestUrl);
// "cv CLI entfernen": the program, its link and the PATH blocks the install added; nothing
// the user wrote.
InstallStep cvCliRemoveStep();
// "Code-Server installieren": the official installer, fetched whole over HTTPS, then run.
InstallStep codeServerInstallStep();

// "Java für Android-Builds einrichten".
InstallStep javaForAndroidStep();
// "Android SDK und Emulator einrichten".
InstallStep androidSdkStep();

// Removal of a registered asdf plugin.
InstallStep asdfPluginRemoveStep(std::string_view pluginName);
// Removal of a global npm package; succeeds when npm is missing.
InstallStep npmGlobalUninstallStep(std::string label, std::string_view package);

// Where fixed downloads come from.
inline constexpr std::string_view kGoogleLinuxSigningKeyUrl = "https://dl.google.com/linux/linux_signing_key.pub";
inline constexpr std::string_view kChromeAptRepositoryUrl = "https://dl.google.com/linux/chrome/deb/";
inline constexpr std::string_view kCodeServerInstallerUrl = "https://code-server.dev/install.sh";
// Primary keys Google publishes for its Linux packages; the key file may hold only these,
// and must hold the current one (the first).
inline constexpr std::string_view kGoogleLinuxSigningKeyFingerprints[] = {
    "EB4C1BFD4F042F6DDDCCEC917721F63BD38B4796",
    "4CCA1EAF950CEE4AB83976DCA040830F7FAC5991",
};

}  // namespace lumora::tools
