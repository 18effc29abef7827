#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/upstream.h"

namespace lumora::net {

// Idle upstream connections, newest first, per upstream and bounded. A connection is
// checked when taken: one the upstream has closed, or that sat too long, is dropped.
class ConnectionPool {
 public:
  explicit ConnectionPool(UpstreamClientOptions options) : options_(std::move(options)) {}

  std::unique_ptr<Socket> take(const std::string& key);
  void give(const std::string& key, std::unique_ptr<Socket> socket);
  void clear() { idle_.clear(); }

  // Read buffers outlive single exchanges: allocating 64 KiB per request showed up in
  // profiles.
  std::unique_ptr<char[]> takeBuffer();
  void returnBuffer(std::unique_ptr<char[]> buffer);
  static constexpr std::size_t kBufferSize = 64 * 1024;

  std::size_t idleCount(const std::string& key) const;
  std::size_t opened() const { return opened_; }
  void countOpened() { ++opened_; }
  const UpstreamClientOptions& options() const { return options_; }

 private:
  struct Idle {
    std::unique_ptr<Socket> socket;
    gint64 since = 0;
  };

  UpstreamClientOptions options_;
  std::map<std::string, std::deque<Idle>> idle_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::size_t opened_ = 0;
};

}  // namespace lumora::net
