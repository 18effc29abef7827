// The yardstick of the start-up benchmark: the smallest gtkmm program that opens a window
// of the launcher's size. It prints "first-frame" once its first frame has been drawn.
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <cstdio>

namespace {

class MinimalWindow : public Gtk::Window {
 public:
  MinimalWindow() : label_("Minimal window") {
    set_title("Minimal window");
    set_default_size(1280, 720);
    add(label_);
    show_all();
  }

 protected:
  void on_map() override {
    Gtk::Window::on_map();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
    handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* frameClock, gpointer data) {
                                  auto* self = static_cast<MinimalWindow*>(data);
                                  g_signal_handler_disconnect(frameClock, self->handler_);
                                  std::fputs("first-frame\n", stdout);
                                  std::fflush(stdout);
                                }),
                                this);
  }

 private:
  Gtk::Label label_;
  gulong handler_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "app.lumora.Toolbox.StartupYardstick", Gio::APPLICATION_NON_UNIQUE);
  MinimalWindow window;
  return app->run(window);
}
