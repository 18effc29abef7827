#pragma once

#include <optional>
#include <string>

#include "runtime/task.h"

namespace Gtk {
class Widget;
}

namespace lumora::ui {

// Asks the user for a folder. Behind an interface so tests can answer in its place.
class DirectoryPicker {
 public:
  virtual ~DirectoryPicker() = default;

  // The chosen folder; nothing when the user cancelled. `anchor` names the window the
  // picker belongs to; it is only read before the first suspension.
  virtual runtime::Task<std::optional<std::string>> pickDirectory(Gtk::Widget& anchor, std::string startDirectory,
                                                                  std::string prompt) = 0;
};

// The desktop's own folder chooser (through the portal inside a sandbox), shown without a
// nested main loop.
class NativeDirectoryPicker : public DirectoryPicker {
 public:
  runtime::Task<std::optional<std::string>> pickDirectory(Gtk::Widget& anchor, std::string startDirectory,
                                                          std::string prompt) override;
};

}  // namespace lumora::ui
