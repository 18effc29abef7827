#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace lumora::runtime {

using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// GIT_SSL_CAINFO beats every sslCAInfo in git's configuration, the per-URL ones included, so
// a user who sets it (common behind company proxies) would lose the CA handed to us for one
// server (http.<url>.sslCAInfo through GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n). When both are
// there, the variable's bundle moves into the command-line configuration as http.sslCAInfo:
// every other host keeps exactly the user's bundle, and the more specific per-URL entry wins
// for its own server. Nothing changes otherwise. (GIT_SSL_CAPATH adds to a CA file rather
// than replacing it, so it needs nothing.)
EnvironmentChanges gitTrustEnvironmentChanges(const std::function<std::optional<std::string>(const std::string&)>& read);

// The same, applied once to this process's environment, so that every git the app runs
// inherits it. Call at start-up, before any child process.
void applyGitTrustEnvironment();

}  // namespace lumora::runtime
