// kshdsr: database request objects over the SQL client layer (see request/db_request.h).
#include "hub/db_request.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "hub/hub.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Runs SQL statements against a hub's server through the SQL1 client layer, with DS_SQLRequest
// moving from SQL_NOTLOGGEDON through SQL_LOGGEDON and SQL_CREATED to SQL_OPEN. login locates the
// server path under the hub's lock, then joins the hub's shared global path or creates a path of
// its own with the request's login id. create prepares the statement and obtains its input and
// output descriptors, setInputValue fills input markers, and open, fetch, close and drop follow.
// Failures go to the hub through report, fallBack returns the request to the logon state it can
// keep, and the destructor unwinds whatever state it finds.
RAS1_UNIT("kshdsr");

namespace {

// Stands in for a password in every trace.
const char kMask[] = "xxxxxxxxxxxxxxxx";

// Room for a server path copied out of the hub ("NCS:{SOCKET=...} CT/DS:{...}"
// with an LMS name of up to 255 characters).
constexpr size_t kPathSize = 512;

// Path properties a server that takes national-language text gets on every
// path: UTF-8 code page and the client's option bits.
constexpr long kNLSOptions = 0x03480001;

// Seconds a statement may run when KSH_QUERY_TIMEOUT does not say.
constexpr long kDefaultQuerySeconds = 60;

// The statements' time limit: KSH_QUERY_TIMEOUT seconds (0: none); a value
// that is not a number of seconds gives the default.
long queryTimeoutMillis() {
    // An unset or empty variable gives the 60-second default.
    const char* v = BSS1_GetEnv("KSH_QUERY_TIMEOUT", nullptr);
    if (v == nullptr || *v == '\0') return kDefaultQuerySeconds * 1000;
    char* end = nullptr;
    long seconds = std::strtol(v, &end, 10);
    // Trailing characters, a negative value or more than a year give the default: "30s" yields
    // 60000, "0" yields 0 and "90" yields 90000.
    if (*end != '\0' || seconds < 0 || seconds > 86400L * 365) return kDefaultQuerySeconds * 1000;
    return seconds * 1000;
}

// Bounded by the field's size, so an unterminated password still yields a length; the traces print
// that many mask characters and never the password itself.
int passwordLength(const SQL1_LoginId& id) { return static_cast<int>(strnlen(id.password, sizeof id.password)); }

// Null for a handle that names no object.
const SQL1_Ops* opsOf(SQL1_Handle h) { return h.object != nullptr ? h.object->ops : nullptr; }

// Releases `h` when it names an object; clears it.
void releaseHandle(SQL1_Handle* h) {
    const SQL1_Ops* ops = opsOf(*h);
    // Only a handle the layer still counts as current is released, but the handle is cleared
    // either way, so a second call does nothing.
    if (ops != nullptr && SQL1_IsCurrent(*h)) (void)ops->release(*h);
    *h = SQL1_Handle{};
}

// Sets the national-language properties on `path`; 0 or the first failure.
int setNLSProperties(SQL1_Handle path) {
    const SQL1_Ops* ops = opsOf(path);
    if (ops == nullptr) return SQL1_ST_STALE;
    // The code page is set first; the option bits are set only if that succeeded.
    int rc = ops->setProperty(path, SQL1_PROP_CODEPAGE_SET, SQL1_CODEPAGE_UTF8);
    if (rc == SQL1_OK) rc = ops->setProperty(path, SQL1_PROP_OPTIONS_SET, kNLSOptions);
    return rc;
}

// Reads the server's properties through `path` into the hub: version,
// build, NLS capability and the validation level.
void learnServer(WSQL_Hub* hub, SQL1_Handle path, int ras) {
    const SQL1_Ops* ops = opsOf(path);
    long version = 0, build = 0, level = 0, dialect = 0;
    // Stays UNSURE unless every property read below succeeds and the server's level is at least
    // 400.
    int validate = WSQL_VALIDATE_UNSURE;
    int rc = ops->getProperty(path, SQL1_PROP_VERSION, &version);
    if (rc == SQL1_OK) rc = ops->getProperty(path, SQL1_PROP_BUILD, &build);
    if (rc == SQL1_OK) rc = ops->getProperty(path, SQL1_PROP_LEVEL, &level);
    if (rc == SQL1_OK) rc = ops->getProperty(path, SQL1_PROP_DIALECT, &dialect);
    if (rc == SQL1_OK) {
        hub->setLMSVersion(static_cast<int>(version));
        hub->setLMSBuild(static_cast<int>(build));
        // A server below level 400 is not asked the validation and NLS questions, so the hub's NLS
        // flag is left as it was.
        if (level >= 400) {
            long v112 = 0, v108 = 0, v11 = 0, v12 = 0;
            int q = ops->getProperty(path, SQL1_PROP_VALIDATE, &v112);
            if (q == SQL1_OK) q = ops->getProperty(path, SQL1_PROP_CODEPAGE, &v108);
            if (q == SQL1_OK) q = ops->getProperty(path, SQL1_PROP_NLS_CONVERT, &v11);
            if (q == SQL1_OK) q = ops->getProperty(path, SQL1_PROP_NLS_WIDTH, &v12);
            if (q == SQL1_OK) {
                // NLS needs both version and level above 350 and positive conversion and width
                // values, e.g. version 360, level 400, 1 and 2 give true.
                hub->setHubIsNLS(version > 350 && level > 350 && v11 > 0 && v12 > 0);
                // A validation property of 1 means on, 0 off, and any other value unsure.
                validate = v112 == 1 ? WSQL_VALIDATE_ON : v112 == 0 ? WSQL_VALIDATE_OFF : WSQL_VALIDATE_UNSURE;
            }
        }
    }
    // Set even when the property reads fail, as UNSURE in that case.
    hub->setValidate(validate);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Initialize hub validate attribute =%d", validate);
}

}  // namespace

