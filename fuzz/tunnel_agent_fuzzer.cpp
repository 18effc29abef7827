// What the gateway and browsers hand the remote-development side: tunnel messages (nesting,
// the large-member shortcut, header objects, methods, paths, Base64, Set-Cookie joins) and
// the agent's request checks (Host, Origin, cookies, route paths). The first byte picks which.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "remote/remote_development_tunnel_protocol.h"
#include "remote/workspace_agent_request_rules.h"

using namespace lumora::remote;

namespace {

// Calls abort() itself instead of using assert(), which a build with NDEBUG would drop.
void check(bool condition) {
  if (!condition) std::abort();
}

// Follows one message through the helpers in the order of its members. A missing or unusable
// member skips its own checks, so the later ones still run.
void tunnelMessage(std::string_view text, std::size_t largeFrom) {
  const auto parsed = tunnel::parseMessage(text, largeFrom);
  // Two separate judgements of the depth, the parser's own and the plain scan, must agree on the
  // same text.
  check(parsed.tooDeep == !tunnel::nestingWithin(text, tunnel::kMaxMessageDepth));
  if (parsed.largeMember) {
    // The member is a view into the text, between its quotes.
    check(parsed.largeMember->data() >= text.data() &&
          parsed.largeMember->data() + parsed.largeMember->size() <= text.data() + text.size());
    // Text that is not Base64 is allowed and skipped. For the rest the decoded bytes are compared,
    // not the text, so nothing is demanded of how the sender spelled it.
    if (auto bytes = tunnel::base64Decode(*parsed.largeMember)) {
      check(tunnel::base64Decode(tunnel::base64Encode(*bytes)) == *bytes);
    }
  }
  const auto& json = parsed.json;
  if (json.is_discarded() || !json.is_object()) return;
  if (auto headers = json.find("headers"); headers != json.end()) {
    for (const auto& [name, value] : tunnel::requestHeadersFromMessage(*headers)) {
      check(!tunnel::isDroppedRequestHeader(name));
      // The length 3 is needed: without it the view would stop at the NUL and that character would
      // go unchecked. A line break in a value could start a header of its own.
      check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
  }
  if (auto method = tunnel::textMember(json, "method", "GET")) {
    if (auto upper = tunnel::requestMethod(*method)) check(!upper->empty());
  }
  if (auto path = tunnel::textMember(json, "path", "/")) {
    if (auto target = tunnel::agentRequestTarget(*path)) {
      check(!target->empty() && target->front() == '/');
      // Blanks, control characters and bytes from 0x7f up must not survive, as a blank or line
      // break would split the request line.
      for (unsigned char c : *target) check(c > 0x20 && c < 0x7f);
    }
  }
  if (auto id = json.find("id"); id != json.end() && id->is_string()) {
    // The cut at 64 bytes may fall inside a UTF-8 sequence, and the answer must still be JSON that
    // parses.
    const auto answer = tunnel::badGatewayMessage(id->get<std::string>(), text.substr(0, 64));
    check(tunnel::nestingWithin(answer, 2));
    check(!lumora::runtime::Json::parse(answer, nullptr, false).is_discarded());
  }
}

// Gives the same text to each request rule in turn; a refusal passes, while an accepted result
// must keep that rule's promise.
void agentRequest(std::string_view text) {
  // Normalizing twice must change nothing more, or two spellings of one host could compare as
  // different.
  if (auto authority = normalizedAuthority(text)) check(normalizedAuthority(*authority) == authority);
  if (auto origin = originAuthorityWithPort(text)) check(origin->rfind(':') != std::string::npos);
  AllowedHosts allowed;
  allowed.add("127.0.0.1", 9400);
  allowed.addAuthority("dev.example");
  // An origin can be allowed only if an authority can be read from it.
  if (allowed.containsOrigin(text)) check(originAuthority(text).has_value());
  (void)allowed.contains(text);
  if (auto value = cookieValue(text, kAgentKeyCookie)) check(value->size() <= text.size());
  if (auto code = languagePathCode(text)) check(code->size() == 2);
  if (auto slug = projectRootSlug(text)) check(!slug->empty() && slug->find('/') == std::string::npos);
  if (auto action = projectAction(text)) check(!action->slug.empty() && action->slug.find('/') == std::string::npos);
  if (auto slug = projectSlugInPath(text)) check(!slug->empty() && slug->find('/') == std::string::npos);
  const auto location = sameSitePath(text);
  // A second slash or backslash would make a browser read the rest as another host, so "//host"
  // must not come through while "/" alone may.
  check(!location.empty() && location[0] == '/' &&
        (location.size() == 1 || (location[1] != '/' && location[1] != '\\')));
  if (isDottedQuad(text)) check(text.size() >= 7 && text.size() <= 15);
  if (isSafePathSegment(text)) check(text.find('/') == std::string_view::npos && text != "..");
  for (const auto& cookie : tunnel::splitSetCookie(text)) check(!cookie.empty());
}

}  // namespace

// Bit 0x80 picks the request rules, otherwise 0x40 picks the low threshold of 16. The read size
// goes unused, since these functions take the whole text at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = FuzzInput::from(data, size);
  if (input.flags & 0x80) {
    agentRequest(input.bytes);
  } else {
    // Small thresholds reach the large-member shortcut with small inputs.
    tunnelMessage(input.bytes, (input.flags & 0x40) ? 16 : 64 * 1024);
  }
  return 0;
}
