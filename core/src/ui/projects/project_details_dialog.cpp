/*
 * Shows one project in a window of its own, with a fixed header above a scrolled body of path,
 * actions, launchers, repositories and links. The constructor builds every widget from its copy of
 * the project. URLs and the busy state are worked out at that moment, and they decide which
 * buttons exist or can be pressed. A click on an action goes through closeThen, which closes the
 * window and then calls the matching flow with copies of the context and project. The flows
 * therefore run over the window the dialog belonged to and need nothing from the dialog itself.
 */
#include "ui/projects/project_details_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "l10n/local_client_messages.h"
#include "runtime/app_logger.h"
#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/projects/project_rules.h"
#include "ui/projects/project_widgets.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_project_gitlab_urls.h"

namespace lumora::ui::projects {

using dev_setup::makeLabel;
using dev_setup::SelfOwnedDialog;

namespace {

// Also the base for measuring the body's height at the end of the constructor, so the opening
// height follows from this width.
constexpr int kDialogWidth = 640;
constexpr int kDialogMaxHeight = 720;
// What the header, the border and the padding leave of the height for the scrolled part.
constexpr int kScrolledMaxHeight = kDialogMaxHeight - 140;

// "Öffnen mit" reads the same in every language.
const char* const kOpenWithHeading = "Öffnen mit";

// An empty result makes the constructor leave the platform button out altogether, unlike the
// GitLab buttons, which stay visible but switched off.
std::optional<std::string> platformProjectUrl(const workspace::WorkspaceProject& project) {
  try {
    return workspace::WorkspaceProjectGitlabUrls::corvanePlatformDashboardUrl(project,
                                                                             app::PlatformFrontendUrl::baseUrl());
  } catch (const std::exception&) {
    return std::nullopt;  // no front end configured in this build
  }
}

// Gives an empty origin when there is no workspace service or its configuration throws. The dialog
// still opens then, and the URL builders that receive the origin decide whether a link can be
// made.
std::string gitlabWebOrigin(const std::shared_ptr<workspace::DeveloperWorkspaceService>& workspace) {
  if (!workspace) return {};
  try {
    return workspace->gitlabPublicConfig().webOrigin;
  } catch (const std::exception&) {
    return {};
  }
}

Gtk::Label* makeHeading(const std::string& text) {
  auto* label = makeLabel(text, "project-details-heading", false);
  return label;
}

// Buttons that wrap onto as many rows as the width needs.
Gtk::FlowBox* makeButtonFlow() {
  // Selection is off because the children are buttons that act on their own click. With at most
  // three per row, five actions fill one row of three and one of two when the width allows it.
  auto* flow = Gtk::make_managed<Gtk::FlowBox>();
  flow->set_selection_mode(Gtk::SELECTION_NONE);
  flow->set_homogeneous(true);
  flow->set_min_children_per_line(2);
  flow->set_max_children_per_line(3);
  flow->set_column_spacing(8);
  flow->set_row_spacing(8);
  return flow;
}

// The order matters: the flow box wraps the button in a FlowBoxChild during add, so only
// afterwards is that wrapper the button's parent.
void addToFlow(Gtk::FlowBox& flow, Gtk::Button& button) {
  flow.add(button);
  // The flow's own child takes no focus, so Tab goes from button to button.
  if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(button.get_parent())) child->set_can_focus(false);
}

// Keeps its own context and project, since the caller's objects may be gone by the time a button
// is clicked. Handlers may capture `this` because they belong to buttons inside the dialog; what
// runs after closing must not.
class ProjectDetailsDialog : public SelfOwnedDialog {
 public:
  // The base class is initialised before the members, so it reads project.name while the parameter
  // is still intact; only then is the project moved into project_. The body below must use
  // project_, not the emptied parameter.
  ProjectDetailsDialog(const ProjectActionContext& context, Gtk::Widget* anchor, workspace::WorkspaceProject project,
                       std::shared_ptr<runtime::HttpClient> http)
      : SelfOwnedDialog(anchor, project.name), context_(context), project_(std::move(project)) {
    ensureProjectStyles();
    setAccessibilityId(*this, details_ids::kDialog);
    set_default_size(kDialogWidth, -1);
    const auto& texts = context_.l10n();
    // Read once while building: the dialog does not listen to the activity's signal, so the clone
    // and launcher buttons keep the state they opened with.
    const bool busy = context_.activity->isBusy(project_.id);

    // Header: icon, name and slug, close.
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    head->pack_start(*makeProjectIcon(project_, context_.auth, http, kProjectIconSize), Gtk::PACK_SHRINK);
    auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* name = makeEllipsizedLabel(project_.name, styles::kScreenTitle);
    setAccessibilityId(*name, details_ids::kName);
    titles->pack_start(*name, Gtk::PACK_SHRINK);
    titles->pack_start(*makeEllipsizedLabel(project_.slug, styles::kSecondary), Gtk::PACK_SHRINK);
    titles->set_valign(Gtk::ALIGN_CENTER);
    head->pack_start(*titles, Gtk::PACK_EXPAND_WIDGET);
    auto* close = dev_setup::makeIconButton("window-close-symbolic", texts.platformActionClose());
    setAccessibilityId(*close, details_ids::kClose);
    close->set_valign(Gtk::ALIGN_START);
    close->signal_clicked().connect([this] { hide(); });
    head->pack_end(*close, Gtk::PACK_SHRINK);
    content().pack_start(*head, Gtk::PACK_SHRINK);

    // Collects all sections below the header. Only this box goes into the scroller, so the name
    // and the close button stay in view while the rest scrolls.
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    const std::string description = runtime::trim(project_.description);
    // A description of nothing but white space adds no label, so no empty gap appears above the
    // path.
    if (!description.empty()) body->pack_start(*makeLabel(description), Gtk::PACK_SHRINK);

    body->pack_start(*makeHeading(texts.localProjectPathLabel()), Gtk::PACK_SHRINK);
    auto* path = makeLabel(project_.path, "project-mono");
    path->set_selectable(true);
    setAccessibilityId(*path, details_ids::kPath);
    body->pack_start(*path, Gtk::PACK_SHRINK);

    // Actions.
    body->pack_start(*makeHeading(texts.localSectionActions()), Gtk::PACK_SHRINK);
    auto* actions = makeButtonFlow();
    auto* clone = makeAssetButton(texts.localActionCloneProject(), "assets/tech-icons/git.png",
                                  "folder-download-symbolic", details_ids::kClone);
    clone->set_sensitive(!busy);
    // The inner lambda captures nothing and gets context, parent and project as arguments, because
    // the dialog may already be deleted when it runs. The other action handlers follow the same
    // pattern.
    clone->signal_clicked().connect([this] {
      closeThen([](const ProjectActionContext& context, Gtk::Widget* parent, const workspace::WorkspaceProject& p) {
        cloneProject(context, parent, p);
      });
    });
    addToFlow(*actions, *clone);
    auto* files = makeAssetButton(l10n::LocalClientMessages::openInFileManagerLabel(texts),
                                  "assets/tech-icons/finder.png", "folder-open-symbolic", details_ids::kFileManager);
    files->signal_clicked().connect([this] {
      closeThen([](const ProjectActionContext& context, Gtk::Widget*, const workspace::WorkspaceProject& p) {
        openInFileManager(context, p.path);
      });
    });
    addToFlow(*actions, *files);
    auto* terminal = makeAssetButton(l10n::LocalClientMessages::openInTerminalLabel(texts),
                                     "assets/tech-icons/terminal.png", "utilities-terminal-symbolic",
                                     details_ids::kTerminal);
    terminal->signal_clicked().connect([this] {
      closeThen([](const ProjectActionContext& context, Gtk::Widget*, const workspace::WorkspaceProject& p) {
        openInTerminal(context, p.path);
      });
    });
    addToFlow(*actions, *terminal);
    auto* copy = makeAssetButton(app::NativePlatformShell::copyPathLabel(texts), "assets/tech-icons/path.png",
                                 "edit-copy-symbolic", details_ids::kCopyPath);
    copy->signal_clicked().connect([this] {
      closeThen([](const ProjectActionContext& context, Gtk::Widget*, const workspace::WorkspaceProject& p) {
        copyText(context, p.path, context.l10n().localProjectPathLabel());
      });
    });
    addToFlow(*actions, *copy);
    if (auto url = platformProjectUrl(project_)) {
      const std::string label = texts.localActionOpenInCorvanePlatform();
      auto* platform =
          makeAssetButton(label, "", "web-browser-symbolic", details_ids::kPlatform);
      // The URL and label are copied twice: into the click handler, as the constructor's locals
      // end with it, and into the action, which must not reach back into the closed dialog.
      platform->signal_clicked().connect([this, target = *url, label] {
        closeThen([target, label](const ProjectActionContext& context, Gtk::Widget*,
                                  const workspace::WorkspaceProject&) { context.openUrl(target, label); });
      });
      addToFlow(*actions, *platform);
    }
    body->pack_start(*actions, Gtk::PACK_SHRINK);

    // The launchers.
    body->pack_start(*makeHeading(kOpenWithHeading), Gtk::PACK_SHRINK);
    auto* launchers = makeButtonFlow();
    // The buttons appear in the order projectTools gives, IDEs first. Each id ends in the launch
    // key, so VS Code gets "local-open-with-code".
    for (const auto& tool : projectTools()) {
      auto* button = makeAssetButton(tool.label, tool.iconAsset, "media-playback-start-symbolic",
                                     details_ids::kOpenWithPrefix + tool.launchKey);
      button->set_sensitive(!busy);
      button->signal_clicked().connect([this, tool] {
        closeThen([tool](const ProjectActionContext& context, Gtk::Widget* parent,
                         const workspace::WorkspaceProject& p) {
          openProjectTool(context, parent, tool.label, tool.launchKey, p);
        });
      });
      addToFlow(*launchers, *button);
    }
    body->pack_start(*launchers, Gtk::PACK_SHRINK);

    // Fetched once and used for both the repository buttons and the group link below.
    const std::string origin = gitlabWebOrigin(context_.services.workspace);
    // Repositories.
    if (!project_.repositories.empty()) {
      body->pack_start(*makeHeading(texts.localSectionRepos()), Gtk::PACK_SHRINK);
      auto* repositories = makeButtonFlow();
      // Numbering the ids keeps them distinct even when two repositories share a label; the first
      // is "local-repository-1".
      int position = 0;
      for (const auto& repository : project_.repositories) {
        ++position;
        const std::string label = repository.displayLabel();
        auto url = workspace::WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(project_, origin, repository);
        // A repository counts as linkable with a non-blank URL of its own, or with both a group
        // path on the project and a name to build one from. A name without a group path is not
        // enough, even if the builder returned a URL.
        const bool enabled = (repository.gitlabUrl && !runtime::trim(*repository.gitlabUrl).empty()) ||
                             (!runtime::trim(project_.gitlabGroupPath).empty() &&
                              !runtime::trim(repository.name).empty());
        auto* button =
            makeAssetButton(label, repository.isGitRepository ? "assets/tech-icons/git.png" : "",
                            repository.isGitRepository ? "emblem-shared-symbolic" : "folder-symbolic",
                            details_ids::kRepositoryPrefix + std::to_string(position));
        button->set_sensitive(enabled && url.has_value());
        // The button is sensitive only when a URL exists, so a button that can be pressed also has
        // its handler.
        if (url) {
          button->signal_clicked().connect([this, target = *url, label] {
            closeThen([target, label](const ProjectActionContext& context, Gtk::Widget*,
                                      const workspace::WorkspaceProject&) { context.openUrl(target, label); });
          });
        }
        addToFlow(*repositories, *button);
      }
      body->pack_start(*repositories, Gtk::PACK_SHRINK);
    }

    // Links.
    body->pack_start(*makeHeading(texts.localSectionLinks()), Gtk::PACK_SHRINK);
    auto* links = makeButtonFlow();
    auto groupUrl = workspace::WorkspaceProjectGitlabUrls::gitlabOrganizationDashboardUrl(project_, origin);
    auto* gitlab = makeAssetButton("GitLab", "assets/tech-icons/gitlab.png", "web-browser-symbolic",
                                   details_ids::kGitlab);
    // Without a group URL the button stays in place, switched off and with no handler.
    gitlab->set_sensitive(groupUrl.has_value());
    if (groupUrl) {
      gitlab->signal_clicked().connect([this, target = *groupUrl] {
        closeThen([target](const ProjectActionContext& context, Gtk::Widget*, const workspace::WorkspaceProject&) {
          context.openUrl(target, "GitLab");
        });
      });
    }
    addToFlow(*links, *gitlab);
    body->pack_start(*links, Gtk::PACK_SHRINK);

    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    // No horizontal scrolling means the body has to fit the width, so long text must wrap or be
    // shortened. The height may grow up to 720 - 140 = 580 pixels before scrolling starts.
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->set_propagate_natural_height(true);
    scroller->set_max_content_height(kScrolledMaxHeight);
    scroller->add(*body);
    content().pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
    // A window opens at its minimum height, and a scrolled area asks for almost none: ask for
    // the body's whole height, up to the limit, so the dialog opens without scrolling when it can.
    body->show_all();
    // The height of wrapped text depends on the width, so the body is measured at 640 - 32 = 608
    // pixels. It has to be shown first, because GTK leaves hidden widgets out of the measurement.
    int minimum = 0;
    int natural = 0;
    body->get_preferred_height_for_width(kDialogWidth - 32, minimum, natural);
    // A body of 400 pixels gets 400 and no scroll bar; one of 900 gets 580 and scrolls. The cap
    // also keeps the minimum from exceeding the maximum set above, which GTK requires.
    scroller->set_min_content_height(std::min(natural, kScrolledMaxHeight));
  }

