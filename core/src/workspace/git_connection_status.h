#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lumora::workspace {

// What a check of the GitLab token found, for the developer-setup screens.
struct GitConnectionStatus {
  std::string webOrigin;
  bool hasToken = false;
  bool isValid = false;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

// The same for the token dialog, which also says whether the token can be used for clones.
struct GitlabCliConnectionStatus {
  bool hasToken = false;
  bool isValid = false;
  bool isUsable = false;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

// "abgelaufen", else whole days ("1 Tag", "3 Tage"), else hours, else minutes (1 to 59).
std::string remainingValidityLabel(std::chrono::system_clock::time_point expiry,
                                   std::chrono::system_clock::time_point now);

}  // namespace lumora::workspace
