/*
 * Shows the sign-in form or, once signed in, a spinner, and then replaces itself with the home
 * route. The session is the source of the state shown: a click spawns the sign-in, the session
 * reports a change, and an idle handler throws the old widgets away and builds new ones from what
 * the session says then. Leaving takes a second idle handler, scheduled by a rebuild or a route
 * change, that checks again whether the user is signed in and this screen is on top.
 */
#include "ui/startup/auth_screen.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <utility>

#include "app/service_registry.h"
#include "l10n/app_localizations.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/brand_lockup.h"
#include "ui/global_keys.h"
#include "ui/progress_ring.h"
#include "ui/screen_background.h"
#include "ui/startup/launch_widgets.h"

namespace lumora::ui {

namespace {

Gtk::Label* centredLabel(const std::string& text, const char* styleClass, const std::string& id) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  label->set_line_wrap(true);
  label->set_max_width_chars(36);
  label->get_style_context()->add_class(styleClass);
  setAccessibilityId(*label, id);
  return label;
}

// Takes the shared pointer by value so that the coroutine's frame keeps the session alive across
// the wait.
runtime::Task<void> signIn(std::shared_ptr<session::AuthSessionService> session) {
  // The outcome shows through the session: signed in, or its error message.
  co_await session->startSignIn();
}

}  // namespace

AuthScreen::AuthScreen() : AuthScreen(app::di().shared<session::AuthSessionService>()) {}

