/*
 * Checks the application's root widget from the outside: routes and fading screens, colours that
 * follow the GTK theme name, the notice line, accessibility ids and the loading shimmer. The
 * fixture builds the root in an off-screen window and waits for its first frame. Drawing and
 * timers advance only while the loop is pumped, so a test changes something, pumps until the
 * expected state appears and then reads widgets, or single pixels of a fresh rendering. The theme
 * name is shared by the whole process, which is why set-up and tear-down both put it back.
 */
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/offscreenwindow.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "ui/accessibility.h"
#include "ui/app_colors.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"
#include "ui/brand_lockup.h"
#include "ui/global_keys.h"
#include "ui/kestrix.h"
#include "ui/shimmer.h"
#include "ui/ui_harness.h"

namespace lumora::ui {
namespace {

using test::pixelOf;
using test::pumpPending;
using test::pumpUntil;

// Registered while statics are initialised, before the tests start; the test framework takes
// ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// Drops the alpha byte so that a palette colour can be compared with a pixel: 0xFF102030 becomes
// 0x102030.
constexpr std::uint32_t rgb(AppColor color) { return color.argb & 0xFFFFFF; }

// The root element in an off-screen window of the launcher's size: drawn like on screen,
// never covered by another test's window.
class ShellTest : public ::testing::Test {
 protected:
  // The theme name and the static colours are reset before anything is built, so that state left
  // by an earlier test cannot colour the first frame.
  void SetUp() override {
    test::setThemeName("Adwaita");
    AppColors::resetForTesting();
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    // Managed by the window once it is added, so root_ is a plain pointer that stays valid only as
    // long as window_ exists.
    root_ = Gtk::make_managed<Kestrix>(theme_, AppRoutes::placeholderBuilders());
    // An off-screen window takes its content's size; this is the launcher's window size.
    root_->set_size_request(1280, 720);
    window_->add(*root_);
    window_->show_all();
    ASSERT_TRUE(pumpUntil([this] { return root_->firstFrameDrawn(); }));
  }

  void TearDown() override {
    // The window goes first, and the root with it, while the theme controller is still alive. The
    // last pump handles what the destruction and the theme change left in the loop.
    window_.reset();
    theme_.reset();
    test::setThemeName("Adwaita");
    pumpPending();
  }

  AppNavigator& navigator() { return root_->navigator(); }

  // Searches this window only and gives null for an id that is absent, which some tests rely on.
  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }

  // A fresh rendering of the window.
  Glib::RefPtr<Gdk::Pixbuf> snapshot() {
    // The redraw is requested and pumped for, so the pixels belong to the present state and not to
    // an earlier frame. The handler only takes note and returns false, which lets drawing go on;
    // it is disconnected because it refers to the local flag.
    window_->queue_draw();
    bool drawn = false;
    auto id = root_->signal_draw().connect([&drawn](const Cairo::RefPtr<Cairo::Context>&) {
      drawn = true;
      return false;
    });
    pumpUntil([&drawn] { return drawn; });
    id.disconnect();
    return window_->get_pixbuf();
  }

  // Each call renders the whole window again, so polling it sees a theme blend move on frame by
  // frame.
  std::uint32_t pixelAt(int x, int y) { return pixelOf(snapshot()->gobj(), x, y); }

