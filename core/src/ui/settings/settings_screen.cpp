/*
 * Frames the settings content with a title bar and carries out the sign-out. A request travels
 * from the content's action to signOut(), which starts runSignOut() in a scope shared by all
 * instances; that task awaits the logout and then clears the route stack. The task holds the
 * session itself and uses no member of the screen, so it can finish after the screen is gone.
 */
#include "ui/settings/settings_screen.h"

#include "l10n/app_localizations.h"
#include "runtime/app_logger.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/global_keys.h"
#include "ui/screen_background.h"

namespace lumora::ui {

namespace {

// Every screen goes; the sign-in screen is the only one left.
void leaveForSignIn() {
  auto* navigator = rootNavigatorKey.currentState();
  // Without a navigator there is no stack to clear, and the sign-out ends here.
  if (navigator == nullptr) return;
  while (navigator->canPop()) navigator->pop();
  navigator->pushReplacementNamed(AppRoutes::kAuth);
}

}  // namespace

runtime::TaskScope& SettingsScreen::signOuts() {
  // Created on first use and kept until the program exits; a scope held as a member would be
  // destroyed with the screen while runSignOut() is still at work.
  static runtime::TaskScope scope;
  return scope;
}

SettingsScreen::SettingsScreen() : SettingsScreen(SettingsContent::Services::fromRegistry()) {}

SettingsScreen::SettingsScreen(SettingsContent::Services services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), session_(services.session) {
  const auto& texts = l10n::AppLocalizations::of(l10n::systemLanguage());
  setAccessibilityId(*this, "SettingsScreen");
  bar_.get_style_context()->add_class("screen-app-bar");
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(back_, texts.platformActionBack());
  setAccessibilityId(back_, "settings-screen-back");
  back_.signal_clicked().connect([] {
    if (auto* navigator = rootNavigatorKey.currentState()) navigator->pop();
  });
  // Only when there is a screen to go back to.
  auto* navigator = rootNavigatorKey.currentState();
  // The flag has to be set before show_all() below, which would otherwise reveal the button. It is
  // decided once, at construction.
  back_.set_no_show_all(navigator == nullptr || navigator->routeStack().empty());
  title_.set_text(texts.localTabSettings());
  title_.set_xalign(0);
  title_.get_style_context()->add_class(styles::kScreenTitle);
  setAccessibilityId(title_, "settings-screen-title");
  bar_.pack_start(back_, Gtk::PACK_SHRINK);
  bar_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(bar_, Gtk::PACK_SHRINK);

  SettingsContent::Actions actions;
  actions.signOut = [this] { signOut(); };
  // The services are moved away here; session_ took its copy earlier, in the initializer list.
  content_ = Gtk::make_managed<SettingsContent>(std::move(actions), std::move(services));
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

SettingsScreen::~SettingsScreen() = default;

void SettingsScreen::signOut() {
  // The flag is never reset, so repeated clicks on one screen start a single logout.
  if (signingOut_) return;
  signingOut_ = true;
  signOuts().spawn(runSignOut(session_));
}

runtime::Task<void> SettingsScreen::runSignOut(std::shared_ptr<session::AuthSessionService> session) {
  try {
    co_await session->logout();
  } catch (...) {
    runtime::AppLogger::error("[Settings] Sign-out failed", std::current_exception());
  }
  leaveForSignIn();
}

Gtk::Widget* buildSettingsScreen() {
  auto* screen = Gtk::make_managed<SettingsScreen>();
  return Gtk::make_managed<ScreenBackground>(*screen);
}

}  // namespace lumora::ui
