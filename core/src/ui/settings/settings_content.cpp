/*
 * Builds the settings page as a column of section blocks and runs the actions behind its rows.
 * Rows are not patched in place: an action changes a member, scheduleRebuild() queues an idle
 * callback, and rebuild() replaces all rows with new ones made from the members. The actions run
 * as static coroutines that receive `self` and `alive`. The page can be destroyed while one is
 * suspended, so after an await `*alive` has to be checked before `self` is touched, and services
 * needed later are copied into the coroutine beforehand.
 */
#include "ui/settings/settings_content.h"
#include "ui/widgets/url_opening.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/app_version_info.h"
#include "app/locale.h"
#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "l10n/local_client_messages.h"
#include "runtime/app_logger.h"
#include "runtime/http_client.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/bottom_notification.h"
#include "ui/settings/directory_picker.h"
#include "ui/settings/settings_helpers.h"
#include "ui/settings/settings_widgets.h"
#include "ui/shimmer.h"
#include "ui/widgets/organization_logo.h"
#include "ui/widgets/organization_switcher_dialog.h"
#include "ui/widgets/version_check_result_dialog.h"
#include "updates/app_version_check_service.h"

namespace lumora::ui {

namespace ids = settings_ids;
using settings::ActionRow;
using settings::MenuEntry;
using settings::SectionBlock;

namespace {

constexpr int kBlockGap = 18;
constexpr int kLastBlockGap = 24;
constexpr int kAvatarSize = 46;
// The build's environment, as the about block names it.
constexpr const char* kEnvironment = "prod";

// An unset and an empty HOME are treated alike and give ".", so paths built on it become relative
// to the working directory.
std::string homeDirectory() {
  const char* home = g_getenv("HOME");
  return home != nullptr && *home != '\0' ? home : ".";
}

std::string describe(const std::exception_ptr& error) { return runtime::describeException(error); }

// Prefers the registered instance, such as one a test put there. Otherwise `make` builds one,
// which is not added to the registry, so the next call builds another. The caller has to name T,
// since it cannot be deduced from a lambda.
template <typename T>
std::shared_ptr<T> registeredOr(std::function<std::shared_ptr<T>()> make) {
  auto& registry = app::di();
  return registry.isRegistered<T>() ? registry.shared<T>() : make();
}

// Long names and paths are cut with an ellipsis instead of widening the page. A null style class
// or id is skipped.
Gtk::Label* label(const std::string& text, const char* styleClass, const char* id) {
  auto* widget = Gtk::make_managed<Gtk::Label>(text);
  widget->set_xalign(0);
  widget->set_ellipsize(Pango::ELLIPSIZE_END);
  if (styleClass != nullptr) widget->get_style_context()->add_class(styleClass);
  if (id != nullptr) setAccessibilityId(*widget, id);
  return widget;
}

Gtk::Widget* trailingIcon(const char* iconName) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  image->set_margin_start(6);
  image->set_margin_end(6);
  image->get_style_context()->add_class("settings-trailing-icon");
  return image;
}

// A link row's address; nothing when the build has no such page configured.
std::optional<std::string> pageUrl(std::string (*page)()) {
  // A missing address arrives as an exception and leaves as nullopt, so callers can show a notice
  // of their own. It is logged as information, not as an error.
  try {
    return page();
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[Settings] No page address: ") + error.what());
    return std::nullopt;
  }
}

std::string supportDirectoryOfProcess() {
  auto& registry = app::di();
  if (registry.isRegistered<tools::SupportDebugService>()) {
    return registry.get<tools::SupportDebugService>().supportDirectory();
  }
  return homeDirectory() + "/.config/corvane-platform/support";
}

// GLib hands over an allocated string or null. The name is copied before the free, and g_free()
// accepts null, so one call covers both cases.
std::string operatingSystemName() {
  gchar* pretty = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
  std::string name = pretty != nullptr ? pretty : "linux";
  g_free(pretty);
  return name;
}

// Everything the support report shows but the tool statuses, read now.
settings::DiagnosticsInputs diagnosticsInputs(const session::AuthSessionService& session,
                                              const workspace::DeveloperWorkspaceService& workspace,
                                              const std::string& defaultToolKey) {
  settings::DiagnosticsInputs inputs;
  // Taken once and used for the whole report: writeReport() passes this same instant on when it
  // stores the file.
  inputs.createdAt = std::chrono::system_clock::now();
  inputs.versionLabel = app::AppVersionInfo::versionLabel();
  inputs.buildNumber = app::AppVersionInfo::buildNumber();
  inputs.operatingSystem = operatingSystemName();
  const auto locales = app::preferredLocalesFromEnvironment();
  // An environment without locales is reported as "C"; otherwise the first, most preferred one is
  // named. The language line below gets the whole list.
  inputs.locale = locales.empty() ? std::string("C") : locales.front();
  inputs.language = settings::languageDescription(locales);
  inputs.signedIn = session.isSignedIn();
  if (auto organization = session.selectedOrganization()) inputs.selectedOrganization = organization->slug;
  inputs.workspaceRoot = workspace.workspaceRoot();
  inputs.defaultTool = defaultToolKey;
  const auto& preferences = workspace.preferences();
  // Goes through all stored keys, so a new preference appears in the report without a change here.
  // A key without a string value is listed with an empty one.
  for (const auto& key : preferences.keys())
    inputs.preferences.emplace_back(key, preferences.getString(key).value_or(""));
  inputs.log = runtime::AppLogger::recentRecords();
  return inputs;
}

// Writes the report; the path, or empty when it could not be written (logged).
std::string writeReport(const settings::DiagnosticsInputs& inputs, const std::string& directory) {
  // Covers building the text as well as writing it, so runWriteDiagnostics() has just the empty
  // path to test for.
  try {
    return settings::writeDiagnosticsReport(directory, settings::buildDiagnosticsReport(inputs), inputs.createdAt);
  } catch (...) {
    runtime::AppLogger::error("[Settings] Support report not written", std::current_exception());
    return {};
  }
}

}  // namespace

