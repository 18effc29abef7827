#pragma once

#include <string>

#include "net/socket.h"
#include "runtime/task.h"

namespace lumora::net {

// Copies bytes both ways between two connections until either side closes or fails, then
// fails both. Each direction reads only after its last write went out, so a slow reader
// slows the other side down. `toSecond`/`toFirst` are bytes already read that go first.
runtime::Task<void> relayBytes(Socket* first, Socket* second, std::string toSecond, std::string toFirst);

}  // namespace lumora::net
