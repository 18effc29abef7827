/*
 * Carries out what a user can do with a project: clone it, open it in a tool, a terminal or the
 * file manager, and reach its web pages. A clone runs as a chain of callbacks: access check,
 * missing tools, git token, session; opening a project that is not cloned yet runs that chain
 * first and then launches the tool. The steps pass along a shared end object that frees the
 * project and reports the result once. The context is copied into the callbacks and holds the
 * window only through a weak token, so a flow may outlive its window.
 */
#include "ui/projects/project_actions.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <utility>

#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "app/service_registry.h"
#include "l10n/local_client_messages.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "runtime/app_logger.h"
#include "session/auth_session_service.h"
#include "session/backend_request_exception.h"
#include "tools/project_tool_requirements.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/session_dialogs.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/projects/project_rules.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_project_gitlab_urls.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui::projects {

using dev_setup::makeLabel;
using dev_setup::runAsync;
using dev_setup::SelfOwnedDialog;
using workspace::WorkspaceProject;

namespace {

// ---- Lifetimes --------------------------------------------------------------------------------

// A token that expires when the C++ object goes (sigc's destroy notification runs in the
// object's destructor), shared by every caller for that object.
struct TrackedLifetime {
  // The number is never read; holders only watch whether the token has expired.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // Kept per window, so contexts made separately for the same window see the same busy projects.
  std::shared_ptr<ProjectActivity> activity = std::make_shared<ProjectActivity>();
};

// Allocated once and never freed, so that a window destroyed late, during static destruction, can
// still look up and remove its entry.
std::map<const sigc::trackable*, TrackedLifetime*>& trackedLifetimes() {
  static auto* map = new std::map<const sigc::trackable*, TrackedLifetime*>();
  return *map;
}

// Carries the address through the callback's void pointer. It serves as a map key only and is not
// dereferenced, because the object is already being destroyed when the callback reads it.
struct TrackedKey {
  const sigc::trackable* object;
};

// Creates the entry on first use and registers the destroy callback only then, so an object has
// one entry and one callback however often it is asked for. The returned reference ends with the
// object, so callers copy the shared pointers out of it instead of keeping it.
TrackedLifetime& lifetimeOf(const sigc::trackable& object) {
  auto& map = trackedLifetimes();
  if (auto found = map.find(&object); found != map.end()) return *found->second;
  auto* entry = new TrackedLifetime();
  map.emplace(&object, entry);
  object.add_destroy_notify_callback(new TrackedKey{&object}, [](void* data) -> void* {
    auto* key = static_cast<TrackedKey*>(data);
    auto& all = trackedLifetimes();
    if (auto found = all.find(key->object); found != all.end()) {
      delete found->second;
      // The map is keyed by address. Left in place, the entry would be handed, already deleted, to
      // a later object allocated at the same address.
      all.erase(found);
    }
    delete key;
    return nullptr;
  });
  return *entry;
}

// The window a dialog is kept above, held so that a flow that outlives it opens its later
// dialogs without a parent instead of touching a destroyed widget.
class AnchorRef {
 public:
  // Keeps the top-level window rather than the widget, which may be a button or row that is
  // rebuilt while the flow waits. With a null anchor, or a top level that is not a window, the
  // token stays empty; an empty weak pointer counts as expired, so get() returns null.
  explicit AnchorRef(Gtk::Widget* anchor) {
    if (anchor == nullptr) return;
    window_ = dynamic_cast<Gtk::Window*>(anchor->get_toplevel());
    if (window_ != nullptr) alive_ = lifetimeOf(*window_).token;
  }
  Gtk::Widget* get() const { return alive_.expired() ? nullptr : window_; }

 private:
  Gtk::Window* window_ = nullptr;
  std::weak_ptr<int> alive_;
};

// Runs `done` once, whatever path the flow ends on; drops the project's hold with it.
struct FlowEnd {
  std::shared_ptr<void> hold;
  std::function<void(bool)> done;
  bool ended = false;

