/*
 * Translates between the gateway's JSON messages and the plain HTTP and WebSocket values used
 * towards the agent, without doing any I/O itself. Incoming text goes through parseMessage, which
 * can keep a long Base64 member out of the JSON tree; the header, method and path functions then
 * turn its fields into request parts. In the other direction, agent headers are folded into one
 * entry per name, and HttpResponseMessageBuilder streams the body through Base64Appender into one
 * growing message. Bad input comes back as an empty optional or discarded JSON. State between
 * calls lives in the appender, the builder and ReconnectBackoff.
 */
#include "remote/remote_development_tunnel_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace lumora::remote {

std::string_view toString(RemoteDevelopmentTunnelIdentity::Kind kind) {
  return kind == RemoteDevelopmentTunnelIdentity::Kind::workspace ? "workspace" : "computer";
}

namespace tunnel {

namespace {

// Plain ASCII helpers: this file needs no GLib, so the fuzz targets build it as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  // A fixed ASCII set keeps the result independent of the process locale.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// ---- Base64 ----------------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Larger than the highest 6-bit value, 63, and with its high bits set, so it still shows after
// several looked-up values are ORed together.
constexpr unsigned char kInvalid = 0xff;

// Two output characters per 12 input bits: half the look-ups of a character table.
struct PairTable {
  // One pair for each 12-bit value, 8192 characters in total. Index 1 holds "AB" and index 64
  // holds "BA".
  std::array<char, 4096 * 2> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pairs[static_cast<std::size_t>(i) * 2] = kAlphabet[i >> 6];
      pairs[static_cast<std::size_t>(i) * 2 + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// The inverse of kAlphabet, with 256 entries so that a byte can index it without a range check.
// '=' stays kInvalid, which makes padding in the middle of a text an error.
struct DecodeTable {
  std::array<unsigned char, 256> values{};
  constexpr DecodeTable() {
    for (auto& value : values) value = kInvalid;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

// Encodes whole groups of three; `in` holds a multiple of 3 bytes.
void encodeGroups(const unsigned char* in, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; i += 3, out += 4) {
    // Three bytes become one 24-bit number, and its upper and lower 12 bits each select a pair.
    // "Man" is 0x4d616e: 0x4d6 gives "TW" and 0x16e gives "Fu".
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &kPairs.pairs[(group >> 12) * 2], 2);
    std::memcpy(out + 2, &kPairs.pairs[(group & 0xfff) * 2], 2);
  }
}

// Takes the 0 to 2 bytes left after the whole groups and pads them to four characters: "M" becomes
// "TQ==" and "Ma" becomes "TWE=". This ends the Base64 text, so nothing more may be encoded behind
// it.
void encodeTail(const unsigned char* in, std::size_t size, std::string& out) {
  if (size == 0) return;
  const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (size > 1 ? std::uint32_t{in[1]} << 8 : 0);
  out.push_back(kAlphabet[(group >> 18) & 63]);
  out.push_back(kAlphabet[(group >> 12) & 63]);
  out.push_back(size > 1 ? kAlphabet[(group >> 6) & 63] : '=');
  out.push_back('=');
}

// Appends the Base64 of whole groups in blocks, so the buffer is grown (and zeroed) only a
// cache-sized step ahead of the writing.
void appendGroups(std::string& out, const unsigned char* in, std::size_t size) {
  // Must stay a multiple of 3, because encodeGroups reads three bytes per step. One full block of
  // 49152 bytes becomes 65536 characters.
  constexpr std::size_t kBlock = 48 * 1024;
  while (size > 0) {
    const std::size_t take = std::min(size, kBlock);
    const std::size_t at = out.size();
    out.resize(at + take / 3 * 4);
    // data() is fetched after the resize, which may have moved the buffer; the offset taken before
    // it stays valid.
    encodeGroups(in, take, out.data() + at);
    in += take;
    size -= take;
  }
}

}  // namespace

// Rounds up to whole groups, padding included: 0 bytes give 0, 1 to 3 give 4, and 4 give 8.
std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void appendBase64(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  // Reserving the final size first keeps the block-wise resizes in appendGroups from reallocating
  // the buffer.
  out.reserve(out.size() + base64EncodedSize(bytes.size()));
  appendGroups(out, in, whole);
  encodeTail(in + whole, bytes.size() - whole, out);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Padding is optional, so at most two '=' are removed and the remaining length decides how the
  // text ends. A remainder of one character holds just 6 bits, less than a byte, and is refused.
  if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // A remainder of 2 characters adds one byte and a remainder of 3 adds two. "TWFuTQ" has 6
  // characters: 3 bytes for the whole group plus 1 makes 4.
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const unsigned a = kDecode.values[in[i]], b = kDecode.values[in[i + 1]], c = kDecode.values[in[i + 2]],
                   d = kDecode.values[in[i + 3]];
    // One test covers four characters: valid values ORed together stay within 63, while a single
    // kInvalid lifts the result above it.
    if ((a | b | c | d) > 63) return std::nullopt;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    *write++ = static_cast<unsigned char>(group >> 16);
    *write++ = static_cast<unsigned char>(group >> 8);
    *write++ = static_cast<unsigned char>(group);
  }
  const std::size_t rest = text.size() - i;
  if (rest > 0) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const unsigned value = kDecode.values[in[i + k]];
      if (value == kInvalid) return std::nullopt;
      // The shifts 18, 12 and 6 put the characters where a full group would have them, so the
      // output bytes are taken from the same positions.
      group |= value << (18 - 6 * k);
    }
    *write++ = static_cast<unsigned char>(group >> 16);
    if (rest == 3) *write++ = static_cast<unsigned char>(group >> 8);
  }
  return out;
}

