/*
 * Checks how open-project links become a project id with an optional organization slug, and how a
 * service keeps such a request until it is consumed. Parsing is tested as a table of addresses and
 * expected results. The service is driven through a link source shared with the test: the command
 * line supplies the launch link, and deliver() plays the links that arrive afterwards. A handler
 * set later is told of new links, while the pending slot is still filled and has to be emptied by
 * consuming it.
 */
#include "session/platform_deep_link_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/deep_link_source.h"
#include "runtime/loop.h"

using lumora::app::CommandLineDeepLinkSource;
using lumora::runtime::runUntilComplete;
using lumora::session::PlatformDeepLinkService;
using lumora::session::PlatformOpenProjectDeepLink;

TEST(PlatformDeepLink, ParsesOnlyOpenProjectLinksOfOurSchemes) {
  struct Case {
    const char* uri;
    std::optional<PlatformOpenProjectDeepLink> expected;
  };
  // Without two slashes, or with three, the action sits in the path instead of the host, so those
  // spellings have their own rows. Values are decoded and then trimmed: "%20p-6%20" gives "p-6". A
  // blank slug becomes nullopt, but a blank project id rejects the whole link. When projectId is
  // repeated, the last one counts.
  const std::vector<Case> cases = {
      {"lumora://open-project?projectId=p-1&organizationSlug=acme", PlatformOpenProjectDeepLink{"p-1", "acme"}},
      {"corvane-platform://open-project?projectId=p-1", PlatformOpenProjectDeepLink{"p-1", std::nullopt}},
      {"corvane-platform:/open-project?projectId=p-2", PlatformOpenProjectDeepLink{"p-2", std::nullopt}},
      {"corvane-platform:open-project?projectId=p-3", PlatformOpenProjectDeepLink{"p-3", std::nullopt}},
      {"corvane-platform:///open-project?projectId=p-4", PlatformOpenProjectDeepLink{"p-4", std::nullopt}},
      {"LUMORA://OPEN-PROJECT?projectId=p-5", PlatformOpenProjectDeepLink{"p-5", std::nullopt}},
      {"lumora://open-project?projectId=%20p-6%20&organizationSlug=%20", PlatformOpenProjectDeepLink{"p-6", std::nullopt}},
      {"lumora://open-project?projectId=p+7&organizationSlug=a%26b", PlatformOpenProjectDeepLink{"p 7", "a&b"}},
      {"lumora://open-project?organizationSlug=acme&projectId=first&projectId=last",
       PlatformOpenProjectDeepLink{"last", "acme"}},
      {"lumora://open-project?projectId=", std::nullopt},
      {"lumora://open-project?projectId=%20%20", std::nullopt},
      {"lumora://open-project", std::nullopt},
      {"lumora://open-settings?projectId=p-1", std::nullopt},
      {"lumora://host/open-project/extra?projectId=p-1", std::nullopt},
      {"https://app.lumora.example/open-project?projectId=p-1", std::nullopt},
      {"mailto:open-project?projectId=p-1", std::nullopt},
      {"open-project?projectId=p-1", std::nullopt},
      {"", std::nullopt},
      {"not a uri at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformDeepLinkService::parsePlatformOpenProjectDeepLink(c.uri), c.expected) << c.uri;
  }
}

TEST(PlatformDeepLink, KeepsTheLaunchLinkAndTheLastLaterOneUntilConsumed) {
  auto source = std::make_shared<CommandLineDeepLinkSource>(
      std::vector<std::string>{"--workspace-mode", "lumora://open-project?projectId=from-launch"});
  PlatformDeepLinkService service(source);
  runUntilComplete(service.initialize());
  ASSERT_TRUE(service.pendingOpenProject());
  EXPECT_EQ(service.pendingOpenProject()->projectId, "from-launch");

  // Before the main window exists only the newest request stays pending; others are ignored.
  source->deliver("lumora://open-project?projectId=first");
  source->deliver("lumora://open-project?projectId=second&organizationSlug=acme");
  source->deliver("https://example.org/open-project?projectId=web");
  EXPECT_EQ(service.pendingOpenProject(), (PlatformOpenProjectDeepLink{"second", "acme"}));

  // The handler holds this vector by reference, so no link may be delivered after it is gone.
  std::vector<std::string> handled;
  service.setOpenProjectHandler([&](const PlatformOpenProjectDeepLink& link) { handled.push_back(link.projectId); });
  source->deliver("corvane-platform:open-project?projectId=third");
  // "second" was still pending when the handler was set; its absence here shows that setting a
  // handler does not replay the pending link.
  EXPECT_EQ(handled, std::vector<std::string>{"third"});
  // The window clears it once it has opened the project.
  EXPECT_EQ(service.consumePendingOpenProject(), (PlatformOpenProjectDeepLink{"third", std::nullopt}));
  EXPECT_EQ(service.consumePendingOpenProject(), std::nullopt);

  // A second initialize does not subscribe twice.
  runUntilComplete(service.initialize());
  // Emptied so that the size below counts one delivery; a doubled subscription would make it 2.
  handled.clear();
  source->deliver("lumora://open-project?projectId=fourth");
  EXPECT_EQ(handled.size(), 1u);
}
