#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header_list.h"
#include "runtime/json.h"

// The pure rules of the tunnel to the platform's gateway: who it authenticates as, the URL,
// the header filters, the JSON messages with their Base64 payloads, the replay target and
// the reconnect back-off. No I/O here, so all of it is tested with tables.
namespace lumora::remote {

// Who the tunnel authenticates as: a registered developer computer or a cloud workspace.
struct RemoteDevelopmentTunnelIdentity {
  enum class Kind { computer, workspace };

  Kind kind = Kind::computer;
  std::string id;
  // Sent in the connection's header only; a secret.
  std::string agentToken;

  static RemoteDevelopmentTunnelIdentity computer(std::string id, std::string agentToken) {
    return {Kind::computer, std::move(id), std::move(agentToken)};
  }
  static RemoteDevelopmentTunnelIdentity workspace(std::string id, std::string agentToken) {
    return {Kind::workspace, std::move(id), std::move(agentToken)};
  }

  bool operator==(const RemoteDevelopmentTunnelIdentity&) const = default;
};

std::string_view toString(RemoteDevelopmentTunnelIdentity::Kind kind);

namespace tunnel {

inline constexpr std::string_view kTunnelPath = "/remote-development-tunnel";
inline constexpr std::string_view kComputerTokenHeader = "X-Computer-Agent-Token";
inline constexpr std::string_view kWorkspaceTokenHeader = "X-Workspace-Agent-Token";
// A gateway closes with this code (or a reason saying "replaced") when a newer connection of
// the same identity took over.
inline constexpr std::uint16_t kReplacedCloseCode = 4000;

// ---- Base64 (RFC 4648, standard alphabet, padded) -------------------------------------

std::size_t base64EncodedSize(std::size_t bytes);
void appendBase64(std::string& out, std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding optional; nothing for any other character (white space too).
std::optional<std::string> base64Decode(std::string_view text);

// Encodes a body that arrives in pieces straight into the message it belongs to, keeping
// the one or two bytes that do not yet make a group of three.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  void append(std::string_view bytes);
  void finish();

 private:
  std::string& out_;
  unsigned char carry_[3] = {0, 0, 0};
  std::size_t carried_ = 0;
};

// ---- Reading messages --------------------------------------------------------------------

// A message is mostly one large Base64 member ("body" of an HTTP message, "payload" of a
// frame). This parse hands that member over as a view into `text` and gives the JSON parser
// the rest with null in its place, so the large text is neither copied nor lexed character by
// character. Small messages, messages without such a member, and members holding escapes are
// parsed whole. A discarded Json for text that is no JSON.
//
// Text nested deeper than `kMaxMessageDepth` arrays and objects is refused (a discarded Json)
// before any of it is built: no message of the protocol comes near, and a deep one would
// cost memory and stack per level.
inline constexpr std::size_t kMaxMessageDepth = 64;
struct ParsedMessage {
  runtime::Json json;
  std::optional<std::string_view> largeMember;  // the member's text, when it was taken out
  std::string largeMemberKey;
  bool tooDeep = false;
};
ParsedMessage parseMessage(std::string_view text, std::size_t largeFrom = 64 * 1024);
// Whether the JSON text's arrays and objects nest at most `limit` deep (brackets inside
// strings do not count). Linear, constant space.
bool nestingWithin(std::string_view text, std::size_t limit);

// A text member of a message: the fallback when it is missing or null, nothing when it
// holds anything but text.
std::optional<std::string> textMember(const runtime::Json& message, const char* key, std::string_view fallback);

// ---- Connection --------------------------------------------------------------------------

// Percent-encodes every byte but letters, digits and - _ . ! ~ * ' ( ).
std::string encodeUriComponent(std::string_view text);

// The gateway URL under the backend base URL: http(s) turned into ws(s) (any case), then
// kTunnelPath with "?workspaceId=" or "?computerId=". Nothing when the base is not an
// http(s) URL.
std::optional<std::string> gatewayTunnelUrl(std::string_view baseUrl, const RemoteDevelopmentTunnelIdentity& identity);
std::string_view tokenHeaderName(RemoteDevelopmentTunnelIdentity::Kind kind);

// Whether a close means a newer connection of the same identity took over.
bool isReplacedClose(std::uint16_t code, std::string_view reason);

// ---- Headers -----------------------------------------------------------------------------

bool isDroppedRequestHeader(std::string_view name);
bool isDroppedResponseHeader(std::string_view name);

// A gateway header object as fields for the agent: keys and scalar values as text (an array
// gives one field per element, a value with line feeds one field per line), dropped fields
// left out. Anything but an object gives no fields.
net::HeaderList requestHeadersFromMessage(const runtime::Json& headers);

// The agent's response fields as the message's header object, in first-seen order: dropped
// and empty fields left out, repeated fields joined with ", " (Set-Cookie too: the gateway's
// wire format is fixed; splitSetCookie takes such a value apart again).
std::vector<std::pair<std::string, std::string>> responseHeadersForMessage(const net::HeaderList& headers);

// Set-Cookie values joined with ", " taken apart: a comma starts a new cookie only when
// "name=" follows it, so the comma of an Expires date stays inside its cookie.
std::vector<std::string> splitSetCookie(std::string_view joined);

// ---- Requests for the agent --------------------------------------------------------------

// The request target the agent gets for a message path: it must start with "/" (so neither
// "@host" nor "http://host" can name another server), control bytes and spaces are refused,
// bytes above 0x7f are percent-encoded. Empty stays "/". Nothing when refused.
std::optional<std::string> agentRequestTarget(std::string_view path);

// Upper-cased method, or nothing when it is not an HTTP token.
std::optional<std::string> requestMethod(std::string_view method);
// GET, HEAD, OPTIONS and TRACE never carry a body to the agent.
bool methodSendsBody(std::string_view method);

// ---- Messages to the gateway -------------------------------------------------------------

// A JSON string literal for the text; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

std::string pongMessage();
std::string wsOpenMessage(std::string_view id);
std::string wsCloseMessage(std::string_view id, std::optional<std::string_view> reason = std::nullopt);
std::string wsFrameMessage(std::string_view id, bool text, std::string_view payload);

// Builds one "http_response" in a single buffer: the head first, then the body encoded as it
// arrives, so a large body exists only once, as Base64 inside the message.
class HttpResponseMessageBuilder {
 public:
  // `expectedBodySize`, when known, sizes the buffer once.
  HttpResponseMessageBuilder(std::string_view id, int status,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::optional<std::uint64_t> expectedBodySize = std::nullopt);
  void appendBody(std::string_view bytes);
  // The message; an empty body is sent as null.
  std::string finish();

 private:
  std::string out_;
  Base64Appender body_;
  bool hasBody_ = false;
};

// A 502 "http_response" with the error's text as its body.
std::string badGatewayMessage(std::string_view id, std::string_view errorText);

// ---- Reconnect back-off ------------------------------------------------------------------

// Delays of ordinary reconnects double from the initial value up to the maximum; a replaced
// connection waits its own delay and leaves the back-off as it is.
class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds maximum,
                   std::chrono::milliseconds afterReplaced);

  std::chrono::milliseconds next(bool replaced);
  void reset() { current_ = initial_; }
  std::chrono::milliseconds current() const { return current_; }

 private:
  std::chrono::milliseconds initial_;
  std::chrono::milliseconds maximum_;
  std::chrono::milliseconds afterReplaced_;
  std::chrono::milliseconds current_;
};

}  // namespace tunnel

}  // namespace lumora::remote
