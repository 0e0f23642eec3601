/*
 * Makes a self-signed EC certificate and its key in the given folder by running the openssl
 * program as a child process. Its stdout and stderr go to a log file, which becomes the text of
 * *why when the run fails.
 */
#include "support/tls_cert.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace testkit {

bool makeSelfSigned(const std::filesystem::path& dir, const std::string& name, TlsFiles* files, std::string* why) {
    files->certificate = (dir / (name + ".pem")).string();
    files->key = (dir / (name + ".key")).string();
    const std::string log = (dir / (name + ".openssl.log")).string();
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                     "-keyout", files->key, "-out", files->certificate};
    std::vector<char*> argv;
    // The strings in args outlive the spawn, so these data() pointers stay valid, and the list
    // ends with nullptr as exec requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    // fd 1 opens the log, then dup2 makes fd 2 the same file, so both streams land in one log.
    posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&io, 1, 2);
    pid_t pid = -1;
    int status = -1;
    // When the spawn itself fails, nothing is waited for and status stays -1.
    if (posix_spawnp(&pid, "openssl", &io, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&io);
    // Success needs a started child that exited normally with code 0; a child ended by a signal
    // fails the WIFEXITED check.
    bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) *why = "openssl failed: " + readFile(log);
    return ok;
}

}  // namespace testkit
