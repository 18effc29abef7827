/*
 * Wraps a non-blocking descriptor so that coroutines can wait for it in GLib's main loop. An
 * operation that would block parks its handle in reader_ or writer_ through WaitAwaiter; dispatch
 * resumes it when the descriptor is ready, and reads, writes and accepts then try their system
 * call again. One GSource per socket carries both the descriptor's events and the time-outs. An
 * abort or an expired deadline sets a flag and wakes the waiters, which throw a ConnectionError
 * from throwIfFailed; both flags are final for the socket.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "net/connection_error.h"
#include "runtime/loop.h"

namespace lumora::net {

namespace {

// Lost connections (ECONNRESET, EPIPE) count as reset and ECONNREFUSED as refused; any other error
// is reported as closed.
ConnectionError errorFromErrno(int error, const char* what) {
  auto kind = (error == ECONNRESET || error == EPIPE) ? ConnectionError::Kind::reset
              : error == ECONNREFUSED                 ? ConnectionError::Kind::refused
                                                      : ConnectionError::Kind::closed;
  return ConnectionError(kind, std::string(what) + ": " + std::strerror(error));
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A numeric address and port as a socket address; false when the text is no address.
bool makeAddress(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  std::string host = address;
  // Brackets as in a URL are accepted: "[::1]" has 5 characters and becomes the 3 of "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// An absolute path as the address of a Unix stream socket; false when it does not fit.
bool makeUnixAddress(const std::string& path, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* socketPath = reinterpret_cast<sockaddr_un*>(&storage);
  // The path must leave room for its terminating zero, which the memset above provides and the + 1
  // in length counts.
  if (path.empty() || path.front() != '/' || path.size() >= sizeof socketPath->sun_path) return false;
  if (path.find('\0') != std::string::npos) return false;
  socketPath->sun_family = AF_UNIX;
  std::memcpy(socketPath->sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

// GLib allocates this and knows only the leading GSource, so base has to stay the first member.
struct Socket::Source {
  GSource base;
  Socket* owner;
};

// Suspends by parking the handle; on resumption it throws if the socket was aborted or timed out
// meanwhile.
struct Socket::WaitAwaiter {
  Socket* socket;
  GIOCondition condition;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const { socket->park(condition, handle); }
  void await_resume() const { socket->throwIfFailed(); }
};

// Takes over fd, which the destructor closes, and attaches the source with no descriptor watched
// yet; the first park adds it.
Socket::Socket(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Without prepare and check functions GLib dispatches on the descriptor's events and the ready
  // time alone. All sockets share this table.
  static GSourceFuncs funcs = {nullptr, nullptr, &Socket::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->owner = this;
  // GLib takes a non-recursive source's descriptors out of the poll set around each
  // dispatch and wakes the loop to put them back: a system call per event. There are no
  // nested loops here, so recursion cannot happen anyway.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, nullptr);
}

Socket::~Socket() {
  // The source may outlive the socket for a moment, because GLib holds a reference while it
  // dispatches; dispatch returns at once when it finds no owner.
  reinterpret_cast<Source*>(source_)->owner = nullptr;
  g_source_destroy(source_);
  g_source_unref(source_);
  ::close(fd_);
}

std::unique_ptr<Socket> Socket::listen(const std::string& address, std::uint16_t port, int backlog) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!makeAddress(address, port, storage, length)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a numeric address: " + address);
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Owned from here on, so the throws below close the descriptor.
  auto socket = std::make_unique<Socket>(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (storage.ss_family == AF_INET6) {
    // "::" means every interface of both families; a specific address stays IPv6 only.
    int v6only = address == "::" || address == "[::]" ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + address + ":" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return socket;
}

runtime::Task<std::unique_ptr<Socket>> Socket::connect(std::string address, std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  socklen_t length = 0;
  const bool local = !address.empty() && address.front() == '/';
  if (local ? !makeUnixAddress(address, storage, length) : !makeAddress(address, port, storage, length)) {
    throw ConnectionError(ConnectionError::Kind::refused, "not a numeric address or socket path: " + address);
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errorFromErrno(errno, "socket");
  auto socket = std::make_unique<Socket>(fd);
  if (!local) setNoDelay(fd);
  // A Unix socket whose backlog is full refuses at once with EAGAIN instead of connecting
  // in the background: try again for a while, as TCP's handshake would have waited.
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (local && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= giveUp) throw errorFromErrno(errno, "connect");
    co_await runtime::sleepFor(std::chrono::milliseconds(10));
  }
  if (!local && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) throw errorFromErrno(errno, "connect");
    if (timeout.count() > 0) socket->setDeadline(timeout);
    // The socket turns writable when the handshake ends, well or badly, and SO_ERROR then tells
    // which.
    co_await WaitAwaiter{socket.get(), G_IO_OUT};
    socket->clearDeadline();
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) throw errorFromErrno(error, "connect");
  }
  co_return socket;
}

std::uint16_t Socket::localPort() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// Empty when the peer's address cannot be read. On a listener for both families an IPv4 client
// appears in mapped form, with ::ffff: in front of its address.
std::string Socket::peerAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

runtime::Task<std::unique_ptr<Socket>> Socket::accept() {
  for (;;) {
    throwIfFailed();
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      setNoDelay(fd);
      co_return std::make_unique<Socket>(fd);
    }
    int error = errno;
    // A client that gave up before being accepted is no reason to end the listener; take the next
    // one.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      co_await WaitAwaiter{this, G_IO_IN};
    } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors: back off instead of spinning on a listener that stays readable.
      co_await runtime::sleepFor(std::chrono::milliseconds(50));
    } else {
      throw errorFromErrno(error, "accept");
    }
  }
}

// Returns 0 at the peer's end of stream, so capacity must not be 0. waitFirst saves a recv that
// would most likely find nothing.
runtime::Task<std::size_t> Socket::readSome(char* buffer, std::size_t capacity, bool waitFirst) {
  if (waitFirst) co_await WaitAwaiter{this, G_IO_IN};
  for (;;) {
    throwIfFailed();
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) throw errorFromErrno(error, "recv");
    co_await WaitAwaiter{this, G_IO_IN};
  }
}

// Sends both pieces in order, with one system call where the kernel takes them whole, and without
// joining them in memory. The views must stay valid until the task completes.
runtime::Task<void> Socket::writeAll(std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    throwIfFailed();
    iovec pieces[2];
    int count = 0;
    if (!first.empty()) pieces[count++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) pieces[count++] = {const_cast<char*>(second.data()), second.size()};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) throw errorFromErrno(error, "send");
      // Set only when none is running, so further waits without progress do not extend it.
      if (sendTimeout_.count() > 0 && writeDeadline_ == -1) {
        writeDeadline_ = g_get_monotonic_time() + static_cast<gint64>(sendTimeout_.count()) * 1000;
        if (armed_ == -1 || writeDeadline_ < armed_) arm(writeDeadline_);
      }
      co_await WaitAwaiter{this, G_IO_OUT};
      continue;
    }
    // Progress: the next wait gets the full time again.
    writeDeadline_ = -1;
    auto written = static_cast<std::size_t>(n);
    // A partial send is taken off first and then second: 200 bytes sent of 120 and 1000 leave none
    // and 920.
    auto fromFirst = std::min(written, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(written - fromFirst);
  }
}

// The source is re-armed only for an earlier time. After a move to a later one it fires at the old
// time, and dispatch finds nothing due and arms it again; this spares a GLib call whenever a
// deadline is merely pushed back.
void Socket::setDeadline(std::chrono::milliseconds limit) {
  if (aborted_) return;
  deadline_ = g_get_monotonic_time() + static_cast<gint64>(limit.count()) * 1000;
  if (armed_ == -1 || deadline_ < armed_) arm(deadline_);
}

void Socket::clearDeadline() { deadline_ = -1; }

void Socket::abort() {
  if (aborted_) return;
  aborted_ = true;
  // Waiters wake from the source's next dispatch, never from inside the caller.
  arm(0);
}

void Socket::arm(gint64 readyTime) {
  armed_ = readyTime;
  g_source_set_ready_time(source_, readyTime);
}

void Socket::armEarliest() {
  gint64 next = deadline_;
  if (writeDeadline_ != -1 && writer_ && (next == -1 || writeDeadline_ < next)) next = writeDeadline_;
  if (next != -1) arm(next);
}

void Socket::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// For a connection that should be silent: end of stream and unexpected bytes both count as broken,
// and only a would-block error means it can still be used. MSG_PEEK leaves the byte in place.
bool Socket::idleConnectionBroken() const {
  if (failed()) return true;
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || n > 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

// One slot per direction: a second reader or writer would overwrite the first handle, which would
// then not be resumed.
void Socket::park(GIOCondition condition, std::coroutine_handle<> handle) {
  if (condition & G_IO_IN) {
    reader_ = handle;
  } else {
    writer_ = handle;
  }
  watch(watched_ | condition);
}

void Socket::watch(int conditions) {
  if (tag_ == nullptr) {
    if (conditions == 0) return;
    tag_ = g_source_add_unix_fd(source_, fd_, static_cast<GIOCondition>(conditions));
  } else if (conditions != watched_) {
    g_source_modify_unix_fd(source_, tag_, static_cast<GIOCondition>(conditions));
  }
  watched_ = conditions;
}

void Socket::throwIfFailed() const {
  if (aborted_) throw ConnectionError(ConnectionError::Kind::aborted, "connection aborted");
  if (timedOut_) throw ConnectionError(ConnectionError::Kind::timedOut, "connection timed out");
}

// Settles the time-outs, picks the waiters to wake, adjusts the watched events and resumes last,
// because a resumed coroutine may destroy self.
gboolean Socket::dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*data*/) {
  Socket* self = reinterpret_cast<Source*>(source)->owner;
  if (self == nullptr) return G_SOURCE_CONTINUE;
  bool wakeAll = false;
  // armed_ may be earlier than the real deadlines, so these are compared again before the socket
  // counts as timed out.
  if (self->armed_ != -1 && g_source_get_time(source) >= self->armed_) {
    self->armed_ = -1;
    g_source_set_ready_time(source, -1);
    const gint64 now = g_source_get_time(source);
    if (self->aborted_) {
      wakeAll = true;
    } else if ((self->deadline_ != -1 && now >= self->deadline_) ||
               (self->writeDeadline_ != -1 && self->writer_ && now >= self->writeDeadline_)) {
      self->timedOut_ = true;
      wakeAll = true;
    } else {
      self->armEarliest();
    }
  }
  int events = self->tag_ != nullptr ? g_source_query_unix_fd(source, self->tag_) : 0;
  const bool hungUp = (events & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) != 0;
  std::coroutine_handle<> reader;
  std::coroutine_handle<> writer;
  // The slot is emptied before resuming, so that the coroutine can park again from within
  // resume().
  if (self->reader_ && (wakeAll || hungUp || (events & G_IO_IN) != 0)) reader = std::exchange(self->reader_, {});
  if (self->writer_ && (wakeAll || hungUp || (events & G_IO_OUT) != 0)) writer = std::exchange(self->writer_, {});

  int keep = self->watched_;
  // G_IO_IN stays watched after a reader wakes, so its next wait needs no change; it is dropped
  // when input comes with nobody waiting.
  if (!reader && !self->reader_ && (events & G_IO_IN) != 0) keep &= ~G_IO_IN;  // data for nobody
  // A connected socket is writable nearly all the time, so watching G_IO_OUT without a writer
  // would keep waking the loop.
  if (writer || (!self->writer_ && (events & G_IO_OUT) != 0)) keep &= ~G_IO_OUT;
  if (hungUp && !reader && !writer) {
    // poll() reports a hang-up even for a descriptor nobody watches; unhook it until the
    // next wait, or the loop would spin.
    g_source_remove_unix_fd(source, self->tag_);
    self->tag_ = nullptr;
    self->watched_ = 0;
  } else {
    self->watch(keep);
  }
  // GLib holds a reference to the source while it dispatches; a resumed reader may destroy
  // the socket, which destroys the source, so check before resuming the writer.
  if (reader) reader.resume();
  if (writer && !g_source_is_destroyed(source)) writer.resume();
  return G_SOURCE_CONTINUE;
}

}  // namespace lumora::net