// rowHandleRef points at the object's own rowHandle, so the row handle createRequest writes lands
// there and drop clears it; globalPath starts at 0, so login goes through logonGlobal only while
// the hub's validation is still unknown.
DS_SQLRequest::DS_SQLRequest(WSQL_Hub* h, const char* sql)
    : state(SQL_NOTLOGGEDON),
      rowHandle{},
      rowHandleRef(&rowHandle),
      pathHandle{},
      stmtHandle{},
      requestHandle{},
      inputDA(nullptr),
      outputDA(nullptr),
      login_{},
      sqlText(sql),
      globalPath(0),
      hub(h),
      asyncOpen(false) {
    // The login id starts from the layer's defaults, and the time limit is read from the
    // environment once per request.
    sql1cpli(&login_);
    limits_.timeoutMillis = queryTimeoutMillis();
}

DS_SQLRequest::~DS_SQLRequest() {
    RAS1_FLOW(flow);
    // Unwinds in order: an open statement is closed, which returns it to CREATED, then dropped,
    // which returns it to LOGGEDON, before the statement handle is released.
    if (state == SQL_OPEN) (void)close();
    if (state == SQL_CREATED) (void)drop();
    releaseHandle(&stmtHandle);
    // A shared global path belongs to the hub and is left alone; only an own path that is still
    // current is released, and a failed release is reported.
    if (state != SQL_NOTLOGGEDON && !globalPath && SQL1_IsCurrent(pathHandle)) {
        int rc = opsOf(pathHandle)->release(pathHandle);
        if (rc != SQL1_OK) report(rc);
    }
    pathHandle = SQL1_Handle{};
}

void DS_SQLRequest::report(int status) {
    // Only failures reach the hub; SQL1_OK is never passed on.
    if (hub != nullptr && status != SQL1_OK) (void)hub->setGlobalPathStatus(status);
}

void DS_SQLRequest::fallBack(int status) {
    report(status);
    // On the global path the request keeps its logon; on an own path both handles are released and
    // the next use needs login again.
    if (globalPath) {
        state = SQL_LOGGEDON;
        return;
    }
    releaseHandle(&stmtHandle);
    releaseHandle(&pathHandle);
    state = SQL_NOTLOGGEDON;
}

// ---------------------------------------------------------------------------
// Logon
// ---------------------------------------------------------------------------

