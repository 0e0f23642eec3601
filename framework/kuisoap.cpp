// kuisoap: the SOAP CT_SQL request and the server look-ups built on it.
//
// Wire form of a request (one HTTP POST to the session's server URL, with the
// header "Authorization: Bearer TOKEN" of the session's client token):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <SOAP-ENV:Envelope xmlns:SOAP-ENV="..." SOAP-ENV:encodingStyle="...">
//   <SOAP-ENV:Body><CT_SQL>
//   <table>O4SRV.TSITDESC</table><sql>STATEMENT</sql></CT_SQL>
//   </SOAP-ENV:Body></SOAP-ENV:Envelope>
//
// The statement's CDATA sections are copied as they are; everything else of
// it, and the table, is escaped for XML. The reply body
// is handed back whole; callers judge it by "</TABLE>" (the server answered
// with a table) and "ROW" (the table has rows).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text_util.h"
#include "kuisupport.h"
#include "linked_list.h"
#include "soap_client/ksh1.h"
#include "opclictx.h"
#include "opclitoken.h"
#include "secrets/sec1.h"
#include "trace/ras1.h"

RAS1_UNIT("kuisoap");

namespace {

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body><CT_SQL>";
const char kEnvelopeTail[] = "</CT_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
const char kCdataOpen[] = "<![CDATA[";
const char kCdataClose[] = "]]>";

// Copies `sql`, keeping its CDATA sections and escaping the text between
// them. An opening without its close is plain text and escaped with the rest.
void appendStatement(std::string& out, const char* sql) {
    const char* p = sql;
    for (;;) {
        const char* open = strstr(p, kCdataOpen);
        const char* close = open ? strstr(open + strlen(kCdataOpen), kCdataClose) : nullptr;
        if (!close) {
            WSQL_AppendXmlEscaped(out, p, strlen(p));
            return;
        }
        WSQL_AppendXmlEscaped(out, p, (size_t)(open - p));
        close += strlen(kCdataClose);
        out.append(open, (size_t)(close - open));
        p = close;
    }
}

void appendElement(std::string& out, const char* tag, const std::string& value) {
    out += "<";
    out += tag;
    out += ">";
    WSQL_AppendXmlEscaped(out, value.data(), value.size());
    out += "</";
    out += tag;
    out += ">";
}

// The table a statement names: the word after its first FROM or INTO.
std::string tableOf(const char* sql) {
    static const char* const keys[] = {"FROM ", "INTO "};
    const char* best = nullptr;
    for (const char* k : keys) {
        const char* at = strcasestr(sql, k);
        if (at && (!best || at < best)) best = at + strlen(k);
    }
    std::string table;
    if (!best) return table;
    while (*best == ' ') best++;
    while (*best && (isalnum((unsigned char)*best) || *best == '_' || *best == '.' || *best == '*')) table += *best++;
    return table;
}

// Posts `envelope` to the context's server. 0 with *answer filled (whatever
// its HTTP status; released with KSH1_FreeResponse), or 4. The platform's
// client keeps one connection handle per thread, so the requests of a run
// reuse one connection; it refuses answers over 64 MiB (the server never
// answers one of the command's statements with more than a few rows) and
// gives up on one slower than a byte a second for 30 seconds.
int post(OPCLI_Context* ctx, const std::string& envelope, KSH1_Response* answer) {
    int ras = RAS1_Sync(RAS1_THIS);
    std::string bearer = OPCLI_BearerHeader(ctx->token);
    const char* const headers[] = {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"CT_SQL\"",
                                   ctx->token.empty() ? nullptr : bearer.c_str(), nullptr};
    KSH1_Request rq{.method = "POST",
                    .url = ctx->serverUrl.c_str(),
                    .headers = headers,
                    .body = envelope.data(),
                    .bodyLength = envelope.size(),
                    .connectTimeoutMs = ctx->connectTimeoutMs,
                    .totalTimeoutMs = ctx->totalTimeoutMs,
                    .caFile = ctx->caFile.empty() ? nullptr : ctx->caFile.c_str(),
                    .insecure = ctx->insecure};
    int rc = KSH1_HttpRequest(&rq, answer);
    SEC1_Wipe(&bearer[0], bearer.size());
    ctx->lastTransport = rc;
    if (rc != KSH1_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "SOAP request to %s failed (%d)", ctx->serverUrl.c_str(), rc);
        return KUI_COMM;
    }
    RAS1_TRACE_IF(ras, RAS1_STATE, "SOAP reply status %ld, %lu bytes", answer->status, answer->bodyLength);
    return KUI_OK;
}

