#include "net/connection_pool.h"

namespace lumora::net {

namespace {
constexpr gint64 kFreshFor = 100 * 1000;  // microseconds
}  // namespace

std::unique_ptr<Socket> ConnectionPool::take(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  const gint64 now = g_get_monotonic_time();
  const gint64 oldest = now - static_cast<gint64>(options_.idleTimeout.count()) * 1000;
  while (!list.empty()) {
    Idle entry = std::move(list.front());
    list.pop_front();
    if (entry.since < oldest) continue;
    // Upstreams close idle connections after seconds, not moments: a connection back for
    // less than kFreshFor skips the probe (a system call per request under load), and the
    // one retry covers the rare miss.
    if (now - entry.since < kFreshFor || !entry.socket->idleConnectionBroken()) return std::move(entry.socket);
  }
  return nullptr;
}

void ConnectionPool::give(const std::string& key, std::unique_ptr<Socket> socket) {
  if (options_.maxIdlePerUpstream == 0) return;
  auto& list = idle_[key];
  list.push_front({std::move(socket), g_get_monotonic_time()});
  while (list.size() > options_.maxIdlePerUpstream) list.pop_back();
}

std::unique_ptr<char[]> ConnectionPool::takeBuffer() {
  if (buffers_.empty()) return std::unique_ptr<char[]>(new char[kBufferSize]);
  auto buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void ConnectionPool::returnBuffer(std::unique_ptr<char[]> buffer) {
  if (buffers_.size() < options_.maxIdlePerUpstream) buffers_.push_back(std::move(buffer));
}

std::size_t ConnectionPool::idleCount(const std::string& key) const {
  auto found = idle_.find(key);
  return found == idle_.end() ? 0 : found->second.size();
}

}  // namespace lumora::net
