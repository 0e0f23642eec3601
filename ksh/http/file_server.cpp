// kshfile: the file server and WSQL_File (see http/file_server.h).
#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/bss1.h"
#include "base/bss1file.h"
#include "http_server/kdh1.h"
#include "http/http_request.h"
#include "metrics/mtr1.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshfile");

namespace {

struct MimeEntry {
    const char* extension;
    uint32_t media;
};
// Searched in order; an entry matches an extension of the same length and
// characters.
const MimeEntry WSQL_mime_map[] = {
    {"htm", KDH1_MEDIA_HTML}, {"html", KDH1_MEDIA_HTML}, {"txt", KDH1_MEDIA_TEXT}, {"kpl", KDH1_MEDIA_TEXT},
    {"xml", KDH1_MEDIA_XML},  {"xsl", KDH1_MEDIA_XML},   {"xul", KDH1_MEDIA_XML},  {"wsdl", KDH1_MEDIA_XML},
    {"css", KDH1_MEDIA_CSS},  {"pdf", KDH1_MEDIA_PDF},    {"js", KDH1_MEDIA_JAVASCRIPT},
};

constexpr uint32_t kNoMemoryStatus = 0x5C4C8002u;
constexpr const char kDefaultFile[] = "/kshhsoap.htm";
constexpr const char kHubFile[] = "kshxhubs.xml";
// The gateway's WSDL names the address of the gateway that serves it: the
// placeholder in the file becomes SCHEME://HOST/SERVICE of the request.
constexpr const char kWsdlFile[] = "gateway.wsdl";
constexpr const char kAddressPlaceholder[] = "@GATEWAY_URL@";
// A WSDL larger than this is sent as it is.
constexpr off_t kMaxWsdlSize = 1 << 20;

// HTTP dates are English whatever the process locale.
const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "%a, %d %b %Y %H:%M:%S GMT" of `t`.
void httpDate(time_t t, char* out, size_t size) {
    // The same files are asked for again and again: the date last made on
    // this thread is kept.
    thread_local time_t lastTime = -1;
    thread_local char last[40];
    if (t != lastTime) {
        struct tm tm;
        gmtime_r(&t, &tm);
        snprintf(last, sizeof last, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                 kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        lastTime = t;
    }
    if (size == 0) return;
    size_t n = std::min(strlen(last), size - 1);
    memcpy(out, last, n);
    out[n] = '\0';
}

// False for a name that could reach outside the file directory or a hidden
// file: a backslash, ".." anywhere, or a path component beginning with a dot
// (the name itself included).
bool nameAllowed(const char* name) {
    if (strstr(name, "..") || strchr(name, '\\')) return false;
    for (const char* p = name; *p; p++)
        if (*p == '.' && (p == name || p[-1] == '/')) return false;
    return true;
}

// The real path of `dir`, resolved once per thread (the directory is fixed
// after start); empty when it does not resolve.
const std::string& realDirectory(const char* dir) {
    thread_local std::string cachedDir, cachedBase;
    if (cachedBase.empty() || cachedDir != dir) {
        char* resolved = realpath(dir, nullptr);
        cachedDir = dir;
        cachedBase = resolved ? resolved : "";
        free(resolved);
    }
    return cachedBase;
}

// The real path of the file open on `fd`, which is what was opened whatever
// links led there (no window between checking and opening).
bool openedPath(int fd, const char* full, std::string* out) {
    char link[32], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        out->assign(target, static_cast<size_t>(n));
        return true;
    }
    char* resolved = realpath(full, nullptr);  // no /proc: resolve by name
    if (resolved) out->assign(resolved);
    free(resolved);
    return resolved != nullptr;
}

// Opens `full` for reading when it is a regular file whose real path lies
// inside the real path of `dir`: the descriptor and its status, or -1
// (missing, not a regular file, or a link leading out). Checked by name, for
// kernels that cannot open beneath a directory.
int openInsideByName(const char* dir, const char* full, struct stat* st) {
    int ras = RAS1_Sync(RAS1_THIS);
    const std::string& base = realDirectory(dir);
    int fd = base.empty() ? -1 : ::open(full, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block us
    std::string real;
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || !openedPath(fd, full, &real))) real.clear();
    bool inside = !real.empty() && real.compare(0, base.size(), base) == 0 &&
                  (real[base.size()] == '/' || base.back() == '/');
    if (fd >= 0 && !inside) {
        if (!real.empty() && (ras & RAS1_DETAIL)) RAS1_Printf(RAS1_THIS, __LINE__, "%s resolves outside %s", full, base.c_str());
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The file directory, opened once per thread: files are opened beneath it.
// A directory replaced under the same name is taken up when a file is missing
// or, at the latest, when its identity is checked again a second later.
class DirectoryHandle {
public:
    ~DirectoryHandle() { forget(); }
    int get(const char* dir, bool recheck) {
        long long now = BSS1_MonotonicMillis();
        if (fd_ >= 0 && name_ == dir && !recheck && now - checked_ < kRecheckMillis) return fd_;
        struct stat st;
        bool same = fd_ >= 0 && name_ == dir && stat(dir, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
        if (!same) reopen(dir);
        checked_ = now;
        return fd_;
    }

private:
    static constexpr long long kRecheckMillis = 1000;
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void reopen(const char* dir) {
        forget();
        name_ = dir;
        fd_ = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd_ >= 0 && fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        } else {
            forget();
        }
    }
    int fd_ = -1;
    std::string name_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    long long checked_ = 0;
};

// Opens `name` beneath `dirFd`, no link leading out of it: the descriptor,
// or -1 with errno (ENOSYS where the kernel cannot).
int openBeneath(int dirFd, const char* name) {
    return BSS1_OpenBeneath(dirFd, name, O_RDONLY | O_NONBLOCK);  // a FIFO must not block us
}

// Opens the file `name` of `dir` (whose path is `full`) for reading when it
// is a regular file inside the directory: the descriptor and its status, or
// -1 (missing, not a regular file, or a link leading out).
int openInside(const char* dir, const char* name, const char* full, struct stat* st) {
    thread_local DirectoryHandle directory;
    static std::atomic<bool> beneathWorks{true};
    int fd = -1;
    if (beneathWorks.load(std::memory_order_relaxed)) {
        int dirFd = directory.get(dir, false);
        fd = dirFd >= 0 ? openBeneath(dirFd, name) : -1;
        if (fd < 0 && errno == ENOENT && (dirFd = directory.get(dir, true)) >= 0) fd = openBeneath(dirFd, name);
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) beneathWorks.store(false, std::memory_order_relaxed);
    }
    if (!beneathWorks.load(std::memory_order_relaxed)) return openInsideByName(dir, full, st);
    if (fd < 0 && (errno == EXDEV || errno == ELOOP) && (RAS1_Sync(RAS1_THIS) & RAS1_DETAIL))
        RAS1_Printf(RAS1_THIS, __LINE__, "%s resolves outside %s", full, dir);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The file part of a lower-cased path: from the first slash after the
// service name, else the default file.
const char* filePart(const char* path, const char* serviceName) {
    const char* at = serviceName ? strstr(path, serviceName) : nullptr;
    const char* slash = at ? strchr(at + strlen(serviceName), '/') : nullptr;
    return slash ? slash : BSS1_GetEnv("KSH_DEFAULTFILE", kDefaultFile);
}

void sendNotFound(WSQL_HttpServer* server, const char* name, const char* full) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "No such file: %s", full);
    server->parseQueryString();
    if (const char* xsl = server->getQueryValue("xsl")) {
        server->addXSLReference(xsl);
        server->writeXMLHeader(0, nullptr);
        server->append("<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
    } else {
        server->writeHeaders(KDH1_STC_OK, KDH1_MEDIA_HTML, 0, 0, nullptr);
        server->append("<HTML><HEAD><TITLE>File ");
        server->appendText(name);
        server->append(" not found</TITLE></HEAD><BODY><H3>File <EM>");
        server->appendText(name);
        server->append("</EM> not found</H3> </BODY></HTML>");
    }
    server->writeClientBuffer();
}

// Reads up to `n` bytes (fewer only at the end of the file); -1 on error.
ssize_t readChunk(int fd, char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return -1;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

// The Last-Modified header of a file's status; `date` (40 bytes) holds its
// value.
KDH1_sendhdr_struct lastModified(const struct stat& st, char* date) {
    httpDate(st.st_mtime, date, 40);
    return {KDH1_HDR_LASTMODIFIED, static_cast<uint32_t>(strlen(date)), date};
}

// Sends an open file: handed to the transport where it can send files
// itself, otherwise streamed in chunks of the response buffer's capacity.
void sendFile(WSQL_HttpServer* server, int fd, const struct stat& st, const char* name) {
    int ras = RAS1_Sync(RAS1_THIS);
    uint32_t media = WSQL_FileServer::determineMediaType(name);
    char date[40];
    KDH1_sendhdr_struct modified = lastModified(st, date);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Serving file: %s, size=%d, media=%d", name, (int)size, (int)media);
    server->writeHeaders(KDH1_STC_OK, media, size, 1, &modified);
    // Where the transport can send the file itself, nothing is read here.
    if (size > 0 && server->writeClientFile(fd, size) == 0) {
        MTR1_Count(MTR1_FILE_BYTES, size);
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "finished file: %s handed on", name);
        return;
    }

    WSQL_ResponseBuffer* b = server->getBuffer();
    b->clear();
    char* chunk = b->getBuffer();
    const size_t capacity = b->getMaxLength();
    for (;;) {
        ssize_t n = readChunk(fd, chunk, capacity);
        if (n < 0) RAS1_Printf(RAS1_THIS, __LINE__, "Error reading %s - %d - %s", name, errno, strerror(errno));
        if (n <= 0) break;
        bool full = static_cast<size_t>(n) == capacity;
        int rc = server->writeClient(chunk, static_cast<size_t>(n));
        if (rc == 0) MTR1_Count(MTR1_FILE_BYTES, static_cast<uint64_t>(n));
        if (ras & RAS1_DETAIL)
            RAS1_Printf(RAS1_THIS, __LINE__, full ? "file: %s Sent %d bytes" : "finished file: %s Sent %d bytes", name,
                        (int)n);
        // A client that is gone takes no more: stop reading.
        if (!full || rc != 0) break;
    }
    chunk[0] = '\0';
    b->clear();
}

// True for a Host header that is a host name or address with an optional
// port: nothing that could change the URL's meaning or break the markup.
bool plainHost(const char* host) {
    size_t n = strlen(host);
    if (n == 0 || n > 255) return false;
    for (const char* p = host; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-_:[]", *p)) return false;
    return true;
}

// SCHEME://HOST/SERVICE of the request: the address clients post to. A
// request without a usable Host header is given this machine's name as seen
// from itself and the listener's port.
std::string gatewayUrl(WSQL_HttpServer* server, const char* serviceName) {
    std::string url = server->getScheme();
    url += "://";
    const char* host = server->getHost();
    if (plainHost(host)) {
        url += host;
    } else {
        char local[32] = "localhost";
        if (int port = KDH1_BoundPort(); port > 0) snprintf(local, sizeof local, "localhost:%d", port);
        url += local;
    }
    url += "/";
    url += serviceName;
    return url;
}

// Sends the WSDL with its placeholder replaced by the gateway's address; a
// file too large for that is streamed as it is.
void sendWsdl(WSQL_HttpServer* server, int fd, const struct stat& st, const char* name, const char* serviceName) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (st.st_size > kMaxWsdlSize) {
        sendFile(server, fd, st, name);
        return;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = readChunk(fd, text.data(), text.size());
    if (n < 0) RAS1_Printf(RAS1_THIS, __LINE__, "Error reading %s - %d - %s", name, errno, strerror(errno));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string url;
    WSQL_AppendXmlEscaped(url, gatewayUrl(server, serviceName).c_str());
    const size_t width = sizeof kAddressPlaceholder - 1;
    for (size_t at = text.find(kAddressPlaceholder); at != std::string::npos;
         at = text.find(kAddressPlaceholder, at + url.size()))
        text.replace(at, width, url);
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Serving %s for %s", name, url.c_str());
    char date[40];
    KDH1_sendhdr_struct modified = lastModified(st, date);
    server->writeHeaders(KDH1_STC_OK, WSQL_FileServer::determineMediaType(name), text.size(), 1, &modified);
    server->writeClient(text.data(), text.size());
}

}  // namespace

const char* WSQL_FileServer::fileDirectory() { return BSS1_GetEnv("KSH_DIRECTORY", "HTML"); }

uint32_t WSQL_FileServer::determineMediaType(const char* name) {
    const char* dot = name ? strchr(name, '.') : nullptr;
    if (!dot) return KDH1_MEDIA_TEXT;
    const char* ext = dot + 1;
    for (const MimeEntry& e : WSQL_mime_map)
        if (strcmp(e.extension, ext) == 0) return e.media;
    return KDH1_MEDIA_OTHER;
}

void WSQL_FileServer::convertMVSFilename(const char* qualifier, const char* name, char* out) {
    int ras = RAS1_Sync(RAS1_THIS);
    size_t n = 0;
    for (const char* p = name ? name : ""; *p && *p != '.' && n < 8; p++) out[n++] = static_cast<char>(toupper((unsigned char)*p));
    out[n++] = '.';
    for (const char* p = qualifier ? qualifier : ""; *p && n < 17; p++) out[n++] = static_cast<char>(toupper((unsigned char)*p));
    out[n] = '\0';
    if (ras & RAS1_DETAIL)
        RAS1_Printf(RAS1_THIS, __LINE__, "\"%s\" and \"%s\" converted to \"%s\"", qualifier ? qualifier : "",
                    name ? name : "", out);
}

int WSQL_FileServer::serveFile(WSQL_HttpServer* server, const char* serviceName) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    const char* pathInfo = server->getPathInfo();
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Serving file with path info = %s", pathInfo);
    char* path = WSQL_Strdup(pathInfo);
    char* full = nullptr;
    if (!path) {
        server->returnError(kNoMemoryStatus, "Unable to allocate memory for filename.", 0);
    } else {
        for (char* p = path; *p; p++) *p = static_cast<char>(tolower((unsigned char)*p));
        const char* part = filePart(path, serviceName);
        const char* name = part[0] ? part + 1 : nullptr;
        if (name && strcmp(name, kHubFile) == 0) name = BSS1_GetEnv("KSH_HUB_FILE", kHubFile);
        if (!name) {
            server->returnError(KDH1_STC_BADREQUEST, "No file was specified.", 0);
        } else if (!nameAllowed(name)) {
            server->returnError(KDH1_STC_BADREQUEST, "Illegal filename specified", 0);
        } else {
            if (!*name) name = "default.htm";
            const char* dir = fileDirectory();
            size_t size = strlen(dir) + strlen(name) + 2;
            full = static_cast<char*>(malloc(size));
            if (!full) {
                server->returnError(kNoMemoryStatus, "Unable to allocate memory for filename.", 0);
            } else {
                snprintf(full, size, "%s/%s", dir, name);
                struct stat st;
                int fd = server->getBuffer() || server->setBuffer(0) == 0 ? openInside(dir, name, full, &st) : -1;
                if (fd >= 0) {
                    if (strcmp(name, kWsdlFile) == 0 && serviceName != nullptr)
                        sendWsdl(server, fd, st, name, serviceName);
                    else
                        sendFile(server, fd, st, name);
                    ::close(fd);
                } else if (!server->getBuffer()) {
                    server->returnError(kNoMemoryStatus, "Unable to obtain memory.", 0);
                } else {
                    sendNotFound(server, name, full);
                }
            }
        }
    }
    free(full);
    free(path);
    return flow.rc(WSQL_OK);
}

