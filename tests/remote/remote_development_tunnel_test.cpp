// The tunnel's pure rules: Base64, the gateway URL, header filters, replay targets, the
// messages it sends and the reconnect back-off.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "remote/remote_development_tunnel_protocol.h"
#include "runtime/json.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;

namespace {

// GLib's encoder serves as the reference for the tunnel's own. g_base64_encode returns a buffer
// the caller owns, so the text is copied into a std::string before g_free releases it.
std::string glibBase64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = encoded;
  g_free(encoded);
  return text;
}

// Takes the generator by reference, so each call moves it on and two calls give different bytes.
// Only the low eight bits of a draw are kept, which lets NUL and bytes above 0x7f occur like any
// others.
std::string randomBytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// The fixed seed makes a failure repeatable. Sizes 0 to 299 run through each remainder modulo
// three many times, and with it each padding: one byte over ends in "==", two in "=", none without
// padding.
TEST(TunnelBase64, AgreesWithGlibWholeAndInPieces) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 300; ++size) {
    const auto bytes = randomBytes(random, size);
    const auto expected = glibBase64(bytes);
    ASSERT_EQ(tunnel::base64Encode(bytes), expected) << size;
    ASSERT_EQ(tunnel::base64Decode(expected), bytes) << size;

    // A body arrives in pieces of any size; the message holds the same text.
    std::string streamed;
    // The appender writes into the string it was given, so that string has to outlive it.
    tunnel::Base64Appender appender(streamed);
    for (std::size_t at = 0; at < size;) {
      // A draw of 0 gives an empty piece: nothing is consumed and the loop tries again. Other
      // pieces are at most 6 bytes, so most cuts fall inside a three-byte group, and the appender
      // has to carry the rest over to the next call.
      const std::size_t piece = std::min<std::size_t>(size - at, random() % 7);
      appender.append(std::string_view(bytes).substr(at, piece));
      at += piece;
    }
    // One or two bytes left over can be padded only once it is known that no more follow, so
    // finish() has to run before the text is compared. At size 0 the loop is skipped and finish()
    // must leave the text empty.
    appender.finish();
    ASSERT_EQ(streamed, expected) << size;
  }
  // Large enough to cross the encoder's blocks.
  const auto large = randomBytes(random, 300 * 1024 + 1);
  // 300 * 1024 + 1 is 307201 bytes, one more than a multiple of three, so the text also has to end
  // in "==" after the last block.
  EXPECT_EQ(tunnel::base64Encode(large), glibBase64(large));
}

// The decoder returns an optional. An empty text decodes to an empty value, which is not the same
// as a refusal.
TEST(TunnelBase64, DecodesWithOrWithoutPaddingAndRefusesTheRest) {
  EXPECT_EQ(tunnel::base64Decode("aGk="), "hi");
  EXPECT_EQ(tunnel::base64Decode("aGk"), "hi");
  EXPECT_EQ(tunnel::base64Decode(""), "");
  // Refused are data after the padding, a lone character (6 bits, less than one byte), white
  // space, a line end, the URL alphabet's "-", too much padding and padding at the front.
  for (const char* bad : {"aGk=x", "a", "aG k=", "aGk\n", "aGk-", "a===", "=aGk"}) {
    EXPECT_FALSE(tunnel::base64Decode(bad).has_value()) << bad;
  }
}

