/*
 * Shows the dialogs around switching remote development on or off: a confirmation for the local
 * network, a progress dialog, a notice that an organization is needed and a list of missing tools.
 * They share one header builder, and the caller gets results through callbacks rather than a
 * blocking call. Hiding is the common way out: buttons, Escape and the window manager all end
 * there, so the confirmation and the progress dialog treat an unexpected hide as a refusal or a
 * cancel. Both guard against reporting twice, since hiding can itself trigger the handler that
 * reports.
 */
#include "ui/remote_dev/remote_development_dialogs.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <memory>

#include "l10n/local_client_messages.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"

namespace lumora::ui::remote_dev {

namespace {

using dev_setup::makeIconButton;
using dev_setup::makeLabel;
using dev_setup::SelfOwnedDialog;

// A header row: icon, bold title, and a close button at the end.
Gtk::Button* addHeader(SelfOwnedDialog& dialog, const char* iconName, const std::string& title,
                       const std::string& closeTooltip, const char* closeId) {
  // A null icon name leaves out the icon, and a null close id leaves out the close button and
  // makes the result null. The button comes back without a click handler; connecting one is up to
  // the caller.
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  if (iconName != nullptr) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_DIALOG);
    icon->set_pixel_size(32);
    icon->get_style_context()->add_class("remote-dev-accent");
    head->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  auto* label = makeLabel(title, styles::kScreenTitle);
  label->set_valign(Gtk::ALIGN_CENTER);
  head->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  Gtk::Button* close = nullptr;
  if (closeId != nullptr) {
    close = makeIconButton("window-close-symbolic", closeTooltip);
    close->set_valign(Gtk::ALIGN_START);
    setAccessibilityId(*close, closeId);
    head->pack_end(*close, Gtk::PACK_SHRINK);
  }
  dialog.content().pack_start(*head, Gtk::PACK_SHRINK);
  return close;
}

}  // namespace

// Returns at once; the answer arrives later through the callback, exactly one time for a dialog
// that is closed: true for the activate button, false for any other way of closing.
SelfOwnedDialog* showLocalNetworkConfirmation(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                                              std::function<void(bool)> answer) {
  auto* dialog = new SelfOwnedDialog(anchor, texts.localRemoteDevelopmentLocalNetworkConfirmTitle());
  setAccessibilityId(*dialog, dialog_ids::kLocalNetworkConfirm);
  dialog->set_default_size(460, -1);
  // The flag and the callback are shared because finish is copied into three handlers, and all
  // copies must see the same answered state.
  auto answered = std::make_shared<bool>(false);
  auto reply = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto finish = [dialog, answered, reply](bool value) {
    // Hiding below emits the hide signal, which calls finish(false) again. The flag is set before
    // that, so a confirmed dialog is not also reported as refused.
    if (*answered) return;
    *answered = true;
    dialog->hide();
    // The answer is given after the dialog is hidden, so whatever the callback opens does not
    // appear beneath it. An empty callback is skipped.
    if (*reply) (*reply)(value);
  };
  auto* close = addHeader(*dialog, "network-wired-symbolic", texts.localRemoteDevelopmentLocalNetworkConfirmTitle(),
                          texts.platformActionClose(), dialog_ids::kConfirmClose);
  close->signal_clicked().connect([finish] { finish(false); });
  auto* body = makeLabel(texts.localRemoteDevelopmentLocalNetworkConfirmMessage());
  body->set_max_width_chars(56);
  dialog->content().pack_start(*body, Gtk::PACK_SHRINK);
  auto* activate = Gtk::make_managed<Gtk::Button>(texts.localRemoteDevelopmentActivate());
  activate->set_image_from_icon_name("media-playback-start-symbolic", Gtk::ICON_SIZE_BUTTON);
  activate->set_always_show_image(true);
  activate->get_style_context()->add_class(styles::kFilledButton);
  setAccessibilityId(*activate, dialog_ids::kConfirmActivate);
  activate->signal_clicked().connect([finish] { finish(true); });
  // GTK accepts a widget as the window's default only if it can be one, so this must come before
  // grab_default() below.
  activate->set_can_default(true);
  activate->set_margin_top(8);
  dialog->content().pack_start(*activate, Gtk::PACK_SHRINK);
  // Catches the ways out that have no button, such as Escape or the window manager. After a button
  // click this call finds the flag set and does nothing.
  dialog->signal_hide().connect([finish] { finish(false); });
  dialog->present();
  // Enter confirms, because the activate button is both the default and the focused widget.
  activate->grab_default();
  activate->grab_focus();
  return dialog;
}

