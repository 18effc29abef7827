#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace lumora::session {

// A failed backend or identity-provider call with something to tell the user: the server's
// own message, or the status line we make up for it. The message is shown unchanged.
class BackendRequestException : public std::runtime_error {
 public:
  explicit BackendRequestException(const std::string& message, std::optional<int> statusCode = std::nullopt)
      : std::runtime_error(message), message_(message), statusCode_(statusCode) {}

  const std::string& message() const { return message_; }
  std::optional<int> statusCode() const { return statusCode_; }

 private:
  std::string message_;
  std::optional<int> statusCode_;
};

// A response body that is not JSON (an HTML error page from a proxy, say). Kept apart from
// BackendRequestException because there is no server message to show; the text names only
// the status, never the body, which may echo a credential.
class BackendResponseParseError : public std::runtime_error {
 public:
  explicit BackendResponseParseError(int status)
      : std::runtime_error("Backend response with status " + std::to_string(status) + " is not valid JSON."),
        status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The sign-in succeeded, but the keyring did not take the credentials: it refused, or it
// stayed locked because the user cancelled its unlock prompt (`promptCancelled`).
class CredentialStoreException : public std::runtime_error {
 public:
  CredentialStoreException(bool promptCancelled, const std::string& detail)
      : std::runtime_error("Credentials could not be stored in the keyring: " + detail),
        promptCancelled_(promptCancelled) {}
  bool promptCancelled() const { return promptCancelled_; }

 private:
  bool promptCancelled_;
};

}  // namespace lumora::session
