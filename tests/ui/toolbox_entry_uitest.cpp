/*
 * Starts the toolbox view as the launcher does and checks what its entry sets up from the command
 * line: the root, the navigator and the registered services. Plug-ins are registered at once, but
 * the entry runs from the main loop, so the root is missing until the loop is pumped. The second
 * test needs no window and checks only how a link is picked from the arguments and how later links
 * are delivered.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/deep_link_source.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "plugin_registrant.h"
#include "session/platform_deep_link_service.h"
#include "ui/app_routes.h"
#include "ui/global_keys.h"
#include "ui/kestrix.h"
#include "ui/toolbox_entry.h"
#include "ui/toolbox_view.h"
#include "ui/ui_harness.h"

namespace lumora::ui {
namespace {

using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// What the launcher does in its activation, through the same C calls.
GtkWidget* startLikeTheLauncher(GtkWidget* window, std::vector<std::string> arguments) {
  // These pointers lead into `arguments`, which is taken by value, so they are writable and hold
  // until this function returns. The array ends with a null, as C argument lists do.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ToolboxProject* project = toolbox_project_new();
  toolbox_project_set_entrypoint_arguments(project, argv.data());
  GtkWidget* view = toolbox_view_new(project);
  gtk_widget_show(view);
  // The window now holds the view. The returned pointer is borrowed and is no longer valid once
  // the window is destroyed.
  gtk_container_add(GTK_CONTAINER(window), view);
  register_plugins(toolbox_view_get_plugin_registry(view));
  gtk_widget_grab_focus(view);
  return view;
}

TEST(ToolboxEntryTest, TheViewRunsTheEntryWithTheLaunchersArgumentsAndShowsTheRoot) {
  // The registry is shared by the process, so services left by an earlier test would otherwise
  // satisfy the checks below.
  app::di().resetForTesting();
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_widget_set_size_request(window, 1280, 720);
  const std::string link = "lumora://open-project?projectId=p-42&organizationSlug=acme";
  // The flag must be skipped and the first link taken. The second link also has an accepted
  // scheme, so picking the last one would show up as project "2".
  GtkWidget* view = startLikeTheLauncher(window, {"--verbose", link, "corvane-platform://open-project?projectId=2"});
  gtk_widget_show(window);

  ToolboxView* toolboxView = ToolboxView::fromWidget(view);
  ASSERT_NE(toolboxView, nullptr);
  EXPECT_EQ(toolboxView->pluginNames(),
            (std::vector<std::string>{"DeepLinkPlugin", "ErrorTrackingPlugin", "UrlLauncherPlugin"}));
  // GTK reports focus only when the toplevel itself has it, which an offscreen window may not, so
  // being focusable is enough.
  EXPECT_TRUE(gtk_widget_has_focus(view) || gtk_widget_get_can_focus(view));
  // The entry starts from the loop, after the plug-ins are in place.
  EXPECT_EQ(toolboxView->root(), nullptr);

  // An assertion, because root() is dereferenced from here on.
  ASSERT_TRUE(pumpUntil([&] { return toolboxView->root() != nullptr && toolboxView->root()->firstFrameDrawn(); }));
  EXPECT_EQ(toolboxView->root()->navigator().currentRoute(), AppRoutes::kStartup);
  EXPECT_EQ(rootNavigatorKey.currentState(), &toolboxView->root()->navigator());

  auto& registry = app::di();
  ASSERT_TRUE(registry.isRegistered<app::DeepLinkSource>());
  EXPECT_EQ(registry.get<app::DeepLinkSource>().initialLink(), link);
  ASSERT_TRUE(registry.isRegistered<app::UrlLauncher>());
  EXPECT_NE(dynamic_cast<app::DesktopUrlLauncher*>(&registry.get<app::UrlLauncher>()), nullptr);
  // The link given at start reached the deep-link service before any screen existed.
  ASSERT_TRUE(registry.isRegistered<session::PlatformDeepLinkService>());
  auto pending = registry.get<session::PlatformDeepLinkService>().pendingOpenProject();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->projectId, "p-42");
  EXPECT_EQ(pending->organizationSlug, "acme");

  // Destroying the window takes the view and its navigator along, and the global key must then be
  // empty instead of pointing at a dead navigator.
  gtk_widget_destroy(window);
  EXPECT_EQ(rootNavigatorKey.currentState(), nullptr);
}

TEST(ToolboxEntryTest, CommandLineSourceTakesTheFirstPlatformLink) {
  using Source = app::CommandLineDeepLinkSource;
  EXPECT_EQ(Source::findLink({}), std::nullopt);
  // Another scheme does not count, nor does the bare word "lumora" without a colon.
  EXPECT_EQ(Source::findLink({"--workspace-mode", "https://example.com/x", "lumora"}), std::nullopt);
  // The scheme is matched without regard to case, and the argument comes back as it was written.
  EXPECT_EQ(Source::findLink({"a", "LUMORA://open-project?projectId=1", "lumora://b"}),
            "LUMORA://open-project?projectId=1");
  // The colon is enough; no slashes need to follow it.
  EXPECT_EQ(Source::findLink({"corvane-platform:open-project?projectId=3"}),
            "corvane-platform:open-project?projectId=3");
  EXPECT_EQ(Source::findLink({"lumora-other://x", "/home/lumora://x"}), std::nullopt);

  Source source({"x"});
  std::vector<std::string> later;
  source.signalLink().connect([&later](std::string link) { later.push_back(link); });
  // A link that arrives later goes to the listeners only and does not become the initial link.
  source.deliver("lumora://open-project?projectId=9");
  EXPECT_EQ(source.initialLink(), std::nullopt);
  EXPECT_EQ(later, (std::vector<std::string>{"lumora://open-project?projectId=9"}));
}

}  // namespace
}  // namespace lumora::ui