TEST(TunnelMessages, ALargeMemberIsTakenOutOnlyWhereItIsTheTopLevelsBase64) {
  // 100 characters are 25 whole groups of four, so this is valid Base64 without padding.
  const std::string base64(100, 'Q');
  struct Case {
    std::string text;
    std::optional<std::string> key;  // taken out, or parsed whole
  };
  // In the escaped case "body" occurs only inside the value of "x", so a plain text search would
  // find a key that is not there. In the last case "body" is a real key but null, and the long
  // string under "x" has to stay where it is.
  const std::vector<Case> cases = {
      {R"({"type":"http","id":"1","headers":{"a":"b"},"body":")" + base64 + R"("})", "body"},
      {R"({"body" : ")" + base64 + R"(", "type":"http"})", "body"},
      {R"({"type":"ws_frame","id":"s","opcode":"text","payload":")" + base64 + R"("})", "payload"},
      // Not at the top level, or not a key, or with escapes: the parser sees everything.
      {R"({"type":"http","headers":{"body":")" + base64 + R"("}})", std::nullopt},
      {R"({"type":"http","x":"\"body\":\")" + base64 + R"("})", std::nullopt},
      {R"({"type":"http","list":[{"body":")" + base64 + R"("}]})", std::nullopt},
      {R"({"type":"http","body":")" + base64 + R"(\n"})", std::nullopt},
      {R"({"type":"http","body":null,"x":")" + base64 + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto whole = Json::parse(c.text);
    // The limit of 64 lies below the 100 characters of Base64, so texts this short can take the
    // large-member path. The plain parse above is what the result is measured against.
    const auto parsed = tunnel::parseMessage(c.text, 64);
    ASSERT_FALSE(parsed.json.is_discarded()) << c.text;
    if (!c.key) {
      EXPECT_FALSE(parsed.largeMember.has_value()) << c.text;
      EXPECT_EQ(parsed.json, whole) << c.text;
      continue;
    }
    EXPECT_EQ(parsed.largeMemberKey, *c.key);
    EXPECT_EQ(parsed.largeMember, base64) << c.text;
    // A member that is taken out leaves null under its key, and the rest of the message equals the
    // plain parse. The member itself comes back as Base64 text, not decoded.
    auto expected = whole;
    expected[*c.key] = nullptr;
    EXPECT_EQ(parsed.json, expected) << c.text;
  }
  // Taking the member out must not hide that the rest is broken: the first text stops after a
  // comma, the second is no JSON at all. Both come back discarded.
  EXPECT_TRUE(tunnel::parseMessage(R"({"body":")" + base64 + R"(",)", 64).json.is_discarded());
  EXPECT_TRUE(tunnel::parseMessage("not json at all, but long enough to look: " + base64, 64).json.is_discarded());
}

