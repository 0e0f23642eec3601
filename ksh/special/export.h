// kshexprt: the export request (method CT_Export).
//
// The output of the request (its batch between prefix and suffix) goes
// either to a file or, with a "warehouse" element, to the warehouse:
//   - "filename": the name may hold a date/time variable ($yymmdd$ and the
//     like, see core/text_util.h), replaced by the current local time. The
//     file lies in the export directory (KSH_EXPORT_DIRECTORY, default
//     "export" in the gateway's working folder, created with mode 0700 at
//     start or on first use), a name with "/" in a folder of it. A name that
//     could leave it is refused with the client fault "Invalid export
//     filename." and nothing is written: an absolute name, a part beginning
//     with "." (".." among them), a folder or file on the way that is a
//     symbolic link, a file that is not a regular file of a single name
//     (a hard link could name a file elsewhere), and the file directory,
//     which the front end serves, on the way or as the export directory
//     itself. A name longer than 260 characters is refused too. The file is
//     created with mode 0600 (an existing one is emptied).
//   - "warehouse": one snapshot record of 32032 bytes (user id of the last
//     CT_Get, write time, the first 32000 bytes of the output, blanks) is
//     written to the file "kshsnap" of the current directory and handed to
//     the platform's history export (KHD_ExportHistory), which stores it in
//     the hub store's warehouse table. The header "kshsnap.hdr" describing
//     the record is written once at gateway start (initOnce).
// With both elements the warehouse wins; with neither the result is 6.
//
// Concurrency: warehouse exports of this process are serialised by one
// lock held from writing "kshsnap" until the history export has read it,
// so two requests never share the file half-written. (Two gateway processes
// must not share a current directory.)
//
// Results: 0; 5 the file cannot be opened, e.g. its folder does not exist
// (client fault "Unable to open file."); 6 neither file nor warehouse, or a
// refused file name; 7 no
// memory; 8 snapshot or output file errors; the date/time parser's result
// for a bad variable (client fault "Invalid export filename date/time stamp
// variable."). A failed history export records the server fault "Error
// attempting to export to Data Warehouse." with result 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "special/meta_request.h"
#include "core/text_util.h"

class WSQL_File;

// The snapshot files, in the process's current directory.
constexpr const char* WSQL_SNAPSHOT_FILE = "kshsnap";
constexpr const char* WSQL_SNAPSHOT_HEADER_FILE = "kshsnap.hdr";
// The snapshot record and its parts.
constexpr size_t WSQL_SNAPSHOT_RECORD_SIZE = 32032;
constexpr size_t WSQL_SNAPSHOT_DATA_OFFSET = 32;
constexpr size_t WSQL_SNAPSHOT_DATA_SIZE = 32000;
// Room of the path buffer, terminator included.
constexpr size_t WSQL_EXPORT_PATH_SIZE = 261;

// The export directory: KSH_EXPORT_DIRECTORY, default "export" (relative to
// the gateway's working folder).
const char* WSQL_ExportDirectory();

class WSQL_ExportRequest : public WSQL_MetaRequest {
public:
    WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document);
    // Releases the path buffer and deletes the output file (closing it).
    ~WSQL_ExportRequest() override;

    // Makes the export directory when it is missing, and writes the
    // snapshot header file. 0, or 8 (traced).
    static int initOnce();
    // Makes the export directory (mode 0700) when it is missing: 0 or 8.
    static int ensureExportDirectory();
    // Opens the relative `name` for writing below the export directory as
    // the class comment says: 0 with *fd an open descriptor (the caller's);
    // 6 refused (a link, the file directory, not a plain file; nothing
    // written); 5 it cannot be opened (*err the errno).
    static int openBelowExportDirectory(const char* name, int* fd, int* err);

    int parseXML() override;
    // The prefix, then the output file is made and opened.
    int setupOutput() override;
    int processResults() override;

    // The path the output goes to (after setupOutput), or null.
    const char* getFileName() const { return fileName; }
    bool isWarehouse() const { return warehouse != 0; }

    // Fills `record` (WSQL_SNAPSHOT_RECORD_SIZE bytes) from the user id
    // field (16 bytes, not necessarily terminated), the time `now` and the
    // output. Exposed for tests.
    static void buildSnapshotRecord(char* record, const char* userid, time_t now, const char* data, size_t length);

private:
    int constructPath();
    int openOutput();
    int exportTable();

    char* fileName;          // the "filename" value in the document; then pathBuffer
    char* pathBuffer;        // WSQL_EXPORT_PATH_SIZE bytes (malloc), owned
    WSQL_File* outputFile;   // owned
    int32_t outputStarted;
    int16_t warehouse;
    dateTimeVariableParms dateTimeParms;
};
