/*
 * Signs the user in and out, keeps the tokens in memory and in the secret store, and sends backend
 * requests under them. Browser sign-in and workspace bootstrap pass through storeTokens, a start
 * through restoreSession; with a token at hand, all three go on to refreshSession, which loads
 * user, organizations and projects. Account requests run through sendAuthenticatedRequest, which
 * renews the token when due and once more after a 401. Other coroutines may run during any
 * co_await, so endSession raises sessionGeneration_ and the token and account paths compare it
 * before they keep an answer. tokenStoreLock_ puts token writes and removals in order, and
 * notify() follows changes to the visible state.
 */
#include "session/auth_session_service.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/build_settings.h"
#include "app/platform_links.h"
#include "app/workspace_context_service.h"
#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/when_all.h"

namespace lumora::session {

using runtime::AppLogger;
using runtime::HttpRequest;
using runtime::HttpResponse;
using runtime::Json;
using runtime::Task;

namespace {

// These 66 characters are the unreserved ones of a URI, so verifier and state travel through a
// query without escapes. PKCE accepts verifiers of 43 to 128 characters, which bounds the length
// below.
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
constexpr std::size_t kVerifierLength = 64;
constexpr std::size_t kStateLength = 32;

constexpr const char* kBrowserOpenFailed = "Der Authentik-Login konnte nicht im Browser geoeffnet werden.";
constexpr const char* kSignInNotConfirmed = "Der Authentik-Login wurde nicht bestaetigt.";
constexpr const char* kTokenResponseWithoutJwt = "OIDC-Tokenantwort ohne JWT.";
constexpr const char* kSessionExpired = "Die Authentik-Session ist abgelaufen.";
constexpr const char* kUnexpectedResponse = "Unexpected backend response.";
constexpr const char* kCredentialsNotStored =
    "Die Anmeldedaten konnten nicht im Schluesselbund gespeichert werden. Bitte erneut versuchen.";
constexpr const char* kKeyringPromptCancelled =
    "Die Abfrage des Schluesselbunds wurde abgebrochen; die Anmeldedaten wurden nicht gespeichert. Bitte erneut "
    "versuchen.";
constexpr const char* kProjectIdMissing = "Projekt-ID fehlt.";
constexpr const char* kRemoteSessionFailed = "Remote-Entwicklungs-Session konnte nicht erstellt werden.";

constexpr const char* kCompletionPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"font-family:sans-serif;padding:24px;\"><h2>Lumora</h2>"
    "<p>Die Anmeldung wurde abgeschlossen. Dieses Fenster kann jetzt geschlossen werden.</p></body></html>";

// Keeps absent apart from blank: no value stays empty, while blank text becomes an optional
// holding an empty string. storeTokens therefore tests both.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return app::trim(*value);
}

bool isBlank(const std::optional<std::string>& value) { return !value || app::trim(*value).empty(); }

// An id from outside as one path segment, so it can neither leave its place in the path
// nor start a query. Dot segments are refused: HTTP treats "%2E%2E" as "..".
std::string pathSegment(const std::string& id) {
  // Both names consist of unreserved characters only, so the escaping below would let them through
  // unchanged; hence the explicit refusal.
  if (id == "." || id == "..") throw std::invalid_argument("Invalid identifier for a backend path");
  // No reserved character is exempted, so "a/b?c" becomes "a%2Fb%3Fc" and stays one segment.
  runtime::GCharPtr escaped(g_uri_escape_string(id.c_str(), nullptr, FALSE));
  return escaped.get();
}

// The URL with its query replaced by `query` (already encoded); scheme, host, path and
// fragment stay as they are. Throws std::invalid_argument when the text is no absolute URI.
std::string replaceQuery(const std::string& url, const std::string& query) {
  // The ENCODED flag keeps escapes as written, so a "%2F" in the path is not decoded and then
  // rebuilt as a real slash.
  runtime::GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) throw std::invalid_argument("Not an absolute address");
  // An empty query is passed as null, which leaves out the "?" altogether. A path "/login?x=1"
  // with the query "a=2" becomes "/login?a=2".
  runtime::GUriPtr rebuilt(g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri.get()), g_uri_get_userinfo(uri.get()),
                                       g_uri_get_host(uri.get()), g_uri_get_port(uri.get()), g_uri_get_path(uri.get()),
                                       query.empty() ? nullptr : query.c_str(), g_uri_get_fragment(uri.get())));
  runtime::GCharPtr text(g_uri_to_string(rebuilt.get()));
  return text.get();
}

runtime::FormFields queryOf(const std::string& url) {
  runtime::GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) throw std::invalid_argument("Not an absolute address");
  // Null when the address has no "?"; that is read as an empty form.
  const char* query = g_uri_get_query(uri.get());
  return runtime::decodeForm(query != nullptr ? query : "");
}

// The first match keeps its place and a new name goes to the end: setting id to 9 in a=1, id=2,
// b=3, id=4 gives a=1, id=9, b=3.
void setField(runtime::FormFields& fields, const std::string& name, const std::string& value) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
  if (it == fields.end()) {
    fields.emplace_back(name, value);
    return;
  }
  it->second = value;
  // Repeated keys collapse into the one value set here.
  fields.erase(std::remove_if(std::next(it), fields.end(), [&](const auto& field) { return field.first == name; }),
               fields.end());
}

std::string failureText(const std::exception_ptr& error) { return runtime::describeException(error); }

// Form posts to the identity provider's token endpoint.
HttpRequest authorizationCodeRequest(const OidcClientConfig& config, const std::string& code,
                                     const std::string& redirectUri, const std::string& verifier) {
  // The redirect address must equal the one in the authorization address, as the provider compares
  // them. No client secret is sent; the verifier shows that this request comes from whoever
  // started the sign-in.
  return HttpRequest::post(config.tokenUrl)
      .withForm({
          {"grant_type", "authorization_code"},
          {"client_id", config.clientId},
          {"code", code},
          {"redirect_uri", redirectUri},
          {"code_verifier", verifier},
      });
}

