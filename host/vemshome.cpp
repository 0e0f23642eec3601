// vemshome: vemsd's home folder, its environment and its secrets (see
// vemsd.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "trace/ras1.h"
#include "secrets/sec1.h"
#include "vemsd.h"

RAS1_UNIT("vemshome");

namespace fs = std::filesystem;

namespace {

// What a home is made of: a folder of data/ copied (only the files with
// the given extension; empty: all) into a folder of the home, or one file.
struct HomePart {
    const char* from;       // below data/
    const char* to;         // below the home
    const char* extension;  // for folders
    bool folder;
};
// The parts are copied in this order and only where the home lacks them, so files already in a
// home are never replaced; the single-file entries get any missing parent folder from copyMissing.
const HomePart kParts[] = {
    {"HTML", "HTML", "", true},
    {"attrlib", "attrlib", ".atr", true},
    {"affinity", "affinity", ".tbl", true},
    {"kshxhubs.xml", "HTML/kshxhubs.xml", "", false},
    {"servers.conf", "servers.conf", "", false},
};

// Copies `from` to `to` unless `to` exists. False (with *error) on failure.
bool copyMissing(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    // An existing target counts as success, which makes a second start a no-op for that file.
    if (fs::exists(to, ec)) return true;
    fs::create_directories(to.parent_path(), ec);
    // skip_existing keeps a file that appears between the exists check and the copy instead of
    // failing.
    if (!ec) fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
    if (ec) {
        *error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool copyFolder(const fs::path& from, const fs::path& to, const char* extension, std::string* error) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) {
        *error = "cannot create " + to.string() + ": " + ec.message();
        return false;
    }
    // A missing or unreadable source folder sets ec and the loop body never runs, so the check
    // after the loop reports it.
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
        if (!e.is_regular_file()) continue;
        // path::extension includes the dot, so the table's ".atr" matches "x.atr"; an empty
        // extension lets every regular file through.
        if (*extension != '\0' && e.path().extension() != extension) continue;
        if (!copyMissing(e.path(), to / e.path().filename(), error)) return false;
    }
    if (ec) {
        *error = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

// Prefers a non-empty VEMSD_DATA_DIR; otherwise /proc/self/exe gives the binary's path, so
// /opt/x/bin/vemsd yields /opt/x/share/createsit.
std::string vemsdDataDir() {
    const char* env = std::getenv("VEMSD_DATA_DIR");
    if (env != nullptr && *env != '\0') return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Without /proc the relative path is resolved against the current folder when used.
    if (ec) return "share/createsit";  // no /proc: beside the current folder
    return (self.parent_path().parent_path() / "share" / "createsit").string();
}

namespace {

// Creates the home folder when it is missing: its parents as usual, the home
// itself with mode 0700 (it holds the store with the users' password hashes).
bool createHome(const std::string& home, std::string* error) {
    std::error_code ec;
    // An existing home is used as it is; its mode is not changed.
    if (fs::is_directory(home, ec)) return true;
    fs::path folder = fs::absolute(home, ec);
    // For "dir/" the absolute path ends in an empty filename; parent_path drops it so mkdir gets
    // "dir".
    if (!folder.has_filename()) folder = folder.parent_path();  // "dir/"
    if (!ec) fs::create_directories(folder.parent_path(), ec);
    // mkdir's mode is still reduced by the umask; EEXIST is accepted so a folder made after the
    // is_directory check is not an error.
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        ec = std::error_code(errno, std::generic_category());
    if (ec) {
        *error = "cannot create " + home + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

int vemsdPrepareHome(const std::string& home, const std::string& dataDir, std::string* error) {
    RAS1_FLOW(flow);
    if (!createHome(home, error)) return flow.rc(VEMSD_EXIT_FAILED);
    const fs::path data(dataDir);
    // The first part that fails stops the preparation, with the reason both in *error and in the
    // trace.
    for (const HomePart& p : kParts) {
        bool ok = p.folder ? copyFolder(data / p.from, fs::path(home) / p.to, p.extension, error)
                           : copyMissing(data / p.from, fs::path(home) / p.to, error);
        if (!ok) {
            RAS1_Printf(RAS1_THIS, __LINE__, "%s", error->c_str());
            return flow.rc(VEMSD_EXIT_FAILED);
        }
    }
    return flow.rc(0);
}

void vemsdSetEnvironment(const std::string& home) {
    const fs::path h = fs::absolute(home);
    // The last argument 0 keeps a value the user already set.
    setenv("KSH_DIRECTORY", (h / "HTML").c_str(), 0);
    setenv("CT_ATTRLIB", (h / "attrlib").c_str(), 0);
}

std::string vemsdRandomPassword() {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // 256 / 57 * 57 is 228, so bytes 228 to 255 are dropped and each character comes from exactly
    // four byte values; the loop draws 32 more bytes until 16 characters are kept.
    const size_t n = sizeof kAlphabet - 1;  // 57 characters
    std::string out;
    while (out.size() < 16) {
        unsigned char bytes[32];
        // A short or failed getrandom gives "", which prepareStore reports as no randomness.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
        // Rejection sampling keeps every character equally likely.
        for (unsigned char b : bytes)
            if (b < 256 / n * n && out.size() < 16) out += kAlphabet[b % n];
    }
    return out;
}

int vemsdWriteSecret(const std::string& path, const std::string& password) {
    // O_EXCL makes the open fail with EEXIST when the file exists, so an earlier secret is never
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::string text = password + "\n";
    // A short write may leave errno at 0, hence EIO as the fallback status.
    int rc = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && rc == 0) rc = errno;
    // A failed write leaves no partial secret behind.
    if (rc != 0) ::unlink(path.c_str());
    return rc;
}

int vemsdReadFile(const std::string& path, size_t limit, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    text->clear();
    char chunk[4096];
    ssize_t n = 0;
    int rc = 0;
    // read returns 0 at end of file, which ends the loop; EINTR retries the same read.
    while (rc == 0 && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = errno;
        else if (text->size() + static_cast<size_t>(n) > limit) rc = EFBIG;
        else text->append(chunk, static_cast<size_t>(n));
    }
    // The chunk may hold key or password bytes, so it is wiped whatever the outcome.
    SEC1_Wipe(chunk, sizeof chunk);
    ::close(fd);
    if (rc != 0 && !text->empty()) SEC1_Wipe(text->data(), text->size());
    // On any error the caller gets an empty text.
    if (rc != 0) text->clear();
    return rc;
}

int vemsdReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    std::string text;
    int err = vemsdReadFile(path, 4096, &text);
    if (err != 0) {
        *error = "cannot read the password file " + path + ": " + std::strerror(err);
        return VEMSD_EXIT_FAILED;
    }
    // With no line break npos makes substr take the whole text; "\r" also ends the line, so CRLF
    // files work.
    size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    SEC1_Wipe(text.data(), text.size());
    // The 16 limit counts bytes, not characters.
    if (line.empty() || line.size() > 16) {
        if (!line.empty()) SEC1_Wipe(line.data(), line.size());
        *error = "the first line of " + path + " must be a password of 1 to 16 characters";
        return VEMSD_EXIT_FAILED;
    }
    *password = line;
    SEC1_Wipe(line.data(), line.size());
    return 0;
}
