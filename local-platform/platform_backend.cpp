/*
 * Plays the platform's HTTP side from memory: an OpenID Connect provider with PKCE, an API over
 * account data, GitLab's token checks and a registry of computers. A request enters through
 * dispatch, which may delay token calls, and goes on to answer, which tries overrides, then the
 * route table, then the unmatched hook. Protected handlers call checkBearer first, which looks the
 * token up in bearers_, the table issueJwt fills. Issuing a bearer token or registering a computer
 * reports through onStateChanged, and exportState and importState carry tokens and computers from
 * one run to the next.
 */
#include "platform_backend.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"

namespace lumora::localplatform {

using runtime::FormFields;
using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;

namespace {

// Native clients register a loopback redirect on any port: exactly http://127.0.0.1:PORT and
// the registered path. Parsed, not compared by prefix, so "http://127.0.0.1:@evil.example/"
// (user information) or "http://127.0.0.1:80.evil.example/" never pass.
bool isRegisteredLoopbackRedirect(std::string_view uri, std::string_view path) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return false;
  auto rest = uri.substr(kPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // At most five digits keeps stoul far from overflow, so it cannot throw. The range test below
  // then refuses 0 and values such as 70000.
  if (digits == 0 || digits > 5) return false;
  const auto port = std::stoul(std::string(rest.substr(0, digits)));
  if (port == 0 || port > 65535) return false;
  // The whole remainder must equal the path, so a query string, a fragment or an extra slash is
  // refused. redirectWithCode relies on this when it appends its own "?".
  return rest.substr(digits) == path;
}

// Serves twice: as the alphabet of randomToken, whose output can therefore stand in a URL without
// escaping, and as the set of characters isVerifier allows.
constexpr std::string_view kUnreserved = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";

// Splits at every slash and keeps empty segments, so "/auth/me" gives "", "auth", "me". A trailing
// slash adds one more empty segment, which makes "/auth/me/" a different path. Patterns and
// request paths both go through here and so compare alike.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      segments.push_back(std::exchange(current, {}));
    } else {
      current += c;
    }
  }
  segments.push_back(current);
  return segments;
}

// Compares segment by segment; a pattern segment such as "{id}" takes whatever single segment
// stands in its place. With "/my/organizations/{id}/projects", the path
// "/my/organizations/org-1/projects" binds id to "org-1".
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             PlatformBackend::Params* params) {
  if (pattern.size() != segments.size()) return false;
  // Collected aside, so the caller's params stay as they were when a later segment fails to match.
  PlatformBackend::Params bound;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& expected = pattern[i];
    if (expected.size() > 2 && expected.front() == '{' && expected.back() == '}') {
      // A placeholder needs some text: "/my/organizations//projects" does not match with an empty
      // id.
      if (segments[i].empty()) return false;
      bound[expected.substr(1, expected.size() - 2)] = segments[i];
    } else if (expected != segments[i]) {
      return false;
    }
  }
  if (params != nullptr) *params = std::move(bound);
  return true;
}