// Gives the same Base64 however the input is cut up, by holding back the 0 to 2 bytes that do not
// fill a group. Appending "M" and then "an" writes nothing the first time and "TWFu" the second.
void Base64Appender::append(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  if (carried_ > 0) {
    while (carried_ < 3 && size > 0) {
      carry_[carried_++] = *in++;
      --size;
    }
    // The input ended before the group was full; the bytes stay in carry_ for the next append or
    // for finish.
    if (carried_ < 3) return;
    const std::size_t at = out_.size();
    out_.resize(at + 4);
    encodeGroups(carry_, 3, out_.data() + at);
    carried_ = 0;
  }
  const std::size_t whole = size / 3 * 3;
  appendGroups(out_, in, whole);
  // carried_ is 0 here, either from the start or after the flush above, so the remaining bytes,
  // two at most, fill carry_ from its beginning.
  for (std::size_t k = whole; k < size; ++k) carry_[carried_++] = in[k];
}

void Base64Appender::finish() {
  encodeTail(carry_, carried_, out_);
  // Makes a repeated finish add nothing, since encodeTail returns at once for size 0.
  carried_ = 0;
}

// ---- Reading messages --------------------------------------------------------------------

namespace {

// Where the string value of a top-level "body" or "payload" member begins and ends (the
// positions of its quotes), found by walking the object's structure up to it.
struct MemberSpan {
  std::string key;
  std::size_t open = 0;
  std::size_t close = 0;
};

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the string whose opening quote is at `at` (the closing quote's position).
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // The character after a backslash is stepped over, so an escaped quote does not end the string
    // and an escaped backslash does not hide the real closing quote.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Returns the first top-level "body" or "payload" whose value is a string. An empty result is not
// an error in itself: parseMessage then parses the whole text. Strings are jumped over as a unit,
// so brackets inside them do not change the depth.
std::optional<MemberSpan> findLargeMember(std::string_view text) {
  std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  int depth = 0;
  bool expectKey = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      const auto end = stringEnd(text, at);
      if (end == std::string_view::npos) return std::nullopt;
      // expectKey tells keys from values at depth 1. In {"id":"body","body":"QQ=="} the first
      // "body" is a value and is passed over, because the flag was cleared after "id" and returns
      // with the comma.
      if (depth == 1 && expectKey) {
        const auto key = text.substr(at + 1, end - at - 1);
        auto value = skipSpace(text, end + 1);
        if (value < text.size() && text[value] == ':') value = skipSpace(text, value + 1);
        if ((key == "body" || key == "payload") && value < text.size() && text[value] == '"') {
          // A plain search for the next quote is enough here because a value containing a
          // backslash is turned down just below.
          const auto close = text.find('"', value + 1);
          if (close == std::string_view::npos) return std::nullopt;
          // Base64 holds no escapes; a value that does is left to the parser.
          if (text.substr(value + 1, close - value - 1).find('\\') != std::string_view::npos) return std::nullopt;
          return MemberSpan{std::string(key), value, close};
        }
        expectKey = false;
      }
      at = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts open brackets outside strings and stops at the first one beyond the limit: "[[" fails
// with a limit of 1. The text need not be valid JSON; surplus closing brackets are ignored so that
// the unsigned depth cannot wrap below zero.
bool nestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Keeps three cases apart: a missing or null member gives the fallback, a string gives its text,
// and a value of another type gives an empty optional, so the caller can reject the message.
std::optional<std::string> textMember(const runtime::Json& message, const char* key, std::string_view fallback) {
  if (!message.is_object()) return std::string(fallback);
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::string(fallback);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ParsedMessage parseMessage(std::string_view text, std::size_t largeFrom) {
  ParsedMessage parsed;
  // Done before parsing, so a message nested too deeply costs one scan and builds no tree. tooDeep
  // separates this case from malformed JSON, which is discarded as well.
  if (!nestingWithin(text, kMaxMessageDepth)) {
    parsed.json = runtime::Json(runtime::Json::value_t::discarded);
    parsed.tooDeep = true;
    return parsed;
  }
  if (text.size() >= largeFrom) {
    if (auto member = findLargeMember(text)) {
      std::string rest;
      rest.reserve(text.size() - (member->close - member->open) + 4);
      // Cuts the value out together with both quotes: {"id":"a","body":"QQ=="} is parsed as
      // {"id":"a","body":null} and QQ== goes to largeMember. A caller must therefore check
      // largeMemberKey before it takes a null body as absent.
      rest.append(text.substr(0, member->open)).append("null").append(text.substr(member->close + 1));
      parsed.json = runtime::Json::parse(rest, nullptr, false);
      if (!parsed.json.is_discarded()) {
        parsed.largeMember = text.substr(member->open + 1, member->close - member->open - 1);
        parsed.largeMemberKey = member->key;
        return parsed;
      }
    }
  }
  // Reached for short texts, for texts without a suitable member and when the shortened text did
  // not parse. With exceptions turned off, malformed input gives a discarded value instead of a
  // throw.
  parsed.json = runtime::Json::parse(text, nullptr, false);
  return parsed;
}

// ---- Connection --------------------------------------------------------------------------

std::string encodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.!~*'()", c) != nullptr;
    // strchr also finds the terminating NUL of its list, so a zero byte counts as kept above and
    // has to be excluded here. Other bytes are escaped singly: "a b/" becomes "a%20b%2F".
    if (keep && c != '\0') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> gatewayTunnelUrl(std::string_view baseUrl, const RemoteDevelopmentTunnelIdentity& identity) {
  std::string base = trimmed(baseUrl);
  const std::string lower = lowerAscii(base);
  std::string url;
  if (lower.rfind("https://", 0) == 0) {
    url = "wss://" + base.substr(8);
  } else if (lower.rfind("http://", 0) == 0) {
    url = "ws://" + base.substr(7);
  } else {
    return std::nullopt;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  const bool workspace = identity.kind == RemoteDevelopmentTunnelIdentity::Kind::workspace;
  // Encoding the id keeps characters such as '&' or '#' from changing the query.
  url.append(kTunnelPath).append(workspace ? "?workspaceId=" : "?computerId=").append(encodeUriComponent(identity.id));
  return url;
}

std::string_view tokenHeaderName(RemoteDevelopmentTunnelIdentity::Kind kind) {
  return kind == RemoteDevelopmentTunnelIdentity::Kind::workspace ? kWorkspaceTokenHeader : kComputerTokenHeader;
}

bool isReplacedClose(std::uint16_t code, std::string_view reason) {
  // Either sign is enough: the close code, or the word "replaced" anywhere in the reason, in upper
  // or lower case.
  return code == kReplacedCloseCode || lowerAscii(reason).find("replaced") != std::string::npos;
}

// ---- Headers -----------------------------------------------------------------------------

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return net::equalsIgnoringCase(n, name); });
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // The range test comes first and rules out NUL, which strchr would otherwise match as the end
    // of its list.
    return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

void addFieldLines(net::HeaderList& out, const std::string& name, std::string_view value) {
  std::size_t start = 0;
  // "<=" lets an empty value still produce one empty field. A value of "a\r\nb" becomes two fields
  // of the same name, so a line break never reaches a field's value.
  while (start <= value.size()) {
    std::size_t end = value.find('\n', start);
    if (end == std::string_view::npos) end = value.size();
    auto line = value.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // NUL and lone CR cannot be sent; such a field is left out rather than failing the request.
    if (line.find('\0') == std::string_view::npos && line.find('\r') == std::string_view::npos) {
      out.add(name, std::string(line));
    }
    start = end + 1;
  }
}

std::optional<std::string> scalarText(const runtime::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

}  // namespace

bool isDroppedRequestHeader(std::string_view name) {
  // The prefix covers the WebSocket handshake fields, which belong to a single connection. In the
  // list below, accept-encoding goes together with content-encoding in isDroppedResponseHeader:
  // passing on the browser's offer could bring back a compressed body whose label is then removed.
  if (name.size() >= 14 && net::equalsIgnoringCase(name.substr(0, 14), "sec-websocket-")) return true;
  return isOneOf(
      name, {"accept-encoding", "connection", "content-length", "forwarded", "host", "keep-alive", "proxy-authenticate",
             "proxy-authorization", "te", "trailers", "transfer-encoding", "upgrade", "x-forwarded-host"});
}

bool isDroppedResponseHeader(std::string_view name) {
  return isOneOf(name, {"connection", "content-encoding", "content-length", "keep-alive", "proxy-authenticate",
                        "proxy-authorization", "te", "trailers", "transfer-encoding", "upgrade"});
}

// Unusable names and values are skipped one by one, so a bad header does not fail the request. An
// array becomes repeated fields: {"accept":["a","b"]} yields two accept fields in that order.
net::HeaderList requestHeadersFromMessage(const runtime::Json& headers) {
  net::HeaderList out;
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    if (!isToken(name) || isDroppedRequestHeader(name)) continue;
    if (value.is_array()) {
      for (const auto& element : value) {
        if (auto text = scalarText(element)) addFieldLines(out, name, *text);
      }
    } else if (auto text = scalarText(value)) {
      addFieldLines(out, name, *text);
    }
  }
  return out;
}

// A JSON object needs one entry per name, so repeated fields are joined under the lower-case name:
// set-cookie fields "a=1" and "b=2" become "a=1, b=2". splitSetCookie undoes this for cookies.
std::vector<std::pair<std::string, std::string>> responseHeadersForMessage(const net::HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    if (value.empty() || isDroppedResponseHeader(name)) continue;
    const std::string key = lowerAscii(name);
    auto existing = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == key; });
    if (existing == out.end()) {
      out.emplace_back(key, value);
    } else {
      existing->second.append(", ").append(value);
    }
  }
  return out;
}

