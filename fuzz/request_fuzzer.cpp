// Requests as a server reads them: heads, framing and bodies, several per connection.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "net/body_decoder.h"
#include "net/head_parser.h"
#include "net/wire_format.h"

using namespace lumora::net;

namespace {

// A head we accepted, written out again, must parse to the same head.
void checkRoundTrip(const RequestHead& head) {
  // Only a head the first parser accepted comes in here, so a refusal of its rewritten form is a
  // fault of the writer or the parser and aborts.
  std::string wire;
  appendRequestHead(head, wire);
  auto parser = makeRequestHeadParser({1 << 20, 1 << 20, 1000});
  if (parser->feed(wire) != wire.size() || !parser->complete()) std::abort();
  auto again = parser->takeRequestHead();
  if (again.method != head.method || again.target != head.target || again.headers.size() != head.headers.size()) {
    std::abort();
  }
  // The header counts were compared above, so `a` cannot run past its end while `b` walks the
  // second list; order and content must both match.
  auto a = head.headers.begin();
  for (auto b = again.headers.begin(); b != again.headers.end(); ++a, ++b) {
    if (*a != *b) std::abort();
  }
}

}  // namespace

// Plays up to eight messages over one input, `position` carrying on from a head into its body and
// then into the next head. A first byte of 0x02 gives reads of 1 + 2 * 7 = 15 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = FuzzInput::from(data, size);
  auto parser = makeRequestHeadParser({512, 4096, 32});
  std::size_t position = 0;
  for (int message = 0; message < 8 && position < input.bytes.size(); ++message) {
    while (!parser->complete() && parser->error() == ParseError::none && position < input.bytes.size()) {
      std::size_t used = parser->feed(input.bytes.substr(position, input.step));
      if (used == 0) std::abort();  // no progress without an end or an error would hang a connection
      position += used;
    }
    // Either the input ran out or the parser refused it; both are ordinary ends.
    if (!parser->complete()) return 0;
    auto head = parser->takeRequestHead();
    checkRoundTrip(head);
    BodyFraming framing;
    if (requestFraming(head, framing) != ParseError::none) return 0;
    BodyDecoder decoder(framing, 4096);
    std::string body;
    while (!decoder.complete() && decoder.error() == ParseError::none && position < input.bytes.size()) {
      std::size_t used = decoder.feed(input.bytes.substr(position, input.step), body);
      // Using nothing is fine when that same call completed the body or found an error.
      if (used == 0 && !decoder.complete() && decoder.error() == ParseError::none) std::abort();
      position += used;
    }
    if (framing.kind == BodyFraming::Kind::length && decoder.complete() && body.size() != framing.length) std::abort();
    if (!decoder.complete()) return 0;
    // Readies the parser for the next head, which starts at `position`, right behind this body.
    parser->reset();
  }
  return 0;
}
