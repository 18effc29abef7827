#pragma once

#include <stdexcept>
#include <string>

namespace lumora::net {

// A connection that can no longer carry the exchange: the peer closed or reset it, it
// timed out, it was aborted from our side, or the peer broke the protocol.
class ConnectionError : public std::runtime_error {
 public:
  enum class Kind { closed, reset, timedOut, aborted, refused, protocol };

  ConnectionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace lumora::net
