#pragma once

#include <gtkmm/overlay.h>

#include <map>
#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "ui/app_navigator.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"

namespace lumora::ui {

// The root of the interface: the route stack (starting at "/startup"), the notice area on
// top of it, and the theme. Points the root navigator and notice area handles at its parts
// for as long as it lives.
class Kestrix : public Gtk::Overlay {
 public:
  // `routes` defaults to the application's screens.
  explicit Kestrix(std::shared_ptr<ThemeController> theme, std::map<std::string, RouteBuilder> routes = {});
  Kestrix(const Kestrix&) = delete;
  Kestrix& operator=(const Kestrix&) = delete;
  ~Kestrix() override;

  AppNavigator& navigator() { return navigator_; }
  NoticeArea& noticeArea() { return noticeArea_; }
  ThemeController& theme() { return *theme_; }

  // Once, after the first frame with the root on screen has been drawn.
  sigc::signal<void()>& signalFirstFrame() { return signalFirstFrame_; }
  bool firstFrameDrawn() const { return firstFrameDrawn_; }

 protected:
  void on_map() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void onThemeChanged(Brightness brightness);
  void onFirstFrame();
  void disconnectAfterPaint();

  std::shared_ptr<ThemeController> theme_;
  AppNavigator navigator_;
  NoticeArea noticeArea_;
  sigc::signal<void()> signalFirstFrame_;
  GdkFrameClock* afterPaintClock_ = nullptr;
  gulong afterPaintHandler_ = 0;
  bool firstFrameDrawn_ = false;
  std::string routeDrawn_;  // a route whose screen waits for its first drawing
};

}  // namespace lumora::ui