// Sends `sql` and judges the reply: 0 with *reply holding a table (released
// by the caller with free), 7 when the server answered without one, 4.
int query(void* ctx, const char* sql, char** reply) {
    *reply = nullptr;
    int rc = issueSoapRequest(ctx, sql, 0, reply, nullptr);
    if (rc != KUI_OK || !*reply) return KUI_COMM;
    if (!strstr(*reply, "</TABLE>")) {
        free(*reply);
        *reply = nullptr;
        return KUI_SERVER;
    }
    return KUI_OK;
}

// Composes "<![CDATA[" head, the value as the content of a double-quoted
// literal, tail "]]>" in buf. Quotes in the value are doubled and a "]]>" in
// it is split over two CDATA sections, so the value can neither end the
// literal nor the section. False when the statement does not fit.
bool composeLookup(char* buf, size_t bufSize, const char* head, const char* value, const char* tail) {
    std::string s = kCdataOpen;
    s += head;
    for (const char* p = value; *p; p++) {
        if (*p == '"') s += "\"\"";
        else if (strncmp(p, kCdataClose, 3) == 0) {
            s += "]]]]><![CDATA[>";
            p += 2;
        } else s += *p;
    }
    s += tail;
    s += kCdataClose;
    if (s.size() >= bufSize) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Statement of %zu bytes does not fit the message buffer", s.size());
        return false;
    }
    memcpy(buf, s.c_str(), s.size() + 1);
    return true;
}

// Runs a one-column query and copies the first value (at most size-1 bytes)
// into out. 0 found, 9 no row, 4, 7, 8.
int firstValue(void* ctx, char* buf, size_t bufSize, const char* head, const char* value, const char* tail, char* out,
               size_t size) {
    if (out && size) out[0] = '\0';
    if (!buf || !composeLookup(buf, bufSize, head, value, tail)) return KUI_INTERNAL;
    char* reply = nullptr;
    int rc = query(ctx, buf, &reply);
    if (rc != KUI_OK) return rc;
    if (!strstr(reply, "ROW")) rc = KUI_ABSENT;
    char** values = nullptr;
    int count = 0;
    if (rc == KUI_OK) {
        int prc = parseSoapResponseIntoArray(reply, &count, 1, &values);
        rc = prc == KUI_OK ? KUI_OK : prc == KUI_NOROWS ? KUI_ABSENT : KUI_INTERNAL;
    }
    if (rc == KUI_OK && out && size) snprintf(out, size, "%s", values[0]);
    releaseSoapResponseArray(values, count);
    free(reply);
    return rc;
}

OPCLI_Context* contextOf(void* ctx) { return static_cast<OPCLI_Context*>(ctx); }

// True when `sql` writes: its first word (after blanks and CDATA openings)
// is INSERT, UPDATE or DELETE.
bool writesRows(const char* sql) {
    const char* p = sql;
    for (;;) {
        while (isspace((unsigned char)*p)) p++;
        if (strncmp(p, kCdataOpen, strlen(kCdataOpen)) != 0) break;
        p += strlen(kCdataOpen);
    }
    static const char* const verbs[] = {"INSERT", "UPDATE", "DELETE"};
    for (const char* v : verbs)
        if (strncasecmp(p, v, strlen(v)) == 0 && !isalnum((unsigned char)p[strlen(v)])) return true;
    return false;
}

// The statement as the server receives it: the CDATA markers are the
// envelope's, not the statement's.
std::string serverText(const char* sql) {
    std::string out;
    const char* p = sql;
    for (;;) {
        const char* open = strstr(p, kCdataOpen);
        const char* close = open ? strstr(open + strlen(kCdataOpen), kCdataClose) : nullptr;
        if (!close) return out + p;
        out.append(p, (size_t)(open - p));
        out.append(open + strlen(kCdataOpen), (size_t)(close - open - strlen(kCdataOpen)));
        p = close + strlen(kCdataClose);
    }
}