  // The flag is set before anything else, so a nested call returns at once. The hold is dropped
  // before the callback runs, so the callback no longer finds the project busy on account of this
  // flow and may start another one. The callback is moved out first, which releases what it
  // captured as soon as this call returns.
  void operator()(bool result) {
    if (ended) return;
    ended = true;
    hold.reset();
    auto callback = std::move(done);
    if (callback) callback(result);
  }
};
using FlowEndPtr = std::shared_ptr<FlowEnd>;

// Shared because success handlers, error handlers and dialog answers each keep a copy, and
// whichever comes first ends the flow. The hold may be null for a flow nested in another one that
// already holds the project.
FlowEndPtr makeFlowEnd(std::shared_ptr<void> hold, std::function<void(bool)> done) {
  auto end = std::make_shared<FlowEnd>();
  end->hold = std::move(hold);
  end->done = std::move(done);
  return end;
}

// The window's token for runAsync; null once the window is gone.
dev_setup::Alive windowToken(const ProjectActionContext& context) { return context.windowAlive.lock(); }

const char* const kDialogIcon = "dialog-warning-symbolic";

Gtk::Button* makeDialogButton(const std::string& label, const char* id, const char* styleClass) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  setAccessibilityId(*button, id);
  button->get_style_context()->add_class(styleClass);
  return button;
}

// A header row: icon, title, and a close button.
Gtk::Box* makeDialogHeader(const std::string& title, const std::string& closeLabel, const char* closeId,
                           std::function<void()> onClose) {
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(kDialogIcon, Gtk::ICON_SIZE_DIALOG);
  icon->get_style_context()->add_class("warning");
  head->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* heading = makeLabel(title, styles::kScreenTitle);
  heading->set_valign(Gtk::ALIGN_CENTER);
  head->pack_start(*heading, Gtk::PACK_EXPAND_WIDGET);
  auto* close = dev_setup::makeIconButton("window-close-symbolic", closeLabel);
  setAccessibilityId(*close, closeId);
  close->set_valign(Gtk::ALIGN_START);
  close->signal_clicked().connect(std::move(onClose));
  head->pack_end(*close, Gtk::PACK_SHRINK);
  return head;
}

// GTK accepts a default widget only if it is allowed to be one, so the flag comes first. Enter
// then activates the button, and the focus lets Space do so too.
void makeDefault(Gtk::Window& dialog, Gtk::Button& button) {
  button.set_can_default(true);
  dialog.set_default(button);
  button.grab_focus();
}

// ---- Membership -------------------------------------------------------------------------------

// Whether the user may clone the project, from a fresh project list when one can be had.
runtime::Task<bool> loadCloneRight(std::shared_ptr<session::AuthSessionService> auth, WorkspaceProject project) {
  // Without a session there is no project list to consult, so the rule decides from the project
  // and an empty list.
  if (!auth) co_return workspace::canCloneWorkspaceProject(project, {});
  // The parameters are taken by value because the coroutine has to own them across this wait;
  // references could dangle by the time it resumes. The list is read only afterwards, so the
  // answer rests on the refreshed one.
  co_await auth->refreshProjectsForSelectedOrganization();
  co_return workspace::canCloneWorkspaceProject(project, auth->projects());
}

// Explains why the clone is refused and offers the project's edit page. It reports nothing back:
// ensureAssignedBeforeClone tells its caller false right after showing this, without waiting for
// the dialog to close.
void showMembershipDialog(const ProjectActionContext& context, Gtk::Widget* anchor, const WorkspaceProject& project) {
  const auto& texts = context.l10n();
  auto* dialog = new SelfOwnedDialog(anchor, texts.localCloneMembershipRequiredTitle());
  setAccessibilityId(*dialog, action_ids::kMembershipDialog);
  dialog->set_default_size(480, -1);
  dialog->content().pack_start(*makeDialogHeader(texts.localCloneMembershipRequiredTitle(), texts.platformActionClose(),
                                                 action_ids::kMembershipClose, [dialog] { dialog->hide(); }),
                               Gtk::PACK_SHRINK);
  dialog->content().pack_start(*makeLabel(texts.localCloneMembershipRequiredBody(project.name)), Gtk::PACK_SHRINK);
  auto* cancel = makeDialogButton(texts.platformActionCancel(), action_ids::kMembershipCancel, styles::kOutlinedButton);
  cancel->signal_clicked().connect([dialog] { dialog->hide(); });
  auto* edit =
      makeDialogButton(texts.localCloneMembershipRequiredCta(), action_ids::kMembershipEdit, styles::kFilledButton);
  // These copies are for the click handler, which runs long after this function has returned and
  // its reference parameters may be gone.
  const std::string label = texts.localCloneMembershipRequiredCta();
  const std::string projectId = project.id;
  auto openUrl = context.openUrl;
  auto notify = context.services;
  edit->signal_clicked().connect([dialog, openUrl, label, projectId, notify] {
    dialog->hide();
    // An address that cannot be built becomes a notice naming the button, so the click does not
    // seem to do nothing.
    try {
      if (openUrl) openUrl(app::PlatformFrontendUrl::projectEditUri(projectId), label);
    } catch (const std::exception&) {
      notify.showNotice(notify.l10n().localSnackbarOpenFailed(label));
    }
  });
  dialog->buttons().pack_start(*cancel, Gtk::PACK_SHRINK);
  dialog->buttons().pack_start(*edit, Gtk::PACK_SHRINK);
  dialog->present();
  makeDefault(*dialog, *edit);
}