int DS_SQLRequest::login(int flags) {
    RAS1_FLOW(flow);
    int rc = WSQL_FAULT;
    if (hub == nullptr) {
        return flow.rc(rc);
    }
    // A request logs on once; any later call gets PROTOCOL_ERROR until fallBack returns it to
    // SQL_NOTLOGGEDON.
    if (state != SQL_NOTLOGGEDON) {
        return flow.rc(PROTOCOL_ERROR);
    }
    bool retry = true;
    // loginPass sets retry only when a lost connection met a server path that the hub has dropped
    // since, so the next pass looks the server up afresh.
    while (retry) {
        retry = false;
        rc = loginPass(flags, &retry);
    }
    return flow.rc(rc);
}

// One pass of the logon: locate the server, create or join the global path,
// create an own path. A connection loss met with a server path that existed
// at the start of the pass may be retried once the hub dropped that path.
int DS_SQLRequest::loginPass(int flags, bool* retry) {
    int ras = RAS1_Sync(RAS1_THIS);
    int rc = SQL1_OK;
    bool hadPath;
    // The check, the lookup and setServerPath all run under the hub's lock, so concurrent requests
    // of one hub share a single server path.
    hub->getLock()->Lock();
    hadPath = hub->getServerPath() != nullptr;
    if (!hadPath) {
        SQL1_LbLookup_t* lb = nullptr;
        int st = SQL1_LbLookup(hub->getLMSName(), SQL1_LB_HUB, &lb);
        // Only the first entry of the lookup is used as the server's node.
        if (st == SQL1_OK && lb != nullptr && lb->count > 0) {
            (void)hub->setServerPath(hub->getLMSName(), lb->entries[0].nodeName);
        } else {
            RAS1_Printf(RAS1_THIS, __LINE__, "Error : SQL1_LbLookup failed for hub %s; rc = %d", hub->getLMSName(), st);
            rc = WSQL_NOTFOUND;
        }
        // The lookup result is destroyed whether or not it held entries; a failed destroy is only
        // traced.
        if (lb != nullptr) {
            int dst = SQL1_DestroyLbLookup(lb);
            if (dst != SQL1_OK)
                RAS1_Printf(RAS1_THIS, __LINE__, "Error : destruction of LbLookup failed for hub %s; rc = %d",
                            hub->getLMSName(), dst);
        }
    }
    hub->getLock()->Unlock();
    // Here rc is WSQL_NOTFOUND when no server could be located.
    if (rc != SQL1_OK) return rc;

    // The global path is needed when the request shares it or the hub has not learnt the server's
    // properties yet; an own path follows unless the request ended up on the global path.
    if (globalPath || hub->getValidate() == WSQL_VALIDATE_UNKNOWN) rc = logonGlobal(flags);
    if (rc == SQL1_OK && !globalPath) rc = logonOwn();

    // A retry needs a path that existed before this pass and that the hub has since dropped; a
    // lost connection on a path located in this pass is given up.
    if (hadPath && SQL1_IsConnectionLost(rc) && !hub->hasServerPath()) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "Attempting re-connect to hub %s for status %d", hub->getLMSName(), rc);
        *retry = true;
    } else if (SQL1_IsConnectionLost(rc)) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "Abandon re-connect to hub %s for status %d", hub->getLMSName(), rc);
    } else if (rc != SQL1_OK) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "Abandon re-connect to hub %s for %d", hub->getLMSName(), rc);
    }
    return rc;
}

