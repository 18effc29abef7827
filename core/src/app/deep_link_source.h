#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

namespace lumora::app {

// Where platform links come from: the link the process was started with, and links that
// reach the running process later. The deep-link service reads the first and listens for
// the rest.
class DeepLinkSource {
 public:
  virtual ~DeepLinkSource() = default;

  virtual std::optional<std::string> initialLink() const = 0;
  // Emitted for every link that arrives after start-up.
  virtual sigc::signal<void(std::string)>& signalLink() = 0;
};

// The desktop's source: the desktop entry hands a clicked link over as a command-line
// argument, so the initial link is the first argument with one of the platform's schemes.
// Every start is its own process, so later links come only through `deliver`.
class CommandLineDeepLinkSource : public DeepLinkSource {
 public:
  explicit CommandLineDeepLinkSource(const std::vector<std::string>& arguments);

  std::optional<std::string> initialLink() const override { return initialLink_; }
  sigc::signal<void(std::string)>& signalLink() override { return signalLink_; }

  // Hands a link to the listeners as if it had arrived from the desktop.
  void deliver(std::string link);

  // The first argument whose scheme is "lumora" or "corvane-platform" (any letter case).
  static std::optional<std::string> findLink(const std::vector<std::string>& arguments);
  static bool hasPlatformScheme(const std::string& text);

 private:
  std::optional<std::string> initialLink_;
  sigc::signal<void(std::string)> signalLink_;
};

}  // namespace lumora::app
