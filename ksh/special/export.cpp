// kshexprt: the output of a request to a file or to the warehouse (see
// special/export.h).
#include "special/export.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/bss1.h"
#include "mail_export/khd.h"
#include "core/anchor.h"
#include "http/file_server.h"
#include "http/http_request.h"
#include "hub/hub_list.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Sends a request's collected output either to a file below the export directory or to the
// warehouse as one snapshot record. parseXML picks the target. setupOutput writes the prefix and
// then, for a file, builds the path and opens it through a folder-by-folder walk that refuses
// links, the served file directory and files that are not regular. processResults writes the
// output to that file, or builds the record, writes it to "kshsnap" under a process-wide lock and
// hands it to the history export.
RAS1_UNIT("kshexprt");

namespace {

// The header of the snapshot record: 80 bytes, no line end.
const char kSnapshotHeader[] = "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";
// The header describes the record by offset and length: user id at 0 for 16, write time at 16 for
// 16, data at 32 for 32000, matching the record constants of export.h.
static_assert(sizeof kSnapshotHeader - 1 == 80, "the snapshot header is 80 bytes");

// Room per name of the export's server list.
constexpr size_t kListEntrySize = 129;

// Serialises warehouse exports: "kshsnap" is one file for all of them.
BSS1_Mutex gSnapshotLock;

constexpr const char* kDefaultExportDirectory = "export";

// The file directory, which the front end serves and an export never writes
// into: by its identity (device and inode) and its resolved path.
class FileDirectory {
public:
    // When the directory cannot be stat'ed or resolved, `known_` stays false and both checks below
    // answer false.
    FileDirectory() {
        const char* dir = WSQL_GetFileDirectory();
        known_ = stat(dir, &st_) == 0 && realpath(dir, real_) != nullptr;
    }
    bool is(int fd) const {
        struct stat st;
        return known_ && fstat(fd, &st) == 0 && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino;
    }
    // True when `dir` is the file directory or lies inside it.
    bool contains(const char* dir) const {
        char real[PATH_MAX];
        if (!known_ || realpath(dir, real) == nullptr) return false;
        size_t n = strlen(real_);
        // The match must end at a path boundary: with a file directory of /srv/files, /srv/files/x
        // matches but /srv/files2 does not; n == 1 covers a file directory that is the root, whose
        // resolved path is just "/".
        return strncmp(real, real_, n) == 0 && (real[n] == '\0' || real[n] == '/' || n == 1);
    }

private:
    struct stat st_ {};
    char real_[PATH_MAX] = {};
    bool known_ = false;
};

// Writes `n` bytes to `name` (mode `mode`): 0, or 8 with the error traces.
int writeWhole(const char* name, const char* mode, const char* data, size_t n) {
    FILE* f = fopen(name, mode);
    if (f == nullptr) {
        int err = errno;
        RAS1_Printf(RAS1_THIS, __LINE__, "Unable to open \"%s\" - %d\\\"%s\"", name, err, strerror(err));
        return WSQL_FAULT;
    }
    size_t written = fwrite(data, 1, n, f);
    // errno is saved right after fwrite, before fclose can change it; a failing close reports its
    // own errno instead.
    int err = errno;
    bool closed = fclose(f) == 0;
    if (written != n || !closed) {
        if (!closed) err = errno;
        RAS1_Printf(RAS1_THIS, __LINE__, "Error writing \"%s\" - %d\\\"%s\"", name, err, strerror(err));
        return WSQL_FAULT;
    }
    return WSQL_OK;
}

// The export's server list from the anchor's name list: each name with its
// terminator, one after another, and one more terminator. Malloc'd, or null.
char* nameList(const WSQL_LocalServer* local) {
    // A null server, a null name list or a non-positive count gives a list of just the closing
    // terminator.
    int count = local != nullptr && local->names != nullptr && local->numNames > 0 ? local->numNames : 0;
    char* list = static_cast<char*>(calloc(static_cast<size_t>(count) * kListEntrySize + 1, 1));
    char* p = list;
    for (int i = 0; p != nullptr && i < count; i++) {
        size_t n = strnlen(local->names[i], sizeof local->names[i]);
        if (n == 0) continue;  // an empty name would end the list early
        memcpy(p, local->names[i], n);
        // The zero-filled buffer already holds the terminator after each name, so names are packed
        // back to back rather than at kListEntrySize steps.
        p += n + 1;
    }
    return list;
}

}  // namespace