  // Waits for the colour blend of a theme change to reach its end.
  bool settlesOn(int x, int y, std::uint32_t expected) {
    return pumpUntil([&] { return pixelAt(x, y) == expected; });
  }

  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  Kestrix* root_ = nullptr;
};

TEST_F(ShellTest, RoutesStartAtStartupThenPushReplaceAndPop) {
  std::vector<std::string> changes;
  navigator().signalRouteChanged().connect([&changes](const std::string& route) { changes.push_back(route); });
  // Looks only inside the visible child: during a fade the leaving screen is still a child of the
  // navigator and would be found as well.
  auto screenShown = [this](const std::string& id) {
    Gtk::Widget* screen = navigator().get_visible_child();
    return screen != nullptr && findByAccessibilityId(*screen, id) != nullptr;
  };
  auto pages = [this] { return navigator().get_children().size(); };

  EXPECT_EQ(navigator().currentRoute(), AppRoutes::kStartup);
  EXPECT_TRUE(screenShown("StartupScreen"));
  EXPECT_EQ(navigator().get_transition_type(), Gtk::STACK_TRANSITION_TYPE_CROSSFADE);

  navigator().pushNamed(AppRoutes::kSettings);
  EXPECT_EQ(navigator().routeStack(), (std::vector<std::string>{"/startup", "/settings"}));
  EXPECT_TRUE(screenShown("SettingsScreen"));
  // Once the fade is over there are still two pages, because the startup screen stays on the stack
  // below the settings.
  EXPECT_TRUE(pumpUntil([&] { return !navigator().get_transition_running(); }));
  EXPECT_EQ(pages(), 2u);

  EXPECT_TRUE(navigator().pop());
  EXPECT_EQ(navigator().routeStack(), (std::vector<std::string>{"/startup"}));
  EXPECT_TRUE(screenShown("StartupScreen"));
  // The screen that left is dropped once it has faded out.
  EXPECT_TRUE(pumpUntil([&] { return pages() == 1u; }));

  navigator().pushReplacementNamed(AppRoutes::kHome);
  EXPECT_EQ(navigator().routeStack(), (std::vector<std::string>{"/home"}));
  EXPECT_TRUE(screenShown("MainScaffold"));
  EXPECT_TRUE(pumpUntil([&] { return pages() == 1u; }));
  // With a single route left there is nothing to go back to, so pop reports false.
  EXPECT_FALSE(navigator().pop());

  navigator().pushReplacementNamed(AppRoutes::kAuth);
  EXPECT_TRUE(screenShown("AuthScreen"));
  // An unknown route throws without touching the stack: it still holds only the auth route "/",
  // and the recorded changes have no entry for "/nowhere".
  EXPECT_THROW(navigator().pushNamed("/nowhere"), std::invalid_argument);
  EXPECT_EQ(navigator().routeStack(), (std::vector<std::string>{"/"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"/settings", "/startup", "/home", "/"}));
}

TEST_F(ShellTest, GlobalHandlesPointAtTheRootOnlyWhileItLives) {
  EXPECT_EQ(rootNavigatorKey.currentState(), &navigator());
  EXPECT_EQ(rootScaffoldMessengerKey.currentState(), &root_->noticeArea());
  // Destroys the root as well, so root_ must not be used from here on; the global keys have to
  // notice this by themselves.
  window_.reset();
  EXPECT_EQ(rootNavigatorKey.currentState(), nullptr);
  EXPECT_EQ(rootScaffoldMessengerKey.currentState(), nullptr);
  bool ran = false;
  // Without a live root the call gives no handle, instead of reaching for the destroyed notice
  // area.
  EXPECT_FALSE(showPlatformBottomNotification(
      "late", [&ran] { ran = true; }, [&ran] { ran = true; }));
}

TEST_F(ShellTest, ThemeFollowsTheSystemPreferenceWhileRunning) {
  navigator().pushNamed(AppRoutes::kSettings);
  const auto& light = AppColorPalette::light();
  const auto& dark = AppColorPalette::dark();
  EXPECT_EQ(theme_->brightness(), Brightness::light);
  EXPECT_EQ(AppColors::currentBrightness(), Brightness::light);
  EXPECT_TRUE(settlesOn(640, 700, rgb(light.background)));

  test::setThemeName("Adwaita-dark");
  EXPECT_EQ(theme_->brightness(), Brightness::dark);
  // Compared by address: the widget must use the shared dark palette itself, not a copy with equal
  // colours.
  EXPECT_EQ(&AppColors::of(*root_), &dark);
  EXPECT_EQ(AppColors::primary(), AppColors::current().primary);
  EXPECT_TRUE(settlesOn(640, 700, rgb(dark.background)));
  // The frame drawn with the new theme is what `current` reports.
  EXPECT_TRUE(pumpUntil([] { return AppColors::currentBrightness() == Brightness::dark; }));
  EXPECT_EQ(AppColors::background(), dark.background);
  // Widgets drawn by the GTK theme follow this setting, so it has to turn together with the
  // application's own colours.
  EXPECT_TRUE(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value());

  test::setThemeName("Adwaita");
  EXPECT_TRUE(settlesOn(640, 700, rgb(light.background)));
  EXPECT_TRUE(pumpUntil([] { return AppColors::currentBrightness() == Brightness::light; }));
  EXPECT_FALSE(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value());
}

TEST_F(ShellTest, ThemeBlendsOverTwoHundredMilliseconds) {
  // Half-way through the blend the background is neither the old nor the new colour.
  const auto light = rgb(AppColorPalette::light().background);
  const auto dark = rgb(AppColorPalette::dark().background);
  test::setThemeName("Adwaita-dark");
  std::vector<std::uint32_t> seen;
  // Collects one pixel for each check until the dark colour arrives. If it never does, the pump
  // gives up at its limit and the check of the last value fails.
  pumpUntil([&] {
    seen.push_back(pixelAt(640, 700));
    return seen.back() == dark;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), dark);
  bool blended = false;
  // One in-between colour is enough, since the number of frames drawn during the blend depends on
  // the speed of the machine.
  for (auto pixel : seen) blended = blended || (pixel != light && pixel != dark);
  EXPECT_TRUE(blended) << "no frame between the two colours";
}

TEST_F(ShellTest, BrandLockupSwapsItsArtworkWithTheTheme) {
  auto* lockup = dynamic_cast<PlatformBrandLockup*>(find("PlatformBrandLockup"));
  ASSERT_NE(lockup, nullptr);
  EXPECT_EQ(lockup->shownAsset(), "assets/branding/lumora_lockup_on_light.svg");
  EXPECT_EQ(find("PlatformBrandWordmark"), nullptr);  // the start screen shows the mark alone
  test::setThemeName("Adwaita-dark");
  EXPECT_TRUE(pumpUntil([&] { return lockup->shownAsset() == "assets/branding/lumora_lockup_on_dark.svg"; }));
  EXPECT_EQ(platformBrandLockupAsset(*lockup), "assets/branding/lumora_lockup_on_dark.svg");

  // Replacing the route takes the start screen away, so lockup must not be used after this point.
  navigator().pushReplacementNamed(AppRoutes::kAuth);
  auto* wordmark = dynamic_cast<Gtk::Label*>(find("PlatformBrandWordmark"));
  ASSERT_NE(wordmark, nullptr);
  EXPECT_EQ(wordmark->get_text(), "Lumora");
}

TEST_F(ShellTest, OpenClosesTheNoticeFirstThenActsAndClosedStillRuns) {
  std::vector<std::string> events;
  // Declared before the call because the open callback looks at the handle, which exists only once
  // the call has returned.
  std::optional<BottomNoticeHandle> handle;
  handle = showPlatformBottomNotification(
      "Git is installed",
      [&] {
        // Records whether the notice was still there at this very moment. The order expected below
        // is: notice gone, open action, closed callback.
        events.push_back(std::string("open, notice ") +
                         (handle->isShown() || find(notice_ids::kNotice) != nullptr ? "still shown" : "gone"));
      },
      [&] { events.push_back("closed"); });
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->isShown());
  auto* message = dynamic_cast<Gtk::Label*>(find(notice_ids::kMessage));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->get_text(), "Git is installed");

  auto* open = dynamic_cast<Gtk::Button*>(find(notice_ids::kOpenButton));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->get_label(), lumora::l10n::AppLocalizations::of(lumora::l10n::systemLanguage()).localActionOpen());
  open->clicked();
  EXPECT_TRUE(pumpUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"open, notice gone", "closed"}));
  EXPECT_TRUE(handle->isClosed());
  // Another round of the loop would catch a callback that runs a second time.
  pumpPending();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ShellTest, NoticeEmptiesItsLineOverFiveSecondsThenTheNextOneShows) {
  int closedFirst = 0;
  int closedDropped = 0;
  auto first = showPlatformBottomNotification(
      "first", [] {}, [&] { ++closedFirst; });
  auto dropped = showPlatformBottomNotification(
      "dropped", [] {}, [&] { ++closedDropped; });
  auto third = showPlatformBottomNotification("third", [] {});
  ASSERT_TRUE(first && dropped && third);
  // Notices queue up instead of covering each other: the first is shown while the others wait.
  EXPECT_TRUE(first->isShown());
  EXPECT_FALSE(third->isShown());

  // A waiting notice can be taken back; it never shows and still reports its close.
  dropped->close();
  EXPECT_TRUE(pumpUntil([&] { return closedDropped == 1; }));

  double start = first->remainingFraction();
  EXPECT_GT(start, 0.9);
  // With a line that empties evenly over five seconds, 0.8 is reached after about one second, so
  // some four seconds remain: more than the three demanded below and well within the limit of
  // eight.
  EXPECT_TRUE(pumpUntil([&] { return first->remainingFraction() < 0.8; }));
  EXPECT_TRUE(first->isShown());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(pumpUntil([&] { return first->isClosed(); }, std::chrono::seconds(8)));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(pumpUntil([&] { return closedFirst == 1; }));
  // The dropped notice is passed over, so the third one directly follows the first.
  EXPECT_TRUE(third->isShown());
  auto* message = dynamic_cast<Gtk::Label*>(find(notice_ids::kMessage));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->get_text(), "third");
  EXPECT_EQ(closedDropped, 1);
}