// Prints a write of a dry run and answers it as the gateway answers a
// successful one. 0, or 4 when the answer cannot be allocated.
int dryRunWrite(const char* sql, char** reply, int* replyLength) {
    int ras = RAS1_Sync(RAS1_THIS);
    std::string text = serverText(sql) + ";\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Dry run, not sent: %s", sql);
    std::string table = tableOf(sql);
    std::string answer = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                         "<SOAP-ENV:Body><TABLE name=\"";
    WSQL_AppendXmlEscaped(answer, table.data(), table.size());
    answer += "\">\n<OBJECT>";
    WSQL_AppendXmlEscaped(answer, table.data(), table.size());
    answer += "</OBJECT>\n<DATA>\n<ROW>\n<RC>0</RC></ROW>\n</DATA>\n</TABLE>\n</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    *reply = static_cast<char*>(malloc(answer.size() + 1));
    if (!*reply) return KUI_COMM;
    memcpy(*reply, answer.c_str(), answer.size() + 1);
    if (replyLength) *replyLength = (int)answer.size();
    return KUI_OK;
}

// The server answered 401 to the token: it expired or was ended. The run is
// no longer logged in and sends nothing more; the framework tells the user
// to log in again. KUI_COMM.
int refuseToken(OPCLI_Context* c) {
    RAS1_Printf(RAS1_THIS, __LINE__, "%s refused the session's token (HTTP 401): it expired or was ended",
                c->serverUrl.c_str());
    c->tokenRefused = true;
    c->loggedIn = false;
    return KUI_COMM;
}

}  // namespace

int issueSoapRequest(void* ctx, const char* sql, int, char** reply, int* replyLength) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = KUI_OK;
    OPCLI_Context* c = contextOf(ctx);
    if (reply) *reply = nullptr;
    if (replyLength) *replyLength = 0;
    if (!c || !sql || !reply) rc = KUI_COMM;
    if (rc == KUI_OK && c->dryRun && writesRows(sql)) {
        return flow.rc(dryRunWrite(sql, reply, replyLength));
    }
    if (rc == KUI_OK && (c->serverUrl.empty() || c->tokenRefused)) rc = KUI_COMM;
    KSH1_Response answer;
    if (rc == KUI_OK) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "CT_SQL to %s: %s", c->serverUrl.c_str(), sql);
        std::string envelope = kEnvelopeHead;
        std::string table = tableOf(sql);
        if (!table.empty()) appendElement(envelope, "table", table);
        envelope += "<sql>";
        appendStatement(envelope, sql);
        envelope += "</sql>";
        envelope += kEnvelopeTail;
        rc = post(c, envelope, &answer);
    }
    if (rc == KUI_OK && answer.status == 401 && !c->token.empty()) rc = refuseToken(c);
    // An HTTP error is a communication error, unless the server explains it
    // with a SOAP fault: that is its answer, judged by the caller.
    if (rc == KUI_OK && answer.status >= 400 &&
        std::string_view(answer.body, answer.bodyLength).find("Fault>") == std::string_view::npos) {
        RAS1_Printf(RAS1_THIS, __LINE__, "SOAP request to %s answered with HTTP status %ld", c->serverUrl.c_str(),
                    answer.status);
        rc = KUI_COMM;
    }
    if (rc == KUI_OK) {
        // The body is NUL-terminated and C-allocated: it is handed over as it is.
        *reply = answer.body;
        answer.body = nullptr;
        if (replyLength) *replyLength = (int)(answer.bodyLength > 0x7FFFFFFF ? 0x7FFFFFFF : answer.bodyLength);
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Reply: %s", *reply);
    }
    KSH1_FreeResponse(&answer);
    return flow.rc(rc);
}

