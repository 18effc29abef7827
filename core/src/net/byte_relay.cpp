/*
 * Relays bytes between two sockets with one pump per direction, each owning its buffer, and
 * finishes once both pumps have ended.
 */
#include "net/byte_relay.h"

#include <memory>
#include <vector>

#include "net/connection_error.h"
#include "runtime/when_all.h"

namespace lumora::net {

namespace {

constexpr std::size_t kRelayBuffer = 64 * 1024;

runtime::Task<void> pump(Socket* from, Socket* to, std::string pending) {
  try {
    if (!pending.empty()) co_await to->writeAll(pending);
    std::unique_ptr<char[]> buffer(new char[kRelayBuffer]);
    for (;;) {
      std::size_t n = co_await from->readSome(buffer.get(), kRelayBuffer);
      // Zero bytes read means the stream has ended.
      if (n == 0) break;
      co_await to->writeAll(std::string_view(buffer.get(), n));
    }
  } catch (const ConnectionError&) {
    // A failed side ends the relay like a closed one.
  }
  // Reached after an end of stream and a ConnectionError alike; aborting both sockets makes the
  // other pump stop too.
  from->abort();
  to->abort();
}

}  // namespace

runtime::Task<void> relayBytes(Socket* first, Socket* second, std::string toSecond, std::string toFirst) {
  std::vector<runtime::Task<void>> directions;
  directions.push_back(pump(first, second, std::move(toSecond)));
  directions.push_back(pump(second, first, std::move(toFirst)));
  co_await runtime::whenAll(std::move(directions));
}

}  // namespace lumora::net