// The scheme is matched in any case and turns into ws or wss, blanks around the base are dropped,
// and a slash at its end is not doubled. The identity's kind picks the query name. No expected URL
// carries the token.
TEST(TunnelUrl, FollowsTheBackendUrlWithTheIdentitysQuery) {
  struct Case {
    std::string base;
    RemoteDevelopmentTunnelIdentity identity;
    std::optional<std::string> url;
  };
  // The id is escaped byte by byte in UTF-8: "a b/ü?&" becomes a%20b%2F%C3%BC%3F%26, with two
  // escapes for ü. The marks in x-_.!~*'() stay as they are, the same set JavaScript's
  // encodeURIComponent leaves alone. Schemes other than http and https, and an empty base, give no
  // URL.
  const std::vector<Case> cases = {
      {"https://api.example.test", RemoteDevelopmentTunnelIdentity::workspace("w1", "t"),
       "wss://api.example.test/remote-development-tunnel?workspaceId=w1"},
      {"HTTPS://api.example.test/base/", RemoteDevelopmentTunnelIdentity::computer("c1", "t"),
       "wss://api.example.test/base/remote-development-tunnel?computerId=c1"},
      {" http://127.0.0.1:8080 ", RemoteDevelopmentTunnelIdentity::computer("a b/ü?&", "t"),
       "ws://127.0.0.1:8080/remote-development-tunnel?computerId=a%20b%2F%C3%BC%3F%26"},
      {"Http://host", RemoteDevelopmentTunnelIdentity::workspace("x-_.!~*'()", "t"),
       "ws://host/remote-development-tunnel?workspaceId=x-_.!~*'()"},
      {"ftp://host", RemoteDevelopmentTunnelIdentity::computer("c1", "t"), std::nullopt},
      {"", RemoteDevelopmentTunnelIdentity::computer("c1", "t"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::gatewayTunnelUrl(c.base, c.identity), c.url) << c.base;
  EXPECT_EQ(tunnel::tokenHeaderName(RemoteDevelopmentTunnelIdentity::Kind::computer), "X-Computer-Agent-Token");
  EXPECT_EQ(tunnel::tokenHeaderName(RemoteDevelopmentTunnelIdentity::Kind::workspace), "X-Workspace-Agent-Token");
}

// Either sign is enough: code 4000 with an empty reason, or an ordinary code such as 1000 whose
// reason contains "replaced".
TEST(TunnelClose, ReplacedByCodeOrReasonInAnyCase) {
  EXPECT_TRUE(tunnel::isReplacedClose(4000, ""));
  EXPECT_TRUE(tunnel::isReplacedClose(1000, "Connection REPLACED by a newer one"));
  EXPECT_FALSE(tunnel::isReplacedClose(1001, "going away"));
  EXPECT_FALSE(tunnel::isReplacedClose(0, ""));
}

// Dropped names are matched in any case, while kept ones go out spelled as sent. Numbers and
// booleans become text, null gives no field, a list gives one field per element, and a value with
// a line break is split so that no CR or LF gets into a field. A name with a space is dropped.
TEST(TunnelHeaders, RequestFieldsPassExceptHopByHopAndHandshakeOnes) {
  const auto headers = Json::parse(R"({
    "Accept-Encoding": "gzip", "connection": "keep-alive", "Content-Length": "5", "Forwarded": "for=x",
    "HOST": "public.example", "keep-alive": "5", "Proxy-Authorization": "Basic x", "proxy-authenticate": "x",
    "TE": "trailers", "trailers": "x", "Transfer-Encoding": "chunked", "Upgrade": "websocket",
    "X-Forwarded-Host": "public.example", "Sec-WebSocket-Key": "k", "sec-websocket-extensions": "e",
    "Cookie": "a=1; b=2", "X-Custom": "kept as sent", "X-Number": 42, "X-Flag": true, "X-Null": null,
    "X-List": ["one", "two"], "X-Lines": "first\r\nsecond", "bad name": "x", "X-Forwarded-For": "10.0.0.1"
  })");
  const auto fields = tunnel::requestHeadersFromMessage(headers);
  // Compared as a list because order and repeats count: X-List appears twice, and X-Number stays
  // ahead of X-Flag as in the message, where sorted names would swap them.
  std::vector<std::pair<std::string, std::string>> got(fields.begin(), fields.end());
  const std::vector<std::pair<std::string, std::string>> expected = {{"Cookie", "a=1; b=2"},
                                                                     {"X-Custom", "kept as sent"},
                                                                     {"X-Number", "42"},
                                                                     {"X-Flag", "true"},
                                                                     {"X-List", "one"},
                                                                     {"X-List", "two"},
                                                                     {"X-Lines", "first"},
                                                                     {"X-Lines", "second"},
                                                                     {"X-Forwarded-For", "10.0.0.1"}};
  EXPECT_EQ(got, expected);
  // Headers that are not an object count as none, so a malformed message does not fail here.
  EXPECT_TRUE(tunnel::requestHeadersFromMessage(Json::array({"a"})).empty());
  EXPECT_TRUE(tunnel::requestHeadersFromMessage(Json("text")).empty());
}

// Names come out in lower case, and a repeated name joins the first one's place: Vary "Accept" and
// vary "Origin" give one "Accept, Origin". Fields about length, encoding and connection are
// dropped, as is one with an empty value. Joined cookies are ambiguous, since Expires has a comma
// of its own; splitSetCookie takes them apart.
TEST(TunnelHeaders, ResponseFieldsJoinedWithCommasCookiesToo) {
  net::HeaderList response;
  response.add("Content-Type", "text/html");
  response.add("Content-Length", "12");
  response.add("Connection", "keep-alive");
  response.add("Content-Encoding", "gzip");
  response.add("Transfer-Encoding", "chunked");
  response.add("Vary", "Accept");
  response.add("Set-Cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/");
  response.add("vary", "Origin");
  response.add("X-Empty", "");
  response.add("set-cookie", "b=2");
  const auto got = tunnel::responseHeadersForMessage(response);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "text/html"},
      {"vary", "Accept, Origin"},
      {"set-cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/, b=2"}};
  EXPECT_EQ(got, expected);
}

// A comma parts two cookies only where a new name and "=" follow. After "Wed," comes "21 Oct 2037
// 07:28:00 GMT", which is no name, so the date stays whole. In ", a=1,, " the leading comma goes,
// but the later ones stay with the cookie because no further cookie follows.
TEST(TunnelHeaders, JoinedSetCookieValuesComeApartAtCookieBoundariesOnly) {
  struct Case {
    std::string joined;
    std::vector<std::string> cookies;
  };
  for (const auto& c : std::vector<Case>{
           {"a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/, b=2",
            {"a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/", "b=2"}},
           {"a=1", {"a=1"}},
           {"a=1,b=2, c=3; HttpOnly", {"a=1", "b=2", "c=3; HttpOnly"}},
           {"a=1; Expires=Wed, 21-Oct-2037 07:28:00 GMT", {"a=1; Expires=Wed, 21-Oct-2037 07:28:00 GMT"}},
           {", a=1,, ", {"a=1,,"}},
           {"", {}},
       }) {
    EXPECT_EQ(tunnel::splitSetCookie(c.joined), c.cookies) << c.joined;
  }
}