// The first value under the name wins if it is repeated. A missing field and an empty one both
// come back as empty text, so callers that need a value must refuse the empty one.
std::string field(const FormFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

// The message is JSON rather than plain text because validation errors carry an array of messages,
// while other errors carry a single string.
HttpServerResponse backendError(int status, const Json& message) {
  return HttpServerResponse::json(status, Json{{"statusCode", status}, {"message", message}});
}

HttpServerResponse oauthError(const std::string& error, const std::string& description) {
  return HttpServerResponse::json(400, Json{{"error", error}, {"error_description", description}});
}

std::string randomToken(std::size_t length) { return runtime::randomString(length, kUnreserved); }

// Made once per process: nothing outside it can mint tokens the backend would accept.
const std::string& signingKey() {
  // Made on first use. Tokens restored by importState were signed with an earlier process's key
  // and still work, because checkBearer looks tokens up in a table and does not verify signatures.
  static const std::string key = randomToken(48);
  return key;
}

std::string escapeHtml(const std::string& text) {
  // Quotes are escaped as well as angle brackets and ampersands, so the result fits inside a
  // quoted attribute as well as in text. GLib allocates the copy, and the wrapper owns it.
  runtime::GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// Compares digests, so the time taken tells nothing about where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) { return runtime::sha256(a) == runtime::sha256(b); }

// The authorize request's own parameters, carried through the sign-in form unchanged.
constexpr std::string_view kAuthorizeFields[] = {"client_id", "redirect_uri",   "response_type",         "scope",
                                                 "state",     "code_challenge", "code_challenge_method", "nonce",
                                                 "prompt",    "login_hint"};

// Builds the page both for the first visit, from the authorize query, and after a failed attempt,
// from the posted form. The request's parameters travel in hidden inputs, so the server keeps
// nothing about a sign-in that is under way.
std::string signInPage(const FormFields& query, const std::string& username, const std::string& error) {
  std::string hidden;
  for (const auto& [key, value] : query) {
    // After a failed attempt the form also holds username and password. Copying just the listed
    // fields keeps the typed password out of the page and avoids a second username input.
    if (std::find(std::begin(kAuthorizeFields), std::end(kAuthorizeFields), key) == std::end(kAuthorizeFields))
      continue;
    hidden += "<input type=\"hidden\" name=\"" + escapeHtml(key) + "\" value=\"" + escapeHtml(value) + "\">\n";
  }
  const std::string errorBlock =
      error.empty() ? "" : "<p class=\"error\" role=\"alert\">" + escapeHtml(error) + "</p>\n";
  // The form posts to a path without a host, so it returns to whichever port served the page. All
  // inserted values have been through escapeHtml.
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Sign in - local platform</title>
<style>
body{font-family:system-ui,sans-serif;background:#f4f5f7;color:#1d2330;display:flex;justify-content:center;padding-top:10vh}
form{background:#fff;padding:32px;border-radius:12px;box-shadow:0 4px 24px #0002;width:320px}
h1{font-size:20px;margin:0 0 8px} p{font-size:14px;color:#4b5263}
label{display:block;font-size:13px;margin-top:16px}
input[type=text],input[type=password]{width:100%;box-sizing:border-box;padding:8px;margin-top:4px;font-size:15px}
button{margin-top:24px;width:100%;padding:10px;font-size:15px;background:#3457d5;color:#fff;border:0;border-radius:6px}
.error{color:#b42318}
</style></head><body>
<form method="post" action="/application/o/authorize/" id="sign-in">
<h1>Sign in</h1>
<p>Local platform demo account.</p>
)" + errorBlock +
         hidden +
         R"(<label>User name<input type="text" name="username" id="username" autocomplete="username" value=")" +
         escapeHtml(username) + R"("></label>
<label>Password<input type="password" name="password" id="password" autocomplete="current-password"></label>
<button type="submit" id="sign-in-submit">Sign in</button>
</form></body></html>
)";
}

// The length limits and the character set are those PKCE gives for a code verifier. 43 characters
// is what 32 random bytes come to in unpadded base64url.
bool isVerifier(const std::string& verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         verifier.find_first_not_of(kUnreserved) == std::string::npos;
}

// The request body as a JSON object, or nothing.
std::optional<Json> jsonObject(const HttpServerRequest& request) {
  auto parsed = runtime::tryParse(request.body);
  // Arrays, strings and numbers are valid JSON too, but the handlers look members up by key, which
  // needs an object.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Starts from an explicit array, so an empty list is sent as [] and not as null, which a default
// Json value would give.
Json listJson(const std::vector<Json>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry);
  return list;
}

}  // namespace

// Joins header, payload and signature with dots, each part in base64url. The HMAC covers the
// encoded text of the first two parts including the dot, so that exact string has to be signed.
std::string makeSignedJwt(const Json& claims) {
  const std::string header = runtime::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = runtime::base64UrlEncode(claims.dump());
  const std::string signingInput = header + "." + payload;
  // GLib returns the HMAC as hexadecimal text, but a JWT signature encodes the raw bytes, so the
  // digits are turned back into bytes below.
  runtime::GCharPtr hex(
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(signingKey().data()),
                                signingKey().size(), signingInput.c_str(), static_cast<gssize>(signingInput.size())));
  std::string raw;
  // Two digits make one byte: "a7" becomes 10 * 16 + 7 = 167. The 64 digits of a SHA-256 HMAC give
  // 32 bytes.
  for (std::size_t i = 0; hex.get()[i] != '\0' && hex.get()[i + 1] != '\0'; i += 2) {
    raw.push_back(static_cast<char>(g_ascii_xdigit_value(hex.get()[i]) * 16 + g_ascii_xdigit_value(hex.get()[i + 1])));
  }
  return signingInput + "." + runtime::base64UrlEncode(raw);
}

// ---- PlatformBackend ----------------------------------------------------------------------------

PlatformBackend::PlatformBackend(std::uint16_t port)
    : server_(std::make_unique<runtime::HttpServer>("127.0.0.1", port)) {
  // The handler captures this, so the backend must stay at its address for as long as the server
  // can call it.
  server_->setFallback([this](HttpServerRequest request) { return dispatch(this, std::move(request)); });
  installRoutes();
}

PlatformBackend::~PlatformBackend() = default;

std::string PlatformBackend::baseUrl() const { return server_->baseUrl(); }

// The backend and the request are parameters, which a coroutine keeps in its own frame. Captures
// of a coroutine lambda would stay in the lambda object instead and could be gone when the wait
// ends.
runtime::Task<HttpServerResponse> PlatformBackend::dispatch(PlatformBackend* self, HttpServerRequest request) {
  // The wait comes before answer, so while it lasts the request is not yet recorded and its code
  // or refresh token is still unspent.
  if (request.path == "/application/o/token/" && self->identity.tokenDelay.count() > 0) {
    // Ends with CancelledError when the server goes away; `self` is not touched after that.
    auto cancellable = request.cancellable;
    co_await runtime::sleepFor(self->identity.tokenDelay, cancellable.get());
  }
  co_return self->answer(request);
}

// Finds the one response for a request. Overrides come first so that they can stand in for a
// built-in route, and the unmatched hook sees just what neither they nor the routes took.
HttpServerResponse PlatformBackend::answer(const HttpServerRequest& request) {
  // Recorded before the lookup, so requests that end in an error or match no route are counted as
  // well.
  if (record) {
    requests.push_back({request.method, request.path, request.query, request.header("Authorization"), request.body});
  }
  const auto segments = splitPath(request.path);
  if (auto it = overrides_.find(request.method); it != overrides_.end()) {
    for (const auto& [pattern, override] : it->second) {
      if (!matches(pattern, segments, nullptr)) continue;
      // An override may decline by returning nothing. The search then goes on to the next matching
      // override and after that to the normal route. Overrides for one method are tried in the
      // order they were added.
      if (auto response = override(request)) return *response;
    }
  }
  // The first match in order of registration answers. A route added later for a method and pattern
  // already present is not reached; use overrideRoute to replace one.
  for (const auto& route : routes_) {
    Params params;
    if (route.method == request.method && matches(route.segments, segments, &params)) {
      return route.handler(request, params);
    }
  }
  if (unmatched) {
    if (auto response = unmatched(request)) return *response;
  }
  return backendError(404, "Cannot " + request.method + " " + request.path);
}

// The pattern is split once here instead of on each request. Slashes count, so a pattern ending in
// "/" matches paths that end in "/".
void PlatformBackend::addRoute(std::string method, std::string pathPattern, Handler handler) {
  routes_.push_back({std::move(method), splitPath(pathPattern), std::move(handler)});
}

void PlatformBackend::overrideRoute(std::string method, std::string pathPattern, Override override) {
  overrides_[method].emplace_back(splitPath(pathPattern), std::move(override));
}

// Counts from the recorded list, so requests that arrived while record was off are missing. The
// path is compared exactly: placeholders have no meaning here, and the query is kept separately.
int PlatformBackend::count(const std::string& method, const std::string& path) const {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& recorded) {
    return recorded.method == method && recorded.path == path;
  }));
}

