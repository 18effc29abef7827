#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/glib_ptr.h"
#include "runtime/http_server.h"
#include "runtime/http_types.h"
#include "runtime/json.h"
#include "runtime/task.h"

namespace lumora::localplatform {

// The platform's remote-development gateway on loopback, speaking its side of the tunnel
// protocol exactly: it accepts the tunnel's WebSocket at "/remote-development-tunnel" only
// with the token header its identity was given, sends "http" and "ws_*" messages, answers
// "ping", checks every message the tunnel sends (tests assert `protocolErrors()` is empty),
// and closes an older connection of an identity with 4000 "replaced" when a newer one comes.
//
// Its browser-facing front is a server of its own that turns real browser requests and
// WebSocket upgrades into tunnel messages for the most recent tunnel, so a plain HTTP client
// or a browser reaches the agent through it.
//
// The tunnel endpoint lives on a server of the gateway's own (`listen`, `baseUrl`) or on the
// platform stand-in's (`mountOn(platform.server())`), where the app finds it under the
// backend URL.
class Gateway {
 public:
  struct Options {
    // A 100 MiB body is about 133 MiB of Base64.
    std::uint64_t maxIncomingMessage = 256ULL * 1024 * 1024;
    // How long the front waits for an "http_response".
    std::chrono::milliseconds responseTimeout = std::chrono::seconds(60);
    // Where the browser front listens; 0 picks a port.
    std::uint16_t frontPort = 0;
    // Refusals of the tunnel's handshake quote the token they got in the reason phrase, as a
    // careless gateway might, to show the tunnel never repeats it.
    bool quoteTokenInRefusal = false;
  };

  struct HttpReply {
    int status = 0;
    runtime::Json headers;  // as the message had them
    std::string body;       // decoded
  };

  // One WebSocket session the test drives by hand.
  struct SessionEvent {
    std::string type;  // "ws_open", "ws_frame", "ws_close"
    std::string opcode;
    std::string payload;  // decoded
    std::optional<std::string> reason;
  };

  Gateway();
  explicit Gateway(Options options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  void allowComputer(const std::string& id, const std::string& token);
  void allowWorkspace(const std::string& id, const std::string& token);

  // The tunnel endpoint on a server of its own; port 0 picks one. `tlsCertificate` makes it
  // wss.
  void listen(std::uint16_t port = 0, GTlsCertificate* tlsCertificate = nullptr);
  // The tunnel endpoint on another server; it must outlive the gateway's use of it.
  void mountOn(runtime::HttpServer& server);
  // "http://127.0.0.1:PORT" of our own tunnel server: the backend URL the tunnel is given.
  std::string baseUrl() const;
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" of the browser-facing front.
  std::string frontUrl() const;

  // Ends every tunnel connection at once, without a closing handshake, and stops listening
  // (as a crashed gateway; mounted on another server, the tunnel path refuses with 503);
  // `restart` listens again on the same port.
  void kill();
  void restart();
  // Closes every tunnel connection with a closing handshake.
  void closeTunnels(std::uint16_t code, const std::string& reason);

  // Open tunnel connections, and every connection accepted so far.
  std::size_t openTunnels() const;
  std::size_t acceptedTunnels() const;
  // The identity and query of the newest connection ("computer:c1").
  std::string newestIdentity() const;
  runtime::FormFields newestQuery() const;

  // Sends an "http" message on the newest tunnel (an "id" is added when missing) and waits
  // for its "http_response".
  runtime::Task<HttpReply> sendHttp(runtime::Json message);
  // Sends any text on the newest tunnel.
  void sendRaw(const std::string& text);
  // Sends a "ping" and waits for the "pong".
  runtime::Task<void> ping();

  // WebSocket sessions driven by the test: "ws_connect", "ws_frame", "ws_close", and what the
  // tunnel sent back for each.
  void connectSession(const std::string& id, const std::string& path, runtime::Json headers = runtime::Json::object());
  void sendSessionFrame(const std::string& id, bool text, const std::string& payload);
  void closeSession(const std::string& id);
  runtime::Task<SessionEvent> nextSessionEvent(std::string id,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Every message the tunnel sent that breaks the protocol, described.
  std::vector<std::string> protocolErrors() const;
  int pongsReceived() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<runtime::HttpServer> tunnelServer_;
  std::unique_ptr<runtime::HttpServer> front_;
  runtime::GObjectPtr<GTlsCertificate> tlsCertificate_;
  std::uint16_t port_ = 0;
};

}  // namespace lumora::localplatform
