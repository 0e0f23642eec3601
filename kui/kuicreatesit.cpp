// kuicreatesit: the module state, the run flow of createsit, the login check,
// the coded result message and the release of the state.
#include "kuicreatesit.h"

#include <cstdio>
#include <cstring>

#include "system/kglcnmnt.h"
#include "kuibase.h"
#include "kuidetail.h"
#include "kuiimport.h"
#include "kuiopts.h"
#include "kuiset.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "kuivec.h"
#include "recovery/pfm1.h"
#include "trace/ras1.h"

RAS1_UNIT("kuicreatesit");

// --- the module state (see kuistate.h)
const char* const KUI_QIBUSER = "&QIBUSER";
const char* const KUI_SITCLASS = "5140";

char** propertyName = nullptr;
char** propertyValue = nullptr;
int propertyCount = 0;
// The number of property slots filled; it can exceed propertyCount because pairs with an empty
// name fill a slot without being counted.
int propertySlots = 0;
char invalidNVPair = 'N';
char** elementArray = nullptr;
char** valueArray = nullptr;
int arrayCount = 0;
int arrayCapacity = 0;
char** vecValArray = nullptr;
int noOfVecRows = 0;
int vecSlotExist = 0;
// A comma-separated target list; getNodel adds to it the base's targets.
char* distList = nullptr;
int distPresent = 0;
char objAcclArray[KUI_OBJACCL_SLOTS][KUI_OBJACCL_WIDTH];
int distInserted = 0;
int sitInserted = 0;
char* sitFileName = nullptr;
std::string displayFileName;
char* sitName = nullptr;
char* longSitName = nullptr;
char* baseSitName = nullptr;
char* basesitShortName = nullptr;
char* vemsVersion = nullptr;
char reev_days[10];
char reev_time[8];
int errCode = 0;
int sitFilePresent = 0;
int sitPresent = 0;
int baseSitNamePresent = 0;
int propOptPresent = 0;
int longNameExist = 0;
int duplicateFullName = 0;
int longNameDiscarded = 0;
int tdstDiscarded = 0;
std::string tooLongOption;
std::vector<KuiWrittenRow> writtenRows;
std::vector<KuiWrittenRow> keptRows;
std::vector<std::string> importPaths;
int atomicSet = 0;
std::string setResult;

