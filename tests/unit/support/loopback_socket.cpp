/*
 * Opens raw TCP client sockets on loopback, bound to a chosen source address, and probes them with
 * poll and non-blocking recv. exchange combines the pieces: it connects, sends the whole request
 * with blocking sends, then reads until the peer closes or the time limit passes.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace testkit {

int connectFrom(const std::string& from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{}, to{};
    a.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Binding before connect picks the source address. If socket failed, fd stays -1; if bind or
    // connect fails, the socket is closed and -1 returned.
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool sendNow(int fd, const std::string& text) {
    // With MSG_DONTWAIT, a send cut short by a full socket buffer returns fewer bytes and counts
    // as failure.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(text.size());
}

bool closedWithin(int fd, int millis) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, millis) <= 0) return false;
    char buf[4096];
    for (;;) {
        // Drains until end of stream. EAGAIN means the peer is still open; any other error, such
        // as a reset, counts as closed.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

void readUntilClosed(int fd, Exchange* x, int limitMillis) {
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    char buf[8192];
    do {
        pollfd p{fd, POLLIN, 0};
        // With a limit, the loop polls in 50 ms steps. With 0 it polls once without waiting, since
        // the do-while condition is then false at once. Any recv result of zero or less marks the
        // exchange closed.
        if (poll(&p, 1, limitMillis > 0 ? 50 : 0) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) x->text.append(buf, static_cast<size_t>(n));
        else x->closed = true;
    } while (!x->closed && since() * 1000 < limitMillis);
    x->seconds = since();
}

Exchange exchange(int port, const std::string& request, const std::string& from, int limitMillis) {
    Exchange x;
    int fd = connectFrom(from, port);
    if (fd < 0) return x;
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    readUntilClosed(fd, &x, limitMillis);
    close(fd);
    return x;
}

}  // namespace testkit