// Session, workspace and version check are taken from the registry without asking. The shell and
// the folder picker fall back to the native ones. One HTTP client is made per call and shared by
// the avatar, the organization logo and the organization chooser.
SettingsContent::Services SettingsContent::Services::fromRegistry() {
  auto& registry = app::di();
  Services services;
  services.session = registry.shared<session::AuthSessionService>();
  services.workspace = registry.shared<workspace::DeveloperWorkspaceService>();
  services.versionCheck = registry.shared<updates::AppVersionCheckService>();
  services.urlLauncher = processUrlLauncher();
  services.shell = registeredOr<app::NativePlatformShell>([] { return std::make_shared<app::NativePlatformShell>(); });
  services.directoryPicker = registeredOr<DirectoryPicker>([] { return std::make_shared<NativeDirectoryPicker>(); });
  services.http = std::make_shared<runtime::HttpClient>();
  services.supportDirectory = supportDirectoryOfProcess();
  return services;
}

SettingsContent::SettingsContent(Actions actions) : SettingsContent(std::move(actions), Services::fromRegistry()) {}

SettingsContent::SettingsContent(Actions actions, Services services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      texts_(l10n::AppLocalizations::of(l10n::systemLanguage())),
      actions_(std::move(actions)),
      services_(std::move(services)) {
  settings::ensureSettingsStyles();
  setAccessibilityId(*this, ids::kContent);
  // No sideways scrolling, so the rows have to fit the width; only the height scrolls.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_size_request(640, -1);
  column_.set_margin_top(24);
  column_.set_margin_bottom(32);
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  scroller_.add(column_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  sessionChanged_ = services_.session->signalChanged().connect(sigc::mem_fun(*this, &SettingsContent::scheduleRebuild));
  // An editor installed from the queue changes the tools the default can be.
  auto& registry = app::di();
  if (registry.isRegistered<tools::ToolInstallQueueService>()) {
    // The lambda holds a bare `this`, which sigc++ cannot track, so the destructor has to cut this
    // connection.
    queueFinished_ = registry.get<tools::ToolInstallQueueService>().finishedTasks().connect(
        [this](const tools::ToolInstallQueueService::TaskPtr&) { reloadLaunchTools(); });
  }

  // Read before the first rebuild() so that it can show the root at once. The list of installed
  // tools comes later, from the load spawned below.
  workspaceRoot_ = services_.workspace->workspaceRoot();
  defaultToolKey_ = services_.workspace->defaultProjectToolOption().executable;
  initialized_ = true;
  rebuild();
  // The one load that also reconciles the default tool with what is installed; reloadLaunchTools()
  // passes false.
  spawn(loadWorkspaceSettings(this, alive_, true));
  show_all();
}

// Clearing the flag tells coroutines still suspended that `self` is gone. The disconnects do the
// same for the callbacks that captured `this`: a queued idle rebuild would otherwise run on a
// destroyed page.
SettingsContent::~SettingsContent() {
  *alive_ = false;
  sessionChanged_.disconnect();
  queueFinished_.disconnect();
  rebuildIdle_.disconnect();
}

void SettingsContent::spawn(runtime::Task<void> task) { tasks_.spawn(std::move(task)); }

void SettingsContent::showNotice(const std::string& message) const { showPlatformNotice(message); }

// The default is read back from the service instead of being passed in, so the row shows what is
// really stored, even after a reconcile or a failed change.
void SettingsContent::storeToolList(std::vector<workspace::ProjectLaunchToolOption> tools) {
  installedTools_ = std::move(tools);
  defaultToolKey_ = services_.workspace->defaultProjectToolOption().executable;
  scheduleRebuild();
}

// ---- Building ---------------------------------------------------------------------------------

// Rebuilding replaces every row, so it never runs inside a row's own handler: it waits for
// the loop, and several changes in one turn build once.
void SettingsContent::scheduleRebuild() {
  // Still connected means a rebuild is already queued. It reads the members only when it runs, so
  // the change behind this call is included.
  if (rebuildIdle_.connected()) return;
  rebuildIdle_ = Glib::signal_idle().connect([this] {
    rebuild();
    // Returning false removes the idle source; true would rebuild on every idle turn of the loop.
    return false;
  });
}

void SettingsContent::rebuild() {
  // The constructor calls this directly as well; dropping a queued run avoids building the same
  // rows twice.
  rebuildIdle_.disconnect();
  ++buildCount_;
  for (auto* child : column_.get_children()) {
    // gtkmm keeps a managed widget alive when it is taken out of its container, so without the
    // delete each rebuild would leak the old blocks. get_children() returned a list of its own,
    // which makes removing during the loop harmless.
    column_.remove(*child);
    delete child;
  }
  std::vector<Gtk::Widget*> blocks{buildUserBlock(),  buildOrganizationBlock(), buildWorkspaceBlock(),
                                   buildLinksBlock(), buildApplicationBlock(),  buildAboutBlock()};
  // buildOrganizationBlock() returns null without a selected organization. The nulls have to go
  // before the loop, which dereferences the entries and works out the gaps from their positions.
  blocks.erase(std::remove(blocks.begin(), blocks.end(), nullptr), blocks.end());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The first block gets no gap and the last the wider one. Six blocks give 0, 18, 18, 18, 18,
    // 24; without the organization five remain and give 0, 18, 18, 18, 24.
    if (i > 0) blocks[i]->set_margin_top(i + 1 == blocks.size() ? kLastBlockGap : kBlockGap);
    column_.pack_start(*blocks[i], Gtk::PACK_SHRINK);
  }
  column_.show_all();
}

// Also serves the signed-out state: the name is then replaced by a "not signed in" text, and no
// picture is loaded and no e-mail line added. The menu is there in both states.
Gtk::Widget* SettingsContent::buildUserBlock() {
  auto* block = Gtk::make_managed<SectionBlock>(texts_.localSettingsUserSection(), "settings-user-section");
  const auto& user = services_.session->user();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 14);
  card->get_style_context()->add_class("settings-card");
  setAccessibilityId(*card, ids::kUserCard);

  auto* avatar = Gtk::make_managed<PictureBadge>(kAvatarSize, PictureBadge::Shape::circle, PictureBadge::Fill::gradient,
                                                 settings::initialsFromUser(user));
  setAccessibilityId(*avatar, ids::kUserAvatar);
  if (user) avatar->load(services_.http, services_.session->resolveBackendMediaUrl(user->avatarUrl));
  card->pack_start(*avatar, Gtk::PACK_SHRINK);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(
      *label(user ? user->name : texts_.localSettingsNotSignedIn(), "settings-user-name", ids::kUserName),
      Gtk::PACK_SHRINK);
  if (user && !user->email.empty()) {
    column->pack_start(*label(user->email, "settings-user-email", ids::kUserEmail), Gtk::PACK_SHRINK);
  }
  card->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  std::vector<MenuEntry> menu{
      MenuEntry{ids::kUserEdit, texts_.platformActionEdit(), [this] { editUser(); }},
      MenuEntry{ids::kLogout, texts_.platformActionLogout(),
                [this] {
                  // The callback is optional; without one the entry does nothing.
                  if (actions_.signOut) actions_.signOut();
                }},
  };
  card->pack_start(*settings::makeMenuButton(ids::kUserMenu, texts_.platformTooltipOpenUserMenu(), std::move(menu)),
                   Gtk::PACK_SHRINK);
  block->content().pack_start(*card, Gtk::PACK_SHRINK);
  return block;
}

