#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <memory>
#include <string>

#include "runtime/http_client.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::session {
class AuthSessionService;
}

// Pieces the projects section and its details dialog share.
namespace lumora::ui::projects {

// Puts the section's style sheet on the screen once (it uses the theme's named colours).
void ensureProjectStyles();

// The project's picture at size × size: the session project's icon (an application asset,
// a local file or a network picture), else its initials.
Gtk::Widget* makeProjectIcon(const workspace::WorkspaceProject& project,
                             const std::shared_ptr<session::AuthSessionService>& auth,
                             const std::shared_ptr<runtime::HttpClient>& http, int size);

// An application asset drawn at size × size, or the themed icon when it is not built in.
Gtk::Widget* makeAssetIcon(const std::string& asset, const char* fallbackIconName, int size);

// A label on one line that ends in "…" when too long and shows the whole text as tooltip.
Gtk::Label* makeEllipsizedLabel(const std::string& text, const char* styleClass = nullptr);

// A button with an asset icon and a text.
Gtk::Button* makeAssetButton(const std::string& label, const std::string& asset, const char* fallbackIconName,
                             const std::string& id);

}  // namespace lumora::ui::projects