// ---- Cloning ------------------------------------------------------------------------------------

void startCloneSession(const ProjectActionContext& context, const AnchorRef& anchor, const WorkspaceProject& project,
                       const std::string& token, const FlowEndPtr& end) {
  // Checked again here because the window may have closed while the git token was being fetched.
  if (!context.alive() || !context.services.workspace) return (*end)(false);
  auto session = context.services.workspace->cloneProjectGroup(project, token, context.l10n());
  const std::string projectId = project.id;
  // The end object travels in the dialog's callback, so the project stays busy for the whole run,
  // and not just until the dialog is shown.
  auto* dialog = new dev_setup::SessionProgressDialog(
      anchor.get(), context.services, context.l10n().localCloneProjectTitle(project.name), std::move(session),
      /*dismissible=*/false, [context, projectId, end](bool succeeded) {
        // Only the updates to the window depend on it being there. The result is passed on either
        // way, so the flow ends and the project is released even after the window has closed.
        if (succeeded && context.alive()) {
          if (context.expandProject) context.expandProject(projectId);
          // Only a success reloads: a failed or cancelled run leaves the snapshot as it was.
          if (context.restartSnapshot) context.restartSnapshot(false, false, false);
        }
        (*end)(succeeded);
      });
  dialog->present();
}

void cloneWithToken(const ProjectActionContext& context, const AnchorRef& anchor, const WorkspaceProject& project,
                    const FlowEndPtr& end) {
  // runAsync needs the window's token. Without it, or without a workspace service, the flow has to
  // end here, since no handler would be left to do it.
  auto token = windowToken(context);
  if (!token || !context.services.workspace) return (*end)(false);
  runAsync<std::optional<std::string>>(
      dev_setup::detachedScope(), token, context.services.workspace->resolveGitAccessTokenForOperations(),
      [context, anchor, project, end](std::optional<std::string> gitToken) {
        // No token: the run itself reports it as missing, in the dialog.
        startCloneSession(context, anchor, project, gitToken.value_or(std::string()), end);
      },
      [context, end](std::exception_ptr error) {
        // Said, not swallowed: otherwise the click seems to do nothing at all.
        runtime::AppLogger::error("[Projects] Git token for the clone not obtained", error);
        // An exception that carries no text gives an empty string, and the notice then falls back
        // to the message about a missing git token.
        std::string text = errorText(error);
        context.notify(text.empty() ? context.l10n().localCloneGitTokenMissing() : text);
        (*end)(false);
      });
}

// The part of a clone that both cloneProject and openProjectTool use. The caller must already have
// taken the project's hold, directly or in an outer flow. The order is access, missing tools,
// token, run, so the user is not asked about tools for a project they may not clone. Each early
// way out calls the end object with false.
void cloneHeld(const ProjectActionContext& context, const AnchorRef& anchor, WorkspaceProject project,
               const FlowEndPtr& end) {
  ensureAssignedBeforeClone(context, anchor.get(), project, [context, anchor, project, end](bool allowed) {
    if (!allowed || !context.alive()) return (*end)(false);
    auto snapshot = context.snapshot();
    std::vector<tools::DeveloperToolStatus> missing;
    // Without a snapshot there is nothing to compare against, so the list stays empty and the
    // clone goes on without asking.
    if (snapshot) missing = tools::ProjectToolRequirements::missingToolsForProject(*snapshot, project);
    if (missing.empty()) return cloneWithToken(context, anchor, project, end);
    MissingDevToolsDialogOptions options;
    options.forClone = true;
    options.projectName = project.name;
    showMissingDevToolsDialog(anchor.get(), context.l10n(), std::move(missing), options,
                              [context, anchor, project, end](std::optional<MissingDevToolsDialogResult> result) {
                                if (!context.alive()) return (*end)(false);
                                if (result == MissingDevToolsDialogResult::openDevSetup) {
                                  // Going to the setup tab ends this clone with false; it is not
                                  // paused, so the user starts it again once the tools are there.
                                  context.activateDevSetupTab(project.id);
                                  return (*end)(false);
                                }
                                // An empty optional compares unequal to each enum value, so
                                // closing the dialog without an answer ends up here together with
                                // an explicit dismissal.
                                if (result != MissingDevToolsDialogResult::proceedAnyway) return (*end)(false);
                                cloneWithToken(context, anchor, project, end);
                              });
  });
}