// Null when no organization is selected, which rebuild() filters out. The whole row is one button
// that opens the switcher.
Gtk::Widget* SettingsContent::buildOrganizationBlock() {
  auto organization = services_.session->selectedOrganization();
  if (!organization) return nullptr;
  auto* block =
      Gtk::make_managed<SectionBlock>(texts_.localSettingsOrganizationSection(), "settings-organization-section");
  auto* row = Gtk::make_managed<Gtk::Button>();
  row->get_style_context()->add_class("settings-organization-row");
  row->set_tooltip_text(texts_.platformTooltipSwitchOrg());
  // Takes effect only if a rebuild happens during the switch, since starting one does not queue a
  // rebuild. What stops a second switch in the meantime is the check in switchOrganization().
  row->set_sensitive(!switchingOrganization_);
  setAccessibilityId(*row, ids::kOrganizationRow);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 14);
  box->pack_start(
      *Gtk::make_managed<OrganizationLogo>(
          *organization, kAvatarSize, services_.session->resolveBackendMediaUrl(organization->logoUrl), services_.http),
      Gtk::PACK_SHRINK);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(*label(organization->name, "settings-organization-name", ids::kOrganizationName),
                     Gtk::PACK_SHRINK);
  column->pack_start(
      *label(l10n::LocalClientMessages::organizationProjectLine(texts_, organization->role, organization->projectCount),
             "settings-organization-line", ids::kOrganizationLine),
      Gtk::PACK_SHRINK);
  box->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  box->pack_start(*trailingIcon("pan-down-symbolic"), Gtk::PACK_SHRINK);
  row->add(*box);
  row->signal_clicked().connect(sigc::mem_fun(*this, &SettingsContent::switchOrganization));
  block->content().pack_start(*row, Gtk::PACK_SHRINK);
  return block;
}

