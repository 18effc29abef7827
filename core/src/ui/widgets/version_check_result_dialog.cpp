#include "ui/widgets/version_check_result_dialog.h"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/image.h>

#include <utility>

#include "app/platform_links.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "l10n/app_localizations.h"
#include "runtime/event_stream.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"
#include "ui/widgets/url_opening.h"

namespace lumora::ui {

namespace ids = version_check_ids;

namespace {

Gtk::Box* versionRow(const std::string& label, const std::string& version, bool highlighted, const char* id) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->get_style_context()->add_class("version-row");
  if (highlighted) row->get_style_context()->add_class("highlighted");
  setAccessibilityId(*row, id);
  auto* name = Gtk::make_managed<Gtk::Label>(label);
  name->set_xalign(0);
  name->get_style_context()->add_class(styles::kSecondary);
  auto* value = Gtk::make_managed<Gtk::Label>(version);
  value->set_xalign(1);
  value->set_selectable(true);
  value->get_style_context()->add_class("version-value");
  row->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*value, Gtk::PACK_SHRINK);
  return row;
}

std::string statusLine(const l10n::AppLocalizations& texts, const updates::AppUpdateProgress& progress) {
  switch (progress.state) {
    case updates::AppUpdateState::downloading:
      return texts.localUpdateInstallDownloading();
    case updates::AppUpdateState::verifying:
      return texts.localUpdateInstallVerifying();
    case updates::AppUpdateState::installing:
      return texts.localUpdateInstallStarting();
    case updates::AppUpdateState::failed:
      return progress.message == "cancelled" ? texts.localUpdateInstallCancelled() : texts.localUpdateInstallFailed();
  }
  return {};
}

// Reads the session's events into the dialog for as long as it is open.
runtime::Task<void> followInstall(std::shared_ptr<updates::AppUpdateSession> session, std::weak_ptr<bool> alive,
                                  std::function<void(updates::AppUpdateProgress)> show) {
  while (true) {
    auto event = co_await session->events().next();
    if (!event || alive.expired()) co_return;
    show(std::move(*event));
  }
}

}  // namespace

VersionCheckResultDialog::Services VersionCheckResultDialog::Services::fromRegistry() {
  Services services;
  services.updates = app::di().shared<updates::AppUpdateService>();
  services.urlLauncher = processUrlLauncher();
  return services;
}

VersionCheckResultDialog::VersionCheckResultDialog(Gtk::Window* parent, updates::AppVersionCheckResult result,
                                                   l10n::Language language, Services services)
    : result_(std::move(result)), language_(language), services_(std::move(services)) {
  const auto& texts = l10n::AppLocalizations::of(language_);
  setAccessibilityId(*this, ids::kDialog);
  set_modal(true);
  if (parent != nullptr) set_transient_for(*parent);
  set_decorated(false);
  set_resizable(false);
  set_default_size(440, -1);
  get_style_context()->add_class("app-dialog");
  const bool update = result_.updateAvailable;
  set_title(update ? texts.localUpdateAvailableTitle() : texts.localVersionCheckUpToDateTitle());

  auto* content = get_content_area();
  content->set_spacing(0);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_margin_start(24);
  box->set_margin_end(24);
  box->set_margin_top(20);
  box->set_margin_bottom(20);

  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* title = Gtk::make_managed<Gtk::Label>(get_title());
  title->set_xalign(0);
  title->get_style_context()->add_class("dialog-title");
  setAccessibilityId(*title, ids::kTitle);
  auto* closeIcon = Gtk::make_managed<Gtk::Button>();
  closeIcon->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  closeIcon->set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(*closeIcon, texts.platformActionClose());
  closeIcon->set_valign(Gtk::ALIGN_START);
  setAccessibilityId(*closeIcon, ids::kCloseIcon);
  closeIcon->signal_clicked().connect(sigc::mem_fun(*this, &VersionCheckResultDialog::close));
  titleRow->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  titleRow->pack_start(*closeIcon, Gtk::PACK_SHRINK);
  box->pack_start(*titleRow, Gtk::PACK_SHRINK);

  box->pack_start(*versionRow(texts.localVersionCheckLocalLabel(), result_.currentVersion, !update, ids::kInstalledRow),
                  Gtk::PACK_SHRINK);
  box->pack_start(*versionRow(texts.localVersionCheckLatestLabel(), result_.latestVersion, update, ids::kLatestRow),
                  Gtk::PACK_SHRINK);

  std::string bodyText = !update         ? texts.localVersionCheckUpToDateBody()
                         : result_.asset ? texts.localVersionCheckUpdateAvailableBody()
                                         : texts.localVersionCheckUpdateDownloadOnlyBody();
  auto* body = Gtk::make_managed<Gtk::Label>(bodyText);
  body->set_xalign(0);
  body->set_line_wrap(true);
  body->set_max_width_chars(52);
  setAccessibilityId(*body, ids::kBody);
  box->pack_start(*body, Gtk::PACK_SHRINK);

  setAccessibilityId(bar_, ids::kProgress);
  bar_.set_no_show_all(true);
  status_.set_xalign(0);
  status_.set_line_wrap(true);
  status_.set_max_width_chars(52);
  status_.set_no_show_all(true);
  setAccessibilityId(status_, ids::kStatus);
  box->pack_start(bar_, Gtk::PACK_SHRINK);
  box->pack_start(status_, Gtk::PACK_SHRINK);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  actions->set_halign(Gtk::ALIGN_END);
  actions->set_margin_top(8);
  if (update) {
    download_ = Gtk::make_managed<Gtk::Button>(texts.localUpdateAvailableDownload());
    download_->get_style_context()->add_class(styles::kOutlinedButton);
    setAccessibilityId(*download_, ids::kDownload);
    download_->signal_clicked().connect(sigc::mem_fun(*this, &VersionCheckResultDialog::openDownloadPage));
    primary_ = Gtk::make_managed<Gtk::Button>(result_.asset ? texts.localUpdateInstallButton()
                                                            : texts.localUpdateAvailableDownload());
    primary_->get_style_context()->add_class(styles::kFilledButton);
    setAccessibilityId(*primary_, ids::kPrimary);
    if (result_.asset) {
      primary_->signal_clicked().connect(sigc::mem_fun(*this, &VersionCheckResultDialog::startInstall));
    } else {
      primary_->signal_clicked().connect(sigc::mem_fun(*this, &VersionCheckResultDialog::openDownloadPage));
    }
    actions->pack_start(*download_, Gtk::PACK_SHRINK);
    actions->pack_start(*primary_, Gtk::PACK_SHRINK);
  } else {
    primary_ = Gtk::make_managed<Gtk::Button>(texts.platformActionClose());
    primary_->get_style_context()->add_class(styles::kFilledButton);
    setAccessibilityId(*primary_, ids::kClose);
    primary_->signal_clicked().connect(sigc::mem_fun(*this, &VersionCheckResultDialog::close));
    actions->pack_start(*primary_, Gtk::PACK_SHRINK);
  }
  box->pack_start(*actions, Gtk::PACK_SHRINK);
  content->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);

  // Escape and the window manager's close both end here.
  signal_response().connect([this](int) { close(); });
  signal_delete_event().connect([this](GdkEventAny*) {
    close();
    return true;
  });
  // While the dialog is modal, presses on the program's other windows are handed to it: a
  // press that belongs to another window is a click outside, which closes the dialog.
  signal_button_press_event().connect(
      [this](GdkEventButton* event) {
        auto own = get_window();
        if (!own || event->window == nullptr || gdk_window_get_toplevel(event->window) == own->gobj()) return false;
        close();
        return true;
      },
      false);
  primary_->set_can_default(true);
  primary_->grab_default();
  show_all();
  primary_->grab_focus();
}