AuthScreen::AuthScreen(std::shared_ptr<session::AuthSessionService> session)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), session_(std::move(session)) {
  setAccessibilityId(*this, "AuthScreen");
  set_hexpand(true);
  set_vexpand(true);
  // Rebuilt from the loop, never inside the change: the change may come from a click on the
  // very button the rebuild replaces.
  sessionChanged_ = session_->signalChanged().connect([this] {
    // Several changes before the loop gets round to it share one rebuild, which reads the
    // session's state only when it runs. High idle priority comes ahead of GTK's layout and
    // drawing, so the next frame has the new content.
    if (rebuildPending_.connected()) return;
    rebuildPending_ = Glib::signal_idle().connect(
        [this] {
          rebuild();
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);
  });
  // Signed in while another screen lay on top: move on once this one is on top again.
  if (AppNavigator* navigator = rootNavigatorKey.currentState()) {
    routeChanged_ = navigator->signalRouteChanged().connect([this](const std::string&) {
      if (session_->isSignedIn()) moveOnWhenSignedIn();
    });
  }
  rebuild();
}

AuthScreen::~AuthScreen() {
  // The handlers are lambdas holding a bare `this`, which sigc++ cannot track, so without these
  // calls a late signal or idle run would reach a destroyed screen.
  sessionChanged_.disconnect();
  routeChanged_.disconnect();
  afterFrame_.disconnect();
  rebuildPending_.disconnect();
}

void AuthScreen::rebuild() {
  // `content_` is created without `make_managed`, so it is removed and deleted by hand; the
  // managed widgets inside go with it. Pointers to them must not be kept past a rebuild.
  if (content_ != nullptr) {
    remove(*content_);
    delete content_;
    content_ = nullptr;
  }
  const auto& texts = l10n::AppLocalizations::of(l10n::systemLanguage());
  content_ = new Gtk::Box(Gtk::ORIENTATION_VERTICAL);
  content_->set_hexpand(true);
  content_->set_vexpand(true);

  if (session_->isSignedIn()) {
    auto* ring = Gtk::make_managed<ProgressRing>(28);
    ring->set_halign(Gtk::ALIGN_CENTER);
    ring->set_valign(Gtk::ALIGN_CENTER);
    ring->set_vexpand(true);
    content_->pack_start(*ring, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
    show_all();
    moveOnWhenSignedIn();
    return;
  }

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No horizontal scrolling, so the labels wrap to the width there is; a low window scrolls
  // vertically.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* width = Gtk::make_managed<MaxWidthColumn>(400);
  width->set_valign(Gtk::ALIGN_CENTER);
  width->set_vexpand(true);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->set_margin_start(32);
  column->set_margin_end(32);
  column->set_margin_top(24);
  column->set_margin_bottom(24);

  auto* lockup = Gtk::make_managed<PlatformBrandLockup>(36, true);
  lockup->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*lockup, Gtk::PACK_SHRINK);

  auto* title = centredLabel(texts.introTitle(), "auth-title", "AuthTitle");
  title->set_margin_top(40);
  column->pack_start(*title, Gtk::PACK_SHRINK);
  auto* subtitle = centredLabel(texts.localAuthSubtitle(), "auth-subtitle", "AuthSubtitle");
  subtitle->set_margin_top(12);
  column->pack_start(*subtitle, Gtk::PACK_SHRINK);

  using SignInFailure = session::AuthSessionService::SignInFailure;
  const SignInFailure failure = session_->signInFailure();
  const bool notStored =
      failure == SignInFailure::credentialsNotStored || failure == SignInFailure::keyringPromptCancelled;
  // The error message decides whether a banner appears, but its own text is shown only for
  // failures other than the two about storing credentials, which have localized texts.
  if (session_->errorMessage()) {
    auto* banner = Gtk::make_managed<AuthErrorBanner>(
        failure == SignInFailure::keyringPromptCancelled ? texts.localAuthKeyringPromptCancelled()
        : failure == SignInFailure::credentialsNotStored ? texts.localAuthCredentialsNotStored()
                                                         : *session_->errorMessage());
    banner->set_margin_top(24);
    column->pack_start(*banner, Gtk::PACK_SHRINK);
  }

  auto* button = Gtk::make_managed<Gtk::Button>();
  button->get_style_context()->add_class(styles::kFilledButton);
  button->get_style_context()->add_class("auth-sign-in");
  button->set_margin_top(32);
  setAccessibilityId(*button, "local-auth-sign-in");
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  inner->set_halign(Gtk::ALIGN_CENTER);
  if (session_->isLoading()) {
    auto* ring = Gtk::make_managed<ProgressRing>(18);
    ring->setStroke(2);
    ring->useTextColor(true);
    inner->pack_start(*ring, Gtk::PACK_SHRINK);
    button->set_sensitive(false);
  } else {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
    inner->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  // After the keyring refused, signing in again is the way to try storing once more.
  auto* label = Gtk::make_managed<Gtk::Label>(notStored ? texts.localActionRetry() : texts.localAuthSignInCta());
  inner->pack_start(*label, Gtk::PACK_SHRINK);
  button->add(*inner);
  button->signal_clicked().connect(sigc::mem_fun(*this, &AuthScreen::startSignIn));
  column->pack_start(*button, Gtk::PACK_SHRINK);

  width->pack_start(*column, Gtk::PACK_SHRINK);
  scroller->add(*width);
  content_->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  if (!session_->isLoading()) {
    // Enter signs in. A button not yet in a window cannot take the focus, so it takes it
    // when it comes on screen.
    if (button->get_mapped()) {
      button->grab_focus();
    } else {
      // Stays connected, so the button takes the focus at each later mapping too, until a rebuild
      // replaces it.
      button->signal_map().connect([button] { button->grab_focus(); });
    }
  }
}

void AuthScreen::moveOnWhenSignedIn() {
  // A newer request replaces a pending one, so at most one navigation is waiting. Default idle
  // priority lets layout and drawing go first.
  afterFrame_.disconnect();
  afterFrame_ = Glib::signal_idle().connect(
      [this] {
        AppNavigator* navigator = rootNavigatorKey.currentState();
        // Checked when it runs, as the session may have changed since the scheduling. After giving
        // up, the next rebuild or route change while signed in schedules another try.
        if (navigator == nullptr || !session_->isSignedIn()) return false;
        // Only from the top: a screen above this one stays where it is.
        Gtk::Widget* top = navigator->currentScreen();
        // The top widget need not be this box: `buildAuthScreen` wraps it in two backgrounds, so
        // the route's screen is then an ancestor of it.
        if (top == nullptr || (top != this && !is_ancestor(*top))) return false;
        navigator->pushReplacementNamed(AppRoutes::kHome);
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

void AuthScreen::startSignIn() {
  // The button is disabled only by the rebuild that follows, so a second click can arrive before
  // that; this check drops it while the session is loading.
  if (session_->isLoading()) return;
  scope_.spawn(signIn(session_));
}

Gtk::Widget* buildAuthScreen() {
  auto* screen = Gtk::make_managed<AuthScreen>();
  auto* background = Gtk::make_managed<LocalClientShellBackground>(*screen);
  return Gtk::make_managed<ScreenBackground>(*background);
}

}  // namespace lumora::ui