// The hub's shared path: created once per hub under the hub's lock; the
// first logon learns the server's properties through it.
int DS_SQLRequest::logonGlobal(int flags) {
    int ras = RAS1_Sync(RAS1_THIS);
    int rc = SQL1_OK;
    hub->getLock()->Lock();
    bool created = false;
    // Only the first logon on a hub creates the global path; later logons reuse the hub's handle.
    if (hub->getGlobalState() != SQL_LOGGEDON) {
        char path[kPathSize];
        // A server path that cannot be copied is treated as a lost connection.
        if (!hub->copyServerPath(path, sizeof path)) {
            rc = SQL1_ST_CONNLOST;
        } else {
            SQL1_LoginId dflt;
            // The global path logs on with the layer's default id, not with the request's login_.
            sql1cpli(&dflt);
            SQL1_Handle h{};
            rc = sql1cpth(path, &dflt, &h);
            RAS1_TRACE_IF(ras, RAS1_STATE, "Create global path handle, st=%x", rc);
            if (rc == SQL1_OK) {
                hub->setGlobalPath(h);
                hub->setGlobalState(SQL_LOGGEDON);
                created = true;
            }
        }
    }
    SQL1_Handle global = hub->getGlobalPathHdl();
    if (rc == SQL1_OK && hub->getValidate() == WSQL_VALIDATE_UNKNOWN) learnServer(hub, global, ras);
    if (rc == SQL1_OK) {
        // A server without NLS is refused with WSQL_NONLS; the NLS properties are set only on a
        // path this call created.
        if (!hub->isHubNLS()) {
            rc = WSQL_NONLS;
        } else if (created) {
            rc = setNLSProperties(global);
        }
    }
    // With flag bit 1 set and validation above OFF, the request leaves the shared path and logs on
    // with its own id in logonOwn.
    if (rc == SQL1_OK && globalPath && (flags & 1) && hub->getValidate() > WSQL_VALIDATE_OFF) globalPath = 0;
    if (rc != SQL1_OK) {
        report(rc);
    } else if (globalPath) {
        // The request borrows the hub's handle; because globalPath stays set, the destructor and
        // fallBack leave it alone.
        pathHandle = global;
        state = SQL_LOGGEDON;
    }
    hub->getLock()->Unlock();
    return rc;
}

// A path of the request's own, with its login id.
int DS_SQLRequest::logonOwn() {
    int ras = RAS1_Sync(RAS1_THIS);
    char path[kPathSize];
    if (!hub->copyServerPath(path, sizeof path)) {
        report(SQL1_ST_CONNLOST);
        return SQL1_ST_CONNLOST;
    }
    SQL1_Handle h{};
    int rc = sql1cpth(path, &login_, &h);
    // A path to a server without NLS is released at once and refused.
    if (rc == SQL1_OK && !hub->isHubNLS()) {
        (void)opsOf(h)->release(h);
        return WSQL_NONLS;
    }
    if (rc == SQL1_OK) rc = setNLSProperties(h);
    // A read-only request gets the read-only property on its own path.
    if (rc == SQL1_OK && readOnly) rc = opsOf(h)->setProperty(h, SQL1_PROP_READONLY_SET, 1);
    if (rc == SQL1_OK) {
        pathHandle = h;
        state = SQL_LOGGEDON;
        // The password is traced as one mask character per password character.
        RAS1_TRACE_IF(ras, RAS1_STATE, "Create Path Logon '%.16s' '%.*s' '%.16s'\n", login_.userId,
                      passwordLength(login_), kMask, login_.clientHost);
        return SQL1_OK;
    }
    // When a property cannot be set, the path created above is released before the failure is
    // reported.
    if (SQL1_IsCurrent(h)) (void)opsOf(h)->release(h);
    RAS1_Printf(RAS1_THIS, __LINE__, "Create Path Error st=%d for '%.16s' '%.*s' '%.16s'\n", rc, login_.userId,
                passwordLength(login_), kMask, login_.clientHost);
    report(rc);
    return rc;
}

void DS_SQLRequest::setAudit(const char* what, const char* user, const char* client) {
    // snprintf cuts each value to its buffer, and user and client also to 16 characters; an empty
    // auditWhat_ makes createStatement skip the audit note.
    std::snprintf(auditWhat_, sizeof auditWhat_, "%s", what != nullptr ? what : "");
    std::snprintf(auditUser_, sizeof auditUser_, "%.16s", user != nullptr ? user : "");
    std::snprintf(auditClient_, sizeof auditClient_, "%.16s", client != nullptr ? client : "");
}

int DS_SQLRequest::pathProperty(int id, long* value) {
    // Readable from the moment of logon, on either the global path or an own path.
    if (state == SQL_NOTLOGGEDON || value == nullptr) return PROTOCOL_ERROR;
    const SQL1_Ops* ops = opsOf(pathHandle);
    return ops != nullptr ? ops->getProperty(pathHandle, id, value) : SQL1_ST_STALE;
}

// ---------------------------------------------------------------------------
// Statement
// ---------------------------------------------------------------------------