// ---- Tokens ----------------------------------------------------------------------------------

std::string PlatformBackend::issueJwt(Json claims) {
  // One reading of the clock serves iat, exp and the table's expiry, so they agree with each
  // other.
  const auto now = Clock::now();
  const auto seconds = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // These four claims replace any the caller passed under the same names. The issuer contains the
  // real base URL and so changes with the port.
  claims["iss"] = baseUrl() + "/application/o/lumora/";
  claims["iat"] = seconds(now);
  claims["exp"] = seconds(now + identity.tokenLifetime);
  // The serial number keeps two tokens apart that carry the same claims and are issued in the same
  // second. Without it they would be the same text and share one entry in bearers_.
  claims["jti"] = "t" + std::to_string(++serial_);
  // Runs last before signing, so it can change or remove any claim, including those set just
  // above.
  if (identity.editClaims) identity.editClaims(claims);

  Bearer bearer{now + identity.tokenLifetime};
  // The table follows the exp claim as it is after editing, so a token edited to be expired is
  // also refused by checkBearer. If exp was removed or is not an integer, the normal lifetime
  // stays in force.
  if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number_integer()) {
    bearer.expiry = Clock::time_point(std::chrono::seconds(exp->get<std::int64_t>()));
  }
  std::string token = makeSignedJwt(claims);
  // This entry is what makes the token acceptable; a well-signed token that is not in the table is
  // refused.
  bearers_[token] = bearer;
  stateChanged();
  return token;
}

// Issues a full set for the signed-in user. Both JWTs go through issueJwt, so either one works as
// a bearer token. The subject falls back to "user-1" when no account is loaded or it has no id.
PlatformBackend::IssuedTokens PlatformBackend::issueOidcTokens() {
  const std::string subject = account.user.is_object() ? account.user.value("id", "user-1") : "user-1";
  IssuedTokens tokens;
  tokens.accessToken = issueJwt(Json{{"sub", subject}, {"aud", identity.clientId}, {"scope", identity.scope}});
  tokens.idToken = issueJwt(Json{{"sub", subject}, {"aud", identity.clientId}, {"email", "ada@example.org"}});
  // The refresh token is random text without claims, so all that is known about it is its entry in
  // the table. True means not yet used; token() sets it to false on rotation.
  tokens.refreshToken = "rt-" + randomToken(40);
  refreshTokens_[tokens.refreshToken] = true;
  return tokens;
}

std::string PlatformBackend::issuePlatformToken() {
  const std::string subject = account.user.is_object() ? account.user.value("id", "user-1") : "user-1";
  // Carries no audience or scope; the platformSession claim sets it apart from the tokens of the
  // sign-in flow.
  return issueJwt(Json{{"sub", subject}, {"platformSession", true}});
}

// Refresh tokens stay valid, so a client whose bearer token is suddenly refused can still get a
// new one through the refresh grant.
void PlatformBackend::revokeBearerTokens() {
  bearers_.clear();
  stateChanged();
}

// The listener may export the state at once and then sees just what is in the tables by now, so
// make a change before calling this.
void PlatformBackend::stateChanged() const {
  if (onStateChanged) onStateChanged();
}

// Writes the form importState reads, so the key names in both must stay the same. Expiries are
// stored as whole seconds since the epoch. Pending authorization codes and establish tickets are
// not included, so a sign-in under way does not survive a restart.
Json PlatformBackend::exportState() const {
  const auto now = Clock::now();
  Json bearers = Json::object();
  for (const auto& [token, bearer] : bearers_) {
    if (bearer.expiry <= now) continue;  // dead already: not worth keeping
    bearers[token] = std::chrono::duration_cast<std::chrono::seconds>(bearer.expiry.time_since_epoch()).count();
  }
  Json refresh = Json::array();
  for (const auto& [token, valid] : refreshTokens_) {
    // Spent tokens are left out. After an import they are unknown instead of marked as used, and
    // token() refuses both in the same way.
    if (valid) refresh.push_back(token);
  }
  Json registered = Json::object();
  // The agent tokens decide which computers are written. One without an entry for remote
  // development is stored as disabled.
  for (const auto& [id, token] : computers.agentTokens) {
    registered[id] =
        Json{{"agentToken", token},
             {"remoteDevEnabled", computers.remoteDevEnabled.count(id) > 0 && computers.remoteDevEnabled.at(id)}};
  }
  return Json{{"bearerTokens", bearers},
              {"refreshTokens", refresh},
              {"computers", registered},
              {"nextComputerId", computers.nextId}};
}

