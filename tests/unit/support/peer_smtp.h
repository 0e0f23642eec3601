// A real SMTP server on loopback for tests: aiosmtpd, run as a child process
// with the handler smtp_sink.py of this folder, keeps every message it takes
// as files in a folder of its own (see smtp_sink.py). Receivers whose
// address begins with "nobody" are refused.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace testkit {

class SmtpPeer {
public:
    // Starts the server and waits (at most 20 s) until it takes connections.
    SmtpPeer();
    // Stops the server (SIGTERM) and removes its messages.
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    // True once the server listens.
    bool up() const { return port_ > 0; }
    // "127.0.0.1:PORT", as a mail server setting.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits (at most 20 s) until message `n` (counted from 1) is complete.
    bool waitFor(int n) const;
    // Whether message `n` is complete now.
    bool has(int n) const;
    // A part of message `n`: "from", "to" (one receiver a line), "subject"
    // (decoded), "text", "name" (of the attachment), "att" (its decoded
    // bytes) or "eml" (the message as received); "" when it has none.
    std::string part(int n, const std::string& what) const;

private:
    std::string stem(int n) const;
    TempDir dir_{"csit-smtp"};
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testkit
