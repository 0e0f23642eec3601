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

// What came back on one raw connection until the server closed it (or a
// reset), or until the time ran out.
struct Exchange {
    std::string text;
    bool closed = false;
    double seconds = 0;
};
// Reads `fd` into `x` until it is closed or `limitMillis` passed (0: only
// what has come so far).
void readUntilClosed(int fd, Exchange* x, int limitMillis);
// Sends all of `request` from `from` to `port` (the server may close before
// its end) and reads the answer, waiting at most `limitMillis`.
Exchange exchange(int port, const std::string& request, const std::string& from = "127.0.0.1", int limitMillis = 5000);

}  // namespace testkit