HttpRequest refreshTokenRequest(const OidcClientConfig& config, const std::string& refreshToken) {
  return HttpRequest::post(config.tokenUrl)
      .withForm({
          {"grant_type", "refresh_token"},
          {"client_id", config.clientId},
          {"refresh_token", refreshToken},
      });
}

std::string authorizationUrl(const OidcClientConfig& config, const std::string& redirectUri,
                             const std::string& challenge, const std::string& state) {
  // Only the hash of the verifier goes through the browser; the verifier itself follows in
  // authorizationCodeRequest. A query already in authorizeUrl is replaced, whereas
  // endSessionAddress keeps the one in logoutUrl.
  return replaceQuery(config.authorizeUrl, runtime::encodeForm({
                                               {"client_id", config.clientId},
                                               {"redirect_uri", redirectUri},
                                               {"response_type", "code"},
                                               {"scope", config.scope},
                                               {"code_challenge", challenge},
                                               {"code_challenge_method", "S256"},
                                               {"state", state},
                                           }));
}

}  // namespace

// What the one-shot loopback listener received; shared with its handler.
struct AuthSessionService::CallbackWait {
  // Fires when the first request arrives; ends the wait early.
  runtime::Cancellable arrived;
  // The query of that first request.
  std::shared_ptr<std::optional<runtime::FormFields>> received = std::make_shared<std::optional<runtime::FormFields>>();
  // Held here and not in runSignIn's frame, so startSignIn can still drain and close it after
  // runSignIn has thrown. It stays null until the provider configuration has loaded.
  std::unique_ptr<runtime::HttpServer> listener;
};

namespace {

// A keyring that would not take a secret. A locked collection means its unlock prompt was
// cancelled (or could not be shown); libsecret reports that as its error 2 ("is locked"),
// and a dismissed prompt of some services as a cancellation. A value we could not hand over
// at all is our own fault and stays what it is.
[[noreturn]] void throwCredentialStoreFailure(std::exception_ptr failure) {
  // Rethrowing lets the handlers sort the stored exception by type; the general std::exception
  // handler has to stay last. Each handler throws in turn and an exception that matches none
  // passes through, so the function never returns.
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const runtime::CancelledError& error) {
    throw CredentialStoreException(true, error.what());
  } catch (const runtime::GioError& error) {
    constexpr int kSecretErrorIsLocked = 2;
    // The error domain is compared by its name. Only the locked code sets the first argument,
    // which startSignIn reads back through promptCancelled(); other GIO errors count as a plain
    // store failure.
    throw CredentialStoreException(error.matches(g_quark_from_static_string("secret-error"), kSecretErrorIsLocked),
                                   error.what());
  } catch (const std::exception& error) {
    throw CredentialStoreException(false, error.what());
  }
}

// Answers every request to the loopback listener with the same page, valid callback or
// not; only the first request counts.
Task<runtime::HttpServerResponse> answerSignInCallback(runtime::Cancellable arrived,
                                                       std::shared_ptr<std::optional<runtime::FormFields>> received,
                                                       runtime::HttpServerRequest request) {
  // A browser may send further requests, for an icon for example; they must not overwrite the
  // query of the first.
  if (!received->has_value()) {
    *received = request.query;
    // Comes after the query is stored, because runSignIn reads `received` as soon as this ends its
    // wait.
    arrived.cancel();
  }
  co_return runtime::HttpServerResponse::text(200, kCompletionPage, "text/html; charset=utf-8");
}

}  // namespace

AuthSessionService::AuthSessionService(std::shared_ptr<runtime::HttpClient> http,
                                       std::shared_ptr<runtime::PreferenceStore> preferences,
                                       std::shared_ptr<runtime::SecretStore> secrets,
                                       std::shared_ptr<app::UrlLauncher> urlLauncher, Options options)
    : http_(std::move(http)),
      preferences_(std::move(preferences)),
      secrets_(std::move(secrets)),
      urlLauncher_(std::move(urlLauncher)),
      options_(std::move(options)) {}

// ---- State ---------------------------------------------------------------------------------

std::string AuthSessionService::backendUrl() {
  // The workspace's address wins over the compiled one. The latter is normalized on first use and
  // then kept, with the address from the options taking precedence over the one built in.
  if (backendUrlOverride_) return *backendUrlOverride_;
  if (!compiledBackendUrl_) {
    compiledBackendUrl_ = options_.compiledBackendUrl.empty()
                              ? app::WorkspaceBackendUrl::normalizedCompiledUrl()
                              : app::WorkspaceBackendUrl::normalizeBackendBaseUrl(options_.compiledBackendUrl);
  }
  return *compiledBackendUrl_;
}

std::string AuthSessionService::connectionErrorMessage() {
  return "Die Verbindung zum Backend unter " + backendUrl() + " konnte nicht hergestellt werden.";
}