// ---------------------------------------------------------------- WSQL_File

WSQL_File::WSQL_File(const char* name, WSQL_File_Open_Mode mode)
    : openMode(mode), bytesWritten(0), fileName(WSQL_Strdup(name ? name : "")), path{}, stream(nullptr) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Filename: \"%s\"", fileName ? fileName : "");
}

WSQL_File::~WSQL_File() {
    close();
    free(fileName);
}

int WSQL_File::open(WSQL_HttpServer* server) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    const char* how = openMode == WSQL_FILE_READ ? "r" : openMode == WSQL_FILE_WRITE ? "w" : nullptr;
    int rc = WSQL_OK;
    if (!how || !fileName) {
        rc = WSQL_BADINPUT;
    } else if (!(stream = fopen(fileName, how))) {
        int err = errno;
        RAS1_Printf(RAS1_THIS, __LINE__, "File Export check \"%s\" - %d", fileName, err);
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open \"%s\" - %d", fileName, err);
        if (server) server->setRequestError(true, "Unable to open file.", fileName, 0);
        rc = WSQL_NOTFOUND;
    }
    return flow.rc(rc);
}

int WSQL_File::attach(int fd, WSQL_HttpServer* server) {
    close();
    stream = fdopen(fd, openMode == WSQL_FILE_READ ? "r" : "w");
    if (stream != nullptr) return WSQL_OK;
    ::close(fd);
    if (server) server->setRequestMemoryError();
    return WSQL_NOMEM;
}