// ---- Opening ------------------------------------------------------------------------------------

void launchProjectTool(const ProjectActionContext& context, const std::string& label, const std::string& key,
                       const WorkspaceProject& project, const FlowEndPtr& end) {
  // A launch that answers false and one that throws are treated alike: the same notice, and a flow
  // that ends with false.
  auto token = windowToken(context);
  if (!token || !context.services.workspace) return (*end)(false);
  auto workspace = context.services.workspace;
  runAsync<bool>(
      dev_setup::detachedScope(), token, workspace->launchToolForProject(key, project.path),
      [context, workspace, label, projectId = project.id, end](bool started) {
        if (started) {
          // Recorded only once the tool has started, so a failed launch does not count as opening
          // the project. The reload that follows is quiet and reuses the tool results, while the
          // one after a clone passes false for all three flags.
          workspace->markProjectOpened(projectId);
          context.restartSnapshot(true, false, true);
        } else {
          context.notify(l10n::LocalClientMessages::launchToolFailureMessage(context.l10n(), label));
        }
        (*end)(started);
      },
      [context, label, end](std::exception_ptr) {
        context.notify(l10n::LocalClientMessages::launchToolFailureMessage(context.l10n(), label));
        (*end)(false);
      });
}

// Expects a project that needs no clone any more. Two things are checked apart: the tools the
// project requires and the tool about to be launched. Either one alone brings up the dialog. A
// project whose own tools are all there but whose launch tool is missing gives an empty list plus
// a label, and so a dialog with a single row.
void openCloned(const ProjectActionContext& context, const AnchorRef& anchor, const std::string& label,
                const std::string& key, const WorkspaceProject& project, const FlowEndPtr& end) {
  auto snapshot = context.snapshot();
  // A clone goes on without a snapshot, but opening stops, because the check of the launch tool
  // has to read one.
  if (!snapshot) return (*end)(false);
  const bool toolMissing = launchToolMissing(*snapshot, key);
  auto missing = tools::ProjectToolRequirements::missingToolsForProject(*snapshot, project);
  if (missing.empty() && !toolMissing) return launchProjectTool(context, label, key, project, end);
  MissingDevToolsDialogOptions options;
  if (toolMissing) options.launchToolLabel = label;
  showMissingDevToolsDialog(anchor.get(), context.l10n(), std::move(missing), options,
                            [context, label, key, project, end](std::optional<MissingDevToolsDialogResult> result) {
                              if (!context.alive()) return (*end)(false);
                              if (result == MissingDevToolsDialogResult::openDevSetup) {
                                context.activateDevSetupTab(project.id);
                                return (*end)(false);
                              }
                              if (result != MissingDevToolsDialogResult::proceedAnyway) return (*end)(false);
                              launchProjectTool(context, label, key, project, end);
                            });
}

// Looks the project up again by id after a clone, since the copy captured when the flow began
// describes it as it was before. Gives nothing when there is no snapshot or the id is not in it;
// openProjectTool then falls back to its earlier copy.
std::optional<WorkspaceProject> currentProject(const ProjectActionContext& context, const std::string& id) {
  auto snapshot = context.snapshot();
  if (!snapshot) return std::nullopt;
  for (const auto& candidate : snapshot->projects) {
    if (candidate.id == id) return candidate;
  }
  return std::nullopt;
}

// Install advice only makes sense where installing is enabled for the tool; otherwise the row gets
// the general information text.
std::string missingToolHint(const l10n::AppLocalizations& texts, const tools::DeveloperToolStatus& status) {
  return status.installEnabled ? l10n::LocalClientMessages::localizedToolInstallHint(texts, status)
                               : l10n::LocalClientMessages::localizedToolInfoText(texts, status);
}

Gtk::Box* makeMissingRow(const std::string& id, const std::string& name, const std::string& hint) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  setAccessibilityId(*row, id);
  row->get_style_context()->add_class("dev-setup-row");
  row->pack_start(*makeLabel(name, "dev-setup-card-name"), Gtk::PACK_SHRINK);
  // No label is added for an empty hint, so the row does not end in a blank line.
  if (!hint.empty()) row->pack_start(*makeLabel(hint, styles::kSecondary), Gtk::PACK_SHRINK);
  return row;
}

}  // namespace

