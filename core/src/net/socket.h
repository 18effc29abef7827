#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/task.h"

namespace lumora::net {

// A non-blocking stream socket with one GLib source on the default main context. The
// source watches the descriptor while a read or write waits (reading stays watched until
// data arrives for nobody, since the next read usually follows at once), and also carries
// the socket's deadline, so a connection costs one source however it is used.
//
// At most one read and one write wait at a time (they may wait together). Failures throw
// ConnectionError; once a socket has failed, timed out or been aborted every later
// operation throws too. The socket must outlive any operation waiting on it.
class Socket {
 public:
  // Adopts a connected or listening descriptor and makes it non-blocking.
  explicit Socket(int fd);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Listens on a numeric address ("127.0.0.1", "::1", "0.0.0.0", or "::" for every
  // interface of both families); port 0 picks one. Throws std::system_error.
  static std::unique_ptr<Socket> listen(const std::string& address, std::uint16_t port, int backlog = 1024);
  // Connects to a numeric address, or to the Unix stream socket at an absolute path (the
  // port is then unused); ConnectionError(refused) when nobody listens.
  static runtime::Task<std::unique_ptr<Socket>> connect(std::string address, std::uint16_t port,
                                                        std::chrono::milliseconds timeout);

  int fd() const { return fd_; }
  std::uint16_t localPort() const;
  std::string peerAddress() const;

  // The next accepted connection (listening sockets).
  runtime::Task<std::unique_ptr<Socket>> accept();
  // Reads what is there, up to `capacity`; 0 when the peer has closed. `waitFirst` skips
  // the first attempt when the caller knows nothing can have arrived yet (an answer to
  // what it just sent), which saves a system call per exchange.
  runtime::Task<std::size_t> readSome(char* buffer, std::size_t capacity, bool waitFirst = false);
  // Writes both pieces in order (the second may be empty). The bytes must stay alive until
  // the task ends.
  runtime::Task<void> writeAll(std::string_view first, std::string_view second = {});

  // Fails the pending and later operations with a time-out once `limit` has passed.
  void setDeadline(std::chrono::milliseconds limit);
  void clearDeadline();
  // Fails the socket with a time-out when a write waits this long without any byte leaving
  // (a peer that stopped reading); zero: writes wait as long as the deadline allows.
  void setSendTimeout(std::chrono::milliseconds limit) { sendTimeout_ = limit; }

  // Fails the pending and later operations from the next loop iteration; the descriptor
  // stays open until the socket is destroyed.
  void abort();
  bool failed() const { return aborted_ || timedOut_; }

  // Sends FIN; the peer sees the end of the stream, reading goes on.
  void shutdownWrite();
  // For an idle socket: whether the peer has closed it or sent something unasked.
  bool idleConnectionBroken() const;

 private:
  struct Source;
  struct WaitAwaiter;

  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data);
  void park(GIOCondition condition, std::coroutine_handle<> handle);
  void watch(int conditions);
  void arm(gint64 readyTime);
  void armEarliest();
  void throwIfFailed() const;

  int fd_ = -1;
  GSource* source_ = nullptr;
  gpointer tag_ = nullptr;
  std::coroutine_handle<> reader_;
  std::coroutine_handle<> writer_;
  int watched_ = 0;
  // The deadline asked for, and the wake-up time the source is armed with. Moving the
  // armed time costs a wake-up of the loop, so a later deadline waits for the armed one to
  // fire and re-arms then.
  gint64 deadline_ = -1;
  gint64 armed_ = -1;
  // When the write waiting now fails for want of progress.
  gint64 writeDeadline_ = -1;
  std::chrono::milliseconds sendTimeout_{0};
  bool aborted_ = false;
  bool timedOut_ = false;
};

}  // namespace lumora::net
