#include "tools/install_plan_template.h"

#include <map>
#include <stdexcept>

namespace lumora::tools {

namespace {

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Length of the placeholder "__NAME__" starting at `at` (NAME: a capital, then capitals,
// digits and underscores), or 0 when none starts there.
size_t placeholderLength(std::string_view text, size_t at) {
  if (text.substr(at, 2) != "__" || at + 2 >= text.size() || text[at + 2] < 'A' || text[at + 2] > 'Z') return 0;
  size_t end = at + 2;
  while (end < text.size() && isNameChar(text[end])) ++end;
  // The run of name characters took the closing underscores with it.
  if (end - at < 5 || text.substr(end - 2, 2) != "__") return 0;
  return end - at;
}

}  // namespace

std::string fillScriptTemplate(std::string_view text, const std::vector<ScriptTemplateValue>& values) {
  std::map<std::string_view, std::pair<const std::string*, bool>> byName;
  for (const auto& [name, value] : values) byName[name] = {&value, false};

  // One pass over the template only, so a value that happens to look like a placeholder is
  // never touched.
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (size_t length = placeholderLength(text, at); length != 0) {
      std::string_view name = text.substr(at + 2, length - 4);
      auto found = byName.find(name);
      if (found == byName.end()) {
        throw std::logic_error("script template placeholder without a value: __" + std::string(name) + "__");
      }
      result += *found->second.first;
      found->second.second = true;
      at += length;
    } else {
      result += text[at++];
    }
  }
  for (const auto& [name, entry] : byName) {
    if (!entry.second) throw std::logic_error("script template has no placeholder __" + std::string(name) + "__");
  }
  return result;
}

}  // namespace lumora::tools