std::vector<std::string> splitSetCookie(std::string_view joined) {
  std::vector<std::string> cookies;
  std::size_t start = 0;
  for (std::size_t comma = joined.find(','); comma != std::string_view::npos; comma = joined.find(',', comma + 1)) {
    // What follows must be a cookie name (a token) and "=".
    std::size_t at = comma + 1;
    while (at < joined.size() && joined[at] == ' ') ++at;
    std::size_t name = at;
    while (name < joined.size() && joined[name] != '=' && joined[name] != ';' && joined[name] != ',' &&
           static_cast<unsigned char>(joined[name]) > 0x20) {
      ++name;
    }
    // A comma separates cookies just when a name and '=' follow it. In an Expires attribute the
    // weekday's comma is followed by a day number and a space, so the scan stops short of a '='
    // and the cookie stays whole.
    if (name == at || name >= joined.size() || joined[name] != '=') continue;
    cookies.push_back(trimmed(joined.substr(start, comma - start)));
    start = at;
  }
  cookies.push_back(trimmed(joined.substr(start)));
  std::erase_if(cookies, [](const std::string& cookie) { return cookie.empty(); });
  return cookies;
}

// ---- Requests for the agent --------------------------------------------------------------

std::optional<std::string> agentRequestTarget(std::string_view path) {
  if (path.empty()) return std::string("/");
  // Requiring a leading slash keeps an absolute URL from being used as the target.
  if (path.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  target.reserve(path.size());
  for (unsigned char c : path) {
    // A space or line break would end the target early in the request line. Bytes from 0x80 up are
    // escaped instead, and an existing '%' is left alone, so "/a%20b" is not encoded twice.
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (c >= 0x80) {
      target.push_back('%');
      target.push_back(kHex[c >> 4]);
      target.push_back(kHex[c & 15]);
    } else {
      target.push_back(static_cast<char>(c));
    }
  }
  return target;
}

std::optional<std::string> requestMethod(std::string_view method) {
  if (!isToken(method)) return std::nullopt;
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return upper;
}

// Methods not listed count as sending a body, DELETE and custom ones included.
bool methodSendsBody(std::string_view method) { return !isOneOf(method, {"GET", "HEAD", "OPTIONS", "TRACE"}); }

// ---- Messages to the gateway -------------------------------------------------------------

std::string jsonString(std::string_view text) {
  // The result includes the surrounding quotes. Invalid UTF-8 is replaced instead of making dump
  // throw, so text from outside cannot stop a message from being built.
  return runtime::Json(std::string(text)).dump(-1, ' ', false, runtime::Json::error_handler_t::replace);
}

std::string pongMessage() { return R"({"type":"pong"})"; }

std::string wsOpenMessage(std::string_view id) { return R"({"type":"ws_open","id":)" + jsonString(id) + "}"; }

std::string wsCloseMessage(std::string_view id, std::optional<std::string_view> reason) {
  std::string out = R"({"type":"ws_close","id":)" + jsonString(id);
  if (reason) out.append(R"(,"reason":)").append(jsonString(*reason));
  out.push_back('}');
  return out;
}

std::string wsFrameMessage(std::string_view id, bool text, std::string_view payload) {
  std::string out;
  const std::string idText = jsonString(id);
  // The fixed text takes at most 56 characters, so the 64 leave the Base64 room to be written
  // without another allocation.
  out.reserve(64 + idText.size() + base64EncodedSize(payload.size()));
  out.append(R"({"type":"ws_frame","id":)").append(idText);
  out.append(text ? R"(,"opcode":"text","payload":")" : R"(,"opcode":"binary","payload":")");
  appendBase64(out, payload);
  out.append("\"}");
  return out;
}

HttpResponseMessageBuilder::HttpResponseMessageBuilder(std::string_view id, int status,
                                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                                       std::optional<std::uint64_t> expectedBodySize)
    : body_(out_) {
  // The head is written up to the "body" key, and its value is left open until appendBody or
  // finish decides between a string and null. body_ writes straight into out_, so the bytes are
  // not collected elsewhere first.
  std::string head = R"({"type":"http_response","id":)" + jsonString(id) + R"(,"status":)" + std::to_string(status) +
                     R"(,"headers":{)";
  bool first = true;
  for (const auto& [name, value] : headers) {
    head.append(first ? "" : ",").append(jsonString(name)).append(":").append(jsonString(value));
    first = false;
  }
  head.append(R"(},"body":)");
  // The size is merely a reservation hint. The 16 cover the 14 characters that follow the head
  // besides the Base64: two quotes and the closing text.
  if (expectedBodySize) out_.reserve(head.size() + base64EncodedSize(*expectedBodySize) + 16);
  out_.append(head);
}

void HttpResponseMessageBuilder::appendBody(std::string_view bytes) {
  // Empty pieces do not open the string, so an answer without body bytes is sent as null and not
  // as "".
  if (bytes.empty()) return;
  if (!hasBody_) {
    out_.push_back('"');
    hasBody_ = true;
  }
  body_.append(bytes);
}

std::string HttpResponseMessageBuilder::finish() {
  if (hasBody_) {
    // Must come before the closing quote, because up to two bytes may still be carried. The
    // message is moved out at the end, so the builder is used up after this call.
    body_.finish();
    out_.push_back('"');
  } else {
    out_.append("null");
  }
  out_.append(R"(,"end":true})");
  return std::move(out_);
}

std::string badGatewayMessage(std::string_view id, std::string_view errorText) {
  HttpResponseMessageBuilder message(id, 502, {{"content-type", "text/plain"}});
  message.appendBody(errorText);
  return message.finish();
}

// ---- Reconnect back-off ------------------------------------------------------------------

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds maximum,
                                   std::chrono::milliseconds afterReplaced)
    : initial_(initial), maximum_(maximum), afterReplaced_(afterReplaced), current_(initial) {}

std::chrono::milliseconds ReconnectBackoff::next(bool replaced) {
  // Leaves current_ untouched, so a replaced connection does not advance the doubling: 1 s, 2 s,
  // then the replaced wait, then 4 s.
  if (replaced) return afterReplaced_;
  const auto delay = current_;
  // With 1 s and 30 s the waits are 1, 2, 4, 8, 16, 30 and 30 s. Taking the larger of the two
  // bounds keeps std::clamp's range valid when the maximum is set below the initial wait.
  current_ = std::clamp(current_ * 2, initial_, std::max(initial_, maximum_));
  return delay;
}

}  // namespace tunnel

}  // namespace lumora::remote
