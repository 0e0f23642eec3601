// kuiset: the export files of a set, one creation each, and the summary.
#include "kuiset.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kuicreatesit.h"
#include "kuidetail.h"
#include "kuiimport.h"
#include "kuiinsert.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "trace/ras1.h"

RAS1_UNIT("kuiset");

namespace {

namespace fs = std::filesystem;

const char kMessages[] = "kuicreatesitErr.xml";

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The files of the set: each file argument as it is, each folder's *.xml
// files in name order. A folder without any is named in *empty.
std::vector<std::string> setFiles(std::string* empty) {
    std::vector<std::string> files;
    for (const std::string& path : importPaths) {
        if (!isFolder(path)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".xml" && it->is_regular_file(ec)) found.push_back(it->path().string());
        std::sort(found.begin(), found.end());
        if (found.empty() && empty->empty()) *empty = path;
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// Puts the state back for the next file of the set; the server's version
// and the rows of the situations created so far stay.
void startFile(const std::string& file) {
    char* version = vemsVersion;
    std::vector<KuiWrittenRow> kept = std::move(keptRows);
    std::vector<std::string> paths = std::move(importPaths);
    const int atomic = atomicSet;
    kuiResetState();
    vemsVersion = version;
    keptRows = std::move(kept);
    importPaths = std::move(paths);
    atomicSet = atomic;
    sitFilePresent = 1;
    sitFileName = const_cast<char*>(file.c_str());  // not owned; lives until the next file
    char* utf8 = convertToUTF8(sitFileName);
    displayFileName = kuiText(utf8);
    delete[] utf8;
}

// Shows the outcome of one file: its coded message, and for a failure a
// detail line naming the file (and what is wrong in it, when known).
void showOutcome(int rc, char* msgBuf) {
    if (rc == 0 && longNameDiscarded == 1) displayMsg("098W", 0, kMessages, 1, 0, 1);
    constructErrMsg(rc == 0 ? KUIE_NONE : (errCode ? errCode : KUIE_INTERNAL), msgBuf);
    if (rc != 0) {
        const std::string& why = kuiDetailText();
        setResultDetail((displayFileName + (why.empty() ? "" : ": " + why)).c_str());
    }
    displayMsg(msgBuf, 0, kMessages, 1, 0, 1);
    msgBuf[0] = '\0';
}

// --atomic after a failure: removes every row the set wrote, newest first.
void undoSet(int created, void* ctx, char* msgBuf) {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_ERROR(ras, "A file of an atomic set failed: removing the %d situations the run created", created);
    writtenRows = std::move(keptRows);
    keptRows.clear();
    errCode = KUIE_NONE;
    (void)rollbackWrites(KUIR_FAIL, ctx, msgBuf);
    const char* form = errCode == KUIE_UNDO ? "048E@S@2@" : "047E@S@2@";
    setResult = form + std::to_string(created) + "@HP";
}

}  // namespace

bool kuiIsSet() { return importPaths.size() > 1 || atomicSet || (importPaths.size() == 1 && isFolder(importPaths[0])); }

int createFromFileSet(void* ctx, char* msgBuf, char** respSlot) {
    RAS1_FLOW(flow);
    std::string empty;
    const std::vector<std::string> files = setFiles(&empty);
    if (!empty.empty()) {
        setResult = "050E@C@1@" + empty;
        return flow.rc(KUIR_FAIL);
    }
    int created = 0, failed = 0;
    for (size_t f = 0; f < files.size() && !(failed && atomicSet); f++) {
        startFile(files[f]);
        int rc = createFromXMLFile(ctx, msgBuf, respSlot);
        if (rc == 0 && errCode != KUIE_NONE) rc = KUIR_INTERNAL;
        showOutcome(rc, msgBuf);
        if (rc == 0)
            created++;
        else
            failed++;
    }
    kuiClearDetail();  // each file's detail and warning were shown with its line
    longNameDiscarded = 0;
    if (failed && atomicSet)
        undoSet(created, ctx, msgBuf);
    else if (failed)
        setResult = "046E@S@2@" + std::to_string(failed) + " of " + std::to_string(files.size()) + "@HP";
    else
        setResult = "045I@S@2@" + std::to_string(created) + "@HP";
    return flow.rc(failed ? KUIR_FAIL : KUIR_OK);
}