WSQL_ExportRequest::WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_MetaRequest(hub, http, document),
      fileName(nullptr),
      pathBuffer(nullptr),
      outputFile(nullptr),
      outputStarted(0),
      warehouse(0),
      dateTimeParms{0, -1, 0, {0, 0, 0, 0, 0, 0}} {}

WSQL_ExportRequest::~WSQL_ExportRequest() {
    delete outputFile;
    free(pathBuffer);
}

int WSQL_ExportRequest::initOnce() {
    RAS1_FLOW(flow);
    (void)ensureExportDirectory();
    // The directory result is ignored here; only the header write decides the result, and the
    // header goes out without its terminator, exactly 80 bytes.
    int rc = writeWhole(WSQL_SNAPSHOT_HEADER_FILE, "w", kSnapshotHeader, sizeof kSnapshotHeader - 1);
    return flow.rc(rc);
}

const char* WSQL_ExportDirectory() { return BSS1_GetEnv("KSH_EXPORT_DIRECTORY", kDefaultExportDirectory); }

int WSQL_ExportRequest::ensureExportDirectory() {
    const char* dir = WSQL_ExportDirectory();
    if (mkdir(dir, 0700) == 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Export directory %s created", dir);
        return WSQL_OK;
    }
    if (errno == EEXIST) return WSQL_OK;
    RAS1_Printf(RAS1_THIS, __LINE__, "Export directory %s cannot be created - %d", dir, errno);
    return WSQL_FAULT;
}

int WSQL_ExportRequest::openBelowExportDirectory(const char* name, int* fd, int* err) {
    *fd = -1;
    *err = 0;
    (void)ensureExportDirectory();
    const char* dir = WSQL_ExportDirectory();
    FileDirectory files;
    // Resolved paths are compared, so an export directory set to the file directory or placed
    // inside it refuses every export.
    if (files.contains(dir)) return WSQL_BADINPUT;
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        *err = errno;
        return WSQL_NOTFOUND;
    }
    // Down the name's folders one by one, none of them a link, none the file
    // directory; then the file itself, not a link either.
    std::string rest = name;
    int rc = WSQL_OK;
    // For "a/b/x.xml" the loop opens a, then b inside it, closing each previous descriptor, and
    // leaves "x.xml" in `rest`. A link on the way fails with ELOOP or ENOTDIR and is refused with
    // 6; other failures, such as a missing folder, give 5.
    for (size_t slash = rest.find('/'); rc == WSQL_OK && slash != std::string::npos; slash = rest.find('/')) {
        std::string part = rest.substr(0, slash);
        rest.erase(0, slash + 1);
        int next = openat(d, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        *err = next < 0 ? errno : 0;
        close(d);
        d = next;
        if (d < 0) rc = *err == ELOOP || *err == ENOTDIR ? WSQL_BADINPUT : WSQL_NOTFOUND;
        else if (files.is(d)) rc = WSQL_BADINPUT;
    }
    if (rc != WSQL_OK) return rc;
    // O_NONBLOCK keeps the open from waiting on a pipe before the checks below reject it; without
    // O_TRUNC an existing file is left intact until it passes them.
    int f = openat(d, rest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    *err = f < 0 ? errno : 0;
    close(d);
    if (f < 0) return *err == ELOOP ? WSQL_BADINPUT : WSQL_NOTFOUND;
    // Only a file of its own: not a device or pipe, not a second name of a
    // file elsewhere. It is emptied only now that it is known to be one.
    struct stat st;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        close(f);
        return WSQL_BADINPUT;
    }
    // Clearing the status flags drops O_NONBLOCK, so later writes to the regular file block
    // normally.
    if (ftruncate(f, 0) != 0 || fcntl(f, F_SETFL, 0) != 0) {
        *err = errno;
        close(f);
        return WSQL_NOTFOUND;
    }
    *fd = f;
    return WSQL_OK;
}

