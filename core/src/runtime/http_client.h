#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/glib_ptr.h"
#include "runtime/http_types.h"
#include "runtime/task.h"

namespace lumora::runtime {

struct HttpRequest {
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  // Enough for any JSON answer or page we read into memory; larger bodies go to a file
  // through HttpClient::download or set their own limit.
  static constexpr std::uint64_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Raw bytes; sent when not empty or when a content type is set.
  std::string body;
  std::string contentType;
  // From the start of the request to the end of the response body; zero means none.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // The most response body bytes `send` keeps in memory (after any content decoding).
  std::uint64_t maxResponseBytes = kDefaultMaxResponseBytes;

  static HttpRequest get(std::string url) { return make("GET", std::move(url)); }
  static HttpRequest post(std::string url) { return make("POST", std::move(url)); }
  static HttpRequest make(std::string method, std::string url);

  HttpRequest& withHeader(std::string name, std::string value);
  HttpRequest& withBody(std::string bytes, std::string type);
  HttpRequest& withJson(const nlohmann::ordered_json& json);
  HttpRequest& withForm(const FormFields& fields);
  HttpRequest& withTimeout(std::chrono::milliseconds limit);
  HttpRequest& withMaxResponseBytes(std::uint64_t limit);
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  // Raw bytes as received (after any content decoding).
  std::string body;

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  const std::string& text() const { return body; }
  // Throws std::runtime_error naming the problem when the body is not JSON.
  nlohmann::ordered_json json() const;
  // HttpStatusError unless the status is 2xx; `what` leads the message ("Loading the catalogue").
  void throwIfError(std::string_view what) const;
};

// Progress of a download: bytes written so far and the announced size, when known.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadResult {
  std::string path;
  std::uint64_t bytes = 0;
  int status = 0;
  HttpHeaders headers;
};

struct HttpClientOptions {
  std::string userAgent = "LumoraToolbox";
  // libsoup allows 2 by default, which serialises parallel calls to one backend.
  unsigned maxConnectionsPerHost = 16;
  unsigned maxConnections = 64;
  // Certificates to trust instead of the system's; verification stays on either way.
  GTlsDatabase* tlsDatabase = nullptr;
};

// HTTP calls over one SoupSession. Operations keep their own reference to the session,
// so the client may be destroyed while requests are still running; they finish (or fail)
// normally. TLS certificates are always verified.
class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultResponseStartTimeout{30000};

  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole response. Any status is a result; transport
  // failures throw HttpTransportError, running out of time TimeoutError, cancellation
  // through `cancellable` CancelledError, a malformed URL std::invalid_argument. A body
  // above request.maxResponseBytes throws HttpResponseTooLargeError: at once when its
  // Content-Length says so, else as soon as the count passes the limit; nothing more is
  // read and the connection is dropped.
  Task<HttpResponse> send(HttpRequest request, GCancellable* cancellable = nullptr);

  // Streams a response body into a new file at `destinationPath`, chunk by chunk.
  // The file is created exclusively and private (0600): when something already exists at
  // that path the download fails with GioError (G_IO_ERROR_EXISTS) before any request is
  // sent, and the existing file is left alone. `responseStartTimeout` limits only the wait for the
  // response headers; the body may take as long as it takes (cancel to stop it). A
  // non-2xx status throws HttpStatusError. On any failure or cancellation the partial
  // file is removed. `progress` runs once when the response starts and after each chunk;
  // an exception from it aborts the download. A body shorter than its Content-Length is
  // an error; a chunked body cut off between two chunks looks complete to libsoup 3.2.
  Task<DownloadResult> download(std::string url, std::string destinationPath, DownloadProgress progress,
                                GCancellable* cancellable = nullptr,
                                std::chrono::milliseconds responseStartTimeout = kDefaultResponseStartTimeout,
                                HttpHeaders headers = {});

  SoupSession* session() const { return session_.get(); }

 private:
  GObjectPtr<SoupSession> session_;
};

namespace detail {
GObjectPtr<SoupSession> makeSession(const HttpClientOptions& options);
}

}  // namespace lumora::runtime
