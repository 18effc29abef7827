// Responses as the upstream client reads them: interim answers, heads, framing by request
// method and status, bodies up to the close.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "net/body_decoder.h"
#include "net/head_parser.h"
#include "net/wire_format.h"

using namespace lumora::net;

// Bit 0x40 lies outside the 0x3f that sets the read size, so both methods are tried with the same
// splits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = FuzzInput::from(data, size);
  const char* method = (input.flags & 0x40) != 0 ? "HEAD" : "GET";
  auto parser = makeResponseHeadParser({512, 4096, 32});
  std::size_t position = 0;
  for (int message = 0; message < 8 && position < input.bytes.size(); ++message) {
    while (!parser->complete() && parser->error() == ParseError::none && position < input.bytes.size()) {
      std::size_t used = parser->feed(input.bytes.substr(position, input.step));
      if (used == 0) std::abort();
      position += used;
    }
    if (!parser->complete()) return 0;
    auto head = parser->takeResponseHead();
    // Reset before the interim answers branch off below, since their `continue` goes straight back
    // to feeding the same parser.
    parser->reset();
    std::string wire;
    // The text is not compared with anything; the call is here to run the writer on each accepted
    // head.
    appendResponseHead(head, wire);
    // An interim answer such as 103 has no body and another head follows it; 101 goes on to the
    // framing step.
    if (head.status < 200 && head.status != 101) continue;
    BodyFraming framing;
    // The method matters because an answer to HEAD carries no body, whatever length its headers
    // announce.
    if (responseFraming(head, method, framing) != ParseError::none) return 0;
    BodyDecoder decoder(framing, 4096);
    std::string body;
    while (!decoder.complete() && decoder.error() == ParseError::none && position < input.bytes.size()) {
      std::size_t used = decoder.feed(input.bytes.substr(position, input.step), body);
      if (used == 0 && !decoder.complete() && decoder.error() == ParseError::none) std::abort();
      position += used;
    }
    if (!decoder.complete()) {
      decoder.finish();  // the upstream closed here
      return 0;
    }
  }
  return 0;
}