int WSQL_ExportRequest::parseXML() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = WSQL_OK;
    unsigned n = 0;
    // With a warehouse element the filename is never read, so when both elements are given the
    // export goes to the warehouse.
    if (document->testElement("warehouse") == WSQL_OK) {
        warehouse = 1;
    } else if (document->getElementValue("filename", &fileName, &n) != WSQL_OK) {
        fileName = nullptr;
    } else {
        unsigned st = parseDateTimeVariable(fileName, &dateTimeParms);
        // WSQL_NOTFOUND from the parser means the name holds no date/time variable, and the name
        // is taken as it is.
        if (st != WSQL_OK && st != WSQL_NOTFOUND) {
            getHttp()->setRequestError(true, "Invalid export filename date/time stamp variable.", fileName, 0);
            rc = static_cast<int>(st);
        }
    }
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "CT_Export warehouse %d filename \"%s\"", warehouse, fileName ? fileName : "");
    return flow.rc(rc);
}

int WSQL_ExportRequest::constructPath() {
    int ras = RAS1_Sync(RAS1_THIS);
    WSQL_HttpServer* http = getHttp();
    pathBuffer = static_cast<char*>(calloc(WSQL_EXPORT_PATH_SIZE, 1));
    size_t nameLength = strlen(fileName);
    char* expanded = static_cast<char*>(malloc(nameLength + 1));
    if (pathBuffer == nullptr || expanded == nullptr) {
        free(expanded);
        http->setRequestMemoryError();
        return WSQL_NOMEM;
    }
    (void)insertDateTimeValue(fileName, expanded, &dateTimeParms);
    int rc = WSQL_OK;
    // A name of the export directory: relative, and no part of it begins
    // with "." (so no ".." either).
    if (!staysInFileDirectory(expanded)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "CT_Export filename \"%s\" refused", expanded);
        http->setRequestError(true, "Invalid export filename.", fileName, 0);
        rc = WSQL_BADINPUT;
    } else {
        // A cut path would name another file.
        int n = snprintf(pathBuffer, WSQL_EXPORT_PATH_SIZE, "%s", expanded);
        // With 261 bytes of room, a 260-character name gives n = 260 and fits; a 261-character
        // name gives n = 261 and is refused rather than cut.
        if (n < 0 || static_cast<size_t>(n) >= WSQL_EXPORT_PATH_SIZE) {
            http->setRequestError(true, "Export filename too long.", fileName, 0);
            rc = WSQL_BADINPUT;
        }
    }
    free(expanded);
    // fileName moves to the owned copy only on success; on failure it still points into the
    // document, and processRequest stops before any output is written.
    if (rc == WSQL_OK) fileName = pathBuffer;
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "CT_Export path \"%s\" rc %d", pathBuffer, rc);
    return rc;
}

int WSQL_ExportRequest::openOutput() {
    WSQL_HttpServer* http = getHttp();
    outputFile = new (std::nothrow) WSQL_File(fileName, WSQL_FILE_WRITE);
    if (outputFile == nullptr || outputFile->getName() == nullptr) {
        http->setRequestMemoryError();
        return WSQL_NOMEM;
    }
    int err = 0;
    int fd = -1;
    int rc = openBelowExportDirectory(fileName, &fd, &err);
    // A refusal and an open failure carry different faults: 6 means the name would leave the
    // export directory, 5 that the file could not be opened.
    if (rc == WSQL_BADINPUT) {
        RAS1_Printf(RAS1_THIS, __LINE__, "CT_Export file \"%s\" refused: it would leave %s", fileName,
                    WSQL_ExportDirectory());
        http->setRequestError(true, "Invalid export filename.", fileName, 0);
    } else if (rc != WSQL_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "File Export check \"%s\" - %d", fileName, err);
        http->setRequestError(true, "Unable to open file.", fileName, 0);
    } else {
        rc = outputFile->attach(fd, http);
    }
    return rc;
}

