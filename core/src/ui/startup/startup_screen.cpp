/*
 * Runs the start-up sequence as soon as the screen is built and shows its progress. The sequence
 * talks to the screen through a small view: status texts go to the launch body, and the outcome
 * replaces the route, then shows a notice and a version dialog if there are any. The screen gives
 * up its view when it is destroyed, and the deferred steps check for that or depend on nothing the
 * screen owns.
 */
#include "ui/startup/startup_screen.h"

#include <glibmm/main.h>

#include <utility>

#include "l10n/app_localizations.h"
#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/bottom_notification.h"
#include "ui/global_keys.h"
#include "ui/screen_background.h"
#include "ui/startup/launch_widgets.h"
#include "ui/widgets/version_check_result_dialog.h"

namespace lumora::ui {

namespace {

// Dialogs opened once the startup screen is gone live here.
runtime::TaskScope& detachedDialogs() {
  static runtime::TaskScope scope;
  return scope;
}

// Runs after the frame being prepared now: layout and drawing come first.
void afterFrame(std::function<void()> action) {
  Glib::signal_idle().connect_once(std::move(action), Glib::PRIORITY_DEFAULT_IDLE);
}

runtime::Task<void> openResultDialog(updates::AppVersionCheckResult result) {
  AppNavigator* navigator = rootNavigatorKey.currentState();
  if (navigator == nullptr) co_return;
  co_await showVersionCheckResultDialog(*navigator, std::move(result));
}

}  // namespace

class StartupScreen::View : public StartupView {
 public:
  explicit View(StartupScreen* screen) : screen_(screen) {}

  void setStatusText(const std::string& text) override { screen_->body_->setStatusText(text); }

  void finish(StartupOutcome outcome) override {
    // A weak pointer, so waiting for the idle run does not keep the view alive; once the view is
    // gone, the outcome is dropped.
    std::weak_ptr<StartupView> self = screen_->view_;
    afterFrame([self, outcome = std::move(outcome)]() mutable {
      if (self.expired()) return;
      AppNavigator* navigator = rootNavigatorKey.currentState();
      if (navigator == nullptr) return;
      // The replacement may destroy this screen, so from here on only the captured outcome is
      // used.
      navigator->pushReplacementNamed(outcome.route);
      if (outcome.notice) showPlatformNotice(*outcome.notice);
      if (outcome.versionCheckResult) {
        // One more idle turn lets the new screen be laid out first. The dialog is spawned outside
        // `scope_`, which ends with this screen.
        afterFrame([result = std::move(*outcome.versionCheckResult)]() mutable {
          detachedDialogs().spawn(openResultDialog(std::move(result)));
        });
      }
    });
  }

 private:
  StartupScreen* screen_;
};

StartupScreen::StartupScreen() : StartupScreen(StartupServices::fromRegistry()) {}

StartupScreen::StartupScreen(StartupServices services) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  setAccessibilityId(*this, "StartupScreen");
  set_hexpand(true);
  set_vexpand(true);
  // Until the start-up says more, the general line.
  body_ = Gtk::make_managed<LocalClientLaunchBody>(
      l10n::AppLocalizations::of(l10n::systemLanguage()).localStartupPreparing());
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // The order matters: the view writes to `body_`, and the sequence is handed the view, so both
  // must exist before the spawn.
  view_ = std::make_shared<View>(this);
  scope_.spawn(runStartupSequence(std::move(services), view_));
}

StartupScreen::~StartupScreen() {
  // The start-up goes on without a screen; it sees the view gone and shows nothing more.
  view_.reset();
}

std::string StartupScreen::statusText() const { return body_->statusText(); }

Gtk::Widget* buildStartupScreen() {
  auto* screen = Gtk::make_managed<StartupScreen>();
  return Gtk::make_managed<ScreenBackground>(*screen);
}

}  // namespace lumora::ui
