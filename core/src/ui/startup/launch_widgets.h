#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <string>

namespace lumora::ui {

class ProgressRing;

// The plain shell background the screens before the main window sit on.
class LocalClientShellBackground : public Gtk::Box {
 public:
  explicit LocalClientShellBackground(Gtk::Widget& content);
};

// The brand, a spinner and one status line, centred in a column at most 420 wide. The line
// keeps its height while texts change, so nothing moves; blank text shows no line at all.
class LocalClientLaunchBody : public Gtk::Box {
 public:
  explicit LocalClientLaunchBody(const std::string& statusText = {});

  void setStatusText(const std::string& statusText);
  std::string statusText() const { return status_.get_text(); }
  bool statusShown() const { return statusBox_.get_visible(); }

 private:
  Gtk::Box column_;
  Gtk::Box statusBox_;
  Gtk::Label status_;
};

// A sign-in error: the message centred in the error colour on a softly tinted box.
class AuthErrorBanner : public Gtk::Box {
 public:
  explicit AuthErrorBanner(const std::string& message);
  std::string message() const { return label_.get_text(); }

 private:
  Gtk::Label label_;
};

// Keeps a child at most `maxWidth` wide, centred in the space it gets.
class MaxWidthColumn : public Gtk::Box {
 public:
  MaxWidthColumn(int maxWidth, int spacing = 0);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  int maxWidth_;
};

}  // namespace lumora::ui
