#pragma once

#include <string>

namespace lumora::l10n {
class AppLocalizations;
}

namespace lumora::ui {

// The window's sections, in sidebar order.
enum class DesktopSection { projects, remoteDevelopment, devSetup, settings };

inline constexpr DesktopSection kDesktopSections[] = {DesktopSection::projects, DesktopSection::remoteDevelopment,
                                                      DesktopSection::devSetup, DesktopSection::settings};

// The sidebar identifier of a section.
const char* sectionAccessibilityId(DesktopSection section);
// The section's name as the sidebar and the header show it.
std::string sectionTitle(const l10n::AppLocalizations& texts, DesktopSection section);
// Its symbolic icon.
const char* sectionIcon(DesktopSection section);

}  // namespace lumora::ui
