#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sigc++/sigc++.h>

#include "runtime/task.h"
#include "app/deep_link_source.h"

namespace lumora::session {

// A request from the platform's web application to open a project.
struct PlatformOpenProjectDeepLink {
  std::string projectId;
  std::optional<std::string> organizationSlug;

  bool operator==(const PlatformOpenProjectDeepLink&) const = default;
};

// Receives the program's own links ("lumora://open-project?projectId=..."), keeps the last
// open-project request until the main window has handled it, and hands each new one to the
// main window when one is attached. Built during start-up, so a link given at launch is
// kept before any screen exists.
class PlatformDeepLinkService {
 public:
  using OpenProjectHandler = std::function<void(const PlatformOpenProjectDeepLink&)>;

  explicit PlatformDeepLinkService(std::shared_ptr<app::DeepLinkSource> source);
  PlatformDeepLinkService(const PlatformDeepLinkService&) = delete;
  PlatformDeepLinkService& operator=(const PlatformDeepLinkService&) = delete;
  ~PlatformDeepLinkService();

  // Handles the link the process was started with, then listens for later ones.
  runtime::Task<void> initialize();

  const std::optional<PlatformOpenProjectDeepLink>& pendingOpenProject() const { return pendingOpenProject_; }
  // The pending request, which is then cleared.
  std::optional<PlatformOpenProjectDeepLink> consumePendingOpenProject();

  // Set by the main window when it exists; an empty handler detaches it.
  void setOpenProjectHandler(OpenProjectHandler handler) { openProjectHandler_ = std::move(handler); }

  static std::optional<PlatformOpenProjectDeepLink> parsePlatformOpenProjectDeepLink(std::string_view uri);

 private:
  void handleUri(const std::string& uri);

  std::shared_ptr<app::DeepLinkSource> source_;
  sigc::connection subscription_;
  std::optional<PlatformOpenProjectDeepLink> pendingOpenProject_;
  OpenProjectHandler openProjectHandler_;
};

}  // namespace lumora::session
