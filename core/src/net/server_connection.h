/*
 * Holds the state of one served connection: the input buffer and head parser, which are reused
 * from request to request, and the progress of the current request and its response. The public
 * methods fall into two groups, those that control the connection as a whole and those
 * ServerExchange forwards to from the handler.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/body_decoder.h"
#include "net/head_parser.h"
#include "net/message_head.h"
#include "net/server_state.h"
#include "net/socket.h"
#include "runtime/cancellable.h"
#include "runtime/task.h"

namespace lumora::net {

// One accepted connection: reads requests one after the other (pipelined ones wait in the
// input buffer), runs the handler for each and frames its answer. ServerExchange is the
// handler's view of it.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  ServerConnection(std::shared_ptr<ServerState> server, std::unique_ptr<Socket> socket);
  // The server's connection set stores the raw pointer, so the object must not be copied.
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection();

  // Serves the connection until it closes; never throws.
  static runtime::Task<void> run(std::shared_ptr<ServerConnection> self);
  // Tells a client the server is full and closes.
  static runtime::Task<void> refuseBusy(std::shared_ptr<ServerState> server, std::unique_ptr<Socket> socket);

  void abortNow();
  void beginGracefulStop();

  const RequestHead& request() const { return request_; }
  const std::string& remoteAddress() const { return remoteAddress_; }
  std::uint64_t id() const { return id_; }
  bool requestHasBody() const { return body_.framing().hasBody(); }
  GCancellable* cancellable() const { return cancel_.get(); }
  bool headSent() const { return headSent_; }

  runtime::Task<std::optional<std::string>> readBody();
  runtime::Task<void> writeHead(ResponseHead head);
  runtime::Task<void> write(std::string data);
  runtime::Task<void> flush();
  runtime::Task<void> end();
  runtime::Task<void> switchProtocols(ResponseHead head);
  Socket& socket() { return *socket_; }
  std::string takeBufferedInput();

 private:
  runtime::Task<void> serve();
  runtime::Task<bool> readHead();
  runtime::Task<void> callHandler();
  runtime::Task<bool> drainBody();
  runtime::Task<void> refuse(int status);
  runtime::Task<void> lingerAndClose();
  runtime::Task<std::size_t> fill(bool waitFirst = false);
  // The view points into in_ and is stale after the next fill, which may move the bytes.
  std::string_view buffered() const { return {in_.get() + inBegin_, inEnd_ - inBegin_}; }
  void resetForNextRequest();

  std::shared_ptr<ServerState> server_;
  std::unique_ptr<Socket> socket_;
  std::string remoteAddress_;
  std::uint64_t id_ = 0;
  runtime::Cancellable cancel_;
  std::unique_ptr<char[]> in_;
  // Unread input is the range from inBegin_ up to inEnd_, and inEnd_ is at most kBufferSize.
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::unique_ptr<HeadParser> headParser_;

  // The current request.
  RequestHead request_;
  BodyDecoder body_;
  // Output of body_.feed until readBody hands it over or drainBody drops it.
  std::string bodyPiece_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyError_ = false;
  // Set at the first wait for body bytes; empty before that.
  std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
  bool keepAlive_ = false;
  bool idle_ = true;
  bool answeredOne_ = false;

  // Its response.
  std::string out_;
  // True as soon as the head is in out_, even if nothing has been sent.
  bool headSent_ = false;
  bool responseDone_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  // Bytes still owed under a declared Content-Length; empty for chunked, close-ended and bodiless
  // answers.
  std::optional<std::uint64_t> remaining_;
  bool upgraded_ = false;
};

}  // namespace lumora::net