int WSQL_File::read(char* buffer, size_t length, WSQL_HttpServer* server, size_t* got) {
    if (got) *got = 0;
    if (!stream) return WSQL_NOTFOUND;
    size_t n = fread(buffer, 1, length, stream);
    if (got) *got = n;
    if (n > 0 || length == 0) return WSQL_OK;
    if (ferror(stream)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Error reading %s - %d - %s", fileName, errno, strerror(errno));
        return WSQL_FAULT;
    }
    return WSQL_NOTFOUND;
}

int WSQL_File::read(WSQL_ResponseBuffer** out, size_t length, WSQL_HttpServer* server) {
    RAS1_FLOW(flow);
    if (length == 0) length = 4096;
    uint64_t size = getFileSize();
    auto* b = new (std::nothrow) WSQL_ResponseBuffer(size > 1 ? static_cast<size_t>(size) : 0);
    char* piece = static_cast<char*>(malloc(length));
    int rc = WSQL_OK;
    if (!b || !b->valid() || !piece) {
        delete b;
        b = nullptr;
        if (server) server->setRequestMemoryError();
        rc = WSQL_NOMEM;
    }
    // The buffer fits the file, so appending grows it only for a file that
    // grew since its size was taken.
    while (rc == WSQL_OK) {
        size_t n = 0;
        int st = read(piece, length, server, &n);
        if (st != WSQL_OK) {
            rc = st == WSQL_FAULT ? WSQL_FAULT : WSQL_OK;
            break;
        }
        if (b->append(piece, n) != WSQL_OK) {
            if (server) server->setRequestMemoryError();
            rc = WSQL_NOMEM;
        }
    }
    free(piece);
    *out = b;
    return flow.rc(rc);
}

