#pragma once

#include <gio/gio.h>
#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_development_tunnel_protocol.h"

namespace lumora::remote {

enum class RemoteDevelopmentTunnelConnectionState { disconnected, connecting, connected, reconnecting };

std::string_view toString(RemoteDevelopmentTunnelConnectionState state);

// How the tunnel is doing, for the screens and `kestrix-cli tunnel status`.
struct RemoteDevelopmentTunnelHealth {
  RemoteDevelopmentTunnelConnectionState state = RemoteDevelopmentTunnelConnectionState::disconnected;
  // When a connection to the gateway last opened.
  std::optional<std::chrono::system_clock::time_point> lastConnectedAt;
  // Reconnects scheduled since the tunnel was started.
  std::uint64_t reconnectCount = 0;
  // Why the last connection ended or the last attempt failed ("onDone, code=1001", ...).
  std::string lastCloseReason;
  // Round trip of the last answered WebSocket ping.
  std::optional<std::chrono::microseconds> lastPingRoundTrip;
  // The wait of the reconnect pending now.
  std::optional<std::chrono::milliseconds> nextReconnectDelay;
};

struct RemoteDevelopmentTunnelOptions {
  // The workspace agent that "http" and "ws_connect" messages are replayed to.
  std::string agentAddress = "127.0.0.1";
  std::uint16_t agentPort = 9400;
  // The agent's answer must begin within this time (else the gateway gets a 502), and a body
  // may pause no longer than this.
  std::chrono::milliseconds responseTimeout = std::chrono::seconds(25);

  std::chrono::milliseconds initialReconnectDelay = std::chrono::seconds(1);
  std::chrono::milliseconds maxReconnectDelay = std::chrono::seconds(30);
  std::chrono::milliseconds replacedReconnectDelay = std::chrono::seconds(15);
  // Limits the WebSocket handshake with the gateway.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);

  // WebSocket pings to the gateway: the round trip is the health figure, and a connection
  // that leaves a ping unanswered for `pongTimeout` is replaced. Zero interval: no pings.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(25);
  std::chrono::milliseconds pongTimeout = std::chrono::seconds(60);

  // Frames the gateway sends for a session whose agent WebSocket is still opening are held
  // up to these bounds; beyond them the session is closed.
  std::size_t maxPendingFrames = 1024;
  std::size_t maxPendingBytes = 16 * 1024 * 1024;

  // Work the gateway may hand over at once. Beyond `maxRequestsInFlight` "http" messages are
  // queued (up to `maxQueuedRequests` and `maxQueuedRequestBytes` of message text) and past
  // that answered 503 at once; beyond `maxSessions` a "ws_connect" is closed again. Answers
  // being collected hold at most `maxHeldAnswerBytes` of Base64 together; one that would go
  // past it is answered 503.
  std::size_t maxRequestsInFlight = 32;
  std::size_t maxQueuedRequests = 512;
  std::size_t maxQueuedRequestBytes = 64 * 1024 * 1024;
  std::size_t maxSessions = 256;
  std::uint64_t maxHeldAnswerBytes = 256ULL * 1024 * 1024;

  // The largest message taken from the gateway: room for a 128 MiB body in Base64 and the
  // JSON around it.
  std::uint64_t maxGatewayMessageBytes = 176ULL * 1024 * 1024;
  // The largest message taken from an agent WebSocket; its Base64 must fit a gateway message.
  std::uint64_t maxAgentMessageBytes = 128ULL * 1024 * 1024;

  // Certificates to trust for a wss: gateway instead of the system's; verification stays on.
  GTlsDatabase* tlsDatabase = nullptr;
  // Now, for the health record.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Keeps one outgoing WebSocket to the platform's remote-development gateway, so browsers reach
// the local workspace agent without any inbound connection. The gateway sends HTTP requests
// and WebSocket sessions as JSON messages; each is replayed against the agent and the answers
// and frames go back. The tunnel reconnects by itself with a back-off (1 s doubling to 30 s,
// 15 s after a newer connection replaced it).
//
// Observable: `signalChanged` fires when the connection state changes, `signalHealthChanged`
// when any health figure does. A generation counter makes stale connection attempts, ends of
// old connections and old timers harmless; answers to requests of an ended connection are
// dropped rather than sent on the next one.
class RemoteDevelopmentTunnelService {
 public:
  using State = RemoteDevelopmentTunnelConnectionState;
  using Identity = RemoteDevelopmentTunnelIdentity;
  using Options = RemoteDevelopmentTunnelOptions;

  explicit RemoteDevelopmentTunnelService(Options options = {});
  ~RemoteDevelopmentTunnelService();
  RemoteDevelopmentTunnelService(const RemoteDevelopmentTunnelService&) = delete;
  RemoteDevelopmentTunnelService& operator=(const RemoteDevelopmentTunnelService&) = delete;

  sigc::signal<void()>& signalChanged();
  sigc::signal<void()>& signalHealthChanged();

  State connectionState() const;
  RemoteDevelopmentTunnelHealth health() const;

  // Connects as `identity` to the gateway under the backend `baseUrl` and keeps the connection
  // until stop(). Nothing happens when the tunnel already runs for the same identity, token and
  // base URL; a base URL that is not http or https stops the tunnel instead.
  void start(std::string baseUrl, Identity identity);
  // The workspace tunnel, in the argument order the workspace agent has at hand.
  void startForWorkspace(std::string agentToken, std::string baseUrl, std::string workspaceId);

  // True when the trimmed id is not empty, the tunnel runs as that computer (workspace) and it
  // is connected, connecting or reconnecting.
  bool isRunningForComputer(std::string_view computerId) const;
  bool isRunningForWorkspace(std::string_view workspaceId) const;

  // Ends the connection and every session; a pending reconnect does nothing after this.
  void stop();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace lumora::remote
