/*
 * Sends HTTP requests over a libsoup session as coroutines, either collecting the body in memory
 * up to a limit or streaming it into a new file. A request becomes a SoupMessage once its URL and
 * headers have been checked, and the response is then read chunk by chunk. ExchangeCancellable
 * passes cancels on to the send until the headers arrive; body reads get them directly. A failure
 * during the exchange is held until the stream, and for downloads the partial file, has been dealt
 * with, then rethrown. Header lists and form encoding are plain helpers beside this path.
 */
#include "runtime/http_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/cancellable.h"
#include "runtime/errors.h"

namespace lumora::runtime {

// ---- Headers and forms ----------------------------------------------------------------

bool headerNameEquals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so a name never matches a longer one that starts with it. Only ASCII
  // letters are folded, whatever the locale.
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  // remove has to see name before it is moved from. Every entry of that name goes, in any letter
  // case, and the new one lands at the end of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return headerNameEquals(entry.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  // The first match wins when a name is repeated; getAll serves fields such as Set-Cookie that may
  // come several times.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return headerNameEquals(entry.first, name); });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (headerNameEquals(key, name)) values.push_back(value);
  }
  return values;
}

namespace {

void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The shift below needs an unsigned byte, as a negative char would give a negative index into
    // kHex. The two UTF-8 bytes of "é" become %C3%A9.
    auto byte = static_cast<unsigned char>(ch);
    if (g_ascii_isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
}

// A '%' without two hex digits behind it stays as it is, so malformed input never fails: "%41"
// gives 4 * 16 + 1 = 65, an "A", while "100%" comes back unchanged.
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string encodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // After the first field out is never empty, even if name and value were, since the '=' has
    // been written.
    if (!out.empty()) out += '&';
    appendFormEncoded(out, name);
    out += '=';
    appendFormEncoded(out, value);
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded %26 or %3D inside a value can't act as a
// separator. Empty pieces are skipped and only the first '=' divides: "a=b=c&&d" gives a with
// "b=c" and d with an empty value.
FormFields decodeForm(std::string_view encoded) {
  FormFields fields;
  while (!encoded.empty()) {
    auto end = encoded.find('&');
    auto piece = encoded.substr(0, end);
    encoded = end == std::string_view::npos ? std::string_view{} : encoded.substr(end + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(formDecode(piece), std::string{});
    } else {
      fields.emplace_back(formDecode(piece.substr(0, eq)), formDecode(piece.substr(eq + 1)));
    }
  }
  return fields;
}

// ---- Shared libsoup plumbing --------------------------------------------------------------

namespace detail {

Deadline::Deadline(std::chrono::milliseconds limit, GCancellable* target) : target_(target) {
  // Zero or less means no limit: no timer is started, so nothing will ever expire.
  if (limit.count() <= 0) return;
  // GLib takes the interval as a guint, so a longer limit is clamped instead of wrapping round to
  // a short one.
  auto ms = std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<guint>::max());
  // The timer holds a plain pointer to this object, which must stay at its address while the timer
  // runs.
  timer_ = SourceHandle(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &Deadline::onExpired, this, nullptr));
}

gboolean Deadline::onExpired(gpointer data) {
  auto* self = static_cast<Deadline*>(data);
  self->timer_.release();
  // Set ahead of the cancel, because cancelling runs the connected handlers at once and
  // throwRequestError tells a time-out from a caller's cancel by this flag.
  self->expired_ = true;
  g_cancellable_cancel(self->target_);
  return G_SOURCE_REMOVE;
}

HttpHeaders headersFromSoup(SoupMessageHeaders* headers) {
  // Repeated fields stay separate entries, and names and values are copied out of the message.
  HttpHeaders out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.add(name, value);
  return out;
}

namespace {
bool isHeaderToken(std::string_view name) {
  // Accepts the characters HTTP allows in a field name. A space, a colon, a control character or a
  // non-ASCII byte makes the name invalid.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return g_ascii_isalnum(ch) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}
}  // namespace

void appendHeaders(SoupMessageHeaders* target, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // libsoup drops bad fields with a warning; a caller that built one wants to know.
    if (!isHeaderToken(name)) throw std::invalid_argument("Invalid HTTP header name \"" + name + "\"");
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it. A line break could start another header field, and c_str() below would cut
    // the value at a NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("HTTP header " + name + " contains a line break or NUL");
    }
    soup_message_headers_append(target, name.c_str(), value.c_str());
  }
}