namespace {

const char kNotLoggedIn[] =
    "User not logged in, login into the server using opcli login command and try executing the command again";
// Compared over its first 5 bytes by kuiOldServer.
const char kOldVersion[] = "06.21";

const KGL_Contents kContents = {"createsit", "06.30", "creates situations on the hub monitoring server"};
// Set once kglcnmnt has accepted kContents; the module destructor removes the entry only then.
bool registered = false;

// The message forms of constructErrMsg, by errCode. The format receives the
// message number, then the value (when the form has one).
enum class Value { None, SitOrLong, DupOrSit, Base, Long, File, Option };
struct MessageForm {
    int code;
    const char* format;
    Value value;
};
// Searched in full by constructErrMsg without stopping at the first match, so if a code were
// listed twice its last form would win.
const MessageForm kForms[] = {
    {KUIE_NOBASE, "00%dE@S", Value::None},
    {KUIE_BADPAIRS, "00%dE@S", Value::None},
    {KUIE_NOLOGIN_SIT, "00%dE@S", Value::None},
    {KUIE_NOOPTION, "00%dE@S", Value::None},
    {KUIE_BADEXPORT, "00%dE@S", Value::None},
    {KUIE_NOLOGIN, "00%dE@S", Value::None},
    {KUIE_EXISTS, "00%dE@S@2@%s@HP", Value::DupOrSit},
    {KUIE_NOSUCHBASE, "00%dE@S@2@%s@HP", Value::Base},
    {KUIE_LONGEXISTS, "00%dE@S@2@%s@HP", Value::Long},
    {KUIE_NOFILE, "0%dE@C@1@%s", Value::File},
    {KUIE_EMPTYFILE, "0%dE@C@1@%s", Value::File},
    {KUIE_COMM, "0%dE@C", Value::None},
    {KUIE_UNPARSABLE, "0%dE@S@1@%s", Value::File},
    {KUIE_ENCIPHERED, "0%dE@S@1@%s", Value::File},
    {KUIE_UADVISOR, "0%dE@S@1@%s", Value::Base},
    {KUIE_TOOLONG, "0%dE@S@1@%s", Value::Option},
    {KUIE_UNDO, "0%dE@S@2@%s@HP", Value::SitOrLong},
};
// Codes written "0%dE@S" without a value.
const int kPlainCodes[] = {
    KUIE_ATOMIC, KUIE_COMBINED, KUIE_INTERVAL, KUIE_PROPNAME, KUIE_FORMULA, KUIE_RUNONSTART, KUIE_SEV, KUIE_TFWD,
    KUIE_TDST, KUIE_ATOM, KUIE_COUNT, KUIE_SITINFO, KUIE_NOEIF, KUIE_SITNAMELEN, KUIE_BASENAMELEN, KUIE_OLDSITNAME,
    KUIE_OLDBASENAME, KUIE_SERVER, KUIE_INTERNAL,
};

// SitOrLong shows the long name when one was given; DupOrSit shows it only when longNameFree found
// that name taken.
const char* valueFor(Value v) {
    switch (v) {
        case Value::SitOrLong: return kuiText(longNameExist ? longSitName : sitName);
        case Value::DupOrSit: return kuiText(duplicateFullName ? longSitName : sitName);
        case Value::Base: return kuiText(baseSitName);
        case Value::Long: return kuiText(longSitName);
        case Value::File: return displayFileName.c_str();
        case Value::Option: return tooLongOption.c_str();
        case Value::None: break;
    }
    return "";
}

// Only the first `used` entries are freed before the array itself, and the caller's pointer is set
// to null so a second call does nothing.
void releaseArray(char**& array, int used) {
    if (!array) return;
    for (int i = 0; i < used; i++) delete[] array[i];
    delete[] array;
    array = nullptr;
}

// The run from argument parsing to the creation step; its result is rc.
int runSteps(int argc, char** argv, char* msgBuf, char** respSlot, void* ctx) {
    int ras = RAS1_Sync(RAS1_THIS);
    parseArgs(argc, argv);
    int rc = checkLogin();
    if (rc == 0) rc = checkArguments(argc, argv, ctx);
    if (rc == 0) {
        rc = getVemsVersion(ctx, msgBuf, respSlot, &vemsVersion);
        // Any other failure of the version query counts as an internal error
        // (the run still ends with the query's own result).
        const int kind = (rc == 0 || rc == KUIR_SERVER || rc == KUIR_COMM) ? rc : KUIR_INTERNAL;
        KUI_QUERY_FAILED(ras, kind, "Server exception occurred while retrieving the VEMS version from the server",
                         "Communication error occurred, SOAP query failed while retrieving the VEMS version from the server",
                         "Internal error occurred while retrieving the VEMS version from the server");
    }
    if (rc == 0) KUI_TRACE_DETAIL(ras, "VEMS version is [%s] :", kuiText(vemsVersion));
    if (rc == 0 && sitFilePresent == 1 && kuiIsSet()) rc = createFromFileSet(ctx, msgBuf, respSlot);
    else if (rc == 0 && sitFilePresent == 1) rc = createFromXMLFile(ctx, msgBuf, respSlot);
    else if (rc == 0 && sitPresent == 1 && baseSitNamePresent == 1) rc = createFromBaseSituation(ctx, msgBuf, respSlot);
    return rc;
}

}  // namespace

// Copies kuiText(s) into a new[] array, so the copy is released with kuiFree or delete[]; an
// allocation failure throws.
char* kuiDup(const char* s) {
    s = kuiText(s);
    size_t n = strlen(s) + 1;
    char* c = new char[n];
    memcpy(c, s, n);
    return c;
}

void kuiFree(char*& p) {
    delete[] p;
    p = nullptr;
}

// The copy is made before the old text is deleted, so `s` may point into `p` itself.
void kuiReplace(char*& p, const char* s) {
    char* c = kuiDup(s);
    delete[] p;
    p = c;
}

// Returns true and sets errCode only for KUIR_SERVER, KUIR_COMM and KUIR_INTERNAL. Any other rc, 0
// included, returns false and leaves errCode alone. The text is traced only when it is non-null
// and error tracing is on.
bool kuiQueryFailed(RAS1_Unit& unit, int line, int ras, int rc, const KuiQueryTexts& texts) {
    const char* text;
    switch (rc) {
        case KUIR_SERVER: errCode = KUIE_SERVER; text = texts.server; break;
        case KUIR_COMM: errCode = KUIE_COMM; text = texts.comm; break;
        case KUIR_INTERNAL: errCode = KUIE_INTERNAL; text = texts.internal; break;
        default: return false;
    }
    if (text && (ras & RAS1_ERROR)) RAS1_Printf(unit, line, "%s", text);
    return true;
}

// The comparison is bytewise: "06.20" is old and "06.30" is not; an unknown version counts as old.
bool kuiOldServer() { return !vemsVersion || strncmp(vemsVersion, kOldVersion, 5) < 0; }

int checkLogin() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = 0;
    if (!getUserAuthorization()) {
        // The error code depends on whether a situation name was given.
        errCode = sitPresent == 1 ? KUIE_NOLOGIN_SIT : KUIE_NOLOGIN;
        KUI_TRACE_ERROR(ras, "%s", kNotLoggedIn);
        rc = KUIR_NOLOGIN;
    }
    return flow.rc(rc);
}