 private:
  using Action = std::function<void(const ProjectActionContext&, Gtk::Widget*, const workspace::WorkspaceProject&)>;

  // Closes the dialog, then runs the action over the window the dialog belonged to.
  void closeThen(const Action& action) {
    // Everything the action needs is copied to locals before hide(), since closing leads to the
    // dialog's deletion; no member may be touched after that. The action itself is a temporary in
    // the calling handler's frame, so it outlives the dialog until this call returns.
    Gtk::Widget* parent = get_transient_for();
    auto context = context_;
    auto project = project_;
    hide();
    action(context, parent, project);
  }

  // The copy shares the window's activity through its shared_ptr, so the busy check sees flows
  // started from other sections too.
  ProjectActionContext context_;
  workspace::WorkspaceProject project_;
};

}  // namespace

void openLocalProjectOverviewDetails(const ProjectActionContext& context, Gtk::Widget* anchor,
                                     workspace::WorkspaceProject project, std::shared_ptr<runtime::HttpClient> http) {
  // There is no owner to hand the pointer to: the dialog frees itself on closing, so callers must
  // not keep or delete it.
  auto* dialog = new ProjectDetailsDialog(context, anchor, std::move(project), std::move(http));
  dialog->present();
  // Keyboard users start on the first action rather than on the close button.
  if (auto* first = findByAccessibilityId(*dialog, details_ids::kClone)) first->grab_focus();
}

}  // namespace lumora::ui::projects
