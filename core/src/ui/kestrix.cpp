/*
 * Stacks the navigator and the notice area in one overlay and publishes both through the global
 * keys until destruction. Mapping hooks the frame clock's after-paint signal; its first emission
 * unhooks itself, records the theme's brightness and emits signalFirstFrame. Route changes go
 * another way: the route name is stored, a redraw is queued, and the next draw logs and clears it.
 */
#include "ui/kestrix.h"

#include <utility>

#include "runtime/app_logger.h"
#include "ui/accessibility.h"
#include "ui/app_routes.h"
#include "ui/global_keys.h"

namespace lumora::ui {

Kestrix::Kestrix(std::shared_ptr<ThemeController> theme, std::map<std::string, RouteBuilder> routes)
    : theme_(std::move(theme)),
      navigator_(routes.empty() ? AppRoutes::builders() : std::move(routes), AppRoutes::kStartup) {
  setAccessibilityId(*this, "Kestrix");
  setAccessibilityId(navigator_, "rootNavigator");
  add(navigator_);
  add_overlay(noticeArea_);
  theme_->signalChanged().connect(sigc::mem_fun(*this, &Kestrix::onThemeChanged));
  // When each route's screen is first on screen (what start-up timings measure).
  navigator_.signalRouteChanged().connect([this](const std::string& route) {
    // A name still waiting is kept: when two route changes come before one drawing, the first is
    // logged and the second is not.
    if (!routeDrawn_.empty()) return;
    routeDrawn_ = route;
    queue_draw();
  });
  rootNavigatorKey.attach(&navigator_);
  rootScaffoldMessengerKey.attach(&noticeArea_);
  show_all();
}

Kestrix::~Kestrix() {
  // The after-paint handler holds a bare pointer to this object, so it has to go first.
  disconnectAfterPaint();
  rootNavigatorKey.detach(&navigator_);
  rootScaffoldMessengerKey.detach(&noticeArea_);
}

void Kestrix::on_map() {
  Gtk::Overlay::on_map();
  // Mapping again must not connect a second handler, neither while one waits nor after the first
  // frame.
  if (firstFrameDrawn_ || afterPaintClock_ != nullptr) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
  if (clock == nullptr) return;
  // This reference keeps the clock alive until disconnectAfterPaint has removed the handler from
  // it.
  afterPaintClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  afterPaintHandler_ = g_signal_connect(
      clock, "after-paint",
      G_CALLBACK(+[](GdkFrameClock*, gpointer data) { static_cast<Kestrix*>(data)->onFirstFrame(); }), this);
  queue_draw();
}

bool Kestrix::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  bool handled = Gtk::Overlay::on_draw(cr);
  if (!routeDrawn_.empty()) {
    runtime::AppLogger::info("[main] Screen " + routeDrawn_ + " drawn");
    routeDrawn_.clear();
  }
  return handled;
}

void Kestrix::onFirstFrame() {
  disconnectAfterPaint();
  firstFrameDrawn_ = true;
  AppColors::recordFrameBrightness(theme_->brightness());
  runtime::AppLogger::info("[main] First frame drawn");
  signalFirstFrame_.emit();
}

void Kestrix::disconnectAfterPaint() {
  if (afterPaintClock_ == nullptr) return;
  g_signal_handler_disconnect(afterPaintClock_, afterPaintHandler_);
  g_object_unref(std::exchange(afterPaintClock_, nullptr));
  afterPaintHandler_ = 0;
}

void Kestrix::onThemeChanged(Brightness /*brightness*/) {
  // The screens draw again with the new palette; the next frame records its brightness.
  queue_draw();
}

}  // namespace lumora::ui