// A success message shows the situation name and changes form when tdstDiscarded is set. An error
// code is looked up in kForms, then in kPlainCodes. A code found in neither gives the internal
// error's message.
void constructErrMsg(int code, char* msgBuf) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    if (code == KUIE_NONE) {
        const char* name = valueFor(Value::SitOrLong);
        if (tdstDiscarded) snprintf(msgBuf, KUI_MSGBUF_SIZE, "0%dI@S@2@%s@HP", KUIM_CREATED_NOTDST, name);
        else snprintf(msgBuf, KUI_MSGBUF_SIZE, "00%dI@S@2@%s@HP", KUIM_CREATED, name);
    } else {
        bool done = false;
        for (const MessageForm& f : kForms)
            if (f.code == code) {
                if (f.value == Value::None) snprintf(msgBuf, KUI_MSGBUF_SIZE, f.format, code);
                else snprintf(msgBuf, KUI_MSGBUF_SIZE, f.format, code, valueFor(f.value));
                done = true;
            }
        for (int c : kPlainCodes)
            if (!done && c == code) {
                snprintf(msgBuf, KUI_MSGBUF_SIZE, "0%dE@S", code);
                done = true;
            }
        if (!done) snprintf(msgBuf, KUI_MSGBUF_SIZE, "0%dE@C", KUIE_INTERNAL);
    }
    KUI_TRACE_ERROR(ras, "The Error/information message formed is %s", msgBuf);
}

void deallocation() {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_DETAIL(ras, "Deallocating the allocated memory");
    kuiFree(sitName);
    kuiFree(longSitName);
    kuiFree(basesitShortName);
    kuiFree(baseSitName);
    kuiFree(distList);
    releaseArray(elementArray, arrayCount);
    releaseArray(valueArray, arrayCount);
    // Every filled slot is released, also those of pairs with an empty name
    // that propertyCount does not count.
    releaseArray(propertyName, propertySlots);
    releaseArray(propertyValue, propertySlots);
    releaseArray(vecValArray, noOfVecRows * KUI_VEC_COLUMNS);
    writtenRows.clear();
    keptRows.clear();
    importPaths.clear();
    setResult.clear();
    KUI_TRACE_DETAIL(ras, "deallocated the memory");
}

// Everything is freed before the counters are zeroed, because the counts passed to releaseArray
// are read inside deallocation.
void kuiResetState() {
    deallocation();
    propertyCount = propertySlots = 0;
    invalidNVPair = 'N';
    arrayCount = arrayCapacity = 0;
    noOfVecRows = vecSlotExist = 0;
    distPresent = distInserted = sitInserted = 0;
    memset(objAcclArray, 0, sizeof objAcclArray);
    sitFileName = nullptr;
    displayFileName.clear();
    tooLongOption.clear();
    vemsVersion = nullptr;
    reev_days[0] = reev_time[0] = '\0';
    errCode = sitFilePresent = sitPresent = baseSitNamePresent = propOptPresent = 0;
    kuiClearDetail();
    longNameExist = duplicateFullName = longNameDiscarded = tdstDiscarded = 0;
    atomicSet = 0;
}

extern "C" int createsit(int argc, char** argv, char* msgBuf, char** respSlot, int, void*, char* done, void*,
                         void* serverCtx) {
    RAS1_FLOW(flow);
    int rc = KUIR_INTERNAL;
    // The module's state is global, so nothing from an earlier call may carry over into this one.
    kuiResetState();  // every call is a run of its own
    if (msgBuf) {
        msgBuf[0] = '\0';
        // A C entry lets no exception out: an allocation failure ends the
        // run as an internal error, and the closing steps still run.
        rc = PFM1_Guard("createsit", [&] { return runSteps(argc, argv, msgBuf, respSlot, serverCtx); });
        // The buffer is cleared again so that no text left by a step runs into the result message.
        msgBuf[0] = '\0';
        // A failed step always names its error: a failure must never be
        // reported with the message of a created situation.
        if (rc != 0 && errCode == KUIE_NONE) errCode = KUIE_INTERNAL;
        // The warning about a dropped long name is given only for a successful run.
        if (rc == 0 && longNameDiscarded == 1) displayMsg("098W", 0, "kuicreatesitErr.xml", 1, 0, 1);
        constructErrMsg(errCode, msgBuf);
        // A result text from a file set replaces the message just built.
        if (!setResult.empty()) snprintf(msgBuf, KUI_MSGBUF_SIZE, "%s", setResult.c_str());
        if (rc != 0 && !kuiDetailText().empty()) setResultDetail(kuiDetailText().c_str());
    }
    // Freed only after the message is built, because constructErrMsg reads the names.
    deallocation();
    if (done) *done = 'Y';
    return flow.rc(rc);
}

// registered stays true once any call has succeeded, even if a later call fails.
extern "C" int cnt1entd(void) {
    int rc = kglcnmnt(&kContents);
    registered = registered || rc == KGL_CN_OK;
    return rc;
}

// The inventory keeps a pointer to kContents: take it back before the
// module's storage goes away.
__attribute__((destructor)) static void kuiUnregister() {
    if (registered) kglcnrmv(kContents.name);
}