std::chrono::system_clock::time_point AuthSessionService::now() const {
  // A clock from the options replaces the system clock, so expiry checks can run against a given
  // time.
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

Task<void> AuthSessionService::configureWorkspaceBackendUrl(std::shared_ptr<app::WorkspaceContextService> context) {
  backendUrl();  // the compiled URL is settled first, as the argument of the first call wins
  backendUrlOverride_ = co_await context->apiBackendUrl(*compiledBackendUrl_);
}

// ---- Sign-in -------------------------------------------------------------------------------

Task<OidcClientConfig> AuthSessionService::loadOidcConfig() {
  // Sent straight through http_: sign-in has no token yet, and a token refresh that went through
  // sendAuthenticatedRequest here would end up waiting for itself.
  auto request = HttpRequest::get(backendUrl() + "/auth/oidc/config?native=1");
  request.withHeader("Content-Type", "application/json");
  auto response = co_await http_->send(std::move(request));
  co_return OidcClientConfig::fromJson(decodeObjectResponse(response));
}

std::string AuthSessionService::generateRandomString(std::size_t length) {
  return runtime::randomString(length, kRandomAlphabet);
}

// The S256 form named in authorizationUrl: the 32 hash bytes become 43 characters. The provider
// repeats this on the verifier it receives, so both places must change together.
std::string AuthSessionService::codeChallenge(const std::string& verifier) {
  // base64UrlEncode writes no padding, so there is no "=" to strip.
  return runtime::base64UrlEncode(runtime::sha256(verifier));
}

// Reports failure through the return value, errorMessage_ and signInFailure_; exceptions from
// runSignIn do not reach the caller.
Task<bool> AuthSessionService::startSignIn() {
  isLoading_ = true;
  errorMessage_.reset();
  signInFailure_ = SignInFailure::none;
  notify();
  AppLogger::info("[AuthSession] Browser sign-in started");

  auto wait = std::make_shared<CallbackWait>();
  // C++ allows no co_await inside a catch handler. The exception is therefore carried out in a
  // pointer and dealt with after the awaited clean-up; other methods here follow the same pattern.
  std::exception_ptr failure;
  try {
    co_await runSignIn(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  // The listener closes in every outcome. Answers still on their way out are written
  // first, so the browser shows the completion page even when the sign-in failed.
  if (wait->listener) {
    co_await wait->listener->drain();
    wait->listener.reset();
  }
  isLoading_ = false;

  if (failure) {
    // A BackendRequestException brings its own text for the user and a keyring failure gets one of
    // two fixed texts. Whatever else went wrong, such as a callback that never came, is shown as a
    // connection problem, while the log line below keeps the real cause.
    try {
      std::rethrow_exception(failure);
    } catch (const BackendRequestException& error) {
      errorMessage_ = error.message();
      signInFailure_ = SignInFailure::other;
    } catch (const CredentialStoreException& error) {
      // Not the backend's fault: the browser already said the sign-in succeeded.
      errorMessage_ = error.promptCancelled() ? kKeyringPromptCancelled : kCredentialsNotStored;
      signInFailure_ =
          error.promptCancelled() ? SignInFailure::keyringPromptCancelled : SignInFailure::credentialsNotStored;
    } catch (...) {
      errorMessage_ = connectionErrorMessage();
      signInFailure_ = SignInFailure::other;
    }
    AppLogger::info("[AuthSession] Browser sign-in failed: " + failureText(failure));
    notify();
    co_return false;
  }
  AppLogger::info("[AuthSession] Browser sign-in completed");
  notify();
  co_return true;
}

Task<void> AuthSessionService::runSignIn(std::shared_ptr<CallbackWait> wait) {
  // Taken before the first await, so a sign-out while the browser is open makes storeTokens refuse
  // the answer.
  const std::uint64_t generation = sessionGeneration_;
  const auto config = co_await loadOidcConfig();

  // Port 0 lets the system pick a free port, which port() returns for the redirect address. The
  // listener has to exist before the browser opens, and it is created only once the configuration
  // has loaded.
  wait->listener = std::make_unique<runtime::HttpServer>("127.0.0.1", 0);
  // The handler captures these two and not `wait`: `wait` owns the listener, which owns the
  // handler, so capturing it would close a cycle that is never freed.
  auto arrived = wait->arrived;
  auto received = wait->received;
  wait->listener->setFallback([arrived, received](runtime::HttpServerRequest request) {
    return answerSignInCallback(arrived, received, std::move(request));
  });

  const std::string verifier = generateRandomString(kVerifierLength);
  // Comes back in the callback and ties it to this attempt.
  const std::string state = generateRandomString(kStateLength);
  const std::string redirectUri = "http://127.0.0.1:" + std::to_string(wait->listener->port()) + "/auth/callback";
  const std::string address = authorizationUrl(config, redirectUri, codeChallenge(verifier), state);

  const bool opened = co_await urlLauncher_->launchUrl(address);
  if (!opened) throw BackendRequestException(kBrowserOpenFailed);

  try {
    // The sleep is the wait itself: the arriving callback cancels it, so CancelledError is the
    // good outcome here and a normal return means the time is up.
    co_await runtime::sleepFor(options_.callbackTimeout, wait->arrived.get());
  } catch (const runtime::CancelledError&) {
    // The callback arrived.
  }
  // Decides by what was received and not by how the sleep ended, so a callback that lands right at
  // the limit still counts.
  if (!received->has_value()) throw runtime::TimeoutError("No sign-in callback reached the loopback listener in time");

  // Returns the first value under the name, trimmed, or an empty string when there is none; a
  // missing code is thus handled like an empty one.
  auto field = [&](std::string_view name) {
    for (const auto& [key, value] : **received) {
      if (key == name) return app::trim(value);
    }
    return std::string();
  };
  const std::string code = field("code");
  // A callback without a code, as after a refusal at the provider, ends here, and so does one
  // whose state belongs to another attempt.
  if (code.empty() || field("state") != state) throw BackendRequestException(kSignInNotConfirmed);

  auto request = authorizationCodeRequest(config, code, redirectUri, verifier);
  auto response = co_await http_->send(std::move(request));
  // No session type is given, so storeTokens derives it from the answer. It has to finish before
  // refreshSession, which needs accessToken_.
  co_await storeTokens(decodeObjectResponse(response), std::nullopt, generation);
  co_await refreshSession();
}

// ---- Tokens --------------------------------------------------------------------------------

void AuthSessionService::requireSession(std::uint64_t generation) const {
  // `generation` is the value the caller read before its first await. Call this after an await and
  // before touching session state; a difference means that a sign-out came in between.
  if (generation != sessionGeneration_) throw BackendRequestException(kSessionExpired);
}

// Reads the tokens from an answer, puts them in memory, then in the secret store, and records the
// session type last. Memory is set first, so after a failed store write the new token is already
// in use while the caller gets a CredentialStoreException.
Task<void> AuthSessionService::storeTokens(Json response, std::optional<std::string> sessionType,
                                           std::uint64_t generation) {
  // Every field is read before anything changes, so a malformed answer changes nothing.
  const auto idToken = trimmed(runtime::optionalString(response, "id_token"));
  auto jwt = trimmed(runtime::optionalString(response, "access_token"));
  // Both spellings are understood; the second is looked at only when the first is absent.
  if (!jwt) jwt = trimmed(runtime::optionalString(response, "accessToken"));
  auto refresh = trimmed(runtime::optionalString(response, "refresh_token"));
  if (!refresh) refresh = trimmed(runtime::optionalString(response, "refreshToken"));

  const bool hasIdToken = idToken && !idToken->empty();
  // The ID token takes the place of the access token. With id_token "A" and access_token "B", "A"
  // becomes the bearer token and is stored under both keys, and "B" is dropped.
  if (hasIdToken) jwt = idToken;
  if (!jwt || jwt->empty()) throw BackendRequestException(kTokenResponseWithoutJwt);

  // A sign-out waits for this lock before it empties the stores, so its removals always
  // come after writes already under way; writes it overtook are refused here.
  auto guard = co_await tokenStoreLock_.lock();
  requireSession(generation);
  accessToken_ = jwt;
  // An answer without a new refresh token leaves the known one in force.
  if (refresh && !refresh->empty()) refreshToken_ = refresh;
  // A copy, because a sign-out during the writes below clears the member.
  const auto refreshToStore = refreshToken_;

  // Marked first: a start after a write that failed half-way still looks in the store.
  preferences_->setString(kTokensStoredKey, "true");
  // The lock stays held through all the writes, so the removals of a sign-out cannot slip in
  // between two of them.
  std::exception_ptr notStored;
  try {
    co_await secrets_->write(kAccessTokenKey, *jwt);
    if (hasIdToken) co_await secrets_->write(kIdTokenKey, *idToken);
    if (refreshToStore && !refreshToStore->empty()) co_await secrets_->write(kRefreshTokenKey, *refreshToStore);
  } catch (...) {
    notStored = std::current_exception();
  }
  if (notStored) throwCredentialStoreFailure(notStored);

  std::string type;
  // A type given by the caller wins, as the bootstrap does with "platform". Otherwise an ID token
  // means "oidc", and without one the claim inside the JWT decides.
  if (sessionType) {
    type = *sessionType;
  } else if (hasIdToken) {
    type = "oidc";
  } else {
    type = jwtHasPlatformSession(*jwt) ? "platform" : "oidc";
  }
  // Reached only when every secret was written; after a failed write the earlier type stays in
  // place.
  preferences_->setString(kSessionTypeKey, type);
  // A sign-out that came while the writes ran has cleared memory and removes them next.
  requireSession(generation);
}

// whenAll takes tasks without a result, so the value leaves through `out`. The target must outlive
// the task; restoreSession's locals do, since whenAll ends only after every read has, even when
// one fails.
Task<void> AuthSessionService::readStoredSecretInto(std::string key, std::optional<std::string>* out) {
  *out = co_await readStoredSecret(std::move(key));
}

Task<std::optional<std::string>> AuthSessionService::readStoredSecret(std::string key) {
  // A value in the secret store wins, and the preference of the same name is then not looked at.
  auto value = co_await secrets_->read(key);
  if (value) co_return value;
  // A token kept as a plain preference moves into the secret store on first read.
  auto plain = preferences_->getString(key);
  if (!plain) co_return std::nullopt;
  // Written before the preference is removed: if the write throws, the token still exists in its
  // old place.
  co_await secrets_->write(key, *plain);
  preferences_->remove(key);
  co_return plain;
}

// Decodes the middle part of header.payload.signature and does not check the signature; the result
// serves local choices such as expiry and session type. Whatever cannot be decoded gives an empty
// optional, so an opaque token counts as one without claims.
std::optional<Json> AuthSessionService::jwtPayload(const std::string& token) {
  const auto firstDot = token.find('.');
  if (firstDot == std::string::npos) return std::nullopt;
  const auto secondDot = token.find('.', firstDot + 1);
  // In "aa.bbb.cc" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3 characters from index 3:
  // "bbb". Without a second dot it takes everything after the first.
  std::string part =
      token.substr(firstDot + 1, secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1);
  while (!part.empty() && part.back() == '=') part.pop_back();
  auto bytes = runtime::base64UrlDecode(part);
  // Bytes that are not UTF-8 are turned away before the parser sees them.
  if (!bytes || !g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr)) return std::nullopt;
  auto payload = runtime::tryParse(*bytes);
  if (!payload || !payload->is_object()) return std::nullopt;
  return payload;
}

bool AuthSessionService::jwtHasPlatformSession(const std::string& token) {
  if (token.empty()) return false;
  auto payload = jwtPayload(token);
  if (!payload) return false;
  auto it = payload->find("platformSession");
  // Only the JSON value true counts; the text "true" or a 1 does not.
  return it != payload->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::chrono::system_clock::time_point> AuthSessionService::jwtExp(const std::string& token) {
  auto payload = jwtPayload(token);
  if (!payload) return std::nullopt;
  auto it = payload->find("exp");
  // An expiry that is missing or no integer counts as unknown, and shouldRefreshJwt then never
  // asks for an early refresh.
  if (it == payload->end() || !it->is_number_integer()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(it->get<std::int64_t>()));
}

// The type recorded by storeTokens decides. When it is missing or holds something else, the claim
// in the current token is asked.
bool AuthSessionService::isPlatformSession() const {
  const std::string type = app::trim(preferences_->getString(kSessionTypeKey).value_or(""));
  if (type == "platform") return true;
  if (type == "oidc") return false;
  return jwtHasPlatformSession(app::trim(accessToken_.value_or("")));
}

bool AuthSessionService::shouldRefreshJwt(const std::string& token) const {
  auto expiry = jwtExp(token);
  if (!expiry) return false;
  // Due before the expiry, so a request does not set out with a token that runs out on its way.
  // With a margin of five minutes and an expiry at 12:00, the refresh is due after 11:55 and not
  // yet at 11:55 itself.
  return now() > *expiry - kRefreshMargin;
}

// Lets at most one refresh per session run and has later callers wait for it. `force` skips the
// expiry check, for a token the backend has refused before its time.
Task<void> AuthSessionService::refreshTokenIfNeeded(bool force) {
  const std::string token = app::trim(accessToken_.value_or(""));
  if (token.empty()) co_return;
  if (!force && !shouldRefreshJwt(token)) co_return;

  if (tokenRefreshInFlight_) {
    // The token that refresh brings is as new as one of our own would be, even when it is
    // due at once (lifetimes of five minutes or less): a second grant would reuse the
    // rotating refresh token, which the provider refuses.
    auto running = *tokenRefreshInFlight_;
    // Awaits a copy, since endSession may reset the member in the meantime.
    co_await running;
    co_return;
  }

  // Tells this refresh from a later one. If a sign-out drops refresh 1 and a new session starts
  // refresh 2, the end of 1 finds the id 2 and leaves that entry alone.
  const std::uint64_t id = ++tokenRefreshCount_;
  runtime::SharedTask<void> refresh(performTokenRefresh());
  // Set before the await; otherwise a caller arriving meanwhile would see no refresh and start a
  // second.
  tokenRefreshInFlight_ = refresh;
  tokenRefreshInFlightId_ = id;
  std::exception_ptr failure;
  try {
    co_await refresh;
  } catch (...) {
    failure = std::current_exception();
  }
  // A sign-out may have dropped it, and a new session started another since.
  if (tokenRefreshInFlight_ && tokenRefreshInFlightId_ == id) tokenRefreshInFlight_.reset();
  if (failure) std::rethrow_exception(failure);
}

Task<void> AuthSessionService::performTokenRefresh() {
  // The platform refreshes its own sessions; ours would only be refused.
  if (isPlatformSession()) co_return;

  // Read before the first await: an answer that arrives after a sign-out is then refused by
  // storeTokens.
  const std::uint64_t generation = sessionGeneration_;
  const std::string refresh = app::trim(refreshToken_.value_or(""));
  if (refresh.empty()) {
    AppLogger::info("[AuthSession] Token refresh needed but no refresh token is known; signing out");
    // This refresh is in flight: anything that asked the backend now would wait for it.
    co_await endSession(false, false);
    throw BackendRequestException(kSessionExpired);
  }

  const auto config = co_await loadOidcConfig();
  auto request = refreshTokenRequest(config, refresh);
  // Must not go through sendAuthenticatedRequest, which would join the refresh now in flight, this
  // very one, and never finish.
  auto response = co_await http_->send(std::move(request));
  co_await storeTokens(decodeObjectResponse(response), std::nullopt, generation);
  AppLogger::info("[AuthSession] Token refreshed");
}

// Brings back the stored tokens and, if there is an access token, the account data. In the end
// isInitialized_ is set and listeners are told whatever happened; a failure is rethrown only after
// that.
Task<void> AuthSessionService::restoreSession() {
  const std::uint64_t generation = sessionGeneration_;
  std::exception_ptr failure;
  try {
    // The three reads go out together: each is a round trip to the secret service, and the
    // sign-in screen waits for them at every start.
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    // Read only so that, like the others, it leaves a place a former run kept it in the clear.
    std::optional<std::string> idToken;
    // Only the exact text "false" skips the secret store; a missing marker still leads to a read.
    if (preferences_->getString(kTokensStoredKey) != "false") {
      std::vector<Task<void>> reads;
      reads.push_back(readStoredSecretInto(kAccessTokenKey, &access));
      reads.push_back(readStoredSecretInto(kRefreshTokenKey, &refresh));
      reads.push_back(readStoredSecretInto(kIdTokenKey, &idToken));
      co_await runtime::whenAll(std::move(reads));
      // Remembers that there was nothing to find, which spares the next start its three round
      // trips.
      if (!access && !refresh && !idToken) preferences_->setString(kTokensStoredKey, "false");
    }
    // Tokens read before a sign-out are not the session any more.
    if (generation == sessionGeneration_) {
      accessToken_ = std::move(access);
      refreshToken_ = std::move(refresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure && accessToken_) {
    // Carries the result out of the handler, where logout could not be awaited.
    bool restored = true;
    try {
      co_await refreshSession();
    } catch (...) {
      restored = false;
      AppLogger::info("[AuthSession] Stored session could not be restored; signing out: " +
                      failureText(std::current_exception()));
    }
    if (!restored) {
      try {
        // The caller learns of a sign-out that failed, not of the failed restore, which is only
        // logged.
        co_await logout(false);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }

  isInitialized_ = true;
  notify();
  if (failure) std::rethrow_exception(failure);
}

Task<bool> AuthSessionService::restoreWorkspaceBootstrapSession(std::string bootstrapToken, std::string deviceId) {
  const std::uint64_t generation = sessionGeneration_;
  auto request = HttpRequest::post(backendUrl() + "/auth/workspace-bootstrap/exchange");
  request.withJson(Json{{"bootstrapToken", std::move(bootstrapToken)}, {"deviceId", std::move(deviceId)}});
  auto response = co_await http_->send(std::move(request));
  // Has to come before decodeResponse, which would turn a refusal into an exception; here it is a
  // plain false. Transport errors and failures in the steps below still throw.
  if (!response.ok()) {
    AppLogger::info("[AuthSession] Workspace bootstrap exchange refused with status " +
                    std::to_string(response.status));
    co_return false;
  }
  auto body = decodeResponse(response);
  if (!body.is_object()) co_return false;

  // Named outright instead of derived from the token, because performTokenRefresh leaves platform
  // sessions alone.
  std::optional<std::string> type = "platform";
  co_await storeTokens(std::move(body), std::move(type), generation);
  co_await refreshSession();
  isInitialized_ = true;
  notify();
  AppLogger::info("[AuthSession] Workspace bootstrap session established");
  co_return true;
}

// Needs the stored ID token and accessToken_, so endSession calls it before it clears either.
Task<std::optional<std::string>> AuthSessionService::endSessionAddress() {
  auto storedHint = co_await secrets_->read(kIdTokenKey);
  // The access token can stand in because storeTokens puts the ID token there whenever the
  // provider sends one.
  const std::string hint = app::trim(storedHint ? *storedHint : accessToken_.value_or(""));
  const auto config = co_await loadOidcConfig();
  // Keeps the parameters already in the logout address and only sets the two below. An empty
  // address throws here; endSession logs that and signs out locally.
  auto query = queryOf(config.logoutUrl);
  if (!config.clientId.empty()) setField(query, "client_id", config.clientId);
  if (!hint.empty()) setField(query, "id_token_hint", hint);
  co_return replaceQuery(config.logoutUrl, runtime::encodeForm(query));
}

// Empties memory only. The stores and notify() are left to endSession, so listeners are told once,
// after the removals.
void AuthSessionService::clearSessionState() {
  accessToken_.reset();
  refreshToken_.reset();
  user_.reset();
  selectedOrganizationId_.reset();
  errorMessage_.reset();
  organizations_.clear();
  projects_.clear();
}

Task<void> AuthSessionService::logout(bool openBrowser) { return endSession(openBrowser, true); }

Task<void> AuthSessionService::runSignOutSteps(bool sessionUsable) {
  // A step may itself cause a sign-out, for instance through a request whose refresh fails. That
  // inner sign-out returns here at once instead of running the steps again.
  if (signOutStepsRunning_) co_return;
  signOutStepsRunning_ = true;
  // A copy, so a change to the list while a step is awaited does not disturb the loop.
  const auto steps = signOutSteps_;
  for (const auto& step : steps) {
    // Each step has its own try: one that fails is logged and stops neither the others nor the
    // sign-out.
    try {
      co_await step(sessionUsable);
    } catch (...) {
      AppLogger::error("[AuthSession] A step before the sign-out failed", std::current_exception());
    }
  }
  signOutStepsRunning_ = false;
}

// The order matters: the steps run while the tokens still exist, then the generation rises, the
// provider's address is built from the tokens, memory is cleared and the stores are emptied.
// `sessionUsable` is only handed on to the steps, to tell them whether they can still reach the
// backend.
Task<void> AuthSessionService::endSession(bool openBrowser, bool sessionUsable) {
  co_await runSignOutSteps(sessionUsable);
  // From here on nothing begun for the session being ended may store or show its tokens,
  // such as a refresh whose answer is still on its way.
  ++sessionGeneration_;
  // A session started from now on must not join the old refresh. Those already waiting hold their
  // own copies and see it fail in storeTokens.
  tokenRefreshInFlight_.reset();
  std::optional<std::string> address;
  try {
    address = co_await endSessionAddress();
  } catch (...) {
    // Signing out never depends on the identity provider being reachable.
    AppLogger::info("[AuthSession] No end-session address: " + failureText(std::current_exception()));
  }

  // Done before waiting for the lock, so requests that start meanwhile no longer carry the old
  // token.
  clearSessionState();
  auto guard = co_await tokenStoreLock_.lock();
  std::exception_ptr removalFailure;
  // One try per key, so a removal that fails does not keep the others from being attempted. The
  // first failure is kept for the end.
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey, kIdTokenKey}) {
    try {
      co_await secrets_->remove(key);
      preferences_->remove(key);
    } catch (...) {
      if (!removalFailure) removalFailure = std::current_exception();
    }
  }
  try {
    preferences_->remove(kSessionTypeKey);
    // Only a store known to be empty is skipped at the next start.
    if (!removalFailure) preferences_->setString(kTokensStoredKey, "false");
  } catch (...) {
    if (!removalFailure) removalFailure = std::current_exception();
  }
  // Released before listeners and the browser get their turn, so a new sign-in can store its
  // tokens without waiting for them.
  guard.release();
  notify();
  AppLogger::info("[AuthSession] Signed out");

  if (openBrowser && address) {
    try {
      co_await urlLauncher_->launchUrl(*address);
    } catch (...) {
      // Ending the provider's session is a courtesy; the local sign-out has happened.
    }
  }
  // Tokens left in a store would come back at the next start: the caller must know.
  if (removalFailure) std::rethrow_exception(removalFailure);
}

// ---- Backend requests ----------------------------------------------------------------------

runtime::HttpHeaders AuthSessionService::headers() const {
  runtime::HttpHeaders result{{"Content-Type", "application/json"}};
  if (accessToken_) result.add("Authorization", "Bearer " + *accessToken_);
  return result;
}

// Builds the headers itself and replaces any the caller has set on the request. At most one repeat
// follows: a second 401 goes back to the caller as the response.
Task<HttpResponse> AuthSessionService::sendAuthenticatedRequest(HttpRequest request) {
  co_await refreshTokenIfNeeded();
  // Sending consumes the request, so the original is kept for a possible repeat.
  auto first = request;
  first.headers = headers();
  const auto sentToken = accessToken_;
  auto response = co_await http_->send(std::move(first));
  // If two requests go out with token A and both get a 401, the first renews it to B. The second
  // then finds B instead of A and is simply repeated, without spending another refresh token.
  if (response.status == 401 && !isBlank(refreshToken_)) {
    // A refresh that landed while this request was out already replaced the refused token.
    if (accessToken_ == sentToken) co_await refreshTokenIfNeeded(true);
    // Built anew so that the repeat carries the token now in memory.
    request.headers = headers();
    co_return co_await http_->send(std::move(request));
  }
  co_return response;
}

Json AuthSessionService::decodeResponse(const HttpResponse& response) {
  // An empty body becomes JSON null: fine for a success without content, refused by callers that
  // need an object or a list.
  Json parsed = nullptr;
  if (!response.body.empty()) {
    auto value = runtime::tryParse(response.body);
    // Comes before the status check, so a body that is no JSON gives this error whatever the
    // status.
    if (!value) throw BackendResponseParseError(response.status);
    parsed = std::move(*value);
  }
  if (response.ok()) return parsed;
  if (parsed.is_object()) {
    auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string()) {
      throw BackendRequestException(message->get<std::string>(), response.status);
    }
    // A list of messages is cut to its first entry: ["a", "b"] reports "a". An entry that is no
    // string is shown as its JSON text.
    if (message != parsed.end() && message->is_array() && !message->empty()) {
      const Json& first = message->front();
      throw BackendRequestException(first.is_string() ? first.get<std::string>() : first.dump(), response.status);
    }
  }
  throw BackendRequestException("Backend request failed with status " + std::to_string(response.status) + ".",
                                response.status);
}

// For endpoints that must answer with an object; null, lists and plain values are refused even
// with a success status.
Json AuthSessionService::decodeObjectResponse(const HttpResponse& response) {
  auto value = decodeResponse(response);
  if (!value.is_object()) throw BackendRequestException(kUnexpectedResponse);
  return value;
}

// `path` starts with a slash and is appended as it is, so ids in it have to pass through
// pathSegment first.
Task<Json> AuthSessionService::getJson(std::string path) {
  auto response = co_await sendAuthenticatedRequest(HttpRequest::get(backendUrl() + path));
  co_return decodeObjectResponse(response);
}

Task<std::vector<Json>> AuthSessionService::getJsonList(std::string path) {
  auto response = co_await sendAuthenticatedRequest(HttpRequest::get(backendUrl() + path));
  auto value = decodeResponse(response);
  if (!value.is_array()) throw BackendRequestException(kUnexpectedResponse);
  co_return std::vector<Json>(value.begin(), value.end());
}

Task<Json> AuthSessionService::postJson(std::string path, Json body) {
  auto response = co_await sendAuthenticatedRequest(HttpRequest::post(backendUrl() + path).withJson(body));
  co_return decodeObjectResponse(response);
}

Task<Json> AuthSessionService::patchJson(std::string path, Json body) {
  auto response = co_await sendAuthenticatedRequest(HttpRequest::make("PATCH", backendUrl() + path).withJson(body));
  co_return decodeObjectResponse(response);
}

Task<std::vector<UserOrganization>> AuthSessionService::loadOrganizations() {
  auto entries = co_await getJsonList("/my/organizations");
  std::vector<UserOrganization> organizations;
  // One entry that breaks its rules fails the whole load, so callers never get a partial list.
  for (const auto& entry : entries) organizations.push_back(UserOrganization::fromJson(entry));
  co_return organizations;
}

Task<std::vector<UserProject>> AuthSessionService::loadProjects(std::string organizationId) {
  auto entries = co_await getJsonList("/my/organizations/" + pathSegment(organizationId) + "/projects");
  std::vector<UserProject> projects;
  for (const auto& entry : entries) projects.push_back(UserProject::fromJson(entry));
  co_return projects;
}

// ---- Account data --------------------------------------------------------------------------

Task<void> AuthSessionService::refreshSession() {
  // Without a token there is nothing to ask for: the account data is emptied and the call ends
  // normally.
  if (!accessToken_) {
    user_.reset();
    organizations_.clear();
    projects_.clear();
    selectedOrganizationId_.reset();
    notify();
    co_return;
  }
  isLoading_ = true;
  errorMessage_.reset();
  notify();

  // Each answer below is checked against this value before it is stored, so a sign-out during a
  // request does not bring account data back.
  const std::uint64_t generation = sessionGeneration_;
  std::exception_ptr failure;
  try {
    co_await refreshTokenIfNeeded();
    auto me = co_await getJson("/auth/me");
    requireSession(generation);
    user_ = AuthenticatedUser::fromJson(me);
    auto organizations = co_await loadOrganizations();
    requireSession(generation);
    organizations_ = std::move(organizations);
    if (!organizations_.empty()) {
      // The selection survives only if the new list still has it. With "o2" selected and a list of
      // "o1" and "o3", the selection becomes "o1".
      const bool selectionKept =
          selectedOrganizationId_ &&
          std::any_of(organizations_.begin(), organizations_.end(), [&](const UserOrganization& organization) {
            return organization.id == *selectedOrganizationId_;
          });
      if (!selectionKept) selectedOrganizationId_ = organizations_.front().id;
      auto projects = co_await loadProjects(*selectedOrganizationId_);
      requireSession(generation);
      projects_ = std::move(projects);
    } else {
      selectedOrganizationId_.reset();
      projects_.clear();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, so the loading state cannot stick. errorMessage_ stays
  // empty here; the rethrown exception tells the caller.
  isLoading_ = false;
  notify();
  if (failure) std::rethrow_exception(failure);
}

Task<void> AuthSessionService::refreshOrganizations() {
  if (!isSignedIn()) co_return;
  auto organizations = co_await loadOrganizations();
  if (organizations.empty()) {
    organizations_ = std::move(organizations);
    selectedOrganizationId_.reset();
    projects_.clear();
    notify();
    co_return;
  }
  const bool selectionKept =
      selectedOrganizationId_ &&
      std::any_of(organizations.begin(), organizations.end(),
                  [&](const UserOrganization& organization) { return organization.id == *selectedOrganizationId_; });
  // The projects are not loaded again when the selection stays;
  // refreshProjectsForSelectedOrganization does that.
  if (selectionKept) {
    organizations_ = std::move(organizations);
  } else {
    // Nothing changes until the new selection's projects are in.
    auto projects = co_await loadProjects(organizations.front().id);
    // Must come before the next line, which moves the list that front() reads from.
    selectedOrganizationId_ = organizations.front().id;
    organizations_ = std::move(organizations);
    projects_ = std::move(projects);
  }
  notify();
}

// Returns whether the screen has something new to show. That includes a failure, which sets
// errorMessage_ and does not throw.
Task<bool> AuthSessionService::refreshProjectsForSelectedOrganization() {
  if (!accessToken_) co_return false;
  if (!selectedOrganizationId_) {
    const bool changed = !projects_.empty();
    projects_.clear();
    if (changed) notify();
    co_return changed;
  }
  std::exception_ptr failure;
  try {
    auto projects = co_await loadProjects(*selectedOrganizationId_);
    errorMessage_.reset();
    const bool changed = !projectListsEqual(projects, projects_);
    // Replaced even when the lists count as equal: projectListsEqual ignores the icon, and this
    // keeps its latest address without announcing a change.
    projects_ = std::move(projects);
    if (changed) notify();
    co_return changed;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const BackendRequestException& error) {
    errorMessage_ = error.message();
  } catch (...) {
    errorMessage_ = connectionErrorMessage();
  }
  notify();
  co_return true;
}

Task<void> AuthSessionService::selectOrganization(std::string organizationId) {
  // Selecting the current organization again does nothing, not even a reload.
  if (selectedOrganizationId_ == organizationId) co_return;
  // The selection changes before the projects arrive and stays when loading them fails. A caller
  // that kept the former id and projects can put them back with restoreOrganizationSelection.
  selectedOrganizationId_ = organizationId;
  errorMessage_.reset();
  std::exception_ptr failure;
  try {
    projects_ = co_await loadProjects(organizationId);
  } catch (...) {
    failure = std::current_exception();
  }
  notify();
  if (failure) std::rethrow_exception(failure);
}

void AuthSessionService::restoreOrganizationSelection(std::optional<std::string> organizationId,
                                                      std::vector<UserProject> projects) {
  // Takes both values as given and asks the backend for nothing; the caller answers for their
  // belonging together. Listeners are told once, after both are set.
  selectedOrganizationId_ = std::move(organizationId);
  projects_ = std::move(projects);
  notify();
}

std::optional<UserOrganization> AuthSessionService::selectedOrganization() const {
  // Empty as well when an id is selected that the loaded list does not contain.
  if (!selectedOrganizationId_) return std::nullopt;
  for (const auto& organization : organizations_) {
    if (organization.id == *selectedOrganizationId_) return organization;
  }
  return std::nullopt;
}

// Finds the organization that a workspace belongs to and selects it. Failures are logged and come
// back as false, so callers need not catch them.
Task<bool> AuthSessionService::selectOrganizationForWorkspacePlatformId(std::string workspaceId) {
  const std::string wanted = app::trim(workspaceId);
  if (wanted.empty() || !accessToken_) co_return false;
  try {
    auto workspaces = co_await getJsonList("/my/workspaces");
    for (const auto& workspace : workspaces) {
      if (app::trim(runtime::optionalString(workspace, "id").value_or("")) != wanted) continue;
      const std::string organizationId = app::trim(runtime::optionalString(workspace, "organizationId").value_or(""));
      if (organizationId.empty()) co_return false;
      // Returns at once when this organization is already selected, which still counts as success.
      co_await selectOrganization(organizationId);
      co_return true;
    }
  } catch (...) {
    AppLogger::error("[AuthSession] selectOrganizationForWorkspacePlatformId failed", std::current_exception());
  }
  co_return false;
}

std::optional<UserProject> AuthSessionService::projectById(const std::string& projectId) const {
  const std::string wanted = app::trim(projectId);
  if (wanted.empty()) return std::nullopt;
  // Searches only the loaded projects, those of the selected organization, and returns a copy.
  for (const auto& project : projects_) {
    if (project.id == wanted) return project;
  }
  return std::nullopt;
}

Task<ProjectCloneRepositoriesPayload> AuthSessionService::fetchProjectCloneRepositories(std::string projectId) {
  // Trimmed before pathSegment, which would turn surrounding blanks into "%20" and ask for another
  // id.
  const std::string id = app::trim(projectId);
  if (id.empty()) throw BackendRequestException(kProjectIdMissing);
  auto json = co_await getJson("/my/local-app/projects/" + pathSegment(id) + "/clone-repositories");
  co_return ProjectCloneRepositoriesPayload::fromJson(json);
}

Task<Json> AuthSessionService::registerDeveloperComputer(std::string deviceId, std::string displayName,
                                                         std::string organizationId, std::string applicationVersion) {
  Json body{{"deviceId", deviceId}};
  // A blank name or version is left out of the body instead of being sent empty.
  if (auto name = app::trim(displayName); !name.empty()) body["displayName"] = name;
  if (auto version = app::trim(applicationVersion); !version.empty()) body["kestrixVersion"] = version;
  body["operatingSystem"] = "linux";
  co_return co_await postJson("/my/organizations/" + pathSegment(organizationId) + "/computers/register",
                              std::move(body));
}

Task<void> AuthSessionService::updateDeveloperComputer(std::string computerId, bool remoteDevEnabled) {
  Json body{{"remoteDevEnabled", remoteDevEnabled}};
  // The decoded answer is dropped; decoding still matters, as it turns an error status or an
  // answer that is no object into an exception.
  co_await patchJson("/my/computers/" + pathSegment(computerId) + "/update-computer", std::move(body));
}

Task<std::string> AuthSessionService::establishRemoteDevelopmentBrowserSession(std::string returnUrl) {
  Json body{{"returnUrl", std::move(returnUrl)}};
  auto response = co_await postJson("/auth/remote-development/session", std::move(body));
  auto url = runtime::optionalString(response, "establishUrl");
  // A success status without an address is treated as a failure, so the caller always gets text it
  // can open.
  if (isBlank(url)) throw BackendRequestException(kRemoteSessionFailed);
  co_return app::trim(*url);
}

Task<NativeAppGitTokenResult> AuthSessionService::ensureNativeAppGitToken(std::string hostname, bool hasLocalToken) {
  if (isBlank(accessToken_)) throw BackendRequestException("Nicht angemeldet.");
  Json body{{"hostname", std::move(hostname)}, {"hasLocalToken", hasLocalToken}};
  // Does not use postJson, because this call has its own error texts for the user.
  auto response =
      co_await sendAuthenticatedRequest(HttpRequest::post(backendUrl() + "/my/gitlab-tokens/ensure-native-app").withJson(body));
  // Parsed without throwing: an error page that is no JSON leads to the general text with the
  // status below and not to a parse error.
  auto parsed = runtime::tryParse(response.body);
  if (response.ok()) {
    if (!parsed || !parsed->is_object()) throw BackendRequestException("Unerwartete Backend-Antwort.");
    co_return NativeAppGitTokenResult::fromJson(*parsed);
  }
  if (parsed && parsed->is_object()) {
    auto message = runtime::optionalString(*parsed, "message");
    if (message && !app::trim(*message).empty()) throw BackendRequestException(*message, response.status);
  }
  throw BackendRequestException(
      "GitLab Token konnte nicht vorbereitet werden (HTTP " + std::to_string(response.status) + ").", response.status);
}

std::string AuthSessionService::resolveBackendMediaUrl(const std::optional<std::string>& url) {
  const std::string text = app::trim(url.value_or(""));
  if (text.empty()) return text;
  // Complete addresses pass unchanged; everything else counts as a path on the backend.
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://")) return text;
  std::string base = backendUrl();
  if (base.ends_with('/')) base.pop_back();
  // Exactly one slash joins the parts: for a base "B" or "B/", both "/m/a.png" and "m/a.png" give
  // "B/m/a.png".
  return text.starts_with('/') ? base + text : base + "/" + text;
}

}  // namespace lumora::session
