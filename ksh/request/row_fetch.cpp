// kshreqout: a request's rows fetched into its answer (see
// request/sql_request.h): the open and its wait, the <DATA> rows or the
// result code of an insert, the <TABLE> frame of Fetch and the whole
// document of a query-string request.
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/table.h"
#include "http/http_request.h"
#include "request/row_writer.h"
#include "request/sql_request.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshreqout");

namespace {

// The namespace URN behind the dt prefix of query-string responses.
const char kDatatypesURN[] = "urn:createsit:xml-data:datatypes";

}  // namespace

// Waits for the asynchronous open to report; the open's status.
int WSQL_Request::waitForOpen() {
    int ras = RAS1_Sync(RAS1_THIS);
    char d[160];
    describe(d, sizeof d);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Request waiting... %s", d);
    int code = 0;
    (void)completion.waitMarked(&code, state, STATE_WAITING);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Request signaled  status=%d %s", code, d);
    return code;
}

int WSQL_Request::openForRows() {
    int rc = select->open();
    if (rc == 0 && (type.load() & WSQL_TYPE_ASYNC) && select->CurrentState() == DS_SQLRequest::SQL_OPEN &&
        (type.load() & WSQL_TYPE_SOAP))
        rc = waitForOpen();
    char refusal[192];  // the store layer's refusals are the client's (first error set wins)
    if (http != nullptr && SQL1_RefusalText(rc, refusal, sizeof refusal)) http->setRequestError(true, refusal, nullptr, 0);
    if (rc != 0 && http != nullptr) {
        if (rc == WSQL_CANCELLED) {
            http->setRequestError(false, "Request has been cancelled", nullptr, static_cast<uint32_t>(rc));
        } else {
            char msg[64];
            std::snprintf(msg, sizeof msg, rc == SQL1_ST_TIMEOUT ? "Statement stopped at its time limit (%d)"
                                                                 : "Unable to open request (%d)", rc);
            http->setRequestError(false, msg, nullptr, static_cast<uint32_t>(rc));
        }
    }
    return rc;
}

namespace {

// The record's filter that a query item became: parsing splits the item in
// place, so the filter's column is the item's text.
const WSQL_Filter_t* filterOf(const WSQL_Request_t* record, const char* text) {
    for (int f = 0; record != nullptr && f < record->numFilters && f < WSQL_MAX_FILTERS; f++)
        if (record->filters[f].column == text) return &record->filters[f];
    return nullptr;
}

// The query items as elements of the insert's result row.
void echoQueryItems(WSQL_HttpServer* http, const WSQL_Request_t* record) {
    WSQL_QueryItem* items = http->getQueryItems();
    for (int i = 0; i < http->getNumQueryItems(); i++) {
        const char* name = items[i].name;
        const char* value = items[i].value != nullptr ? items[i].value : "";
        if (name == nullptr || std::strcmp(name, "xsl") == 0 || std::strcmp(name, "table") == 0) continue;
        std::string tag = name;
        std::string text = value;
        if (std::strcmp(name, "filter") == 0) {
            // COLUMN;OPERATOR;VALUE: the column names the element.
            const WSQL_Filter_t* f = filterOf(record, value);
            const char* s1 = std::strchr(value, ';');
            const char* s2 = s1 != nullptr ? std::strchr(s1 + 1, ';') : nullptr;
            tag.assign(value, s1 != nullptr ? static_cast<size_t>(s1 - value) : std::strlen(value));
            text = f != nullptr ? (f->value != nullptr ? f->value : "") : s2 != nullptr ? s2 + 1 : "";
        }
        if (!WSQL_IsXmlName(tag.c_str())) continue;
        // As in PARMS, the SQL text itself is not echoed.
        (void)http->append(("<" + tag + ">").c_str());
        if (std::strcmp(name, "sql") != 0) (void)http->appendText(text.c_str());
        (void)http->append(("</" + tag + ">").c_str());
    }
}

// Reports a fetch that ended in `fetchRc` after `rows` rows: a refusal of
// the store layer as the client's, any failure as the request's.
void reportFetchEnd(WSQL_HttpServer* http, int fetchRc, int rows) {
    int ras = RAS1_Sync(RAS1_THIS);
    char refusal[192];
    if (SQL1_RefusalText(fetchRc, refusal, sizeof refusal)) http->setRequestError(true, refusal, nullptr, 0);
    if (fetchRc != 0) {
        // Rows cut short are a failure, not a short answer.
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Fetch failed %d after %d rows", fetchRc, rows);
        char msg[64];
        std::snprintf(msg, sizeof msg, fetchRc == SQL1_ST_TIMEOUT ? "Statement stopped at its time limit (%d)"
                                                                  : "Unable to fetch request (%d)", fetchRc);
        http->setRequestError(false, msg, nullptr, static_cast<uint32_t>(fetchRc));
    }
}

}  // namespace

