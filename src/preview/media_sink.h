#pragma once
// The media sink: a second loopback HTTP endpoint (127.0.0.1, a port the
// system picks) through which a page can send media pieces as ordinary POST
// requests instead of media_write calls:
//   POST /w/<token>/<stream id>?seq=<n>  with the piece as the body
//     -> 204 when the piece was accepted and every due piece written, else 409
//   OPTIONS <any target> -> 204
// Answers never have a body and carry the CORS header block. A POST is
// served only when its Host header names the sink itself (127.0.0.1,
// localhost or [::1], with the sink's port) and its stream id names a
// connection of a media tunnel; else it gets 409 like a wrong token. A request
// line over 8 KiB answers 414 and a head over 64 KiB 431, then the connection
// is closed. Anything else, and a request that cannot be read, closes the
// connection without an answer.
//
// Threads: one accept thread for the life of the process and one thread per
// connection; connections are kept alive for any number of requests. A failed
// accept pauses the accept thread for 100 ms instead of retrying at once. An idle
// connection is closed after the idle time-out, so a local process cannot hold
// a sink thread forever. The token is compared in constant time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "preview/preview_proxy.h"
#include "util/result.h"

namespace cadra::preview {

struct MediaSinkAddress {
  uint16_t port = 0;
  std::string token;  // 32 lowercase hexadecimal digits of a random v4 UUID
};

struct MediaSinkOptions {
  // How long a connection may wait for the next bytes of a request (or for
  // the client to take an answer) before the sink closes it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
};

// Binds the listener, makes the token and starts the accept thread. Each call
// starts another sink; the process keeps one (see media_sink in
// preview_commands.h). The text on failure is the system's.
Result<MediaSinkAddress> start_media_sink(std::shared_ptr<PreviewProxy> proxy, MediaSinkOptions options = {});

// The exact bytes of an answer with this status ("204 No Content").
std::string media_sink_answer(std::string_view status);
// The same answer for a connection that the sink closes after it.
std::string media_sink_closing_answer(std::string_view status);

}  // namespace cadra::preview
