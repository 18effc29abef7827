#pragma once

#include <functional>
#include <string>

namespace lumora::workspace {

// Links every entry of the project's "local-configuration" checkout into the project folder
// (relative links "local-configuration/<name>"), after removing the obsolete "scripts" link.
// A real file or folder in the way stops the run ("Abbruch: ..."); a link that cannot be
// made is reported and the others go on. Every step is reported to `onLine`. Returns 0, or
// 1 when anything failed.
int linkLocalConfigurationEntries(const std::function<void(const std::string&)>& onLine,
                                  const std::string& projectDirectory);

}  // namespace lumora::workspace