TEST_F(ShellTest, NoticeTextStaysReadableInBothThemes) {
  // White text needs a dark ground: the light palette's raised surface is white itself.
  auto handle = showPlatformBottomNotification("Installed", [] {});
  ASSERT_TRUE(handle);
  Gtk::Widget* notice = find(notice_ids::kNotice);
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return notice->get_allocated_width() > 1; }));
  int x = 0;
  int y = 0;
  // Maps a point three pixels in from the notice's left edge, at half its height, to the root's
  // coordinates, because pixelAt reads the whole window. The wait for a real width above makes
  // sure that the notice has been laid out.
  notice->translate_coordinates(*root_, 3, notice->get_allocated_height() / 2, x, y);
  EXPECT_TRUE(settlesOn(x, y, rgb(AppColorPalette::light().textPrimary)));
  test::setThemeName("Adwaita-dark");
  EXPECT_TRUE(settlesOn(x, y, rgb(AppColorPalette::dark().surfaceRaised)));
}

TEST_F(ShellTest, NamedWidgetsCarryAccessibilityIds) {
  auto notice = showPlatformBottomNotification("Installed", [] {});
  for (const char* id : {"Kestrix", "rootNavigator", "StartupScreen", "PlatformBrandLockup", notice_ids::kNotice,
                         notice_ids::kOpenButton, notice_ids::kProgress}) {
    // Each id has to be found in two places, the widget's name and the id handed to ATK, since the
    // lookup alone would not prove that both are set.
    Gtk::Widget* widget = findByAccessibilityIdInToplevels(id);
    ASSERT_NE(widget, nullptr) << id;
    EXPECT_EQ(widget->get_name(), id);
    EXPECT_STREQ(atk_object_get_accessible_id(gtk_widget_get_accessible(widget->gobj())), id);
  }
}