// Builds the progress dialog without presenting it; the caller shows it and calls close() when the
// work is over. The enabling flag just chooses between the activating and the deactivating texts.
RemoteDevelopmentLoadingDialog::RemoteDevelopmentLoadingDialog(Gtk::Widget* anchor,
                                                               const l10n::AppLocalizations& texts, bool enabling,
                                                               std::function<void()> cancel)
    : SelfOwnedDialog(anchor,
                      enabling ? texts.localRemoteDevelopmentActivatingTitle()
                               : texts.localRemoteDevelopmentDeactivatingTitle()),
      cancel_(std::move(cancel)) {
  setAccessibilityId(*this, dialog_ids::kLoading);
  set_default_size(420, -1);
  auto* close = addHeader(*this, nullptr,
                          enabling ? texts.localRemoteDevelopmentActivatingTitle()
                                   : texts.localRemoteDevelopmentDeactivatingTitle(),
                          texts.platformActionClose(), dialog_ids::kLoadingCancel);
  // Hiding is enough to cancel: on_hide() sees that closing_ is not set and runs the callback.
  close->signal_clicked().connect([this] { hide(); });
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_size_request(24, 24);
  spinner->start();
  row->pack_start(*spinner, Gtk::PACK_SHRINK);
  row->pack_start(*makeLabel(enabling ? texts.localRemoteDevelopmentActivatingSubtitle()
                                      : texts.localRemoteDevelopmentDeactivatingSubtitle(),
                             styles::kSecondary),
                  Gtk::PACK_EXPAND_WIDGET);
  content().pack_start(*row, Gtk::PACK_SHRINK);
}

// For the program's own closing when the work is done. The flag must be set before hide(), because
// on_hide() reads it and would otherwise report a cancel.
void RemoteDevelopmentLoadingDialog::close() {
  closing_ = true;
  hide();
}

void RemoteDevelopmentLoadingDialog::on_hide() {
  // The user closed it (button, Escape, window manager): that is the cancel.
  if (!closing_ && cancel_) {
    // The callback is moved out and the member cleared before the call, so a second hide, even one
    // caused by the callback itself, does not cancel again.
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }
  // The base handler runs last, so no member of this class is touched after it.
  SelfOwnedDialog::on_hide();
}

void showOrganizationRequired(Gtk::Widget* anchor, const l10n::AppLocalizations& texts) {
  auto* dialog = new SelfOwnedDialog(anchor, texts.localCloudRemoteDevelopmentOrgRequiredTitle());
  setAccessibilityId(*dialog, dialog_ids::kOrganizationRequired);
  dialog->set_default_size(440, -1);
  // The null id means no close button in the header, so the returned null is ignored; the button
  // below closes the dialog.
  addHeader(*dialog, "dialog-information-symbolic", texts.localCloudRemoteDevelopmentOrgRequiredTitle(), "",
            nullptr);
  dialog->content().pack_start(*makeLabel(texts.localCloudRemoteDevelopmentOrgRequiredMessage()), Gtk::PACK_SHRINK);
  auto* close = Gtk::make_managed<Gtk::Button>(texts.platformActionClose());
  close->get_style_context()->add_class(styles::kFilledButton);
  setAccessibilityId(*close, dialog_ids::kOrganizationRequiredClose);
  close->signal_clicked().connect([dialog] { dialog->hide(); });
  close->set_can_default(true);
  dialog->buttons().pack_start(*close, Gtk::PACK_SHRINK);
  dialog->present();
  close->grab_default();
  close->grab_focus();
}

// Lists the given tools and offers the way to their setup. Closing the dialog by other means than
// the setup button does not run the callback.
void showMissingToolsDialog(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                            const std::vector<tools::DeveloperToolStatus>& missing,
                            std::function<void()> openDevSetup) {
  auto* dialog = new SelfOwnedDialog(anchor, texts.localMissingToolsTitle());
  setAccessibilityId(*dialog, dialog_ids::kMissingTools);
  dialog->set_default_size(480, -1);
  auto* close = addHeader(*dialog, "dialog-warning-symbolic", texts.localMissingToolsTitle(),
                          texts.platformActionClose(), dialog_ids::kMissingToolsClose);
  close->signal_clicked().connect([dialog] { dialog->hide(); });
  dialog->content().pack_start(*makeLabel(texts.localMissingToolsBody()), Gtk::PACK_SHRINK);
  for (const auto& tool : missing) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    row->get_style_context()->add_class("dev-setup-row");
    auto* name = makeLabel(tool.name);
    name->get_style_context()->add_class("dev-setup-card-name");
    row->pack_start(*name, Gtk::PACK_SHRINK);
    // A tool that can be installed from here gets its install hint, another one its info text. If
    // the chosen text is empty, the row shows just the name.
    const auto hint = tool.installEnabled ? l10n::LocalClientMessages::localizedToolInstallHint(texts, tool)
                                          : l10n::LocalClientMessages::localizedToolInfoText(texts, tool);
    if (!hint.empty()) row->pack_start(*makeLabel(hint, styles::kSecondary), Gtk::PACK_SHRINK);
    dialog->content().pack_start(*row, Gtk::PACK_SHRINK);
  }
  auto* open = Gtk::make_managed<Gtk::Button>(texts.localMissingToolsOpenDevSetup());
  open->get_style_context()->add_class(styles::kFilledButton);
  setAccessibilityId(*open, dialog_ids::kMissingToolsOpenDevSetup);
  // Held through a shared pointer, so copies of the click handler refer to one callback instead of
  // copying it.
  auto action = std::make_shared<std::function<void()>>(std::move(openDevSetup));
  open->signal_clicked().connect([dialog, action] {
    // Hides first, so the dialog is out of the way when the callback opens the setup; the dialog
    // is not used again after this.
    dialog->hide();
    if (*action) (*action)();
  });
  open->set_can_default(true);
  dialog->buttons().pack_start(*open, Gtk::PACK_SHRINK);
  dialog->present();
  open->grab_default();
  open->grab_focus();
}

}  // namespace lumora::ui::remote_dev