// The tool row has three states: a skeleton while the list loads, a row once tools are known, and
// nothing when the list is empty. The root row is always there.
Gtk::Widget* SettingsContent::buildWorkspaceBlock() {
  auto* block = Gtk::make_managed<SectionBlock>(texts_.localSettingsWorkspaceSection(), "settings-workspace-section");
  if (loadingTools_) {
    block->content().pack_start(*Gtk::make_managed<SettingsActionRowLoadingSkeleton>(), Gtk::PACK_SHRINK);
  } else if (!installedTools_.empty()) {
    // The stored default need not be among the installed tools. With key "a" and installed "b" and
    // "c" there is no match, and the row gets a generic icon and no subtitle but keeps its menu.
    const auto match = std::find_if(installedTools_.begin(), installedTools_.end(),
                                    [this](const auto& tool) { return tool.executable == defaultToolKey_; });
    ActionRow::Content row;
    row.id = ids::kDefaultToolRow;
    row.title = texts_.localSettingsDefaultTool();
    if (match != installedTools_.end()) {
      row.subtitle = match->displayName;
      row.asset = match->iconAsset;
    } else {
      row.iconName = "application-x-executable-symbolic";
    }
    std::vector<MenuEntry> menu{
        MenuEntry{ids::kDefaultToolSelect, texts_.localSettingsSelectDefaultTool(), [this] { selectDefaultTool(); }}};
    row.trailing =
        settings::makeMenuButton(ids::kDefaultToolMenu, texts_.localSettingsDefaultToolActions(), std::move(menu));
    block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(row)), Gtk::PACK_SHRINK);
  }

  ActionRow::Content root;
  root.id = ids::kWorkspaceRootRow;
  root.title = texts_.localSettingsWorkspaceRoot();
  root.subtitle = workspaceRoot_;
  root.asset = "assets/tech-icons/finder.png";
  // The spinner takes the menu's place, so the root cannot be opened, copied or edited from here
  // while it is being changed.
  if (workspaceRootBusy_) {
    root.trailing = settings::makeRowSpinner(ids::kWorkspaceRootSpinner);
  } else {
    std::vector<MenuEntry> menu{
        MenuEntry{ids::kWorkspaceRootOpen, l10n::LocalClientMessages::openInFileManagerLabel(texts_),
                  [this] { openWorkspaceRoot(); }},
        MenuEntry{ids::kWorkspaceRootCopy, texts_.localShellCopyPath(), [this] { copyWorkspaceRoot(); }},
        MenuEntry{ids::kWorkspaceRootEdit, texts_.localSettingsWorkspaceRootEdit(), [this] { editWorkspaceRoot(); }},
    };
    root.trailing =
        settings::makeMenuButton(ids::kWorkspaceRootMenu, texts_.localSettingsWorkspaceRootActions(), std::move(menu));
  }
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(root)), Gtk::PACK_SHRINK);
  return block;
}

// The addresses are looked up on the tap, not here. A build without one therefore still shows the
// row and answers the tap with a notice.
Gtk::Widget* SettingsContent::buildLinksBlock() {
  auto* block = Gtk::make_managed<SectionBlock>(texts_.localSettingsLinksSection(), "settings-links-section");
  ActionRow::Content web;
  web.id = ids::kWebPanelRow;
  web.title = texts_.localSettingsWebPanelTitle();
  web.subtitle = texts_.localSettingsWebPanelBody();
  web.asset = "assets/tech-icons/gitlab.png";
  web.trailing = trailingIcon("window-new-symbolic");
  web.onTap = [this] { openWebPanel(); };
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(web)), Gtk::PACK_SHRINK);
  ActionRow::Content wiki;
  wiki.id = ids::kWikiRow;
  wiki.title = texts_.localSettingsWikiTitle();
  wiki.subtitle = texts_.localSettingsWikiBody();
  wiki.asset = "assets/tech-icons/documentation.png";
  wiki.trailing = trailingIcon("window-new-symbolic");
  wiki.onTap = [this] { openWiki(); };
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(wiki)), Gtk::PACK_SHRINK);
  return block;
}

