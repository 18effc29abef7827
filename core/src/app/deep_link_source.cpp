/*
 * Picks a platform link out of the command line by its URI scheme and passes later links on
 * through a signal. The search runs once, in the constructor. Delivering a link only emits the
 * signal; the initial link stays as it was found.
 */
#include "app/deep_link_source.h"

#include <glib.h>

#include "runtime/glib_ptr.h"

namespace lumora::app {

CommandLineDeepLinkSource::CommandLineDeepLinkSource(const std::vector<std::string>& arguments)
    : initialLink_(findLink(arguments)) {}

void CommandLineDeepLinkSource::deliver(std::string link) { signalLink_.emit(std::move(link)); }

std::optional<std::string> CommandLineDeepLinkSource::findLink(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (hasPlatformScheme(argument)) return argument;
  }
  return std::nullopt;
}

bool CommandLineDeepLinkSource::hasPlatformScheme(const std::string& text) {
  // g_uri_parse_scheme checks the scheme's syntax and folds nothing; compare without case.
  runtime::GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
  // Null means the text has no valid scheme, as with a plain path or an option like "--x".
  if (!scheme) return false;
  return g_ascii_strcasecmp(scheme.get(), "lumora") == 0 || g_ascii_strcasecmp(scheme.get(), "corvane-platform") == 0;
}

}  // namespace lumora::app