// Replaces tokens and computers with a saved state. Everything is read into locals first, so
// malformed input throws JsonReadError and leaves the current tables untouched. Missing top-level
// keys count as empty.
void PlatformBackend::importState(const Json& state) {
  if (!state.is_object()) throw runtime::JsonReadError("state must be a JSON object");
  std::map<std::string, Bearer> bearers;
  std::map<std::string, bool> refresh;
  Computers loaded;
  try {
    // Held in locals: a range-for over items() of a temporary reads it after it is destroyed.
    const Json bearerTokens = state.value("bearerTokens", Json::object());
    const Json registeredComputers = state.value("computers", Json::object());
    for (const auto& [token, expiry] : bearerTokens.items()) {
      bearers[token] = Bearer{Clock::time_point(std::chrono::seconds(expiry.get<std::int64_t>()))};
    }
    // Looping directly over the returned array is fine, since the range-for keeps that temporary
    // alive; the problem noted above concerns items() called on one.
    for (const auto& token : state.value("refreshTokens", Json::array())) refresh[token.get<std::string>()] = true;
    for (const auto& [id, computer] : registeredComputers.items()) {
      // at() throws when a member is missing and get() when its type is wrong. Both are Json
      // exceptions, so the handler below turns them into JsonReadError.
      loaded.agentTokens[id] = computer.at("agentToken").get<std::string>();
      loaded.remoteDevEnabled[id] = computer.at("remoteDevEnabled").get<bool>();
    }
    // The counter is saved instead of being worked out from the ids. It has to stay above the
    // numbers in use, or a new registration would take over an existing computer's entry.
    loaded.nextId = state.value("nextComputerId", 1);
  } catch (const Json::exception& error) {
    throw runtime::JsonReadError(std::string("malformed state: ") + error.what());
  }
  bearers_ = std::move(bearers);
  refreshTokens_ = std::move(refresh);
  // Moved member by member, because assigning the whole struct would also wipe the onRegistered
  // listener and the recorded registrations.
  computers.agentTokens = std::move(loaded.agentTokens);
  computers.remoteDevEnabled = std::move(loaded.remoteDevEnabled);
  computers.nextId = loaded.nextId;
  // Announces restored computers as if they had just registered, so a listener needs one code path
  // for both. It must be set before the import to hear of them.
  if (computers.onRegistered) {
    for (const auto& [id, token] : computers.agentTokens) computers.onRegistered(id, token);
  }
}

// Returns the refusal to send, or nothing when the request may go on, so handlers call it first
// and return its result if there is one. Unknown and expired tokens get the same 401.
std::optional<HttpServerResponse> PlatformBackend::checkBearer(const HttpServerRequest& request) const {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return backendError(401, "Unauthorized");
  // Skips the seven characters of "Bearer ". The rest must equal an issued token exactly; its
  // signature and claims are not read.
  auto it = bearers_.find(header->substr(7));
  if (it == bearers_.end() || it->second.expiry <= Clock::now()) return backendError(401, "Unauthorized");
  return std::nullopt;
}

// Issues tokens and builds the token endpoint's answer, shaped by the switches in identity so that
// clients can be tried against incomplete or unusual answers. A platform session gets one
// camel-case accessToken and no refresh token.
Json PlatformBackend::tokenResponse(bool platformSession) {
  Json out{{"token_type", "Bearer"}, {"expires_in", identity.tokenLifetime.count()}};
  if (platformSession) {
    out["accessToken"] = issuePlatformToken();
    return out;
  }
  // The whole set is issued before the switches are looked at, so an access or ID token left out
  // of the answer is still in the bearer table.
  auto tokens = issueOidcTokens();
  if (identity.sendCamelCaseAccessTokenOnly) {
    out["accessToken"] = tokens.accessToken;
  } else {
    if (identity.sendAccessToken) out["access_token"] = tokens.accessToken;
    if (identity.sendIdToken) out["id_token"] = tokens.idToken;
  }
  if (identity.sendRefreshToken) {
    out["refresh_token"] = tokens.refreshToken;
  } else {
    // The client never receives this token, so its entry is dropped. In a refresh grant with this
    // setting, the token the client presented stays usable instead.
    refreshTokens_.erase(tokens.refreshToken);
  }
  return out;
}

// ---- Identity provider -----------------------------------------------------------------------

std::optional<HttpServerResponse> PlatformBackend::refuseAuthorization(const FormFields& query) const {
  // An identity provider shows its own error page, never redirects, for a bad request.
  auto refuse = [](const std::string& why) { return HttpServerResponse::text(400, "Authorization refused: " + why); };
  // Used for the first request and again for the posted sign-in form. The field helper returns
  // empty text for an absent parameter, so a missing client id is refused just like a wrong one.
  if (field(query, "client_id") != identity.clientId) return refuse("unknown client");
  if (!isRegisteredLoopbackRedirect(field(query, "redirect_uri"), identity.redirectPath)) {
    return refuse("redirect URI not registered");
  }
  if (field(query, "response_type") != "code") return refuse("unsupported response type");
  // S256 is the one method token() can check, since it compares the challenge with a SHA-256
  // digest. Without a challenge there would be nothing to compare.
  if (field(query, "code_challenge_method") != "S256") return refuse("PKCE with S256 required");
  if (field(query, "code_challenge").empty()) return refuse("PKCE with S256 required");
  if (field(query, "scope").find("openid") == std::string::npos) return refuse("scope without openid");
  return std::nullopt;
}