Gtk::Widget* SettingsContent::buildApplicationBlock() {
  auto* block = Gtk::make_managed<SectionBlock>(texts_.localSettingsAppSection(), "settings-app-section");
  ActionRow::Content check;
  check.id = ids::kCheckForUpdatesRow;
  check.title = texts_.localSettingsCheckForUpdates();
  check.subtitle = texts_.localSettingsAppVersionLabel(app::AppVersionInfo::versionLabel());
  check.iconName = "software-update-available-symbolic";
  // Icon and tap follow the same flag, so while the check runs the row spins and takes no tap. The
  // diagnostics row below works alike with its own flag.
  check.trailing = checkingForUpdates_ ? settings::makeRowSpinner(ids::kCheckForUpdatesSpinner)
                                       : trailingIcon("emblem-synchronizing-symbolic");
  check.onTap = [this] { checkForUpdates(); };
  check.tapEnabled = !checkingForUpdates_;
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(check)), Gtk::PACK_SHRINK);

  ActionRow::Content language;
  language.id = ids::kLanguageRow;
  language.title = texts_.localSettingsLanguageTitle();
  // Worked out from the environment on each rebuild. The row has no onTap, so it shows the
  // language but does not change it.
  language.subtitle = settings::languageDescription(app::preferredLocalesFromEnvironment());
  language.iconName = "preferences-desktop-locale-symbolic";
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(language)), Gtk::PACK_SHRINK);

  ActionRow::Content diagnostics;
  diagnostics.id = ids::kDiagnosticsRow;
  diagnostics.title = texts_.localSettingsDiagnosticsTitle();
  diagnostics.subtitle = texts_.localSettingsDiagnosticsBody();
  diagnostics.iconName = "text-x-generic-symbolic";
  diagnostics.trailing =
      writingDiagnostics_ ? settings::makeRowSpinner(ids::kDiagnosticsSpinner) : trailingIcon("folder-symbolic");
  diagnostics.onTap = [this] { writeDiagnostics(); };
  diagnostics.tapEnabled = !writingDiagnostics_;
  block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(diagnostics)), Gtk::PACK_SHRINK);
  return block;
}

Gtk::Widget* SettingsContent::buildAboutBlock() {
  auto* block = Gtk::make_managed<SectionBlock>(texts_.settingsAbout(), "settings-about-section");
  struct Line {
    const char* id;
    std::string title;
    std::string value;
  };
  // "Version" reads the same in every language.
  const Line lines[] = {
      {ids::kAboutEnvironment, texts_.localSettingsAboutEnvironment(), kEnvironment},
      {ids::kAboutVersion, "Version", app::AppVersionInfo::version()},
      {ids::kAboutBuild, texts_.localSettingsAboutBuild(), app::AppVersionInfo::buildNumber()},
  };
  // `title` and `value` are copied into the row, because `lines` ends with this function while the
  // rows stay.
  for (const auto& line : lines) {
    ActionRow::Content row;
    row.id = line.id;
    row.title = line.title;
    row.subtitle = line.value;
    block->content().pack_start(*Gtk::make_managed<ActionRow>(std::move(row)), Gtk::PACK_SHRINK);
  }
  return block;
}

// ---- Workspace settings -----------------------------------------------------------------------

void SettingsContent::reloadLaunchTools() { spawn(loadWorkspaceSettings(this, alive_, false)); }

// Loads the launch tools and refreshes the root shown. It runs from the constructor and again
// after each finished install task, so two loads can overlap; the generation number decides which
// one counts.
runtime::Task<void> SettingsContent::loadWorkspaceSettings(SettingsContent* self, Alive alive, bool reconcile) {
  // Each load takes the next number. If load 1 is still waiting when an install starts load 2, the
  // counter stands at 2, and load 1 finds 1 != 2 on its return and drops its older list.
  const unsigned generation = ++self->toolLoadGeneration_;
  auto workspace = self->services_.workspace;
  std::optional<std::vector<workspace::ProjectLaunchToolOption>> tools;
  try {
    // Comes before the list is read and before storeToolList() reads the default, so both reflect
    // the reconciled state.
    if (reconcile) co_await workspace->reconcileDefaultProjectToolWithInstalled();
    tools = co_await workspace->installedProjectLaunchTools();
  } catch (...) {
    runtime::AppLogger::error("[Settings] Launch tools not loaded", std::current_exception());
  }
  // The order matters: `self` may be read only when `*alive` holds.
  if (!*alive || generation != self->toolLoadGeneration_) co_return;
  // Whatever happened, the placeholder goes: a failed load shows no tool row.
  self->loadingTools_ = false;
  // While a change of the root runs, runEditWorkspaceRoot() is in charge of this value and sets it
  // when done.
  if (!self->workspaceRootBusy_) self->workspaceRoot_ = workspace->workspaceRoot();
  std::vector<workspace::ProjectLaunchToolOption> list;
  // After a failed load the list stays empty, which makes buildWorkspaceBlock() leave the tool row
  // out.
  if (tools) list = std::move(*tools);
  self->storeToolList(std::move(list));
}

void SettingsContent::selectDefaultTool() {
  // Set from the click until the dialog closes, so further clicks during the reload or behind the
  // dialog do not open a second one.
  if (choosingTool_) return;
  choosingTool_ = true;
  spawn(runSelectDefaultTool(this, alive_));
}

