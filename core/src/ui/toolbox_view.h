#pragma once

#include <gtkmm/box.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtime/task_scope.h"
#include "ui/app_theme.h"

struct _ToolboxPluginRegistrar;

namespace lumora::ui {

class Kestrix;

// The widget the launcher puts into its window. Applies the theme at once, runs the
// application's entry from the main loop, and shows the root element when the entry
// starts the interface.
class ToolboxView : public Gtk::Box {
 public:
  explicit ToolboxView(std::vector<std::string> arguments);
  ToolboxView(const ToolboxView&) = delete;
  ToolboxView& operator=(const ToolboxView&) = delete;
  ~ToolboxView() override;

  const std::vector<std::string>& arguments() const { return arguments_; }
  // Null until the entry has started the interface.
  Kestrix* root() const { return root_; }
  sigc::signal<void(Kestrix&)>& signalRootCreated() { return signalRootCreated_; }

  // The registrar of a plug-in, created on first request and kept by the view.
  _ToolboxPluginRegistrar* registrarFor(const std::string& pluginName);
  // Plug-in names in the order their registrars were asked for.
  std::vector<std::string> pluginNames() const;

  static ToolboxView* fromWidget(GtkWidget* widget);

 private:
  struct Alive {
    ToolboxView* view;
  };

  void start();
  static runtime::Task<void> runEntry(std::vector<std::string> arguments, std::weak_ptr<Alive> alive);
  void showRoot();
  void holdFrames();
  void releaseFrames();

  std::vector<std::string> arguments_;
  std::shared_ptr<ThemeController> theme_;
  std::shared_ptr<Alive> alive_;
  std::vector<std::unique_ptr<_ToolboxPluginRegistrar>> registrars_;
  Kestrix* root_ = nullptr;
  GdkWindow* heldWindow_ = nullptr;
  bool started_ = false;
  sigc::signal<void(Kestrix&)> signalRootCreated_;
  sigc::connection startSource_;
  runtime::TaskScope scope_;
};

}  // namespace lumora::ui
