/*
 * Supplies the fallbacks behind the setup screens' services, the shared project filter's change
 * rule, and a task scope and lifetime token for work tied to no widget.
 */
#include "ui/dev_setup/dev_setup_context.h"

#include "l10n/app_localizations.h"
#include "runtime/text.h"
#include "ui/bottom_notification.h"

namespace lumora::ui::dev_setup {

const l10n::AppLocalizations& DevSetupServices::l10n() const {
  return messages != nullptr ? *messages : l10n::AppLocalizations::of(l10n::systemLanguage());
}

void DevSetupServices::showNotice(std::string message, std::function<void()> open) const {
  if (notify) {
    notify(std::move(message), std::move(open));
  } else if (open) {
    showPlatformBottomNotification(std::move(message), std::move(open));
  } else {
    showPlatformNotice(std::move(message));
  }
}

void ProjectFilter::set(std::optional<std::string> projectId) {
  // Folded to "no filter" before comparing, so clearing an already clear filter with "" emits
  // nothing.
  if (projectId && projectId->empty()) projectId.reset();
  if (projectId == value_) return;
  // Stored before the signal, so observers that read value() see the new id.
  value_ = std::move(projectId);
  changed_.emit();
}

tools::GitIdentity DevSetupServices::user() const {
  if (!currentUser) return {};
  auto identity = currentUser();
  return {runtime::trim(identity.name), runtime::trim(identity.email)};
}

runtime::TaskScope& detachedScope() {
  // Allocated once and not deleted, so no destructor runs on it at program exit.
  static auto* scope = new runtime::TaskScope();
  return *scope;
}

const Alive& detachedAlive() {
  static const Alive alive = makeAlive();
  return alive;
}

}  // namespace lumora::ui::dev_setup
