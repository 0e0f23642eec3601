/*
 * Runs the Python SMTP sink as a forked child that is given a fresh folder, and learns the sink's
 * port once the child writes a "port" file there. The constructor stops waiting when the child
 * ends first or 20 s pass. Messages are then read back as files named msgNNN.<part> in that
 * folder, and a message counts as present once its ".eml" file exists. The destructor stops the
 * child with SIGTERM and reaps it.
 */
#include "support/peer_smtp.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testkit {

namespace {

// Polls `ready` every 20 ms for at most 20 s.
template <typename F>
bool within20s(F ready) {
    // 1000 rounds of 20 ms make up the 20 s; the call after the loop gives the condition one last
    // look once the time is up.
    for (int i = 0; i < 1000; i++) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace

SmtpPeer::SmtpPeer() {
    std::string script = sourceDir() + "/tests/unit/support/smtp_sink.py";
    std::string folder = dir_.str();
    pid_ = fork();
    if (pid_ == 0) {
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
        // _exit ends the child without running the exit handlers of the copied parent state when
        // exec fails.
        _exit(127);
    }
    // fork failed: pid_ stays negative and port_ 0, so up() is false and the destructor does
    // nothing.
    if (pid_ < 0) return;
    within20s([&] {
        // WNOHANG reaps a child that already ended without blocking; setting pid_ to -1 ends the
        // wait and keeps the destructor from signalling it.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it ended: no server
        return pid_ < 0 || std::filesystem::exists(dir_.file("port"));
    });
    // On a timeout with no port file, readFile gives "" and atoi 0, so up() stays false.
    if (pid_ > 0) port_ = std::atoi(readFile(dir_.file("port")).c_str());
}

SmtpPeer::~SmtpPeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string SmtpPeer::stem(int n) const {
    char name[16];
    // Example: n = 7 gives "msg007.", and a part name is appended, as in "msg007.eml".
    snprintf(name, sizeof name, "msg%03d.", n);
    return dir_.file(name);
}

bool SmtpPeer::has(int n) const { return std::filesystem::exists(stem(n) + "eml"); }

bool SmtpPeer::waitFor(int n) const {
    return within20s([&] { return has(n); });
}

std::string SmtpPeer::part(int n, const std::string& what) const { return readFile(stem(n) + what); }

}  // namespace testkit