VersionCheckResultDialog::~VersionCheckResultDialog() {
  pulse_.disconnect();
  alive_.reset();
  if (session_ && installRunning()) session_->cancel();
}

bool VersionCheckResultDialog::installRunning() const {
  return progress_ && progress_->state != updates::AppUpdateState::failed;
}

void VersionCheckResultDialog::close() {
  if (closing_) return;
  closing_ = true;
  // A running install stops with the dialog; nothing it reports reaches us any more.
  if (session_ && installRunning()) session_->cancel();
  session_.reset();
  alive_.reset();
  pulse_.disconnect();
  hide();
  closed_.emit();
}

void VersionCheckResultDialog::startInstall() {
  if (!result_.asset || installRunning() || !services_.updates) return;
  session_ = std::make_shared<updates::AppUpdateSession>(services_.updates->install(*result_.asset));
  progress_ = updates::AppUpdateProgress{updates::AppUpdateState::downloading, 0, 0, std::nullopt};
  showProgress();
  scope_.spawn(followInstall(session_, alive_, [this](updates::AppUpdateProgress event) {
    progress_ = std::move(event);
    showProgress();
  }));
}

void VersionCheckResultDialog::openDownloadPage() {
  if (!services_.urlLauncher) return;
  const auto& texts = l10n::AppLocalizations::of(language_);
  std::string url = app::platformSetupAppUrl(l10n::languageCode(language_));
  scope_.spawn(openUrlOrNotify(services_.urlLauncher, std::move(url), texts.localUpdateAvailableOpenFailed(), alive_));
}

void VersionCheckResultDialog::showProgress() {
  if (!progress_) return;
  const auto& texts = l10n::AppLocalizations::of(language_);
  bar_.show();
  status_.show();
  status_.set_text(statusLine(texts, *progress_));
  const bool failed = progress_->state == updates::AppUpdateState::failed;
  if (failed) {
    status_.get_style_context()->add_class("danger");
  } else {
    status_.get_style_context()->remove_class("danger");
  }
  auto fraction = progress_->progress();
  pulse_.disconnect();
  if (fraction) {
    bar_.set_fraction(*fraction);
  } else if (!failed) {
    // Size unknown: the bar keeps moving so the wait does not look stuck.
    bar_.pulse();
    pulse_ = Glib::signal_timeout().connect(
        [this] {
          bar_.pulse();
          return true;
        },
        120);
  }
  const bool busy = installRunning();
  if (download_ != nullptr) download_->set_sensitive(!busy);
  if (primary_ != nullptr) primary_->set_sensitive(!busy);
}

runtime::Task<void> showVersionCheckResultDialog(Gtk::Widget& anchor, updates::AppVersionCheckResult result) {
  auto* toplevel = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  auto dialog = std::make_unique<VersionCheckResultDialog>(toplevel, std::move(result), l10n::systemLanguage(),
                                                           VersionCheckResultDialog::Services::fromRegistry());
  auto channel = runtime::makeEventChannel<bool>();
  auto sink = channel.first;
  dialog->signalClosed().connect([sink] { sink.finish(true); });
  dialog->present();
  auto closed = channel.second;
  co_await closed.next();
}

}  // namespace lumora::ui