// Ends a successful authorization by sending the browser back to the client. The query must have
// passed refuseAuthorization, because its redirect URI goes into the Location header as it stands.
HttpServerResponse PlatformBackend::redirectWithCode(const FormFields& query) {
  const std::string redirectUri = field(query, "redirect_uri");
  const std::string code = "code-" + randomToken(32);
  // Keeps what token() compares later: the redirect URI has to be repeated exactly, and the
  // verifier must hash to this challenge.
  codes_[code] = {identity.clientId, redirectUri, field(query, "code_challenge")};
  FormFields back;
  const std::string state = field(query, "state");
  // Two of the modes spoil the callback on purpose, so a client's own checks can be exercised.
  // With state "abc", wrongState sends back "forged-abc", and missingCode sends the state alone.
  switch (identity.callbackMode) {
    case CallbackMode::normal:
      back = {{"code", code}, {"state", state}};
      break;
    case CallbackMode::wrongState:
      back = {{"code", code}, {"state", "forged-" + state}};
      break;
    case CallbackMode::missingCode:
      back = {{"state", state}};
      break;
  }
  auto response = HttpServerResponse::empty(302);
  response.headers.set("Location", redirectUri + "?" + runtime::encodeForm(back));
  return response;
}

HttpServerResponse PlatformBackend::authorize(const HttpServerRequest& request) {
  // Noted before the checks, so refused requests appear in the list too.
  identity.authorizeQueries.push_back(request.query);
  if (auto refused = refuseAuthorization(request.query)) return *refused;
  // With the page switched off the demo user counts as signed in already, and the code is sent at
  // once.
  if (identity.signInPage) {
    return HttpServerResponse::text(200, signInPage(request.query, identity.accountUsername, {}),
                                    "text/html; charset=utf-8");
  }
  return redirectWithCode(request.query);
}

// Receives the posted form of signInPage. Without that page there is nothing to submit, so the
// method is refused.
HttpServerResponse PlatformBackend::signIn(const HttpServerRequest& request) {
  if (!identity.signInPage) return HttpServerResponse::text(405, "Method not allowed");
  const auto form = request.form();
  // The form carries the authorize request along, so it is checked again as a whole.
  if (auto refused = refuseAuthorization(form)) return *refused;
  const std::string username = field(form, "username");
  // An empty stored password refuses every sign-in; otherwise a blank password field would match
  // it.
  if (username != identity.accountUsername || identity.accountPassword.empty() ||
      !sameSecret(field(form, "password"), identity.accountPassword)) {
    ++identity.failedSignIns;
    // The page is built again from the posted form, so the hidden authorize parameters survive and
    // the user can simply retry. The name is shown as typed.
    return HttpServerResponse::text(401, signInPage(form, username, "Wrong user name or password."),
                                    "text/html; charset=utf-8");
  }
  return redirectWithCode(form);
}

// The token endpoint, with two grants: a code from redirectWithCode, or a refresh token from an
// earlier answer. Refusals use the OAuth error format, and the client id is checked before the
// grant is looked at.
HttpServerResponse PlatformBackend::token(const HttpServerRequest& request) {
  auto type = request.header("Content-Type").value_or("");
  // Compared by prefix because a charset parameter may follow the media type.
  if (!type.starts_with("application/x-www-form-urlencoded"))
    return oauthError("invalid_request", "form body required");
  const auto form = request.form();
  identity.tokenForms.push_back(form);
  if (field(form, "client_id") != identity.clientId) return oauthError("invalid_client", "unknown client");

  const std::string grant = field(form, "grant_type");
  if (grant == "authorization_code") {
    auto it = codes_.find(field(form, "code"));
    if (it == codes_.end()) return oauthError("invalid_grant", "unknown or used code");
    // Copied, because erasing the entry below would leave a reference to it dangling.
    const AuthorizationCode code = it->second;
    codes_.erase(it);  // single use, whatever the outcome
    if (field(form, "redirect_uri") != code.redirectUri) return oauthError("invalid_grant", "redirect_uri mismatch");
    const std::string verifier = field(form, "code_verifier");
    // Proves that the caller started the flow: base64url of the verifier's SHA-256 must equal the
    // challenge sent with the authorize request. The verifier's form is checked first.
    if (!isVerifier(verifier) || runtime::base64UrlEncode(runtime::sha256(verifier)) != code.challenge) {
      return oauthError("invalid_grant", "PKCE verification failed");
    }
    ++identity.authorizationCodeGrants;
    return HttpServerResponse::json(200, tokenResponse(false));
  }
  if (grant == "refresh_token") {
    auto it = refreshTokens_.find(field(form, "refresh_token"));
    // An entry set to false is a token already exchanged; it is refused like one that was never
    // issued.
    if (it == refreshTokens_.end() || !it->second) return oauthError("invalid_grant", "refresh token invalid");
    // Rotation: a refresh token works once when a new one is handed out with the answer.
    if (identity.sendRefreshToken) it->second = false;
    ++identity.refreshGrants;
    stateChanged();
    return HttpServerResponse::json(200, tokenResponse(false));
  }
  return oauthError("unsupported_grant_type", "unsupported grant type");
}

// ---- Routes ----------------------------------------------------------------------------------

