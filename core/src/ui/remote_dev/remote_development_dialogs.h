#pragma once

#include <functional>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "tools/developer_tool_status.h"
#include "ui/dev_setup/dev_setup_widgets.h"

namespace Gtk {
class Widget;
}

namespace lumora::ui::remote_dev {

namespace dialog_ids {
inline constexpr const char* kLocalNetworkConfirm = "local-remote-dev-local-network-confirm";
// The confirming button carries the same identifier as the section's switch.
inline constexpr const char* kConfirmActivate = "local-remote-dev-activate";
inline constexpr const char* kConfirmClose = "local-remote-dev-local-network-confirm-close";
inline constexpr const char* kLoading = "local-remote-dev-loading";
inline constexpr const char* kLoadingCancel = "local-remote-dev-loading-cancel";
inline constexpr const char* kOrganizationRequired = "local-remote-dev-org-required";
inline constexpr const char* kOrganizationRequiredClose = "local-remote-dev-org-required-close";
inline constexpr const char* kMissingTools = "local-remote-dev-missing-tools";
inline constexpr const char* kMissingToolsOpenDevSetup = "local-remote-dev-missing-tools-open-dev-setup";
inline constexpr const char* kMissingToolsClose = "local-remote-dev-missing-tools-close";
}  // namespace dialog_ids

// Asks before the computer is opened to the local network; `answer` gets true only for the
// confirming button. Deletes itself.
dev_setup::SelfOwnedDialog* showLocalNetworkConfirmation(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                                                         std::function<void(bool)> answer);

// The running switch's title and subtitle with a spinner. Its close button (and Escape)
// runs `cancel`; closing it from the program does not.
class RemoteDevelopmentLoadingDialog : public dev_setup::SelfOwnedDialog {
 public:
  RemoteDevelopmentLoadingDialog(Gtk::Widget* anchor, const l10n::AppLocalizations& texts, bool enabling,
                                 std::function<void()> cancel);
  // Closes without cancelling.
  void close();

 protected:
  void on_hide() override;

 private:
  std::function<void()> cancel_;
  bool closing_ = false;
};

void showOrganizationRequired(Gtk::Widget* anchor, const l10n::AppLocalizations& texts);

// The missing tools with their hints and a way to the developer setup; used while the
// window offers no dialog of its own. `openDevSetup` runs for the main button.
void showMissingToolsDialog(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                            const std::vector<tools::DeveloperToolStatus>& missing, std::function<void()> openDevSetup);

}  // namespace lumora::ui::remote_dev