int DS_SQLRequest::create(int flags, SQL1_Exit* exit) {
    RAS1_FLOW(flow);
    // Only a logged-on request without a statement may create one.
    int rc = state == SQL_LOGGEDON ? createStatement(flags, exit) : PROTOCOL_ERROR;
    return flow.rc(rc);
}

int DS_SQLRequest::createStatement(int flags, SQL1_Exit* exit) {
    int ras = RAS1_Sync(RAS1_THIS);
    RAS1_TRACE_IF(ras, RAS1_STATE, "SQL: ~%s~\n", sqlText != nullptr ? sqlText : "");
    const SQL1_Ops* ops = opsOf(pathHandle);
    int rc = ops == nullptr ? SQL1_ST_STALE : SQL1_OK;
    // A statement left from an earlier create is released before the new text is prepared.
    releaseHandle(&stmtHandle);
    if (rc == SQL1_OK) rc = ops->prepare(pathHandle, sqlText != nullptr ? sqlText : "", &stmtHandle);
    if (rc == SQL1_OK) rc = ops->createRequest(stmtHandle, flags, exit, &requestHandle, rowHandleRef);
    // Limits and audit are optional entries in the ops table and are skipped when the layer
    // provides no function.
    if (rc == SQL1_OK && ops->setLimits != nullptr) rc = ops->setLimits(requestHandle, &limits_);
    if (rc == SQL1_OK && auditWhat_[0] != '\0' && ops->setAudit != nullptr) {
        SQL1_AuditNote note{auditUser_, auditClient_, hub->getLMSName(), auditWhat_, sqlText != nullptr ? sqlText : ""};
        rc = ops->setAudit(requestHandle, &note);
    }
    if (rc == SQL1_OK) rc = ops->getInputDescriptor(requestHandle, &inputDA);
    // The output descriptor comes from the row handle that createRequest wrote through
    // rowHandleRef.
    if (rc == SQL1_OK) rc = ops->getOutputDescriptor(*rowHandleRef, &outputDA);
    if (rc == SQL1_OK) {
        asyncOpen = exit != nullptr;
        state = SQL_CREATED;
        return rc;
    }
    // On any failure the partial request and statement are released, and fallBack decides which
    // logon state remains.
    RAS1_Printf(RAS1_THIS, __LINE__, "Error: unable to create request; rc = <%d>", rc);
    releaseHandle(&requestHandle);
    releaseHandle(&stmtHandle);
    inputDA = outputDA = nullptr;
    fallBack(rc);
    return rc;
}

int DS_SQLRequest::open() {
    RAS1_FLOW(flow);
    if (state != SQL_CREATED) {
        return flow.rc(PROTOCOL_ERROR);
    }
    // inputDA carries the marker values filled in through setInputValue.
    int rc = opsOf(requestHandle) != nullptr ? opsOf(requestHandle)->open(requestHandle, inputDA) : SQL1_ST_STALE;
    if (rc == SQL1_OK) {
        state = SQL_OPEN;
    } else {
        RAS1_Printf(RAS1_THIS, __LINE__, "SQL <%s> open failed. %d", sqlText != nullptr ? sqlText : "", rc);
        (void)drop();
        // After a failed open the request is dropped first, so fallBack starts from SQL_LOGGEDON
        // and may then also give up the logon.
        fallBack(rc);
    }
    return flow.rc(rc);
}

int DS_SQLRequest::close() {
    if (state != SQL_OPEN) return PROTOCOL_ERROR;
    int rc = opsOf(requestHandle) != nullptr ? opsOf(requestHandle)->close(requestHandle) : SQL1_ST_STALE;
    // close returns to SQL_CREATED even when the layer fails, so drop can always follow.
    report(rc);
    state = SQL_CREATED;
    return rc;
}

int DS_SQLRequest::drop() {
    if (state != SQL_CREATED) return PROTOCOL_ERROR;
    int rc = opsOf(requestHandle) != nullptr ? opsOf(requestHandle)->release(requestHandle) : SQL1_ST_STALE;
    // A stale request went with its path (a dropped global path takes its
    // children along): nothing to report.
    if (rc != SQL1_ST_STALE) report(rc);
    requestHandle = SQL1_Handle{};
    *rowHandleRef = SQL1_Handle{};
    inputDA = outputDA = nullptr;
    state = SQL_LOGGEDON;
    // A stale request counts as dropped, and the caller gets SQL1_OK.
    return rc == SQL1_ST_STALE ? SQL1_OK : rc;
}