// Reloads the tools, asks in the dialog, stores the choice and reloads once more. A failure in
// either service step is logged and the page carries on with the list it has.
runtime::Task<void> SettingsContent::runSelectDefaultTool(SettingsContent* self, Alive alive) {
  auto workspace = self->services_.workspace;
  // Read again on every opening: an editor installed meanwhile is offered.
  std::optional<std::vector<workspace::ProjectLaunchToolOption>> fresh;
  try {
    fresh = co_await workspace->installedProjectLaunchTools();
  } catch (...) {
    runtime::AppLogger::error("[Settings] Launch tools not reloaded", std::current_exception());
  }
  if (!*alive) co_return;
  // When the reload failed, the dialog offers the list loaded earlier.
  if (fresh) self->storeToolList(std::move(*fresh));
  // Nothing to choose from, so no dialog. The guard has to be released on this way out too, or the
  // menu entry would stay dead.
  if (self->installedTools_.empty()) {
    self->choosingTool_ = false;
    co_return;
  }
  // Copies, because an install that finishes while the dialog is open can replace the members.
  auto tools = self->installedTools_;
  auto current = self->defaultToolKey_;
  auto language = l10n::systemLanguage();
  auto chosen = co_await settings::showDefaultToolDialog(*self, std::move(tools), std::move(current), language);
  if (!*alive) co_return;
  self->choosingTool_ = false;
  // Compared with the default as it is now, not with the one the dialog was opened with, since a
  // reload may have changed it meanwhile.
  if (!chosen || *chosen == self->defaultToolKey_) co_return;
  std::optional<std::vector<workspace::ProjectLaunchToolOption>> after;
  try {
    std::string key = *chosen;
    co_await workspace->setDefaultProjectToolExecutable(std::move(key));
    after = co_await workspace->installedProjectLaunchTools();
  } catch (...) {
    runtime::AppLogger::error("[Settings] Default tool not stored", std::current_exception());
  }
  if (!*alive) co_return;
  // If storing or reloading failed, the list on hand is kept. storeToolList() still reads the
  // default again, so the row does not claim a choice that was not stored.
  std::vector<workspace::ProjectLaunchToolOption> list = after ? std::move(*after) : self->installedTools_;
  self->storeToolList(std::move(list));
}

void SettingsContent::openWorkspaceRoot() { spawn(runOpenWorkspaceRoot(this, alive_)); }

runtime::Task<void> SettingsContent::runOpenWorkspaceRoot(SettingsContent* self, Alive alive) {
  auto shell = self->services_.shell;
  // Copied at the click, so the folder opened is the one shown then, even if the root changes
  // during the await.
  std::string root = self->workspaceRoot_;
  const bool opened = co_await shell->openPathInFileManager(std::move(root), true);
  if (!*alive || opened) co_return;
  self->showNotice(l10n::LocalClientMessages::workspaceRootOpenFailureMessage(self->texts_));
}

void SettingsContent::copyWorkspaceRoot() {
  Gtk::Clipboard::get()->set_text(workspaceRoot_);
  showNotice(texts_.localSettingsWorkspaceRootCopied());
}

void SettingsContent::editWorkspaceRoot() {
  // pickingRoot_ covers the time the chooser is open and workspaceRootBusy_ the change that
  // follows. Together they keep a second edit out from the click to the end.
  if (workspaceRootBusy_ || pickingRoot_) return;
  pickingRoot_ = true;
  spawn(runEditWorkspaceRoot(this, alive_));
}

// Lets the user pick a folder, hands it to the workspace service and then shows whichever root is
// in force. The path shown is always read back from the service, never taken from the choice.
runtime::Task<void> SettingsContent::runEditWorkspaceRoot(SettingsContent* self, Alive alive) {
  auto picker = self->services_.directoryPicker;
  std::string start = self->workspaceRoot_;
  std::string prompt = self->texts_.localSettingsWorkspaceRootPickerPrompt();
  std::optional<std::string> picked;
  // A picker that throws ends like a cancelled one: `picked` stays empty and the function returns
  // below, with just a log entry.
  try {
    picked = co_await picker->pickDirectory(*self, std::move(start), std::move(prompt));
  } catch (...) {
    runtime::AppLogger::error("[Settings] Folder picker failed", std::current_exception());
  }
  if (!*alive) co_return;
  self->pickingRoot_ = false;
  std::string path;
  // A path of nothing but blanks trims to empty and counts as no choice.
  if (picked) path = runtime::trim(*picked);
  if (path.empty()) co_return;

  enum class Outcome { updated, rejected, failed };
  // Starts as failed, so an exception needs no assignment; only a call that returns overwrites it.
  Outcome outcome = Outcome::failed;
  // Kept to tell later whether the root moved in spite of a failure.
  const std::string before = self->workspaceRoot_;
  self->workspaceRootBusy_ = true;
  self->scheduleRebuild();
  auto workspace = self->services_.workspace;
  try {
    std::string root = path;
    const bool accepted = co_await workspace->setWorkspaceRoot(std::move(root));
    outcome = accepted ? Outcome::updated : Outcome::rejected;
  } catch (...) {
    runtime::AppLogger::error("[Settings] Workspace root not changed", std::current_exception());
  }
  if (!*alive) co_return;
  // In every outcome: the row is free again and shows the root that holds now, which a
  // failure after the root was stored may already have changed.
  self->workspaceRootBusy_ = false;
  self->workspaceRoot_ = workspace->workspaceRoot();
  self->scheduleRebuild();
  const bool changed = self->workspaceRoot_ != before;
  // The snapshot restarts on success, and also when the root moved although the call failed. If
  // "/a" became "/b" before the exception, `changed` is true: the snapshot restarts and the
  // failure notice is shown as well. A rejected folder that left the root alone restarts nothing.
  if ((outcome == Outcome::updated || changed) && self->actions_.restartSnapshot) self->actions_.restartSnapshot();
  switch (outcome) {
    case Outcome::updated:
      self->showNotice(self->texts_.localSettingsWorkspaceRootUpdated());
      break;
    case Outcome::rejected:
      self->showNotice(self->texts_.localIcloudWorkspacePickerRejected());
      break;
    case Outcome::failed:
      self->showNotice(self->texts_.localSettingsWorkspaceRootUpdateFailed());
      break;
  }
}