// ---- ProjectActivity ------------------------------------------------------------------------------

bool ProjectActivity::isBusy(const std::string& projectId) const {
  // Uses a lookup that does not insert, so asking about an idle project leaves no entry behind.
  auto found = counts_.find(projectId);
  return found != counts_.end() && found->second > 0;
}

// Holds are counted, so they may overlap: two holds on one project give 2, dropping one leaves 1
// and the project stays busy, dropping the other removes the entry. The object must itself be
// owned by a shared pointer, or shared_from_this throws.
std::shared_ptr<void> ProjectActivity::hold(const std::string& projectId) {
  ++counts_[projectId];
  changed_.emit();
  // The hold keeps its registry: a flow may end after every screen that showed it.
  auto owner = shared_from_this();
  // The returned pointer is only a handle. What matters is its deleter, which gives the count back
  // when the last copy goes, whichever way the flow ends. The id is stored in the handle, so the
  // caller's string need not live on.
  return std::shared_ptr<void>(new std::string(projectId), [owner](std::string* id) {
    owner->release(*id);
    delete id;
  });
}

void ProjectActivity::release(const std::string& projectId) {
  auto found = counts_.find(projectId);
  if (found == counts_.end()) return;
  // The entry is erased at zero, before the signal, so that a listener asking isBusy from its
  // handler gets the new answer and the map holds busy projects only.
  if (--found->second <= 0) counts_.erase(found);
  changed_.emit();
}

// ---- Context --------------------------------------------------------------------------------------

ProjectActionContext ProjectActionContext::forWindow(MainScaffold& window) {
  ProjectActionContext context;
  context.auth = window.services().auth;
  context.services = window.devSetupServices();
  auto& registry = app::di();
  // The service is optional. When it is not registered the pointer stays null, and
  // openRemoteDevelopmentOverview makes do with one of its own.
  if (registry.isRegistered<remote::RemoteDevelopmentConfigService>()) {
    context.remoteSettings = registry.shared<remote::RemoteDevelopmentConfigService>();
  }
  auto& lifetime = lifetimeOf(window);
  // Copied out because the entry is deleted with the window. The activity is held strongly, so a
  // flow can still ask it and release its project later; the token is held weakly, so that a
  // stored context does not make a closed window look alive.
  context.activity = lifetime.activity;
  context.windowAlive = lifetime.token;
  // The callbacks below capture this raw pointer together with the weak token and test the token
  // at each call. Once the window is gone they do nothing, so a context may be copied and kept
  // without regard to the window's life.
  MainScaffold* host = &window;
  std::weak_ptr<int> alive = lifetime.token;
  context.activateDevSetupTab = [host, alive](std::optional<std::string> projectId) {
    if (!alive.expired()) host->activateDevSetupTab(std::move(projectId));
  };
  context.restartSnapshot = [host, alive](bool quiet, bool refreshToolsOnly, bool reuseTools) {
    if (!alive.expired()) host->restartWorkspaceSnapshot(quiet, refreshToolsOnly, reuseTools);
  };
  context.openUrl = [host, alive](const std::string& url, const std::string& label) {
    if (!alive.expired()) host->openUrl(url, label);
  };
  context.expandProject = [host, alive](const std::string& projectId) {
    if (!alive.expired()) host->expandProject(projectId);
  };
  context.openBrowserPage = [host, alive](const std::string& body, const std::string& label, const std::string& title,
                                          const std::string& url) {
    if (!alive.expired()) host->openBrowserPage(body, label, title, url);
  };
  return context;
}

// Hands out a copy, so a flow works on one consistent state even if the window reloads in the
// meantime. Callers must expect nothing, which is the answer once the window is gone or when there
// is no notifier.
std::optional<workspace::DeveloperWorkspaceSnapshot> ProjectActionContext::snapshot() const {
  auto notifier = services.snapshotHolder();
  if (!alive() || notifier == nullptr) return std::nullopt;
  return notifier->snapshot();
}