// ---------------------------------------------------------------------------
// Input markers
// ---------------------------------------------------------------------------

SQL1_SqlVar* DS_SQLRequest::cleanInputValue(int index) {
    // Only while CREATED, and only for an index below the descriptor's allocated count.
    if (state != SQL_CREATED || inputDA == nullptr || index < 0 || index >= inputDA->allocated) return nullptr;
    SQL1_SqlVar* v = &inputDA->var[index];
    // VARCHAR entries come back as they are; other entries are blanked first, CHAR and NCHAR with
    // spaces and the rest with zero bytes, and their length and null indicator are reset.
    if (v->type == SQL1_T_VARCHAR) return v;
    int fill = v->type == SQL1_T_CHAR || v->type == SQL1_T_NCHAR ? ' ' : 0;
    if (v->data != nullptr) std::memset(v->data, fill, v->maxLength);
    v->length = 0;
    v->nullInd = 0;
    return v;
}

namespace {

// Stores `value` in the entry's first `size` bytes.
template <class T>
void store(SQL1_SqlVar* v, T value) {
    // The entry must have room for sizeof value bytes, e.g. 8 for a double.
    std::memcpy(v->data, &value, sizeof value);
    v->length = sizeof value;
}

void copyBytes(SQL1_SqlVar* v, const char* text, size_t n) {
    std::memcpy(v->data, text, n);
    // The length is stored as 16 bits; callers cut n to the entry's maxLength first.
    v->length = static_cast<uint16_t>(n);
}

// Binary marker: "0x.." into an entry of 1, 2 or 4 bytes is a number,
// anything else is copied as bytes.
void setBinary(SQL1_SqlVar* v, const char* text, size_t n) {
    // Hex applies only to entries of at most 4 bytes: "0x1F" into a 2-byte entry stores 31 as
    // uint16_t, while a 3-byte entry falls through and gets the text's bytes.
    bool hex = std::strlen(text) > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && v->maxLength <= 4;
    if (hex) {
        // The casts below cut the value to the entry's width, so 0x1FF into 1 byte stores 0xFF.
        unsigned long value = std::strtoul(text + 2, nullptr, 16);
        switch (v->maxLength) {
        case 1: store(v, static_cast<uint8_t>(value)); return;
        case 2: store(v, static_cast<uint16_t>(value)); return;
        case 4: store(v, static_cast<uint32_t>(value)); return;
        default: break;
        }
    }
    copyBytes(v, text, n);
}

// Converts the terminated text for a numeric or binary entry. `n` is the
// text's length cut to the entry's maximum.
void convertText(SQL1_SqlVar* v, const char* text, size_t n) {
    switch (v->type) {
    // Base 0 accepts decimal, 0x hex and leading-0 octal, so "010" stores 8.
    case SQL1_T_SMALLINT: store(v, static_cast<int16_t>(std::strtol(text, nullptr, 0))); break;
    case SQL1_T_INTEGER: store(v, static_cast<int32_t>(std::strtol(text, nullptr, 0))); break;
    case SQL1_T_USMALLINT: store(v, static_cast<uint16_t>(std::strtoul(text, nullptr, 0))); break;
    case SQL1_T_UINTEGER: store(v, static_cast<uint32_t>(std::strtoul(text, nullptr, 0))); break;
    case SQL1_T_DOUBLE:
    case SQL1_T_FLOAT8: store(v, std::strtod(text, nullptr)); break;
    case SQL1_T_BIGINT: {
        long long x = 0;
        // Text that is not a number stores 0.
        if (std::sscanf(text, "%lld", &x) != 1) x = 0;
        store(v, static_cast<int64_t>(x));
        break;
    }
    case SQL1_T_UBIGINT: {
        unsigned long long x = 0;
        if (std::sscanf(text, "%llu", &x) != 1) x = 0;
        store(v, static_cast<uint64_t>(x));
        break;
    }
    case SQL1_T_BINARY: setBinary(v, text, n); break;
    // Any type without its own case gets the text's bytes.
    default: copyBytes(v, text, n); break;
    }
}

}  // namespace