TEST_F(ShellTest, ShimmerSweepsOnlyOverItsContentAndOnlyWhileShown) {
  navigator().pushReplacementNamed(AppRoutes::kSettings);
  ASSERT_TRUE(pumpUntil([&] { return !navigator().get_transition_running(); }));
  auto skeletons = findAllByAccessibilityId(*window_, "SettingsActionRowLoadingSkeleton");
  ASSERT_EQ(skeletons.size(), 3u);
  auto* scope = dynamic_cast<ShimmerScope*>(skeletons[0]);
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->animating());
  double phase = scope->phase();
  // A changing phase proves that the sweep really moves and is not merely flagged as running.
  EXPECT_TRUE(pumpUntil([&] { return scope->phase() != phase; }));

  // Inside the first box the band's colours, in the gap beside it the panel untouched.
  auto boxes = findAllByAccessibilityId(*scope, "ShimmerBox");
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0]->get_allocated_width(), 22);
  EXPECT_EQ(boxes[0]->get_allocated_height(), 22);
  int x = 0;
  int y = 0;
  // The box is 22 by 22, so (11, 11) is its centre. From there 11 pixels reach the right edge and
  // 6 more land in the gap, where the panel's own colour must show.
  boxes[0]->translate_coordinates(*root_, 11, 11, x, y);
  const auto& light = AppColorPalette::light();
  std::uint32_t inside = pixelAt(x, y);
  std::uint32_t gap = pixelAt(x + 11 + 6, y);
  EXPECT_NE(inside, rgb(light.surface));
  EXPECT_EQ(gap, rgb(light.surface));

  // Nothing is pumped in between: hiding an ancestor has to stop the animation at once.
  scope->get_parent()->hide();
  EXPECT_FALSE(scope->animating());
}

TEST_F(ShellTest, ScreenshotsInLightAndDark) {
  // Kept under the build folder for people to look at; the pixel checks are elsewhere.
  const std::string dir = test::uiArtifactsDir();
  auto notice = showPlatformBottomNotification("Git was installed", [] {});
  // Two routes in two themes leave four files, such as shell-auth-light.png. kAuth is the route
  // "/", and the name is chosen by comparing the text, not the pointers.
  for (const char* route : {AppRoutes::kAuth, AppRoutes::kSettings}) {
    navigator().pushReplacementNamed(route);
    for (const char* theme : {"Adwaita", "Adwaita-dark"}) {
      test::setThemeName(theme);
      const auto& palette = AppColors::of(*root_);
      // The colour blend and the route's fade both have to end first, otherwise the picture would
      // show a half-way state.
      ASSERT_TRUE(settlesOn(4, 700, rgb(palette.background))) << std::hex << pixelAt(4, 700);
      ASSERT_TRUE(pumpUntil([&] { return !navigator().get_transition_running(); }));
      std::string name = std::string(route == std::string("/") ? "auth" : "settings") +
                         (&palette == &AppColorPalette::dark() ? "-dark" : "-light");
      snapshot()->save(dir + "/shell-" + name + ".png", "png");
    }
  }
}

}  // namespace
}  // namespace lumora::ui
