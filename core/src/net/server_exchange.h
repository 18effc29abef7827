#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/message_head.h"
#include "net/socket.h"
#include "runtime/task.h"

namespace lumora::net {

class ServerConnection;

// A handler's view of one request on a server connection: the head, the body as a
// stream, and the answer as a head and a body stream. The server frames the answer:
// Content-Length when the head declares one (the writes must add up to it), chunked
// otherwise, nothing at all for HEAD, 204 and 304. Writes wait until the client has taken
// the bytes, which is the back-pressure. A handler that returns without ending the answer
// has it ended for it; one that throws before the head gets a 500, after it a cut
// connection.
class ServerExchange {
 public:
  explicit ServerExchange(std::shared_ptr<ServerConnection> connection);

  const RequestHead& request() const;
  const std::string& remoteAddress() const;
  // Distinguishes the connections of one process; requests on a kept-alive connection share it.
  std::uint64_t connectionId() const;
  bool hasBody() const;
  // Fires when the server stops at once.
  GCancellable* cancellable() const;

  // The next piece of the request body; empty at its end. Sends 100 Continue first when
  // the client waits for it. Throws ConnectionError when the client breaks off or sends a
  // malformed body.
  runtime::Task<std::optional<std::string>> readBody();
  // The whole body, or std::length_error beyond `limit` bytes.
  runtime::Task<std::string> readAll(std::size_t limit);

  // The head is buffered and leaves with the first body bytes, end() or flush().
  runtime::Task<void> writeHead(ResponseHead head);
  runtime::Task<void> write(std::string data);
  runtime::Task<void> flush();
  runtime::Task<void> end();
  // Head, body and end at once; sets Content-Length.
  runtime::Task<void> respond(ResponseHead head, std::string body);
  bool headSent() const;

  // Sends the 101 and takes the connection over: the raw socket and the bytes that arrived
  // after the request head. Both stay valid until the handler returns; the server closes
  // the socket then.
  runtime::Task<void> switchProtocols(ResponseHead head);
  Socket& socket();
  std::string takeBufferedInput();

 private:
  std::shared_ptr<ServerConnection> connection_;
};

}  // namespace lumora::net