int WSQL_File::readRecord(char* buffer, size_t size, WSQL_HttpServer* server) {
    if (!stream || size < 2) return WSQL_NOTFOUND;
    if (fgets(buffer, static_cast<int>(size > INT32_MAX ? INT32_MAX : size), stream)) return WSQL_OK;
    if (ferror(stream)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Error reading %s - %d - %s", fileName, errno, strerror(errno));
        return WSQL_FAULT;
    }
    return WSQL_NOTFOUND;
}

int WSQL_File::write(const char* data, size_t length, WSQL_HttpServer* server) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!stream) return WSQL_OK;
    size_t n = fwrite(data, 1, length, stream);
    bytesWritten += static_cast<uint32_t>(n);
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "%d bytes written to \"%s\"", (int)n, fileName);
    if (n == length) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Error writing to \"%s\" - \"%s\"", fileName, strerror(errno));
    if (server) server->setRequestError(false, "Error writing to file.", fileName, 0);
    return WSQL_FAULT;
}

void WSQL_File::close() {
    if (stream) fclose(stream);
    stream = nullptr;
}

int WSQL_File::buildPath() {
    if (path[0] || !fileName) return WSQL_OK;
    const char* dir = WSQL_FileServer::fileDirectory();
    size_t dn = strlen(dir);
    const char* sep = dn > 0 && dir[dn - 1] == '/' ? "" : "/";
    int n = strchr(fileName, '/') ? snprintf(path, sizeof path, "%s", fileName)
                                   : snprintf(path, sizeof path, "%s%s%s", dir, sep, fileName);
    // A cut path would name another file: keep none.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        path[0] = '\0';
        RAS1_Printf(RAS1_THIS, __LINE__, "Path for \"%s\" too long", fileName);
        return WSQL_NOMEM;
    }
    return WSQL_OK;
}

uint64_t WSQL_File::getFileSize() {
    int ras = RAS1_Sync(RAS1_THIS);
    struct stat st;
    uint64_t size = buildPath() == WSQL_OK && path[0] && stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) + 1 : 0;
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "File size = %d", (int)size);
    return size;
}
