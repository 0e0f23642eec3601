// Raw client sockets on loopback, for tests that need a connection the HTTP
// client would not make: from a chosen 127.x.y.z address, or one that sends
// its request slowly.
#pragma once

#include <string>

namespace testkit {

// A TCP connection from the loopback address `from` to 127.0.0.1:`port`;
// -1 when it cannot be made. The caller closes it.
int connectFrom(const std::string& from, int port);

// Sends all of `text` without blocking or raising SIGPIPE; false otherwise.
bool sendNow(int fd, const std::string& text);

// Whether the peer has closed `fd` (end of stream or reset) within `millis`;
// what it sent before (e.g. the 503 of a connection over the per-address
// limit) is read and dropped.
bool closedWithin(int fd, int millis);

}  // namespace testkit
