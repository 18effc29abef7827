#include "ui/toolbox_entry.h"

#include <glibmm/main.h>
#include <gtkmm/main.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_bootstrap.h"
#include "app/deep_link_source.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "runtime/allocator.h"
#include "runtime/app_logger.h"
#include "ui/kestrix.h"
#include "ui/toolbox_view.h"

struct _ToolboxProject {
  std::vector<std::string> arguments;
};

struct _ToolboxPluginRegistrar {
  lumora::ui::ToolboxView* view;
  std::string name;
};

namespace lumora::ui {

namespace {

constexpr const char* kViewKey = "lumora-toolbox-view";

}  // namespace

ToolboxView::ToolboxView(std::vector<std::string> arguments)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      arguments_(std::move(arguments)),
      theme_(std::make_shared<ThemeController>(std::make_unique<SystemBrightness>())),
      alive_(std::make_shared<Alive>(Alive{this})) {
  get_style_context()->add_class(styles::kScreenBackground);
  set_can_focus(true);
  set_hexpand(true);
  set_vexpand(true);
  g_object_set_data(G_OBJECT(gobj()), kViewKey, this);
  signal_realize().connect([this] { holdFrames(); });
  // From the loop, so the launcher's plug-ins are registered before the entry looks for them.
  startSource_ = Glib::signal_idle().connect(
      [this] {
        start();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

ToolboxView::~ToolboxView() {
  releaseFrames();
  startSource_.disconnect();
  alive_->view = nullptr;
  // Gone already when the window was destroyed with the view inside.
  if (gobj() != nullptr) g_object_set_data(G_OBJECT(gobj()), kViewKey, nullptr);
}

ToolboxView* ToolboxView::fromWidget(GtkWidget* widget) {
  return widget != nullptr ? static_cast<ToolboxView*>(g_object_get_data(G_OBJECT(widget), kViewKey)) : nullptr;
}

_ToolboxPluginRegistrar* ToolboxView::registrarFor(const std::string& pluginName) {
  for (auto& registrar : registrars_) {
    if (registrar->name == pluginName) return registrar.get();
  }
  registrars_.push_back(std::make_unique<_ToolboxPluginRegistrar>(_ToolboxPluginRegistrar{this, pluginName}));
  return registrars_.back().get();
}

std::vector<std::string> ToolboxView::pluginNames() const {
  std::vector<std::string> names;
  for (const auto& registrar : registrars_) names.push_back(registrar->name);
  return names;
}

void ToolboxView::start() {
  runtime::AppLogger::info("[main] Launch arguments: " + nlohmann::json(arguments_).dump());
  scope_.spawn(runEntry(arguments_, alive_));
}

runtime::Task<void> ToolboxView::runEntry(std::vector<std::string> arguments, std::weak_ptr<Alive> alive) {
  // The entry may outlive the view (the window closes during start-up): the interface is
  // only started while the view still exists.
  // Named first: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
  std::function<void()> startUserInterface = [alive] {
    if (auto state = alive.lock(); state && state->view != nullptr) state->view->showRoot();
  };
  try {
    co_await app::runApplication(std::move(arguments), std::move(startUserInterface));
  } catch (...) {
    // A failed start must not leave the window unpainted; the error goes on to the handler.
    if (auto state = alive.lock(); state && state->view != nullptr) state->view->releaseFrames();
    throw;
  }
  if (auto state = alive.lock(); state && state->view != nullptr) state->view->releaseFrames();
}

void ToolboxView::showRoot() {
  if (root_ != nullptr) return;
  root_ = Gtk::make_managed<Kestrix>(theme_);
  pack_start(*root_, Gtk::PACK_EXPAND_WIDGET);
  root_->show();
  releaseFrames();
  signalRootCreated_.emit(*root_);
}

void ToolboxView::holdFrames() {
  // The window paints nothing until the interface has started, so its first frame is the
  // root's, and no empty frame takes up the first display refresh.
  if (heldWindow_ != nullptr || root_ != nullptr || started_) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(gobj()));
  GdkWindow* window = gtk_widget_is_toplevel(toplevel) ? gtk_widget_get_window(toplevel) : nullptr;
  if (window == nullptr) return;
  heldWindow_ = GDK_WINDOW(g_object_ref(window));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_freeze_toplevel_updates_libgtk_only(heldWindow_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void ToolboxView::releaseFrames() {
  started_ = true;
  if (heldWindow_ == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_thaw_toplevel_updates_libgtk_only(heldWindow_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(std::exchange(heldWindow_, nullptr));
}

}  // namespace lumora::ui

using lumora::ui::ToolboxView;

extern "C" {

ToolboxProject* toolbox_project_new(void) { return new _ToolboxProject(); }

void toolbox_project_set_entrypoint_arguments(ToolboxProject* project, char** arguments) {
  project->arguments.clear();
  for (char** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    project->arguments.emplace_back(*argument);
  }
}

void toolbox_project_free(ToolboxProject* project) { delete project; }

GtkWidget* toolbox_view_new(ToolboxProject* project) {
  // The launcher initialised GTK through its C API; the C++ bindings need their own set-up.
  Gtk::Main::init_gtkmm_internals();
  lumora::runtime::tuneAllocatorForLargeMessages();
  std::unique_ptr<_ToolboxProject> owned(project);
  auto* view = Gtk::manage(new ToolboxView(owned ? owned->arguments : std::vector<std::string>{}));
  return GTK_WIDGET(view->gobj());
}

ToolboxPluginRegistry* toolbox_view_get_plugin_registry(GtkWidget* view) {
  return reinterpret_cast<ToolboxPluginRegistry*>(view);
}

ToolboxPluginRegistrar* toolbox_plugin_registry_get_registrar_for_plugin(ToolboxPluginRegistry* registry,
                                                                         const gchar* name) {
  auto* view = ToolboxView::fromWidget(reinterpret_cast<GtkWidget*>(registry));
  if (view == nullptr || name == nullptr) return nullptr;
  return view->registrarFor(name);
}

void toolbox_deep_link_plugin_register_with_registrar(ToolboxPluginRegistrar* registrar) {
  if (registrar == nullptr) return;
  auto& registry = lumora::app::di();
  if (registry.isRegistered<lumora::app::DeepLinkSource>()) return;
  registry.registerSingleton<lumora::app::DeepLinkSource>(
      std::make_shared<lumora::app::CommandLineDeepLinkSource>(registrar->view->arguments()));
}

void toolbox_error_tracking_plugin_register_with_registrar(ToolboxPluginRegistrar* /*registrar*/) {
  // Error reporting lives entirely in the library (SentryBootstrap); nothing native to do.
}

void toolbox_url_launcher_plugin_register_with_registrar(ToolboxPluginRegistrar* registrar) {
  if (registrar == nullptr) return;
  auto& registry = lumora::app::di();
  if (registry.isRegistered<lumora::app::UrlLauncher>()) return;
  registry.registerSingleton<lumora::app::UrlLauncher>(std::make_shared<lumora::app::DesktopUrlLauncher>());
}

}  // extern "C"