void PlatformBackend::installRoutes() {
  // Open without a token, because a client reads its sign-in settings here before it has one. An
  // empty logoutUrl means that none is offered.
  addRoute("GET", "/auth/oidc/config", [this](const HttpServerRequest& request, const Params&) {
    if (request.queryValue("native") != "1") return backendError(400, "native client configuration only");
    return HttpServerResponse::json(200,
                                    Json{
                                        {"authorizeUrl", authorizeUrl()},
                                        {"clientId", identity.clientId},
                                        {"logoutUrl", identity.sendLogoutUrl ? endSessionUrl() + "?flow=native" : ""},
                                        {"scope", identity.scope},
                                        {"tokenUrl", tokenUrl()},
                                    });
  });
  addRoute("GET", "/application/o/authorize/",
           [this](const HttpServerRequest& request, const Params&) { return authorize(request); });
  addRoute("POST", "/application/o/authorize/",
           [this](const HttpServerRequest& request, const Params&) { return signIn(request); });
  addRoute("POST", "/application/o/token/",
           [this](const HttpServerRequest& request, const Params&) { return token(request); });
  // Notes the query and shows a page. The token tables are not touched here.
  addRoute("GET", "/application/o/lumora/end-session/", [this](const HttpServerRequest& request, const Params&) {
    identity.endSessionQueries.push_back(request.query);
    return HttpServerResponse::text(200, "<p>Signed out</p>", "text/html; charset=utf-8");
  });

  addRoute("GET", "/auth/me", [this](const HttpServerRequest& request, const Params&) {
    if (auto refused = checkBearer(request)) return *refused;
    return HttpServerResponse::json(200, account.user);
  });
  addRoute("GET", "/my/organizations", [this](const HttpServerRequest& request, const Params&) {
    if (auto refused = checkBearer(request)) return *refused;
    return HttpServerResponse::json(200, listJson(account.organizations));
  });
  addRoute("GET", "/my/organizations/{id}/projects", [this](const HttpServerRequest& request, const Params& params) {
    if (auto refused = checkBearer(request)) return *refused;
    // Uses find, since operator[] would create an empty entry for an unknown id. An organization
    // without an entry in projects gets the same 404 as an unknown one.
    auto it = account.projects.find(params.at("id"));
    if (it == account.projects.end()) return backendError(404, "Organisation nicht gefunden");
    return HttpServerResponse::json(200, listJson(it->second));
  });
  addRoute("GET", "/my/local-app/projects/{id}/clone-repositories",
           [this](const HttpServerRequest& request, const Params& params) {
             if (auto refused = checkBearer(request)) return *refused;
             auto it = account.cloneRepositories.find(params.at("id"));
             if (it == account.cloneRepositories.end()) return backendError(404, "Projekt nicht gefunden");
             return HttpServerResponse::json(200, it->second);
           });
  // An empty web origin stands for a platform without GitLab and gives 404.
  addRoute("GET", "/auth/gitlab/config", [this](const HttpServerRequest&, const Params&) {
    if (gitlab.webOrigin.empty()) return backendError(404, "GitLab ist nicht konfiguriert");
    return HttpServerResponse::json(200, Json{{"webOrigin", gitlab.webOrigin}, {"apiBaseUrl", gitlab.apiBaseUrl}});
  });
  addRoute("POST", "/my/gitlab-tokens/ensure-native-app", [this](const HttpServerRequest& request, const Params&) {
    if (auto refused = checkBearer(request)) return *refused;
    auto body = jsonObject(request);
    // On a body that can be changed, operator[] adds a missing key as null. The type test then
    // fails and gives a 400 instead of an exception.
    if (!body || !(*body)["hostname"].is_string() || !(*body)["hasLocalToken"].is_boolean()) {
      return backendError(400, Json::array({"hostname must be a string", "hasLocalToken must be a boolean value"}));
    }
    gitlab.ensureRequests.push_back(*body);
    // A client that says it still holds its token gets just the token's name, not the token.
    // alwaysHandOutToken sends the token regardless.
    if ((*body)["hasLocalToken"].get<bool>() && !gitlab.alwaysHandOutToken) {
      return HttpServerResponse::json(200, Json{{"patName", gitlab.patName}, {"patExists", true}});
    }
    return HttpServerResponse::json(
        200, Json{{"patName", gitlab.patName}, {"action", "rotated"}, {"patExists", true}, {"token", gitlab.token}});
  });
  // Finds the entry for the PRIVATE-TOKEN header, or null if it is absent, unknown, revoked or
  // expired. The pointer leads into gitlab.apiTokens, so it is for use within the handler and not
  // for keeping. The two routes below hold copies of this lambda, since the local one ends with
  // installRoutes.
  const auto gitlabToken = [this](const HttpServerRequest& request) -> const Gitlab::ApiToken* {
    auto header = request.header("PRIVATE-TOKEN");
    if (!header) return nullptr;
    auto it = gitlab.apiTokens.find(*header);
    if (it == gitlab.apiTokens.end() || it->second.revoked) return nullptr;
    // Like GitLab, an expired token is refused as a whole.
    if (it->second.expiresAt) {
      // UTC applies when the text names no zone of its own. The date takes its own hold on the
      // zone, so the zone can be released right after parsing.
      GTimeZone* utc = g_time_zone_new_utc();
      GDateTime* expiry = g_date_time_new_from_iso8601(it->second.expiresAt->c_str(), utc);
      g_time_zone_unref(utc);
      // The date is null when the text cannot be parsed, so it is tested before both uses. The
      // clock counts microseconds and is divided down to seconds to compare with Unix time.
      const bool expired = expiry != nullptr && g_date_time_to_unix(expiry) < g_get_real_time() / G_USEC_PER_SEC;
      if (expiry != nullptr) g_date_time_unref(expiry);
      if (expired) return nullptr;
    }
    return &it->second;
  };
  addRoute("GET", "/api/v4/personal_access_tokens/self",
           [this, gitlabToken](const HttpServerRequest& request, const Params&) {
             // Tested before the token, so with the endpoint switched off the answer is 404 even
             // for a valid token, and a client has to fall back on /api/v4/user.
             if (!gitlab.selfEndpoint) return HttpServerResponse::json(404, Json{{"message", "404 Not Found"}});
             const auto* token = gitlabToken(request);
             if (token == nullptr) return HttpServerResponse::json(401, Json{{"message", "401 Unauthorized"}});
             return HttpServerResponse::json(
                 200, Json{{"id", 7},
                           {"name", gitlab.patName},
                           {"revoked", false},
                           {"active", true},
                           {"scopes", Json::array({"api", "read_repository", "write_repository"})},
                           {"expires_at", token->expiresAt ? Json(*token->expiresAt) : Json(nullptr)}});
           });
  addRoute("GET", "/api/v4/user", [gitlabToken](const HttpServerRequest& request, const Params&) {
    if (gitlabToken(request) == nullptr) return HttpServerResponse::json(401, Json{{"message", "401 Unauthorized"}});
    return HttpServerResponse::json(200, Json{{"id", 1}, {"username", "ada"}});
  });
  addRoute("GET", "/my/workspaces", [this](const HttpServerRequest& request, const Params&) {
    if (auto refused = checkBearer(request)) return *refused;
    return HttpServerResponse::json(200, listJson(account.workspaces));
  });

  addRoute("POST", "/my/organizations/{id}/computers/register",
           [this](const HttpServerRequest& request, const Params& params) {
             if (auto refused = checkBearer(request)) return *refused;
             auto body = jsonObject(request);
             if (!body) return backendError(400, Json::array({"body must be a JSON object"}));
             auto deviceId = body->find("deviceId");
             if (deviceId == body->end() || !deviceId->is_string() || deviceId->get<std::string>().empty()) {
               return backendError(400, Json::array({"deviceId must be a string", "deviceId should not be empty"}));
             }
             if (body->value("operatingSystem", "") != "linux") {
               return backendError(400, Json::array({"operatingSystem must be one of: linux, macos, windows"}));
             }
             // Noted after validation, so refused bodies do not appear. The two lists grow
             // together: the same index gives a body and its organization.
             computers.registrations.push_back(*body);
             computers.registrationOrganizations.push_back(params.at("id"));
             // The counter moves on after use: with nextId 1 this computer is "computer-1" and the
             // next one "computer-2".
             const std::string id = "computer-" + std::to_string(computers.nextId++);
             // Remote development starts switched off. The entry must exist even so, because the
             // PATCH route looks computers up in this map.
             computers.remoteDevEnabled[id] = false;
             const std::string agentToken = "agent-" + randomToken(32);
             computers.agentTokens[id] = agentToken;
             std::string host = id + ".dev.lumora.example";
             std::string overview = "https://" + host + "/";
             if (!computers.publicOrigin.empty()) {
               host = computers.publicOrigin.substr(computers.publicOrigin.find("://") + 3);
               overview = computers.publicOrigin + "/";
             }
             // The listener hears of the computer before the client gets the answer, so it already
             // knows the agent token when the client first uses it.
             if (computers.onRegistered) computers.onRegistered(id, agentToken);
             stateChanged();
             return HttpServerResponse::json(
                 201,
                 Json{{"agentToken", agentToken},
                      {"computer",
                       {{"id", id}, {"publicHostname", host}, {"overviewUrl", overview}, {"randomHostname", id}}}});
           });
  addRoute("PATCH", "/my/computers/{id}/update-computer",
           [this](const HttpServerRequest& request, const Params& params) {
             if (auto refused = checkBearer(request)) return *refused;
             // The id is looked up before the body is read, so an unknown computer gives 404
             // whatever was sent.
             auto it = computers.remoteDevEnabled.find(params.at("id"));
             if (it == computers.remoteDevEnabled.end()) return backendError(404, "Computer nicht gefunden");
             auto body = jsonObject(request);
             if (!body || !body->contains("remoteDevEnabled") || !(*body)["remoteDevEnabled"].is_boolean()) {
               return backendError(400, Json::array({"remoteDevEnabled must be a boolean value"}));
             }
             it->second = (*body)["remoteDevEnabled"].get<bool>();
             stateChanged();
             return HttpServerResponse::json(200, Json{{"id", it->first}, {"remoteDevEnabled", it->second}});
           });

  // The agent proves itself with the token from its registration, sent in the body, so no user
  // bearer token is asked for here.
  addRoute("POST", "/computer-agent/{id}/heartbeat", [this](const HttpServerRequest& request, const Params& params) {
    auto token = computers.agentTokens.find(params.at("id"));
    if (token == computers.agentTokens.end()) return backendError(404, "Computer nicht gefunden");
    auto body = jsonObject(request);
    if (!body || body->value("agentToken", "") != token->second) return backendError(401, "Ungültiges Agent-Token");
    (*body)["computerId"] = params.at("id");
    // Heartbeats are kept only while recording; they come again and again, and the list would
    // otherwise grow for as long as the program runs.
    if (record) computers.heartbeats.push_back(*body);
    return HttpServerResponse::json(200, Json{{"ok", true}});
  });

  // Trades a bootstrap token for a platform session. No bearer token is required, since this is
  // where the caller gets its first one.
  addRoute("POST", "/auth/workspace-bootstrap/exchange", [this](const HttpServerRequest& request, const Params&) {
    auto body = jsonObject(request);
    if (!body || !(*body)["bootstrapToken"].is_string() || !(*body)["deviceId"].is_string()) {
      return backendError(400, Json::array({"bootstrapToken must be a string", "deviceId must be a string"}));
    }
    // Noted before the token is looked up, so failed exchanges are listed as well.
    bootstrap.exchanges.push_back(*body);
    auto& valid = bootstrap.validTokens;
    auto it = std::find(valid.begin(), valid.end(), (*body)["bootstrapToken"].get<std::string>());
    if (it == valid.end()) return backendError(401, "Bootstrap-Token ist ungueltig oder abgelaufen");
    // Removed on success, so a second exchange with the same token gets 401.
    valid.erase(it);
    return HttpServerResponse::json(200, tokenResponse(true));
  });
  // Prepares a browser visit: the app, which holds a bearer token, gets a one-time address that a
  // browser can open without one.
  addRoute("POST", "/auth/remote-development/session", [this](const HttpServerRequest& request, const Params&) {
    if (auto refused = checkBearer(request)) return *refused;
    auto body = jsonObject(request);
    if (!body || !(*body)["returnUrl"].is_string()) return backendError(400, Json::array({"returnUrl must be a URL"}));
    const std::string returnUrl = (*body)["returnUrl"].get<std::string>();
    // The browser is sent there later: nothing but a web address may pass.
    if (!returnUrl.starts_with("http://") && !returnUrl.starts_with("https://")) {
      return backendError(400, Json::array({"returnUrl must be a URL"}));
    }
    remoteDevelopment.returnUrls.push_back((*body)["returnUrl"].get<std::string>());
    if (!remoteDevelopment.sendEstablishUrl) return HttpServerResponse::json(201, Json{{"establishUrl", nullptr}});
    // The ticket consists of characters that need no escaping, so it can be appended to the
    // address directly.
    const std::string ticket = randomToken(24);
    establishTickets_[ticket] = (*body)["returnUrl"].get<std::string>();
    return HttpServerResponse::json(
        201, Json{{"establishUrl", baseUrl() + "/auth/remote-development/establish?ticket=" + ticket}});
  });
  // The browser lands here and is sent on to the page it asked for; a ticket works once.
  addRoute("GET", "/auth/remote-development/establish", [this](const HttpServerRequest& request, const Params&) {
    // A missing ticket becomes empty text, which matches nothing because issued tickets have 24
    // characters.
    auto it = establishTickets_.find(request.queryValue("ticket").value_or(""));
    if (it == establishTickets_.end()) return HttpServerResponse::text(400, "Unknown or used ticket");
    auto response = HttpServerResponse::empty(302);
    // The address is read before the entry is erased, since erasing makes the iterator invalid.
    response.headers.set("Location", it->second);
    establishTickets_.erase(it);
    return response;
  });
}