// ---- Account and links ----------------------------------------------------------------------

void SettingsContent::editUser() { spawn(runEditUser(this, alive_)); }

// Account data is edited on the web page, not here; the dialog only asks whether to open it.
runtime::Task<void> SettingsContent::runEditUser(SettingsContent* self, Alive alive) {
  // A reference into the page, so after the dialog it may be used only once `*alive` has been
  // checked.
  const auto& texts = self->texts_;
  std::string id = ids::kEditUserDialog;
  std::string title = texts.localSettingsEditUserTitle();
  std::string body = texts.localSettingsEditUserBody();
  std::string cancel = texts.platformActionCancel();
  std::string open = texts.localActionOpen();
  const bool confirmed = co_await settings::showConfirmationDialog(*self, std::move(id), std::move(title),
                                                                   std::move(body), std::move(cancel), std::move(open));
  if (!*alive || !confirmed) co_return;
  auto url = pageUrl(&app::PlatformFrontendUrl::settingsUri);
  if (!url) {
    self->showNotice(texts.localSettingsAccountOpenFailed());
    co_return;
  }
  std::string failure = texts.localSettingsAccountOpenFailed();
  std::string address = std::move(*url);
  // `alive` is moved because this is its last use; runOpenUrl() does its own check after its
  // await.
  co_await runOpenUrl(self, std::move(alive), std::move(address), std::move(failure));
}

void SettingsContent::openWebPanel() {
  auto url = pageUrl(&app::PlatformFrontendUrl::baseUri);
  // Without an address there is nothing to wait for, so the notice is shown at once and no task is
  // spawned.
  if (!url) return showNotice(texts_.localSettingsWebPanelOpenFailed());
  spawn(runOpenUrl(this, alive_, std::move(*url), texts_.localSettingsWebPanelOpenFailed()));
}

void SettingsContent::openWiki() {
  auto url = pageUrl(&app::PlatformFrontendUrl::wikiUri);
  if (!url) return showNotice(texts_.localSettingsWikiOpenFailed());
  spawn(runOpenUrl(this, alive_, std::move(*url), texts_.localSettingsWikiOpenFailed()));
}

// The common end of the account, web panel and wiki links. A launcher that returns false and one
// that throws lead to the same notice. Address and text are taken by value, so they live in the
// coroutine until it ends.
runtime::Task<void> SettingsContent::runOpenUrl(SettingsContent* self, Alive alive, std::string url,
                                                std::string failure) {
  auto launcher = self->services_.urlLauncher;
  bool opened = false;
  try {
    opened = co_await launcher->launchUrl(std::move(url));
  } catch (...) {
    runtime::AppLogger::info("[Settings] Page not opened: " + describe(std::current_exception()));
  }
  if (!*alive || opened) co_return;
  self->showNotice(failure);
}

// ---- Organization -----------------------------------------------------------------------------

void SettingsContent::switchOrganization() {
  // A switcher supplied by the owner of the page takes over completely; the page's own flag and
  // coroutine are then not used.
  if (actions_.showOrganizationSwitcher) return actions_.showOrganizationSwitcher();
  if (switchingOrganization_) return;
  switchingOrganization_ = true;
  spawn(runSwitchOrganization(this, alive_));
}