int DS_SQLRequest::setInputValue(int index, const char* text, short length) {
    SQL1_SqlVar* v = cleanInputValue(index);
    if (v == nullptr || text == nullptr || v->data == nullptr) return PROTOCOL_ERROR;
    // A length of -1 means terminated text measured by strlen; any other negative length counts as
    // empty.
    size_t n = length == -1 ? std::strlen(text) : length < 0 ? 0 : static_cast<size_t>(length);
    // Text longer than the entry is cut, so 20 characters into a 16-byte CHAR keep the first 16.
    if (n > v->maxLength) n = v->maxLength;
    switch (v->type) {
    case SQL1_T_VARCHAR:
    case SQL1_T_NVARCHAR:
        copyBytes(v, text, n);
        return 0;
    case SQL1_T_CHAR:
    case SQL1_T_NCHAR:
        // The rest of the entry stays blank; the length tells the layer
        // where the value ends.
        copyBytes(v, text, n);
        return 0;
    default:
        // Converted types take only length -1; any explicit length is refused.
        if (length != -1) return PROTOCOL_ERROR;
        // Numbers are read from a terminated copy: the text may be longer
        // than the entry, and the entry is no terminated string.
        convertText(v, text, n);
        return 0;
    }
}

int DS_SQLRequest::setInputValue(int index, const void* data, short length) {
    SQL1_SqlVar* v = cleanInputValue(index);
    if (v == nullptr || data == nullptr || v->data == nullptr || length < 0) return PROTOCOL_ERROR;
    // Bytes beyond the entry's maxLength are dropped.
    size_t n = static_cast<size_t>(length) > v->maxLength ? v->maxLength : static_cast<size_t>(length);
    copyBytes(v, static_cast<const char*>(data), n);
    return 0;
}

int DS_SQLRequest::setInputValue(int index, int value) {
    SQL1_SqlVar* v = cleanInputValue(index);
    // Only an INTEGER entry accepts an int; every other type gets PROTOCOL_ERROR.
    if (v == nullptr || v->type != SQL1_T_INTEGER || v->data == nullptr) return PROTOCOL_ERROR;
    store(v, static_cast<int32_t>(value));
    return 0;
}

// ---------------------------------------------------------------------------
// Select and transaction
// ---------------------------------------------------------------------------

int DS_SQLSelect::create(int flags, SQL1_Exit* exit) { return DS_SQLRequest::create(flags, exit); }

int DS_SQLSelect::fetch() {
    if (state != SQL_OPEN) return PROTOCOL_ERROR;
    // The fetch ops come from the row handle that createRequest wrote, not from the path.
    const SQL1_Ops* ops = rowHandleRef->object != nullptr ? rowHandleRef->object->ops : nullptr;
    int rc = ops != nullptr ? ops->fetch(*rowHandleRef, outputDA) : SQL1_ST_STALE;
    // Every non-OK fetch status is passed on to the hub.
    report(rc);
    return rc;
}

int DS_SQLSelect::GetOutputValue(int index, void* buffer) {
    if (state != SQL_OPEN || outputDA == nullptr || buffer == nullptr || index < 0 || index >= outputDA->used)
        return PROTOCOL_ERROR;
    const SQL1_SqlVar& v = outputDA->var[index];
    // Copies at most maxLength bytes with no terminator added, so the buffer must hold maxLength
    // bytes.
    size_t n = v.length < v.maxLength ? v.length : v.maxLength;
    if (n > 0 && v.data != nullptr) std::memcpy(buffer, v.data, n);
    return 0;
}

int DS_SQLTransaction::create(int flags, SQL1_Exit* exit) { return DS_SQLRequest::create(flags, exit); }

int DS_SQLTransaction::executeTransaction() {
    RAS1_FLOW(flow);
    // A transaction is opened and closed at once with no rows fetched; on success it is left in
    // SQL_CREATED.
    int rc = open();
    if (rc == SQL1_OK) rc = close();
    return flow.rc(rc);
}