// Fills the account with fixed sample data. Some entries are complete, while others have nulls,
// missing members or stray values, so a client reading them meets the irregular cases too. The
// handlers send the entries as stored, without tidying them.
void PlatformBackend::seedDefaultAccount() {
  account.user = Json{
      {"id", "user-1"},
      {"username", "ada"},
      {"email", "ada@example.org"},
      {"name", "Ada Lovelace"},
      {"avatar_url", nullptr},
      {"avatarUrl", "/media/avatars/ada.png"},
      {"gitlabTokenGitPreview", "glpat-****"},
      {"hasGitlabTokenGit", true},
      {"gitlabUsername", "ada"},
  };
  account.organizations = {
      Json{{"id", "org-1"},
           {"name", "Acme"},
           {"slug", "acme"},
           {"description", nullptr},
           {"role", "owner"},
           {"projectCount", 2},
           {"logoUrl", "/media/org-1.png"}},
      Json{{"id", "org-2"}, {"name", "Globex"}, {"slug", "globex"}, {"role", "member"}},
  };
  // The first project lists a plain string among its repositories. The second leaves out most
  // members and gives its time with an offset: 08:30 at +02:00 is 06:30 UTC.
  account.projects["org-1"] = {
      Json{{"id", "p-1"},
           {"name", "Shop"},
           {"slug", "shop"},
           {"description", "Online shop"},
           {"gitlabGroupPath", "acme/shop"},
           {"accessLevel", "developer"},
           {"createdAt", "2024-03-01T10:00:00Z"},
           {"iconUrl", "/media/p-1.png"},
           {"repositories", Json::array({Json{{"type", "frontend"}, {"name", "web"}}, "ignored"})}},
      Json{{"id", "p-2"}, {"name", "Billing"}, {"slug", "billing"}, {"createdAt", "2024-04-01T08:30:00+02:00"}},
  };
  account.projects["org-2"] = {
      Json{{"id", "p-9"}, {"name", "Rockets"}, {"slug", "rockets"}, {"gitlabGroupPath", "globex/rockets"}},
  };
  // The second workspace belongs to no organization, which is sent as an explicit null.
  account.workspaces = {
      Json{{"id", "ws-1"}, {"organizationId", "org-2"}},
      Json{{"id", "ws-2"}, {"organizationId", nullptr}},
  };
  // Holds padded names, a name of nothing but spaces and an entry that is not an object, all of
  // which the reader has to trim or skip. Just "p-1" has an entry, so the clone route answers 404
  // for "p-2" and "p-9".
  account.cloneRepositories["p-1"] = Json{
      {"organizationId", "org-1"},
      {"projectId", "p-1"},
      {"gitlabGroupPath", " acme/shop "},
      {"repositories", Json::array({
                           Json{{"name", " web "}, {"source", "project"}},
                           Json{{"name", "payments"},
                                {"source", "component"},
                                {"gitlabPath", "shared/payments"},
                                {"componentType", "service"},
                                {"techStack", "go"},
                                {"readAccessScope", "org"}},
                           Json{{"name", "  "}, {"source", "project"}},
                           "not an object",
                       })},
  };
}

}  // namespace lumora::localplatform