// Shows the chooser, selects the organization in the session and rolls back if that fails. The
// session is held by its own pointer, so the work can finish after the page has gone.
runtime::Task<void> SettingsContent::runSwitchOrganization(SettingsContent* self, Alive alive) {
  auto session = self->services_.session;
  auto http = self->services_.http;
  auto chosen = co_await chooseOrganization(*self, session, std::move(http));
  if (!*alive) co_return;
  // Copied after the chooser has closed, so it is the selection in force right before the change,
  // not the one from when the chooser opened.
  const auto previous = session->selectedOrganizationId();
  // Cancelled, or the same organization again: the session is not touched, and only the row is
  // freed.
  if (!chosen || chosen == previous) {
    self->switchingOrganization_ = false;
    self->scheduleRebuild();
    co_return;
  }
  // A copy taken before the selection changes, as the rollback below needs the old projects along
  // with the old id.
  auto previousProjects = session->projects();
  bool failed = false;
  try {
    std::string id = *chosen;
    co_await session->selectOrganization(std::move(id));
  } catch (...) {
    failed = true;
    runtime::AppLogger::error("[Settings] Organization not switched", std::current_exception());
  }
  // The session keeps a selection whose projects did not load; the one before comes back,
  // so organization and projects never disagree.
  if (failed) session->restoreOrganizationSelection(previous, std::move(previousProjects));
  // Checked only now: the rollback above concerns the session, which has to be put right even when
  // the page no longer exists.
  if (!*alive) co_return;
  self->switchingOrganization_ = false;
  self->scheduleRebuild();
  if (failed) self->showNotice(self->texts_.localSettingsOrganizationSwitchFailed());
}

// ---- Application ------------------------------------------------------------------------------

void SettingsContent::checkForUpdates() {
  if (checkingForUpdates_) return;
  // Also read by buildApplicationBlock(), which is why a rebuild follows: it shows the spinner
  // until runCheckForUpdates() clears the flag.
  checkingForUpdates_ = true;
  scheduleRebuild();
  spawn(runCheckForUpdates(this, alive_));
}

// Asks the service and shows the result in a dialog, or a notice if the check threw. The flag
// stays set until the dialog is closed, so a second check cannot stack another dialog on top.
runtime::Task<void> SettingsContent::runCheckForUpdates(SettingsContent* self, Alive alive) {
  auto service = self->services_.versionCheck;
  std::optional<updates::AppVersionCheckResult> result;
  try {
    result = co_await service->checkVersionStatus();
  } catch (...) {
    runtime::AppLogger::error("[Settings] Version check failed", std::current_exception());
  }
  if (!*alive) co_return;
  if (result) {
    auto shown = std::move(*result);
    // A try of its own, because an exception leaving here would skip the reset at the end and the
    // row would spin for good.
    try {
      co_await showVersionCheckResultDialog(*self, std::move(shown));
    } catch (...) {
      runtime::AppLogger::error("[Settings] Version check result not shown", std::current_exception());
    }
  } else {
    self->showNotice(self->texts_.localVersionCheckFailed());
  }
  // Needed a second time, since the page may have gone while the dialog was open.
  if (!*alive) co_return;
  self->checkingForUpdates_ = false;
  self->scheduleRebuild();
}

void SettingsContent::writeDiagnostics() {
  if (writingDiagnostics_) return;
  writingDiagnostics_ = true;
  scheduleRebuild();
  spawn(runWriteDiagnostics(this, alive_));
}

// Collects the tool statuses, writes the report and shows it in the file manager. Missing statuses
// do not stop it: `statuses` stays empty and the report is written without them.
runtime::Task<void> SettingsContent::runWriteDiagnostics(SettingsContent* self, Alive alive) {
  auto workspace = self->services_.workspace;
  std::optional<std::vector<tools::DeveloperToolStatus>> statuses;
  try {
    statuses = co_await workspace->loadPersistedToolStatuses();
  } catch (...) {
    runtime::AppLogger::info("[Settings] No tool statuses for the report: " + describe(std::current_exception()));
  }
  if (!*alive) co_return;
  // From here to the file manager call nothing is awaited, so the check above covers every use of
  // `self` in between. The inputs are gathered after the await and so describe the moment of
  // writing.
  auto inputs = diagnosticsInputs(*self->services_.session, *workspace, self->defaultToolKey_);
  inputs.tools = std::move(statuses);
  std::string path = writeReport(inputs, self->services_.supportDirectory);
  // This early way out has to clear the flag itself, or the row would keep its spinner and refuse
  // further taps.
  if (path.empty()) {
    self->writingDiagnostics_ = false;
    self->scheduleRebuild();
    self->showNotice(self->texts_.localSettingsDiagnosticsFailed());
    co_return;
  }
  // Remembered as soon as the file exists, whether or not the file manager can show it.
  self->lastDiagnosticsReport_ = path;
  auto shell = self->services_.shell;
  std::string reveal = path;
  const bool revealed = co_await shell->revealPathInFileManager(std::move(reveal));
  if (!*alive) co_return;
  self->writingDiagnostics_ = false;
  self->scheduleRebuild();
  self->showNotice(self->texts_.localSettingsDiagnosticsWritten());
  // The report was written either way, so a folder that did not open adds a second notice instead
  // of replacing the first.
  if (!revealed) self->showNotice(self->texts_.localShellOpenFolderFailedGeneric());
}

}  // namespace lumora::ui
