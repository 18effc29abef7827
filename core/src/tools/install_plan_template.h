#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::tools {

// A value for one __NAME__ placeholder of a script template. Values are inserted as they
// stand: the caller quotes anything that is not fixed shell text.
using ScriptTemplateValue = std::pair<std::string_view, std::string>;

// Replaces every __NAME__ placeholder of `text`. A value whose placeholder does not occur,
// or a placeholder left without a value, throws std::logic_error: a script never goes out
// with a hole in it.
std::string fillScriptTemplate(std::string_view text, const std::vector<ScriptTemplateValue>& values);

}  // namespace lumora::tools