std::string errorText(std::exception_ptr error) {
  try {
    // Rethrowing a null exception pointer is undefined, so it is skipped and gives the empty text,
    // as does an exception that is not a std::exception.
    if (error) std::rethrow_exception(error);
  } catch (const session::BackendRequestException& backend) {
    // This handler has to stay ahead of the general one, since the first match wins and the
    // backend's own message is preferred to what().
    return backend.message();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return {};
}

// ---- Missing tools ----------------------------------------------------------------------------------

void showMissingDevToolsDialog(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                               std::vector<tools::DeveloperToolStatus> missing, MissingDevToolsDialogOptions options,
                               std::function<void(std::optional<MissingDevToolsDialogResult>)> answer) {
  auto* dialog = new SelfOwnedDialog(anchor, texts.localMissingToolsTitle());
  setAccessibilityId(*dialog, action_ids::kMissingToolsDialog);
  dialog->set_default_size(520, -1);
  // The button and hide handlers each hold their own copy of finish, so the reply and the flag
  // live on the heap where those copies share them.
  auto reply = std::make_shared<std::function<void(std::optional<MissingDevToolsDialogResult>)>>(std::move(answer));
  auto answered = std::make_shared<bool>(false);
  auto finish = [dialog, reply, answered](std::optional<MissingDevToolsDialogResult> result) {
    if (*answered) return;
    *answered = true;
    // Hiding emits signal_hide, whose handler calls finish again with nothing. The flag set above
    // stops that inner call; otherwise a click on the proceed button would first be reported as no
    // answer. The reply comes after hiding, so a follow-up dialog does not open on top of this
    // one.
    dialog->hide();
    if (*reply) (*reply)(result);
  };
  dialog->content().pack_start(*makeDialogHeader(texts.localMissingToolsTitle(), texts.platformActionClose(),
                                                 action_ids::kMissingToolsClose,
                                                 [finish] { finish(MissingDevToolsDialogResult::dismissed); }),
                               Gtk::PACK_SHRINK);
  // The clone wording has the project's name in it, so without a name the general text is used
  // even for a clone.
  const bool cloneBody = options.forClone && options.projectName && !options.projectName->empty();
  dialog->content().pack_start(
      *makeLabel(cloneBody ? texts.localMissingToolsCloneBody(*options.projectName) : texts.localMissingToolsBody()),
      Gtk::PACK_SHRINK);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  for (const auto& tool : missing) {
    rows->pack_start(*makeMissingRow(action_ids::kMissingToolsRowPrefix + tool.executable, tool.name,
                                     missingToolHint(texts, tool)),
                     Gtk::PACK_SHRINK);
  }
  // The tool to be launched is not part of the missing list, so it gets a row of its own after the
  // project's tools.
  if (options.launchToolLabel) {
    rows->pack_start(*makeMissingRow(action_ids::kMissingToolsLaunchRow, *options.launchToolLabel,
                                     texts.localMissingToolsLaunchToolHint(*options.launchToolLabel)),
                     Gtk::PACK_SHRINK);
  }
  dialog->content().pack_start(*rows, Gtk::PACK_SHRINK);
  // Where going on makes no sense the caller turns this button off, which leaves the setup button
  // and closing the dialog.
  if (options.allowProceedAnyway) {
    auto* anyway =
        makeDialogButton(options.forClone ? texts.localMissingToolsCloneAnyway() : texts.localMissingToolsOpenAnyway(),
                         action_ids::kMissingToolsAnyway, styles::kOutlinedButton);
    anyway->signal_clicked().connect([finish] { finish(MissingDevToolsDialogResult::proceedAnyway); });
    dialog->buttons().pack_start(*anyway, Gtk::PACK_SHRINK);
  }
  auto* primary =
      makeDialogButton(options.forClone ? texts.localMissingToolsInstallAction() : texts.localMissingToolsOpenDevSetup(),
                       action_ids::kMissingToolsDevSetup, styles::kFilledButton);
  primary->signal_clicked().connect([finish] { finish(MissingDevToolsDialogResult::openDevSetup); });
  dialog->buttons().pack_start(*primary, Gtk::PACK_SHRINK);
  // Escape and the window's own close give no answer.
  dialog->signal_hide().connect([finish] { finish(std::nullopt); });
  dialog->present();
  // The default is the setup button, so pressing Enter at once does not go on without the tools.
  makeDefault(*dialog, *primary);
}

// ---- Flows ------------------------------------------------------------------------------------------

void ensureAssignedBeforeClone(const ProjectActionContext& context, Gtk::Widget* anchor, WorkspaceProject project,
                               std::function<void(bool)> done) {
  auto token = windowToken(context);
  if (!token) {
    // The callback is answered even without a window. Callers such as cloneHeld end their flow
    // from it and would otherwise leave the project held.
    if (done) done(false);
    return;
  }
  // Resolved before the wait, while the widget is still there; the handlers use only this
  // reference and not the raw pointer.
  AnchorRef where(anchor);
  runAsync<bool>(
      dev_setup::detachedScope(), token, loadCloneRight(context.auth, project),
      [context, where, project, done](bool allowed) {
        // The dialog is shown and the caller is told false straight away. The clone does not
        // continue if the user then gains access; it has to be started again.
        if (!allowed) showMembershipDialog(context, where.get(), project);
        if (done) done(allowed);
      },
      [context, done](std::exception_ptr error) {
        runtime::AppLogger::error("[Projects] Project list not refreshed before a clone", error);
        context.notify(errorText(error));
        if (done) done(false);
      });
}

void cloneProject(const ProjectActionContext& context, Gtk::Widget* anchor, WorkspaceProject project,
                  std::function<void(bool)> done) {
  // Tested before the hold is taken, which would itself make the project busy. On a double click
  // the first call takes the hold, and the second finds the project busy and reports false.
  if (!context.alive() || context.activity->isBusy(project.id)) {
    if (done) done(false);
    return;
  }
  auto end = makeFlowEnd(context.activity->hold(project.id), std::move(done));
  cloneHeld(context, AnchorRef(anchor), std::move(project), end);
}

void openProjectTool(const ProjectActionContext& context, Gtk::Widget* anchor, std::string label,
                     std::string launchKey, WorkspaceProject project, std::function<void()> done) {
  // Flows end with a success flag, but this caller only asks to learn that the flow is over, so
  // the flag is dropped here.
  std::function<void(bool)> ended = [done](bool) {
    if (done) done();
  };
  if (!context.snapshot() || context.activity->isBusy(project.id)) return ended(false);
  // Taken before the choice between opening and cloning, so one hold covers the clone and the
  // launch that follows it.
  auto end = makeFlowEnd(context.activity->hold(project.id), std::move(ended));
  AnchorRef where(anchor);
  if (!projectNeedsClone(project)) return openCloned(context, where, label, launchKey, project, end);
  // A clone of its own, ending into this flow; the project stays held throughout.
  auto cloneEnd = makeFlowEnd(nullptr, [context, where, label, launchKey, id = project.id, project, end](bool cloned) {
    if (!cloned || !context.alive()) return (*end)(false);
    // The copy is the one from before the clone, so the current snapshot's entry is preferred when
    // it lists the project.
    openCloned(context, where, label, launchKey, currentProject(context, id).value_or(project), end);
  });
  // Goes through cloneHeld because cloneProject would find the project busy with this flow's own
  // hold and refuse. The callback above made its own copy of the project, so it can be moved here.
  cloneHeld(context, where, std::move(project), cloneEnd);
}

void openProjectWithDefaultTool(const ProjectActionContext& context, Gtk::Widget* anchor, WorkspaceProject project,
                                std::function<void()> done) {
  if (!context.services.workspace) {
    if (done) done();
    return;
  }
  // The default is turned into an entry with a label and launch key, so it takes the same path as
  // a tool picked by hand, with the same checks and dialogs.
  const auto option = context.services.workspace->defaultProjectToolOption();
  auto entry = defaultToolEntry(projectTools(), option.executable, option.displayName, option.iconAsset);
  openProjectTool(context, anchor, entry.label, entry.launchKey, std::move(project), std::move(done));
}

void openInTerminal(const ProjectActionContext& context, std::string path) {
  auto token = windowToken(context);
  if (!token || !context.services.shell) return;
  // Built before the wait because a false result and an exception both show it. Success gives no
  // notice, as the opened terminal speaks for itself.
  const std::string failure = l10n::LocalClientMessages::openInTerminalFailureMessage(
      context.l10n(), app::NativePlatformShell::terminalPrograms());
  runAsync<bool>(
      dev_setup::detachedScope(), token, context.services.shell->openPathInTerminal(std::move(path)),
      [context, failure](bool opened) {
        if (!opened) context.notify(failure);
      },
      [context, failure](std::exception_ptr) { context.notify(failure); });
}

void openInFileManager(const ProjectActionContext& context, std::string path) {
  auto token = windowToken(context);
  if (!token || !context.services.shell) return;
  // Handled like the terminal: both kinds of failure show this one text, and success stays silent.
  const std::string failure = l10n::LocalClientMessages::openInFileManagerFailureMessage(context.l10n());
  runAsync<bool>(
      dev_setup::detachedScope(), token, context.services.shell->openPathInFileManager(std::move(path), false),
      [context, failure](bool opened) {
        if (!opened) context.notify(failure);
      },
      [context, failure](std::exception_ptr) { context.notify(failure); });
}

void copyText(const ProjectActionContext& context, const std::string& text, const std::string& label) {
  Gtk::Clipboard::get()->set_text(text);
  // The notice names the label and not the copied text, which may be long.
  context.notify(context.l10n().localSnackbarCopied(label));
}

void openCreateProjectInPlatform(const ProjectActionContext& context) {
  const auto& texts = context.l10n();
  const std::string label = texts.localEmptyNoProjectsCta();
  std::string url;
  // Only building the address is guarded. If it throws, the cause goes to the log, the user gets a
  // notice under the button's label, and no page is opened.
  try {
    url = app::PlatformFrontendUrl::projectsCreateUri();
  } catch (const std::exception&) {
    runtime::AppLogger::error("[Projects] No address for creating a project", std::current_exception());
    context.notify(texts.localSnackbarOpenFailed(label));
    return;
  }
  // Calling an empty std::function throws, so a context without this callback skips the page.
  if (context.openBrowserPage) {
    context.openBrowserPage(texts.localEmptyNoProjectsOpenBody(), label, texts.localEmptyNoProjectsOpenTitle(), url);
  }
}

void openRemoteDevelopmentOverview(const ProjectActionContext& context, std::string url, std::string label) {
  // A context without the registered service uses a temporary one, just to answer the question
  // about network access.
  auto settings = context.remoteSettings ? context.remoteSettings
                                         : std::make_shared<remote::RemoteDevelopmentConfigService>(nullptr);
  // Outside cloud access the address is opened as it is, with no sign-in needed. For cloud access
  // the session service first exchanges it for a link that opens a browser session, which requires
  // a signed-in user.
  if (settings->networkAccess() != remote::RemoteDevelopmentNetworkAccess::cloud) {
    if (context.openUrl) context.openUrl(url, label);
    return;
  }
  auto token = windowToken(context);
  if (!token) return;
  if (!context.auth || !context.auth->isSignedIn()) {
    context.notify(context.l10n().localSnackbarOpenFailed(label));
    return;
  }
  runAsync<std::string>(
      dev_setup::detachedScope(), token, context.auth->establishRemoteDevelopmentBrowserSession(std::move(url)),
      [context, label](std::string link) {
        if (context.openUrl) context.openUrl(link, label);
      },
      [context](std::exception_ptr error) {
        std::string text;
        try {
          // Rethrown to tell the types apart: a backend message is shown as it stands, while other
          // errors go through the remote development formatter.
          std::rethrow_exception(error);
        } catch (const session::BackendRequestException& backend) {
          text = backend.message();
        } catch (...) {
          text = remote::formatRemoteDevBackendError(error);
        }
        context.notify(text);
      });
}

void showRemoteDevelopmentMissingTools(const ProjectActionContext& context, Gtk::Widget* anchor,
                                       const WorkspaceProject& project,
                                       std::vector<tools::DeveloperToolStatus> missing) {
  MissingDevToolsDialogOptions options;
  // There is no going on without the tools here, so the only answer acted on below is the one that
  // opens the setup tab.
  options.allowProceedAnyway = false;
  options.projectName = project.name;
  showMissingDevToolsDialog(anchor, context.l10n(), std::move(missing), options,
                            [context, id = project.id](std::optional<MissingDevToolsDialogResult> result) {
                              if (result == MissingDevToolsDialogResult::openDevSetup && context.alive()) {
                                context.activateDevSetupTab(id);
                              }
                            });
}

void showRemoteDevelopmentPrerequisitesMissing(const ProjectActionContext& context, Gtk::Widget* anchor,
                                               std::vector<tools::DeveloperToolStatus> missing) {
  // Not tied to a project, so no name is given and the setup tab opens without a project id.
  MissingDevToolsDialogOptions options;
  options.allowProceedAnyway = false;
  showMissingDevToolsDialog(anchor, context.l10n(), std::move(missing), options,
                            [context](std::optional<MissingDevToolsDialogResult> result) {
                              if (result == MissingDevToolsDialogResult::openDevSetup && context.alive()) {
                                context.activateDevSetupTab(std::nullopt);
                              }
                            });
}

}  // namespace lumora::ui::projects