std::string urlForMessages(GUri* uri) {
  // User info, query and fragment are passed as null and so left out, since they can carry
  // credentials. Scheme, host, port and path are what an error text gets to show.
  GCharPtr joined(g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri),
                             g_uri_get_port(uri), g_uri_get_path(uri), nullptr, nullptr));
  return joined ? joined.get() : "";
}

std::string urlForMessages(std::string_view url) {
  std::string copy(url);
  GUriPtr uri(g_uri_parse(copy.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
  return uri ? urlForMessages(uri.get()) : "(invalid URL)";
}

GUriPtr parseUrl(const std::string& url, std::initializer_list<std::string_view> schemes) {
  // GLib's parse errors quote the whole URL; ours do not, since it may hold a secret.
  GUriPtr uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
  if (!uri) throw std::invalid_argument("Invalid URL: not an absolute URL");
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') throw std::invalid_argument("Invalid URL: no host in " + urlForMessages(uri.get()));
  // GLib returns the scheme in lower case, so the entries of schemes must be lower case too; a URL
  // written with "HTTPS" matches "https".
  std::string scheme = g_uri_get_scheme(uri.get());
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    throw std::invalid_argument("Unsupported URL scheme \"" + scheme + "\" in " + urlForMessages(uri.get()));
  }
  return uri;
}

std::string durationText(std::chrono::milliseconds duration) {
  // Seconds are used only when nothing is lost: 30000 ms reads "30 s", 1500 ms stays "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

namespace {
std::string describeTlsErrors(GTlsCertificateFlags flags) {
  static constexpr std::pair<GTlsCertificateFlags, const char*> kReasons[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "issued by an unknown authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "does not match the host name"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "uses an insecure algorithm"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "could not be verified"},
  };
  std::string text;
  for (auto [flag, reason] : kReasons) {
    if ((flags & flag) == 0) continue;
    // The first reason brings the word "certificate", later ones a comma: "certificate issued by
    // an unknown authority, expired". With no flag set the text stays empty and the caller adds
    // nothing.
    text += text.empty() ? "certificate " : ", ";
    text += reason;
  }
  return text;
}
}  // namespace

void throwRequestError(GError* error, const std::string& what, GCancellable* callerCancellable,
                       const Deadline& deadline, std::chrono::milliseconds limit, SoupMessage* message) {
  // Takes ownership of error, which is freed on every way out. A null error is reported as a
  // cancel.
  GErrorPtr owned(error);
  // Expiry is tested before cancellation because a deadline works by cancelling, so its error
  // looks like any other cancel. The caller's cancellable is asked as well as the error, so a
  // cancel that surfaces as some other failure still ends as CancelledError.
  if (deadline.expired()) throw TimeoutError(what + " timed out after " + durationText(limit));
  if (isCancelled(callerCancellable) || error == nullptr ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    throw CancelledError();
  }
  std::string text = what + " failed: " + (error->message != nullptr ? error->message : "unknown error");
  if (error->domain == G_TLS_ERROR && message != nullptr) {
    // The certificate flags are read from the message, so without one the text simply lacks the
    // reasons.
    auto reasons = describeTlsErrors(soup_message_get_tls_peer_certificate_errors(message));
    if (!reasons.empty()) text += " (" + reasons + ")";
  }
  throw HttpTransportError(error->domain, error->code, text);
}

GObjectPtr<SoupSession> makeSession(const HttpClientOptions& options) {
  // No socket time-out of libsoup's own: requests carry their deadlines, and a download
  // body has none on purpose.
  auto session = adoptRef(soup_session_new_with_options(
      "user-agent", options.userAgent.c_str(), "max-conns", static_cast<int>(options.maxConnections),
      "max-conns-per-host", static_cast<int>(options.maxConnectionsPerHost), "timeout", 0u, nullptr));
  if (options.tlsDatabase != nullptr) soup_session_set_tls_database(session.get(), options.tlsDatabase);
  return session;
}

}  // namespace detail

// ---- Requests and responses --------------------------------------------------------------

HttpRequest HttpRequest::make(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// Appends, so a second call with the same name adds a second field. Like the other with... methods
// it returns the request itself, for chaining.
HttpRequest& HttpRequest::withHeader(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::withBody(std::string bytes, std::string type) {
  body = std::move(bytes);
  contentType = std::move(type);
  return *this;
}

HttpRequest& HttpRequest::withJson(const nlohmann::ordered_json& json) {
  // dump throws when a string in json is not valid UTF-8, so such a request fails here, before
  // anything is sent.
  return withBody(json.dump(), "application/json");
}

HttpRequest& HttpRequest::withForm(const FormFields& fields) {
  return withBody(encodeForm(fields), "application/x-www-form-urlencoded");
}

HttpRequest& HttpRequest::withTimeout(std::chrono::milliseconds limit) {
  // sendOn hands this to a Deadline, so zero or less turns the limit off. It covers headers and
  // body together.
  timeout = limit;
  return *this;
}

HttpRequest& HttpRequest::withMaxResponseBytes(std::uint64_t limit) {
  // Applies to the body as it is read, after libsoup has decompressed it. A body of exactly this
  // size is accepted.
  maxResponseBytes = limit;
  return *this;
}

nlohmann::ordered_json HttpResponse::json() const {
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("HTTP " + std::to_string(status) + " response is not valid JSON: " + e.what());
  }
}

void HttpResponse::throwIfError(std::string_view what) const {
  if (ok()) return;
  throw HttpStatusError(status, reason, std::string(what) + " failed: HTTP " + std::to_string(status) + " " + reason);
}

namespace {

constexpr gsize kDownloadChunkSize = 64 * 1024;

GObjectPtr<SoupMessage> buildMessage(const HttpRequest& request) {
  if (request.method.empty()) throw std::invalid_argument("HTTP request without a method");
  auto uri = detail::parseUrl(request.url, {"http", "https"});
  auto message = adoptRef(soup_message_new_from_uri(request.method.c_str(), uri.get()));
  detail::appendHeaders(soup_message_get_request_headers(message.get()), request.headers);
  // A type with no bytes still sets a body, of length zero, and bytes with no type go out as
  // generic binary data. With neither, no body is set.
  if (!request.body.empty() || !request.contentType.empty()) {
    // g_bytes_new copies the body, so the message does not depend on request staying alive.
    GBytesPtr bytes(g_bytes_new(request.body.data(), request.body.size()));
    const char* type = request.contentType.empty() ? "application/octet-stream" : request.contentType.c_str();
    soup_message_set_request_body_from_bytes(message.get(), type, bytes.get());
  }
  return message;
}

std::string describeRequest(const HttpRequest& request) {
  return request.method + " " + detail::urlForMessages(request.url);
}

std::string reasonOf(SoupMessage* message) {
  const char* reason = soup_message_get_reason_phrase(message);
  return reason != nullptr ? reason : "";
}

// Gives a length only when it counts the same bytes that the body reads will yield. A chunked
// response, for one, has none.
std::optional<std::uint64_t> announcedLength(SoupMessage* message) {
  auto* headers = soup_message_get_response_headers(message);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  // libsoup decodes compressed bodies, so the length on the wire says nothing about ours.
  if (soup_message_headers_get_one(headers, "Content-Encoding") != nullptr) return std::nullopt;
  return static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
}

// The cancellable libsoup watches for one exchange. It takes a cancel from `trigger` (the
// caller's, or a deadline's) only while the response headers are not in yet: libsoup 3.2
// crashes when that cancellable fires between the headers' arrival and the completion of
// soup_session_send_async, as the finished task then drops the unread body stream. A later
// cancel still reaches the body reads through `trigger`, and dropResponse ends the exchange.
class ExchangeCancellable {
 public:
  // A cancel travels from trigger through link_ to own_, and only own_ is given to the send. Both
  // signal handlers carry a pointer to this object, so it is not copyable and must be destroyed
  // before message is.
  ExchangeCancellable(GCancellable* trigger, SoupMessage* message)
      : message_(message), trigger_(trigger), link_(trigger, [this] { onTriggered(); }) {
    gotHeaders_ =
        g_signal_connect_swapped(message, "got-headers", G_CALLBACK(&ExchangeCancellable::onGotHeaders), this);
    // A redirect or an authentication retry sends the request again and waits anew.
    restarted_ = g_signal_connect_swapped(message, "restarted", G_CALLBACK(&ExchangeCancellable::onRestarted), this);
  }
  ExchangeCancellable(const ExchangeCancellable&) = delete;
  ExchangeCancellable& operator=(const ExchangeCancellable&) = delete;
  ~ExchangeCancellable() {
    // A signal emitted later on the message would otherwise call into a destroyed object.
    g_signal_handler_disconnect(message_, gotHeaders_);
    g_signal_handler_disconnect(message_, restarted_);
  }

  GCancellable* get() const { return own_.get(); }

 private:
  void onTriggered() {
    // A cancel that comes once the headers are in is not recorded here; onRestarted asks trigger_
    // about it again.
    if (!headersIn_) own_.cancel();
  }
  static void onGotHeaders(ExchangeCancellable* self) { self->headersIn_ = true; }
  static void onRestarted(ExchangeCancellable* self) {
    self->headersIn_ = false;
    // Picks up a cancel that onTriggered passed over between the earlier response's headers and
    // this restart. Without it, the repeated request would run on although its trigger has already
    // fired.
    if (isCancelled(self->trigger_)) self->own_.cancel();
  }

  SoupMessage* message_;
  GCancellable* trigger_;
  Cancellable own_;
  bool headersIn_ = false;
  // Declared after own_ and headersIn_, which its callback uses. Members are built in this order
  // and destroyed in reverse, so the callback never meets them unbuilt or gone.
  CancelConnection link_;
  gulong gotHeaders_ = 0;
  gulong restarted_ = 0;
};

// Ends a response whose body will not be read to its end. Cancelling the message drops
// its connection first; closing the stream (or letting its last reference go) would
// otherwise try to read the rest of the body.
Task<void> dropResponse(GInputStream* in, GCancellable* exchange) {
  // Callers pass the exchange's own cancellable and come here only with a stream in hand. The send
  // has therefore completed, and the wait for headers that ExchangeCancellable guards is over.
  g_cancellable_cancel(exchange);
  detail::AsyncSlot slot;
  // Runs without a cancellable, and the finish call ignores errors: the close must complete, and a
  // failure in it must not hide the one that led here.
  g_input_stream_close_async(in, G_PRIORITY_DEFAULT, nullptr, &detail::AsyncSlot::onReady, &slot);
  GAsyncResult* closed = co_await slot;
  g_input_stream_close_finish(in, closed, nullptr);
}

[[noreturn]] void throwTooLarge(const std::string& what, std::uint64_t limit, std::optional<std::uint64_t> announced) {
  // With a limit of 100 and no announced length, the message ends in "larger than the limit of 100
  // bytes (more)".
  std::string size = announced ? std::to_string(*announced) + " bytes" : "more";
  throw HttpResponseTooLargeError(limit, what + " failed: the response body is larger than the limit of " +
                                             std::to_string(limit) + " bytes (" + size + ")");
}

// Parameters are taken by value so that the coroutine's frame keeps session, request and caller
// alive across suspensions. An HTTP error status is a normal result here: a 404 is returned, and
// throwIfError is there for callers who want an exception.
Task<HttpResponse> sendOn(GObjectPtr<SoupSession> session, HttpRequest request, GObjectPtr<GCancellable> caller) {
  throwIfCancelled(caller.get());
  auto message = buildMessage(request);
  const auto what = describeRequest(request);
  const std::uint64_t limit = request.maxResponseBytes;
  // The caller's cancel and the deadline both arrive at cancellable, and exchange forwards them to
  // the send. The order of declaration matters: each later object uses earlier ones and is
  // destroyed before them.
  LinkedCancellable cancellable(caller.get());
  detail::Deadline deadline(request.timeout, cancellable.get());
  ExchangeCancellable exchange(cancellable.get(), message.get());

  GObjectPtr<GInputStream> in;
  {
    detail::AsyncSlot slot;
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, exchange.get(),
                            &detail::AsyncSlot::onReady, &slot);
    GAsyncResult* started = co_await slot;
    GError* error = nullptr;
    in = adoptRef(soup_session_send_finish(session.get(), started, &error));
    if (!in) {
      deadline.stop();
      detail::throwRequestError(error, what, caller.get(), deadline, request.timeout, message.get());
    }
  }

  HttpResponse response;
  response.status = static_cast<int>(soup_message_get_status(message.get()));
  response.reason = reasonOf(message.get());
  response.headers = detail::headersFromSoup(soup_message_get_response_headers(message.get()));
  // co_await is not allowed inside a catch handler, so the exception is kept here and the response
  // is dropped after the try block.
  std::exception_ptr failure;
  try {
    const auto announced = announcedLength(message.get());
    // Checked before the reservation, so the length a server claims can't make us allocate beyond
    // the limit.
    if (announced && *announced > limit) throwTooLarge(what, limit, announced);
    if (announced) response.body.reserve(static_cast<std::size_t>(*announced));
    for (;;) {
      GBytesPtr chunk;
      {
        detail::AsyncSlot slot;
        // Reads take cancellable, not exchange, which ignores its trigger once the headers are in.
        // This is how the caller and the deadline still stop a body.
        g_input_stream_read_bytes_async(in.get(), kDownloadChunkSize, G_PRIORITY_DEFAULT, cancellable.get(),
                                        &detail::AsyncSlot::onReady, &slot);
        GAsyncResult* read = co_await slot;
        GError* error = nullptr;
        chunk.reset(g_input_stream_read_bytes_finish(in.get(), read, &error));
        if (!chunk) detail::throwRequestError(error, what, caller.get(), deadline, request.timeout, message.get());
      }
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
      // An empty chunk marks the end of the stream; a null one, handled above, marks a failure.
      if (size == 0) break;
      // Tested before the append: with a limit of 100 and 90 bytes held, a chunk of 10 is taken
      // and one of 11 throws. Chunked and compressed bodies depend on this test, as they announce
      // no usable length.
      if (response.body.size() + size > limit) throwTooLarge(what, limit, announced);
      response.body.append(data, size);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The exchange is decided by now, so the timer must not fire during the clean-up below.
  deadline.stop();
  if (!failure) co_return response;

  co_await dropResponse(in.get(), exchange.get());
  std::rethrow_exception(failure);
}

// Takes ownership of error, which must not be null. A cancel becomes CancelledError; anything else
// keeps its domain and code and gains the action and path.
[[noreturn]] void throwFileError(GError* error, const std::string& action, const std::string& path) {
  GErrorPtr owned(error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw CancelledError();
  throw GioError(error->domain, error->code, action + " " + path + " failed: " + error->message);
}

Task<DownloadResult> downloadOn(GObjectPtr<SoupSession> session, std::string url, std::string path,
                                DownloadProgress progress, GObjectPtr<GCancellable> caller,
                                std::chrono::milliseconds startLimit, HttpHeaders headers) {
  throwIfCancelled(caller.get());
  auto request = HttpRequest::get(std::move(url));
  request.headers = std::move(headers);
  auto message = buildMessage(request);
  const auto what = describeRequest(request);

  auto file = adoptRef(g_file_new_for_path(path.c_str()));
  GObjectPtr<GFileOutputStream> out;
  {
    detail::AsyncSlot slot;
    // The file is made before any request goes out. Creation fails if path already exists, and
    // that error leaves ahead of the try block, so the clean-up at the end only deletes a file
    // created here.
    g_file_create_async(file.get(), G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT, caller.get(),
                        &detail::AsyncSlot::onReady, &slot);
    GError* error = nullptr;
    out = adoptRef(g_file_create_finish(file.get(), co_await slot, &error));
    if (!out) throwFileError(error, "Creating download file", path);
  }
  auto* sink = G_OUTPUT_STREAM(out.get());

  DownloadResult result;
  result.path = path;
  std::exception_ptr failure;
  // Kept apart from caller because the start deadline cancels it, and the caller's own cancellable
  // must not be cancelled by a time-out. Body reads and file writes use caller directly.
  LinkedCancellable startCancellable(caller.get());
  ExchangeCancellable exchange(startCancellable.get(), message.get());
  GObjectPtr<GInputStream> in;
  try {
    {
      // Only the wait for the response headers is limited; the body may take its time.
      detail::Deadline deadline(startLimit, startCancellable.get());
      detail::AsyncSlot slot;
      soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, exchange.get(),
                              &detail::AsyncSlot::onReady, &slot);
      GAsyncResult* started = co_await slot;
      deadline.stop();
      GError* error = nullptr;
      in = adoptRef(soup_session_send_finish(session.get(), started, &error));
      if (!in) detail::throwRequestError(error, what, caller.get(), deadline, startLimit, message.get());
    }
    result.status = static_cast<int>(soup_message_get_status(message.get()));
    result.headers = detail::headersFromSoup(soup_message_get_response_headers(message.get()));
    // Unlike sendOn, this throws for a status outside 200 to 299, so that an error page is never
    // stored as the download.
    if (result.status < 200 || result.status >= 300) {
      throw HttpStatusError(result.status, reasonOf(message.get()),
                            what + " failed: HTTP " + std::to_string(result.status) + " " + reasonOf(message.get()));
    }
    const auto total = announcedLength(message.get());
    // The first call reports 0 bytes and the total, if known. progress runs inside the try block,
    // so an exception from it ends the download and removes the file.
    if (progress) progress(0, total);

    // A zero limit starts no timer. This object only fills throwRequestError's parameter, so a
    // body failure comes out as a cancel or a transport error, not as a time-out.
    const detail::Deadline noDeadline(std::chrono::milliseconds(0), nullptr);
    for (;;) {
      GBytesPtr chunk;
      {
        detail::AsyncSlot slot;
        g_input_stream_read_bytes_async(in.get(), kDownloadChunkSize, G_PRIORITY_DEFAULT, caller.get(),
                                        &detail::AsyncSlot::onReady, &slot);
        GError* error = nullptr;
        chunk.reset(g_input_stream_read_bytes_finish(in.get(), co_await slot, &error));
        if (!chunk) detail::throwRequestError(error, what, caller.get(), noDeadline, {}, message.get());
      }
      gsize size = 0;
      const void* data = g_bytes_get_data(chunk.get(), &size);
      if (size == 0) break;
      {
        detail::AsyncSlot slot;
        // Reading and writing take turns, so one chunk at a time is held and a slow disk slows the
        // reading. data points into chunk, which has to outlive this write.
        g_output_stream_write_all_async(sink, data, size, G_PRIORITY_DEFAULT, caller.get(), &detail::AsyncSlot::onReady,
                                        &slot);
        GError* error = nullptr;
        GAsyncResult* written = co_await slot;
        if (!g_output_stream_write_all_finish(sink, written, nullptr, &error)) {
          throwFileError(error, "Writing", path);
        }
      }
      // write_all succeeds only when the whole chunk is written, so size counts in full.
      result.bytes += size;
      if (progress) progress(result.bytes, total);
    }
    // Catches a response that broke off, such as 800 of 1000 bytes. Without an announced length
    // there is nothing to compare with.
    if (total && result.bytes != *total) {
      throw HttpTransportError(G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                               what + " failed: the response ended after " + std::to_string(result.bytes) + " of " +
                                   std::to_string(*total) + " bytes");
    }
    {
      detail::AsyncSlot slot;
      g_output_stream_close_async(sink, G_PRIORITY_DEFAULT, caller.get(), &detail::AsyncSlot::onReady, &slot);
      GError* error = nullptr;
      GAsyncResult* closed = co_await slot;
      // Some write errors show up only on closing, so the download counts as complete only after
      // this succeeds.
      if (!g_output_stream_close_finish(sink, closed, &error)) throwFileError(error, "Closing", path);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;

  // in is null when the send itself failed, and then there is no response to drop.
  if (in) co_await dropResponse(in.get(), exchange.get());
  // Not cancellable: the partial file goes even when the caller has given up.
  if (!g_output_stream_is_closed(sink)) {
    detail::AsyncSlot slot;
    g_output_stream_close_async(sink, G_PRIORITY_DEFAULT, nullptr, &detail::AsyncSlot::onReady, &slot);
    g_output_stream_close_finish(sink, co_await slot, nullptr);
  }
  {
    detail::AsyncSlot slot;
    // The stream is closed before the file is deleted. Errors from either step are ignored, so the
    // caller gets the failure that started the clean-up.
    g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, nullptr, &detail::AsyncSlot::onReady, &slot);
    g_file_delete_finish(file.get(), co_await slot, nullptr);
  }
  std::rethrow_exception(failure);
}

}  // namespace

// ---- HttpClient -----------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : session_(detail::makeSession(options)) {}

HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::send(HttpRequest request, GCancellable* cancellable) {
  // The coroutine gets its own references to session and cancellable, so a request in flight does
  // not depend on this client or the caller keeping theirs.
  return sendOn(addRef(session_.get()), std::move(request), addRef(cancellable));
}

Task<DownloadResult> HttpClient::download(std::string url, std::string destinationPath, DownloadProgress progress,
                                          GCancellable* cancellable, std::chrono::milliseconds responseStartTimeout,
                                          HttpHeaders headers) {
  // responseStartTimeout limits only the wait for the response headers, and zero or less waits
  // without limit. As in send, the references taken here keep session and cancellable alive.
  return downloadOn(addRef(session_.get()), std::move(url), std::move(destinationPath), std::move(progress),
                    addRef(cancellable), responseStartTimeout, std::move(headers));
}

}  // namespace lumora::runtime
