#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/message_head.h"

namespace lumora::net {

// The standard phrase of a status code ("OK"), or "Unknown".
std::string_view reasonPhrase(int status);

// Appends the head in wire form. Throws std::invalid_argument when a name is not a token
// or a value holds CR, LF or NUL, so a handler can never split a message.
void appendRequestHead(const RequestHead& head, std::string& out);
void appendResponseHead(const ResponseHead& head, std::string& out);

// Appends "<size in hex>\r\n".
void appendChunkSize(std::size_t size, std::string& out);

// Removes the fields that describe one hop: Connection and every field it names,
// Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding and, unless the message is an
// upgrade being passed on, Upgrade.
void removeHopByHopHeaders(HeaderList& headers, bool keepUpgrade = false);

// Whether the request asks to switch protocols (Connection: upgrade with an Upgrade field).
bool isUpgradeRequest(const RequestHead& head);

// Whether a request with this method may be sent again after a failure.
bool isIdempotentMethod(std::string_view method);

}  // namespace lumora::net