// SELECT ID FROM O4SRV.TNAME WHERE FULLNAME = N"<full name>"
int getSitNamefromTNAME(void* ctx, char* buf, char**, const char* fullName, char* shortName) {
    RAS1_FLOW(flow);
    int rc = firstValue(ctx, buf, KUI_MSGBUF_SIZE, "SELECT ID FROM O4SRV.TNAME WHERE FULLNAME = N\"", fullName ? fullName : "", "\"",
                        shortName, KUI_SHORTNAME_SIZE);
    if (rc == KUI_OK && shortName[0] == '\0') rc = KUI_ABSENT;
    return flow.rc(rc);
}

// SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = "<short name>"
int checkSitExistsinTSITDESC(void* ctx, char* buf, char**, const char* shortName) {
    RAS1_FLOW(flow);
    int rc = firstValue(ctx, buf, KUI_MSGBUF_SIZE, "SELECT SITNAME FROM O4SRV.TSITDESC WHERE SITNAME = \"", shortName ? shortName : "",
                        "\"", nullptr, 0);
    return flow.rc(rc);
}

// The prefix test, then the existence query of checkSitExistsinTSITDESC.
int checkUADVISORSituation(void* ctx, char* buf, char** slot, const char* baseShortName, const char* baseName) {
    RAS1_FLOW(flow);
    static const char kInternal[] = "UADVISOR";
    int rc = KUI_OK;
    if ((baseShortName && strncmp(baseShortName, kInternal, strlen(kInternal)) == 0) ||
        (baseName && strncmp(baseName, kInternal, strlen(kInternal)) == 0)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Base situation [%s] is an internal data-collection situation",
                    baseName ? baseName : baseShortName);
        rc = KUI_BADINPUT;
    }
    if (rc == KUI_OK) rc = checkSitExistsinTSITDESC(ctx, buf, slot, baseShortName ? baseShortName : "");
    return flow.rc(rc);
}

// SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = "VERSION"
int getVemsVersion(void* ctx, char* buf, char**, char** version) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    char text[64];
    int rc = firstValue(ctx, buf, KUI_MSGBUF_SIZE, "SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = \"", "VERSION", "\"", text,
                        sizeof text);
    if (rc == KUI_ABSENT) rc = KUI_SERVER;  // the server would not tell its version
    if (rc == KUI_OK && version) {
        contextOf(ctx)->version = text;
        *version = &contextOf(ctx)->version[0];
    }
    RAS1_TRACE_IF(ras, RAS1_STATE, "Server version [%s] rc %d", rc == KUI_OK ? text : "", rc);
    return flow.rc(rc);
}

// SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = "EIF" (Y: enabled), then
// SELECT DESTID FROM O4SRV.TEVTDEST
int GetEventID(LinkedList* list, void* ctx) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    char buf[256];  // both statements are short and fixed
    char eif[8];
    int rc = list ? KUI_OK : KUI_INTERNAL;
    if (rc == KUI_OK)
        rc = firstValue(ctx, buf, sizeof buf, "SELECT VALUE FROM SYSTEM.SERVERINFO WHERE NAME = \"", "EIF", "\"", eif, sizeof eif);
    if (rc == KUI_ABSENT || (rc == KUI_OK && eif[0] != 'Y' && eif[0] != 'y')) rc = KUI_ABSENT;
    char* reply = nullptr;
    if (rc == KUI_OK) rc = query(ctx, "SELECT DESTID FROM O4SRV.TEVTDEST", &reply);
    char** ids = nullptr;
    int count = 0;
    if (rc == KUI_OK && strstr(reply, "ROW")) {
        int prc = parseSoapResponseIntoArray(reply, &count, 1, &ids);
        if (prc != KUI_OK && prc != KUI_NOROWS) rc = KUI_INTERNAL;
    }
    for (int i = 0; rc == KUI_OK && i < count; i++) {
        char* id = strdup(ids[i]);
        if (!id || list->AppendEntry(id) != 0) {
            free(id);
            rc = KUI_INTERNAL;
        }
    }
    releaseSoapResponseArray(ids, count);
    free(reply);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Event destinations: %d, rc %d", count, rc);
    return flow.rc(rc);
}

char getUserAuthorization() {
    OPCLI_Context* c = OPCLI_Context::active();
    return (c && c->loggedIn) ? 'Y' : 0;
}