int WSQL_ExportRequest::setupOutput() {
    RAS1_FLOW(flow);
    outputStarted = 0;
    // The base step appends the prefix before the file is opened, so a refused name still leaves
    // the prefix in the response.
    int rc = WSQL_MetaRequest::setupOutput();
    if (rc == WSQL_OK && fileName != nullptr) rc = constructPath();
    if (rc == WSQL_OK && fileName != nullptr) rc = openOutput();
    return flow.rc(rc);
}

void WSQL_ExportRequest::buildSnapshotRecord(char* record, const char* userid, time_t now, const char* data,
                                             size_t length) {
    // The blank fill turns every unused byte into a space: the rest of a short user id, and the
    // tail after output shorter than 32000 bytes.
    memset(record, ' ', WSQL_SNAPSHOT_RECORD_SIZE);
    memcpy(record, userid, strnlen(userid, WSQL_CREDENTIAL_SIZE));
    struct tm t;
    BSS1_LocalTime(now, &t);
    char stamp[48];
    // The stamp is three digits of tm_year (years since 1900), five two-digit fields and a fixed
    // "000": 3 + 10 + 3 = 16 characters, copied without its terminator.
    snprintf(stamp, sizeof stamp, "%03d%02d%02d%02d%02d%02d%03d", t.tm_year, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, 0);
    memcpy(record + 16, stamp, 16);
    if (data != nullptr)
        memcpy(record + WSQL_SNAPSHOT_DATA_OFFSET, data, length < WSQL_SNAPSHOT_DATA_SIZE ? length : WSQL_SNAPSHOT_DATA_SIZE);
}

int WSQL_ExportRequest::exportTable() {
    RAS1_FLOW(flow);
    char* record = static_cast<char*>(malloc(WSQL_SNAPSHOT_RECORD_SIZE));
    if (record == nullptr) {
        return flow.rc(WSQL_NOMEM);
    }
    // The user id is the one getRequest kept from the last CT_Get; the record is built before the
    // lock is taken.
    buildSnapshotRecord(record, subRequest.userid, BSS1_Time(), outputData, outputLength);
    BSS1_MutexLock guard(&gSnapshotLock);
    int rc = writeWhole(WSQL_SNAPSHOT_FILE, "wb", record, WSQL_SNAPSHOT_RECORD_SIZE);
    free(record);
    if (rc == WSQL_OK) {
        const WSQL_LocalServer* local = gAnchor != nullptr ? gAnchor->localServer : nullptr;
        // The alias is copied with an explicit length because it may fill its field without a
        // terminator; sizeof is not evaluated, so a null `local` is never read here.
        char host[sizeof local->alias + 1] = "";
        if (local != nullptr) snprintf(host, sizeof host, "%.*s", static_cast<int>(strnlen(local->alias, sizeof local->alias)), local->alias);
        char* list = nameList(local);
        int st = list != nullptr ? KHD_ExportHistory(KHD_SNAPSHOT, WSQL_SNAPSHOT_FILE, 0, 0, 0, 0, 0, 0, host, 0, 0, 0,
                                                     list, 0, 0)
                                 : KHD_NOMEM;
        // A failed history export records only a server fault; rc stays the result of the file
        // write.
        if (st != KHD_OK) {
            RAS1_Printf(RAS1_THIS, __LINE__, "History export of \"%s\" failed: %d", WSQL_SNAPSHOT_FILE, st);
            getHttp()->setRequestError(false, "Error attempting to export to Data Warehouse.", nullptr, 0);
        }
        free(list);
    }
    return flow.rc(rc);
}

int WSQL_ExportRequest::processResults() {
    RAS1_FLOW(flow);
    int rc = WSQL_OK;
    if (fileName != nullptr) {
        if (outputFile != nullptr) {
            // Empty output is written as zero bytes, and the file is closed whatever the write
            // returns.
            rc = outputFile->write(outputData != nullptr ? outputData : "", outputLength, getHttp());
            outputFile->close();
        }
    } else if (warehouse) {
        rc = exportTable();
    } else {
        rc = WSQL_BADINPUT;
    }
    return flow.rc(rc);
}