// Rows as <DATA><ROW>...; without rows and the action "insert" the result
// code element; `echoItems` adds the query items to it (query-string form).
int WSQL_Request::writeRows(const char* action, bool echoItems) {
    LinkedList attrs(nullptr);
    int rows = 0;
    int rc;
    while ((rc = select->fetch()) == 0) {
        SQL1_Sqlda* da = select->getOutputSQLDA();
        if (da == nullptr) break;
        if (rows == 0) {
            (void)http->append("<DATA>\n");
            rc = cacheAttributes(&attrs, da);
            if (rc != 0) break;
        }
        rows++;
        rc = writeRow(da, &attrs);
        if (rc != 0) break;
    }
    int fetchRc = rc == WSQL_ENDOFDATA || rc == DS_SQLRequest::PROTOCOL_ERROR ? 0 : rc;
    select->Lock();
    (void)select->close();
    select->Unlock();
    if (rows > 0) (void)http->append("</DATA>");
    if (rows == 0 && action != nullptr && WSQL_CaseCompare(action, "insert") == 0) {
        (void)http->append("<DATA>\n<ROW>\n");
        (void)http->append("<RC>0</RC>");
        if (echoItems) echoQueryItems(http, record);
        (void)http->append("</ROW>\n</DATA>\n");
    }
    reportFetchEnd(http, fetchRc, rows);
    return fetchRc;
}

int WSQL_Request::Fetch(const char* action, bool) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    setExpiry();
    if (http == nullptr) {
        return flow.rc(WSQL_NORESPONSE);
    }
    (void)http->append("<TABLE name=\"");
    (void)http->appendText(table != nullptr ? table->TableName() : "");
    if (isPersisted()) {
        char h[48];
        std::snprintf(h, sizeof h, "\" handle=\"%d", static_cast<int>(alias));
        (void)http->append(h);
    }
    (void)http->append("\">\n<OBJECT>");
    (void)http->appendText(table != nullptr ? table->ObjectName() : "");
    (void)http->append("</OBJECT>\n");
    int rc = 0;
    uint32_t t = type.load();
    bool updates = (t & (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT)) == (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT);
    if (select != nullptr && select->CurrentState() != DS_SQLRequest::SQL_OPEN && !updates) rc = openForRows();
    if (rc == 0 && select != nullptr) {
        if (action != nullptr && WSQL_CaseCompare(action, "events") == 0) {
            rc = buildEventsXML();
        } else {
            rc = writeRows(action, false);
        }
    }
    (void)http->append("\n</TABLE>\n");
    WSQL_ResponseBuffer* b = http->getBuffer();
    if (b != nullptr && (ras & RAS1_DETAIL))
        RAS1_Printf(RAS1_THIS, __LINE__, "Response is l'%d:\n\"%*s\"", static_cast<int>(b->getLength()),
                    static_cast<int>(b->getLength()), b->getBuffer());
    return flow.rc(rc);
}

int WSQL_Request::WriteResponse() {
    RAS1_FLOW(flow);
    if (http == nullptr) {
        return flow.rc(WSQL_NORESPONSE);
    }
    static const char kCache[] = "cache";
    KDH1_sendhdr_struct header{KDH1_HDR_CACHE, 5, kCache};
    int rc = http->writeXMLHeader(1, &header);
    (void)http->append("<REQUEST xmlns:dt=\"");
    (void)http->append(kDatatypesURN);
    (void)http->append("\" >\n<PARMS>\n");
    WSQL_QueryItem* items = http->getQueryItems();
    for (int i = 0; i < http->getNumQueryItems(); i++) {
        const char* name = items[i].name;
        if (!WSQL_IsXmlName(name)) continue;
        (void)http->append("<");
        (void)http->append(name);
        (void)http->append(">");
        if (std::strcmp(name, "sql") != 0 && items[i].value != nullptr) (void)http->appendText(items[i].value);
        (void)http->append("</");
        (void)http->append(name);
        (void)http->append(">");
    }
    (void)http->append("</PARMS>");
    (void)http->append("<TABLE name=\"");
    (void)http->appendText(table != nullptr ? table->TableName() : "");
    (void)http->append("\">\n<OBJECT>");
    (void)http->appendText(table != nullptr ? table->ObjectName() : "");
    (void)http->append("</OBJECT>\n");
    int open = 0;
    if (select != nullptr && select->CurrentState() != DS_SQLRequest::SQL_OPEN) open = select->open();
    if (select != nullptr && open == 0) {
        const char* action = http->getQueryValue("action");
        if (action != nullptr && std::strcmp(action, "events") == 0) {
            (void)buildEventsXML();
        } else {
            (void)writeRows(action, true);
        }
    }
    (void)http->append("\n</TABLE>\n</REQUEST>\n");
    int wrc = http->writeClientBufferUTF8();
    if (rc == 0) rc = wrc;
    return flow.rc(rc);
}
