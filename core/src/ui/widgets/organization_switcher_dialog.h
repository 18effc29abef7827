#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sigc++/sigc++.h>

#include "l10n/language.h"
#include "runtime/http_client.h"
#include "runtime/task.h"
#include "session/auth_models.h"

namespace Gtk {
class Widget;
}

namespace lumora::session {
class AuthSessionService;
}

namespace lumora::ui {

// Accessibility identifiers of the switcher's parts. Each entry is "organizationSwitcherEntry-"
// followed by the organization's id.
namespace organization_switcher_ids {
inline constexpr const char* kDialog = "OrganizationSwitcherDialog";
inline constexpr const char* kClose = "organizationSwitcherClose";
inline constexpr const char* kSearch = "organizationSwitcherSearch";
inline constexpr const char* kList = "organizationSwitcherList";
inline constexpr const char* kNoResults = "organizationSwitcherNoResults";
inline constexpr const char* kEntryPrefix = "organizationSwitcherEntry-";
inline constexpr const char* kSelectedMark = "organizationSwitcherSelected";
}  // namespace organization_switcher_ids

// The organizations whose name, slug or role contains the query (trimmed, any letter case);
// all of them for an empty query. Order is kept.
std::vector<session::UserOrganization> filterOrganizations(const std::vector<session::UserOrganization>& organizations,
                                                           std::string_view query);

// A modal list of the user's organizations with a search field; choosing one closes it.
class OrganizationSwitcherDialog : public Gtk::Dialog {
 public:
  struct Options {
    std::vector<session::UserOrganization> organizations;
    std::optional<std::string> selectedOrganizationId;
    // The address a logo is loaded from (the session resolves the backend's media paths);
    // empty or unset: letters only.
    std::function<std::string(const std::optional<std::string>&)> resolveLogoUrl;
    std::shared_ptr<runtime::HttpClient> http;
    l10n::Language language = l10n::Language::de;
  };

  OrganizationSwitcherDialog(Gtk::Window* parent, Options options);

  // Once: the chosen organization's id, or nothing when the dialog was closed without one.
  sigc::signal<void(std::optional<std::string>)>& signalFinished() { return finished_; }

  // Closes the dialog with this organization (as a click on its entry does).
  void choose(const std::string& organizationId);
  // Closes it without a choice.
  void dismiss();
  // The organizations listed now, in order.
  std::vector<std::string> shownOrganizationIds() const { return shownIds_; }

 protected:
  void on_response(int responseId) override;

 private:
  void rebuildList();
  void finish(std::optional<std::string> choice);

  Options options_;
  Gtk::Entry search_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 2};
  std::vector<std::string> shownIds_;
  bool finished_flag_ = false;
  sigc::signal<void(std::optional<std::string>)> finished_;
};

// Shows the switcher over the window of `anchor` and completes when it has closed: with the
// chosen organization's id, or nothing. `anchor` is only read before the dialog shows.
runtime::Task<std::optional<std::string>> showOrganizationSwitcherDialog(Gtk::Widget& anchor,
                                                                         OrganizationSwitcherDialog::Options options);

// The whole switch as the main window and the settings offer it: refreshes the session's
// organizations (a failed refresh keeps the list it has), shows nothing when there are none
// or `anchor` went away meanwhile, else the dialog. Nothing is selected here; the caller
// selects the returned id when it differs from the selected one.
runtime::Task<std::optional<std::string>> chooseOrganization(Gtk::Widget& anchor,
                                                             std::shared_ptr<session::AuthSessionService> session,
                                                             std::shared_ptr<runtime::HttpClient> http);

}  // namespace lumora::ui