TEST(TunnelMessages, NestingIsBoundedOutsideStringsOnly) {
  // The text nests four deep: the object, two arrays and the inner object. A limit of 4 lets it
  // pass and 3 does not.
  EXPECT_TRUE(tunnel::nestingWithin(R"({"a":[[{}]]})", 4));
  EXPECT_FALSE(tunnel::nestingWithin(R"({"a":[[{}]]})", 3));
  // Brackets inside a string do not count, and the escaped quote does not end that string, so the
  // depth stays 1.
  EXPECT_TRUE(tunnel::nestingWithin(R"({"a":"[[[[[[\"[[[["})", 1));
  EXPECT_TRUE(tunnel::nestingWithin("]]]]{}", 1));  // unbalanced text is the parser's to refuse

  const std::string deep =
      R"({"type":"http","id":"x","headers":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto parsed = tunnel::parseMessage(deep);
  // tooDeep gives the cause, and the discarded JSON keeps the text from being taken for a message.
  EXPECT_TRUE(parsed.tooDeep);
  EXPECT_TRUE(parsed.json.is_discarded());
  // The outer object adds one level: 63 arrays make 64 and pass, 64 arrays make 65 and are
  // refused. The default limit is therefore 64.
  std::string limit = R"({"type":"ping","x":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_EQ(tunnel::parseMessage(limit).json["type"], "ping");
  limit = R"({"type":"ping","x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_TRUE(tunnel::parseMessage(limit).tooDeep);
  // The large-member path checks the same.
  const std::string largeDeep = R"({"type":"ws_frame","id":"s","payload":")" + std::string(70000, 'A') + R"(","x":)" +
                                std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(tunnel::parseMessage(largeDeep).tooDeep);
}

// A missing or null member takes the fallback. One of the wrong type, such as the number under
// "path", gives nullopt, so the caller can refuse the message instead of acting on a default. The
// text itself is returned unchanged; upper case is requestMethod's work.
TEST(TunnelMessages, TextMembersFallBackOnlyWhenMissing) {
  const Json message = {{"method", "post"}, {"path", 42}, {"empty", nullptr}};
  EXPECT_EQ(tunnel::textMember(message, "method", "GET"), "post");
  EXPECT_EQ(tunnel::textMember(message, "missing", "GET"), "GET");
  EXPECT_EQ(tunnel::textMember(message, "empty", "/"), "/");
  EXPECT_EQ(tunnel::textMember(message, "path", "/"), std::nullopt);
}

TEST(TunnelReplay, TargetsNeverNameAnotherServer) {
  struct Case {
    std::string path;
    std::optional<std::string> target;
  };
  // Spaces and control characters are refused, not escaped, because they could end the request
  // line early. The NUL case passes its length, 4; without it the string would stop at "/a", which
  // is a valid path.
  const std::vector<Case> cases = {
      {"/project/web/?x=1", "/project/web/?x=1"},
      {"", "/"},
      {"//evil.example/x", "//evil.example/x"},  // a path on the agent, whatever it looks like
      {"/%2F%2Fevil.example", "/%2F%2Fevil.example"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"@evil.example/x", std::nullopt},
      {"evil.example/x", std::nullopt},
      {"http://evil.example/x", std::nullopt},
      {":8080/x", std::nullopt},
      {"?x=1", std::nullopt},
      {"\\\\evil.example\\x", std::nullopt},
      {"/x HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\tb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::agentRequestTarget(c.path), c.target) << c.path;

  // Methods are put into upper case and need not be known ones, so PROPFIND passes. Text with
  // spaces or line ends is refused, since it would write the request line itself, and so is an
  // empty method.
  EXPECT_EQ(tunnel::requestMethod("post"), "POST");
  EXPECT_EQ(tunnel::requestMethod("PROPFIND"), "PROPFIND");
  EXPECT_FALSE(tunnel::requestMethod("GET /x HTTP/1.1\r\n").has_value());
  EXPECT_FALSE(tunnel::requestMethod("").has_value());
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_FALSE(tunnel::methodSendsBody(method));
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(tunnel::methodSendsBody(method));
}

TEST(TunnelMessages, HttpResponseIsOneMessageWithTheWholeBody) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "text/plain"},
                                                                    {"x-odd", "caf\xe9"}};
  // The id holds a quote, so it has to be escaped to survive the parse below. The last argument
  // equals the body's length: 6 bytes of "hello " and 5 of "world".
  tunnel::HttpResponseMessageBuilder builder("r\"1", 200, headers, 11);
  // An empty piece in the middle changes nothing, and the pieces form one Base64 text, not one per
  // call.
  builder.appendBody("hello ");
  builder.appendBody("");
  builder.appendBody("world");
  const auto message = Json::parse(builder.finish());
  EXPECT_EQ(message["type"], "http_response");
  EXPECT_EQ(message["id"], "r\"1");
  EXPECT_EQ(message["status"], 200);
  EXPECT_EQ(message["headers"]["content-type"], "text/plain");
  EXPECT_EQ(message["headers"]["x-odd"], "caf\xef\xbf\xbd");  // not UTF-8: replaced, not refused
  EXPECT_EQ(tunnel::base64Decode(message["body"].get<std::string>()), "hello world");
  EXPECT_EQ(message["end"], true);

  // With no piece appended the body is null, not an empty string. Comparing the text itself also
  // fixes the order of the members.
  tunnel::HttpResponseMessageBuilder empty("r2", 204, {});
  EXPECT_EQ(empty.finish(), R"({"type":"http_response","id":"r2","status":204,"headers":{},"body":null,"end":true})");

  const auto failure = Json::parse(tunnel::badGatewayMessage("r3", "no agent"));
  EXPECT_EQ(failure["status"], 502);
  EXPECT_EQ(failure["headers"], Json({{"content-type", "text/plain"}}));
  EXPECT_EQ(tunnel::base64Decode(failure["body"].get<std::string>()), "no agent");
  EXPECT_EQ(failure["end"], true);
}

// The reason member is there only when a reason was given. Frame payloads are Base64 for text as
// well as binary; only the opcode tells them apart.
TEST(TunnelMessages, SessionMessagesAndPong) {
  EXPECT_EQ(tunnel::pongMessage(), R"({"type":"pong"})");
  EXPECT_EQ(Json::parse(tunnel::wsOpenMessage("s1")), Json({{"type", "ws_open"}, {"id", "s1"}}));
  EXPECT_EQ(Json::parse(tunnel::wsCloseMessage("s1")), Json({{"type", "ws_close"}, {"id", "s1"}}));
  EXPECT_EQ(Json::parse(tunnel::wsCloseMessage("s1", "refused")),
            Json({{"type", "ws_close"}, {"id", "s1"}, {"reason", "refused"}}));
  const auto text = Json::parse(tunnel::wsFrameMessage("s1", true, "h\xc3\xa9"));
  EXPECT_EQ(text["opcode"], "text");
  EXPECT_EQ(tunnel::base64Decode(text["payload"].get<std::string>()), "h\xc3\xa9");
  // The length is passed because the first byte is NUL. The bytes 00 FF split into the six-bit
  // values 0, 15 and 60, which are A, P and 8, and one "=" fills the group.
  const auto binary = Json::parse(tunnel::wsFrameMessage("s1", false, std::string("\0\xff", 2)));
  EXPECT_EQ(binary["opcode"], "binary");
  EXPECT_EQ(binary["payload"], "AP8=");
}

TEST(TunnelBackoff, DoublesToTheMaximumAndAReplacedConnectionWaitsItsOwnDelay) {
  // The arguments are the first delay, the maximum and the delay after a replaced connection. The
  // sixth ordinary delay would be 32 s and is cut to 30 s.
  tunnel::ReconnectBackoff backoff(1s, 30s, 15s);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(backoff.next(false));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));

  // After reset() the delays start again at 1 s. The two replaced waits of 15 s in between do not
  // advance the doubling, so the next ordinary delay is 2 s.
  backoff.reset();
  EXPECT_EQ(backoff.next(false), 1s);
  EXPECT_EQ(backoff.next(true), 15s);
  EXPECT_EQ(backoff.next(true), 15s);
  EXPECT_EQ(backoff.next(false), 2s);  // left where it was
}

}  // namespace
