/*
 * Writes HTTP/1.x heads and chunk size lines as text at the end of a caller's string, and answers
 * small questions about headers, methods and status codes. The functions keep no state between
 * calls. Bytes that would break the line structure are refused with std::invalid_argument. Fields
 * are checked one by one while they are appended, so after an exception the string may hold part
 * of a head and must be discarded.
 */
#include "net/wire_format.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumora::net {

namespace {

// A name must be non-empty visible ASCII without a colon. A value may be empty but not contain CR,
// LF or NUL: "a\r\nX: b" would otherwise arrive as two header lines.
void checkField(const std::string& name, const std::string& value) {
  bool nameOk = !name.empty();
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') nameOk = false;
  }
  if (!nameOk) throw std::invalid_argument("invalid header name");
  // memchr looks at many bytes at a time; values are most of a head's bytes.
  for (char forbidden : {'\r', '\n', '\0'}) {
    if (std::memchr(value.data(), forbidden, value.size()) != nullptr) {
      throw std::invalid_argument("invalid header value for " + name);
    }
  }
}

// The bytes appendFields adds, so a head is written into one allocation instead of one
// each time the text outgrows itself.
std::size_t fieldsSize(const HeaderList& headers) {
  // The 2 is the blank line's CRLF, the 4 each field's ": " and CRLF. A single field Host with
  // value "a" gives 2 + 4 + 1 + 4 = 11.
  std::size_t size = 2;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  return size;
}

void appendFields(const HeaderList& headers, std::string& out) {
  for (const auto& [name, value] : headers) {
    checkField(name, value);
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace

// The views point at string literals and stay valid for the whole program. An unlisted code such
// as 418 yields "Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

void appendRequestHead(const RequestHead& head, std::string& out) {
  for (std::string_view part : {std::string_view(head.method), std::string_view(head.target)}) {
    for (char c : part) {
      // A space or line break would split the request line. The cast matters where char is signed:
      // byte 0xC3 would compare as -61 and be refused.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw std::invalid_argument("invalid request line");
    }
  }
  // The 12 covers the space after the method and the 11 bytes of " HTTP/1.1\r\n".
  out.reserve(out.size() + head.method.size() + head.target.size() + 12 + fieldsSize(head.headers));
  out.append(head.method)
      .append(" ")
      .append(head.target)
      .append(head.versionMinor == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  appendFields(head.headers, out);
}

void appendResponseHead(const ResponseHead& head, std::string& out) {
  if (head.status < 100 || head.status > 999) throw std::invalid_argument("invalid status");
  // Version, three-digit status, two spaces and CRLF take 15 bytes, and the longest built-in
  // phrase has 31, so both allowances suffice.
  out.reserve(out.size() + 16 + (head.reason.empty() ? 32 : head.reason.size()) + fieldsSize(head.headers));
  out.append(head.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(head.status)).append(" ");
  for (char c : head.reason) {
    if (c == '\r' || c == '\n' || c == '\0') throw std::invalid_argument("invalid reason phrase");
  }
  out.append(head.reason.empty() ? reasonPhrase(head.status) : std::string_view(head.reason)).append("\r\n");
  appendFields(head.headers, out);
}

void appendChunkSize(std::size_t size, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[20];
  int length = 0;
  // Digits come out lowest first and are then copied in reverse: 26 is stored as "a", "1" and
  // written as "1a". The loop body runs at least once, so 0 becomes "0".
  do {
    buffer[length++] = kDigits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  while (length > 0) out.push_back(buffer[--length]);
  out.append("\r\n");
}

void removeHopByHopHeaders(HeaderList& headers, bool keepUpgrade) {
  std::vector<std::string> named;
  // Collected before the removal, which deletes Connection itself. With "Connection: close,
  // X-Trace" the X-Trace field goes as well.
  if (headers.contains("Connection")) named = headers.tokens("Connection");
  // In place: copying the kept fields into a new list cost an allocation per field.
  headers.removeIf([&](std::string_view field) {
    bool hop = equalsIgnoringCase(field, "Connection") || equalsIgnoringCase(field, "Keep-Alive") ||
               equalsIgnoringCase(field, "TE") || equalsIgnoringCase(field, "Trailer") ||
               equalsIgnoringCase(field, "Transfer-Encoding") ||
               (!keepUpgrade && equalsIgnoringCase(field, "Upgrade")) ||
               (field.size() >= 6 && equalsIgnoringCase(field.substr(0, 6), "Proxy-"));
    for (const auto& token : named) {
      if (hop) break;
      // With keepUpgrade the Upgrade field survives even when Connection names it. Connection is
      // still removed, so forwarding an upgrade needs a new one.
      hop = equalsIgnoringCase(field, token) && !(keepUpgrade && equalsIgnoringCase(token, "Upgrade"));
    }
    return hop;
  });
}

bool isUpgradeRequest(const RequestHead& head) {
  return head.headers.hasToken("Connection", "upgrade") && head.headers.contains("Upgrade");
}

// The comparison is case-sensitive, as HTTP methods are: "get" does not match. UpstreamExchange
// relies on this to decide what may be sent twice.
bool isIdempotentMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace lumora::net
