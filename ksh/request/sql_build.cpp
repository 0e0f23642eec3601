// kshreqsql: the SQL text of a request (see request/sql_request.h and
// request/sql_build.h): SELECT with routing, history, parameters and
// filters; INSERT, UPDATE and DELETE; the binding of input markers.
//
// Every builder writes through SqlText, which refuses a term that does not
// fit the 8096-byte buffer (result 7) and leaves the statement as it was
// before that term; the request then creates no statement, so a cut
// statement never reaches the server. Values are escaped for double-quoted
// literals; names from the request must be plain identifiers.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "core/anchor.h"
#include "catalog/catalog.h"
#include "catalog/column.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "linked_list.h"
#include "request/sql_build.h"
#include "request/sql_request.h"
#include "catalog/table.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshreqsql");

// The statement being written into a request's SQL buffer.
class WSQL_SqlText {
public:
    // Empties the buffer at once, so a statement whose first term is refused is left as an empty
    // text rather than stale content.
    WSQL_SqlText(char* buffer, size_t size) : buf(buffer), cap(size) { buf[0] = '\0'; }

    // Appends the formatted term; 0, or 7 when it does not fit (the text
    // stays as it was).
    int put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // A refusal is sticky: once one term failed, every later put or putEscaped returns 7
        // without writing, so the caller's chain of `if (rc == 0)` steps stops at the first
        // failure.
        if (failed) return WSQL_NOMEM;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the whole term needs. A result equal to the room left means
        // the terminating zero did not fit, so that term is refused too. With cap 10 and pos 6, a
        // 4-character term gives n 4, which is not below 4 and is refused.
        int n = std::vsnprintf(buf + pos, cap - pos, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= cap - pos) {
            // Cuts off whatever part of the term vsnprintf wrote, so the text ends exactly where
            // it did before this call.
            buf[pos] = '\0';
            failed = true;
            return WSQL_NOMEM;
        }
        pos += static_cast<size_t>(n);
        return 0;
    }
    // Appends `value` as the inside of a double-quoted literal.
    int putEscaped(const char* value) {
        if (failed) return WSQL_NOMEM;
        // A null value is written as an empty literal. The escaper gets only the room left after
        // pos, and a negative result means the escaped form did not fit.
        int n = WSQL_EscapeLiteral(value != nullptr ? value : "", -1, buf + pos, cap - pos);
        if (n < 0) {
            buf[pos] = '\0';
            failed = true;
            return WSQL_NOMEM;
        }
        pos += static_cast<size_t>(n);
        return 0;
    }
    size_t length() const { return pos; }

private:
    char* buf;
    size_t cap;
    // Offset of the terminating zero. It stays below cap because every accepted term left room for
    // that zero.
    size_t pos = 0;
    // Set by the first refused term and never cleared for the life of this object.
    bool failed = false;
};

namespace {

using SqlText = WSQL_SqlText;

// Numeric column types: their values are written without quotes.
bool isNumericType(int t) {
    // Types in this list get unquoted values in insert and update statements. valueQuoting still
    // quotes any such value that is not a number.
    static const int kNumeric[] = {SQL1_T_SMALLINT, SQL1_T_DECIMAL, SQL1_T_DOUBLE,  SQL1_T_USMALLINT, SQL1_T_BIGINT,
                                   SQL1_T_INTEGER,  SQL1_T_FLOAT8,  SQL1_T_UINTEGER, SQL1_T_BINARY, SQL1_T_UBIGINT};
    for (int n : kNumeric) {
        if (t == n) return true;
    }
    return false;
}

// Codes above 383 lose their lowest bit, so each odd code compares equal to the even code below
// it: 385 becomes 384, 384 stays 384, and 383 is returned unchanged.
int baseType(int t) { return t > 383 ? (t & ~1) : t; }

// True for an unsigned or signed decimal number, optionally with a
// fraction and exponent: what may stand bare in a statement.
bool isNumber(const char* v) {
    // A null or empty value is never a number, so the callers quote it.
    if (v == nullptr || *v == '\0') return false;
    char* end = nullptr;
    (void)std::strtod(v, &end);
    // strtod must use up the whole text. Trailing characters such as "12abc" fail here.
    if (end == v || *end != '\0') return false;
    // The character check also refuses texts that strtod alone would accept fully: leading blanks,
    // "inf", "nan" and hexadecimal forms like "0x10" (the 'x' fails). "-1.5e3" passes both checks.
    for (const char* p = v; *p != '\0'; p++) {
        if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' ||
              *p == 'E'))
            return false;
    }
    return true;
}

bool hasRouting(const char* node, WSQL_Hub* hub) {
    // Routing is needed only for a non-empty node that is not the hub's own node ID. A null, empty
    // or hub node means the statement runs at the hub with no AT clause.
    return node != nullptr && *node != '\0' && std::strcmp(node, hub->getNodeID()) != 0;
}

}  // namespace

// Accepts a name only if it starts with a letter or one of _ # @ $ and continues with letters,
// digits, those four signs or dots. "O4SRV.X" passes; "1A", "A B" and "A\"" are refused.
bool WSQL_IsPlainName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    auto special = [](char c) { return c == '_' || c == '#' || c == '@' || c == '$'; };
    if (!(std::isalpha(static_cast<unsigned char>(*name)) || special(*name))) return false;
    for (const char* p = name + 1; *p != '\0'; p++) {
        // The dot lets qualified names such as an application prefix and table pass as one name.
        // Any quote, blank or parenthesis refuses it.
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || special(*p) || *p == '.')) return false;
    }
    return true;
}

// Maps a request operator name, in any letter case, to its SQL text.
const char* WSQL_Request::filterOper(const char* op) {
    static const struct {
        const char* name;
        const char* sql;
    } kOps[] = {
        {"EQ", "="}, {"NE", "<>"}, {"GE", ">="}, {"LE", "<="},       {"LT", "<"},
        {"GT", ">"}, {"AND", "AND"}, {"OR", "OR"}, {"LIKE", "LIKE"},
    };
    for (const auto& e : kOps) {
        // A null operator matches no entry and falls through to the empty result.
        if (op != nullptr && WSQL_CaseCompare(op, e.name) == 0) return e.sql;
    }
    // An unknown or null operator gives an empty operator text. The callers write it as it is,
    // with no refusal.
    return "";
}

WSQL_Table* WSQL_Request::CreateHistoricalTable(WSQL_Table* t) {
    // Copies the table and adds a character column WRITETIME. The caller gets the copy and must
    // delete it; the table passed in is not changed.
    auto* copy = new WSQL_Table(*t);
    auto* wt = new WSQL_Column("WRITETIME", "Write_Time", false);
    wt->SetType(SQL1_T_CHAR);
    // On failure both new objects are deleted here and null is returned. On success the column is
    // not deleted here.
    if (copy->InsertColumn(wt) != 0) {
        delete wt;
        delete copy;
        return nullptr;
    }
    return copy;
}

// ---------------------------------------------------------------------------
// SELECT
// ---------------------------------------------------------------------------

// The refusal of a column its table does not have.
static int unknownColumn(WSQL_HttpServer* http, const char* what, const char* name, WSQL_Table* table) {
    RAS1_Printf(RAS1_THIS, __LINE__, "Unknown %s '%s' of table %s", what, name, table->TableName());
    if (http != nullptr) http->setRequestError(true, WSQL_UNKNOWN_COLUMN, name, 0);
    return WSQL_NOTFOUND;
}

// The refusal of a name that may not go into a statement.
static int refuseName(WSQL_HttpServer* http, const char* what, const char* name) {
    RAS1_Printf(RAS1_THIS, __LINE__, "Refused %s name '%s'", what, name != nullptr ? name : "");
    if (http != nullptr) http->setRequestError(true, "No valid attributes found for object", name, 0);
    return WSQL_NOTFOUND;
}

// A request that carries its own SQL text uses it verbatim. Otherwise the SELECT is written in a
// fixed order: select list, FROM clause (which also writes WHERE when parameters or filters
// exist), parameter terms, then filter terms. Each stage runs only if all earlier ones returned 0.
int WSQL_Request::buildSQL(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = 0;
    if (rec->sql != nullptr) {
        size_t n = std::strlen(rec->sql);
        // The text and its terminating zero must both fit, so the longest accepted text is one
        // byte shorter than the buffer.
        if (n < sizeof sqlText) {
            std::memcpy(sqlText, rec->sql, n + 1);
            // Marks the statement as coming from the request rather than from the builders below.
            ownStatement = 1;
            RAS1_TRACE_IF(ras, RAS1_STATE, "Using pre-built SQL: %s", sqlText);
        } else {
            RAS1_Printf(RAS1_THIS, __LINE__, "Error: Pre-built SQL length (%d chars) exceeds maximum of %d",
                        static_cast<int>(n), static_cast<int>(sizeof sqlText));
            // An over-long text leaves an empty statement and result 7.
            sqlText[0] = '\0';
            rc = WSQL_NOMEM;
        }
        return flow.rc(rc);
    }
    SqlText s(sqlText, sizeof sqlText);
    rc = s.put("SELECT ");
    if (rc == 0) rc = writeSelectList(rec, s);
    if (rc == 0) rc = writeFrom(rec, s);
    if (rc == 0) rc = writeParma(rec, s);
    if (rc == 0) rc = writeFilters(rec, s);
    if (rc == 0) RAS1_TRACE_IF(ras, RAS1_STATE, "Using SQL: %s", sqlText);
    return flow.rc(rc);
}

int WSQL_Request::writeSelectList(WSQL_Request_t* rec, SqlText& s) {
    int ras = RAS1_Sync(RAS1_THIS);
    int written = 0;
    int rc = 0;
    // With no requested columns, every column of the table that is not hidden is selected, in
    // table order.
    if (rec->numColumns <= 0) {
        LinkedListIter it(table->Columns());
        for (void* v = it.Next(); v != nullptr && rc == 0; v = it.Next()) {
            auto* c = static_cast<WSQL_Column*>(v);
            if (c->Hidden()) continue;
            rc = s.put("%s%s", written > 0 ? "," : "", c->ColName());
            written++;
        }
    } else {
        // Only the first WSQL_MAX_COLUMNS names are looked at, however large numColumns is. Null
        // slots are skipped without a separator.
        for (int i = 0; i < rec->numColumns && i < WSQL_MAX_COLUMNS && rc == 0; i++) {
            const char* name = rec->columns[i];
            if (name == nullptr) continue;
            // Attribute names are translated to column names. An unknown attribute is dropped with
            // only a trace, while an unknown or malformed plain column name refuses the whole
            // request.
            if (rec->attributeForm) {
                WSQL_Column* c = table->GetAttr(name);
                if (c == nullptr) {
                    RAS1_TRACE_IF(ras, RAS1_STATE, "attribute '%s' not found excluded from select for table '%s'",
                                  name, table->TableName());
                    continue;
                }
                name = c->ColName();
            } else if (!WSQL_IsPlainName(name)) {
                return refuseName(http, "column", name);
            } else if (table->GetColumn(name) == nullptr) {
                return unknownColumn(http, "column", name, table);
            }
            rc = s.put("%s%s", written > 0 ? "," : "", name);
            written++;
        }
    }
    // When nothing was written, the error is recorded against the object name, but the value
    // returned is still the result of the puts, which is 0 in this case.
    if (rc == 0 && written == 0 && http != nullptr)
        http->setRequestError(true, "No valid attributes found for object", table->ObjectName(), 0);
    return rc;
}

int WSQL_Request::writeFrom(WSQL_Request_t* rec, SqlText& s) {
    // A versioned request names its table in the record; otherwise the name comes from the
    // request's table object.
    bool versioned = rec->versionedTable && rec->table != nullptr;
    const char* tableName = versioned ? rec->table : table->TableName();
    if (!WSQL_IsPlainName(tableName)) return refuseName(http, "table", tableName);
    // WHERE is written here, so writeParma and writeFilters can begin their terms right after it.
    bool where = rec->numParma > 0 || rec->numFilters > 0;
    const char* hist = rec->history ? "HISTORY()" : "";
    const char* whereText = where ? "WHERE " : "";
    // Tables whose names start with "O4SRV." in any letter case are routed only by the explicit
    // thrunode. Target lookup and the all-targets list are never used for them.
    if (WSQL_NCaseCompare(tableName, "O4SRV.", 6) == 0) {
        if (hasRouting(rec->thrunode, hub)) {
            // The node is escaped inside double quotes. The result looks like ` FROM T AT ("node")
            // HISTORY() WHERE `.
            int rc = s.put(" FROM %s AT (\"", tableName);
            if (rc == 0) rc = s.putEscaped(rec->thrunode);
            if (rc == 0) rc = s.put("\") %s %s", hist, whereText);
            return rc;
        }
        // Without routing the result is ` FROM T HISTORY() WHERE ` or just ` FROM T `.
        return s.put(" FROM %s%s%s ", tableName, rec->history ? " HISTORY()" : "", where ? " WHERE" : "");
    }
    // The all-targets flag takes precedence over any target or thrunode in the record.
    if (type.load() & WSQL_TYPE_ALLTARGETS) return writeAllTargets(rec, tableName, s);
    const char* node = nullptr;
    // resolveTarget may set an error and fail. In that case no FROM text is written at all.
    int rc = resolveTarget(rec, &node);
    if (rc != 0) return rc;
    if (hasRouting(node, hub)) {
        rc = s.put(" FROM %s AT (\"", tableName);
        if (rc == 0) rc = s.putEscaped(node);
        if (rc == 0) rc = s.put("\") %s %s", hist, whereText);
        return rc;
    }
    return s.put(" FROM %s%s%s ", tableName, rec->history ? " HISTORY()" : "", where ? " WHERE" : "");
}

// The managing servers that are online and have the table's application.
int WSQL_Request::writeAllTargets(WSQL_Request_t* rec, const char* tableName, SqlText& s) {
    int ras = RAS1_Sync(RAS1_THIS);
    static const char kAllLms[] = "*ALL_LMS";
    // The cached "*ALL_LMS" node holds the member list. Its status is refreshed after the lookup,
    // and the refresh result is ignored.
    Node* all = hub->lookupCachedNode(kAllLms);
    (void)hub->refreshCachedNodeStatus(kAllLms);
    int rc = s.put(" FROM %s", tableName);
    char appl[WSQL_APPL_NAME_MAX + 1] = "";
    const char* dot = std::strchr(tableName, '.');
    // The application is the part of the table name before the first dot, cut to
    // WSQL_APPL_NAME_MAX characters: "ABC.TABLE" gives "ABC". A name without a dot leaves it
    // empty, and then every member is excluded below.
    if (dot != nullptr) std::snprintf(appl, sizeof appl, "%.*s", static_cast<int>(dot - tableName), tableName);
    // The hub itself is "*HUB", unless the gateway runs embedded and the
    // host asks for the hub's own node name.
    const WSQL_LocalServer* local = gAnchor != nullptr ? gAnchor->localServer : nullptr;
    // hubByName requires an anchor with the embedded flag, a local server and a non-negative
    // hubNodeRef. In any other case the hub appears as "*HUB".
    bool hubByName = gAnchor != nullptr && (gAnchor->flags & WSQL_ANCHOR_EMBEDDED) && local != nullptr &&
                     local->hubNodeRef >= 0;
    int taken = 0;
    LinkedList* members = all != nullptr ? all->getNodeList() : nullptr;
    if (members != nullptr) {
        LinkedListIter it(members);
        unsigned left = members->NumEntries();
        // `left` stops the walk after NumEntries members even if the iterator would yield more.
        for (void* v = it.Next(); v != nullptr && left > 0 && rc == 0; v = it.Next(), left--) {
            auto* n = static_cast<Node*>(v);
            bool isHub = std::strcmp(n->getName(), hub->getNodeID()) == 0;
            char online = n->getOnline();
            // The hub is kept whatever its online flag says; every other member must be marked
            // 'Y'.
            if (!isHub && online != 'Y') {
                RAS1_TRACE_IF(ras, RAS1_STATE, "target=*all lms node %s offline=%.1s-excluded from AT for table %s",
                              n->getName(), &online, tableName);
                continue;
            }
            if (appl[0] == '\0') {
                RAS1_TRACE_IF(ras, RAS1_STATE, "target=*all lms node %s Appl not specified-excluded from AT for table %s",
                              n->getName(), tableName);
                continue;
            }
            if (n->lookupNodeAppl(appl) == nullptr) {
                RAS1_TRACE_IF(ras, RAS1_STATE, "target=*all lms node %s Appl %s not available-excluded from AT for table %s",
                              n->getName(), appl, tableName);
                continue;
            }
            // Each kept node is written as an escaped quoted name. The first opens " AT (" and
            // later ones are joined by commas: ` AT ("*HUB","n2") `.
            const char* shown = isHub ? (hubByName ? hub->getNodeID() : "*HUB") : n->getName();
            rc = s.put("%s\"", taken == 0 ? " AT (" : ",");
            if (rc == 0) rc = s.putEscaped(shown);
            if (rc == 0) rc = s.put("\"");
            taken++;
            RAS1_TRACE_IF(ras, RAS1_STATE, "target=*all lms node %s added to AT %s%s%s for table %s", n->getName(), "\"",
                          shown, "\"", tableName);
        }
    }
    // If no member qualified, no AT clause is written and the statement reads from the table
    // unrouted.
    if (rc == 0 && taken > 0) rc = s.put(") ");
    bool where = rec->numParma > 0 || rec->numFilters > 0;
    if (rc == 0) rc = s.put(" %s %s", rec->history ? "HISTORY()" : "", where ? "WHERE " : "");
    return rc;
}

// The routing node of a request with a target: the node the target's
// managed system is reached through now.
int WSQL_Request::resolveTarget(WSQL_Request_t* rec, const char** node) {
    int ras = RAS1_Sync(RAS1_THIS);
    *node = rec->thrunode;
    // An explicit thrunode always wins. Without a target there is nothing to resolve, and node is
    // left as the record's thrunode, which may be null.
    if (rec->target == nullptr || rec->thrunode != nullptr) return 0;
    Node* n = hub->lookupCachedNode(rec->target);
    // A target missing from the cache gets no routing and no error.
    if (n == nullptr) return 0;
    // A node list is reached through its members, not under its own name:
    // it gets no routing node (its rows come from every node).
    if (n->getNodeList() == nullptr) *node = n->getThrunode();
    // A node whose thrunode differs from its own name is reached through another node. Its route
    // is asked for again, because the managed system may have moved.
    if (std::strcmp(n->getThrunode(), n->getName()) != 0) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "Re-check for agent switch - %s ", rec->target);
        KFA_ResolveThruNode_t resolve = getResolver();
        if (resolve == nullptr) {
            RAS1_Printf(RAS1_THIS, __LINE__, "KFA_ResolveThruNode() not initialized");
            if (http != nullptr) http->setRequestError(false, "System error function not found", rec->target, 0);
            // A missing resolver refuses the request with WSQL_FAULT and a non-client error.
            return WSQL_FAULT;
        }
        char resolved[WSQL_NODE_ROUTE_SIZE] = "";
        // A failed resolve is handled like an empty answer, which falls back to the cached
        // thrunode.
        if (resolve(hub->getLMSName(), rec->target, resolved, sizeof resolved) != 0) resolved[0] = '\0';
        RAS1_TRACE_IF(ras, RAS1_STATE, "thruNodes - %s ", resolved);
        if (resolved[0] != '\0') {
            // The route is copied into the request's own routeNode, so the returned pointer stays
            // valid only while this request object lives.
            std::snprintf(routeNode, sizeof routeNode, "%s", resolved);
            *node = routeNode;
            RAS1_TRACE_IF(ras, RAS1_STATE, "thruNodes not null, thrunode set to %s", routeNode);
        } else {
            *node = n->getThrunode();
            RAS1_TRACE_IF(ras, RAS1_STATE, "thruNodes  null, thrunode set to %s", *node);
        }
    }
    // Only 'N' counts as offline here. Any other flag lets the request go on.
    if (n->getOnline() == 'N') {
        if (http != nullptr) http->setRequestError(false, "Managing system not online", *node, 0);
        return WSQL_NOTFOUND;
    }
    return 0;
}

int WSQL_Request::writeParma(WSQL_Request_t* rec, SqlText& s) {
    int rc = 0;
    // Each parameter becomes `SYSTEM.PARMA("name", "value", len)`, joined by " AND". The length is
    // that of the unescaped value, so value ab gives 2 even if escaping makes it longer.
    for (int i = 0; i < rec->numParma && i < WSQL_MAX_PARMA && rc == 0; i++) {
        const char* name = rec->parma[i].name != nullptr ? rec->parma[i].name : "";
        const char* value = rec->parma[i].value != nullptr ? rec->parma[i].value : "";
        rc = s.put("%s SYSTEM.PARMA(\"", i == 0 ? "" : " AND");
        if (rc == 0) rc = s.putEscaped(name);
        if (rc == 0) rc = s.put("\", \"");
        if (rc == 0) rc = s.putEscaped(value);
        if (rc == 0) rc = s.put("\", %d)", static_cast<int>(std::strlen(value)));
    }
    return rc;
}

int WSQL_Request::writeFilters(WSQL_Request_t* rec, SqlText& s) {
    int rc = 0;
    // With bound input, the values are left out of the text as ? markers. buildInput later
    // supplies them in filter order.
    bool bound = (type.load() & WSQL_TYPE_BOUNDINPUT) != 0;
    for (int i = 0; i < rec->numFilters && i < WSQL_MAX_FILTERS && rc == 0; i++) {
        WSQL_Filter_t& f = rec->filters[i];
        if (f.column == nullptr) continue;
        WSQL_Column* col = nullptr;
        // A resolved attribute filter is rewritten in the record to its column name and stops
        // being an attribute filter. A later build of the same record then sees a column filter.
        if (f.isAfilter) {
            col = table->GetAttr(f.column);
            if (col != nullptr) {
                f.column = const_cast<char*>(col->ColName());
                f.isAfilter = 0;
            }
        } else {
            col = table->GetColumn(f.column);
        }
        // The name check comes after the attribute translation, so an attribute name is checked in
        // its column form. An unresolved attribute is checked as given and then refused as
        // unknown.
        if (!WSQL_IsPlainName(f.column)) return refuseName(http, "filter column", f.column);
        if (col == nullptr) return unknownColumn(http, "filter column", f.column, table);
        // The first filter follows the WHERE written by writeFrom. It gets " AND " only when
        // parameter terms come before it.
        const char* connector = i == 0 ? (rec->numParma > 0 ? " AND " : "") : " AND";
        const char* op = filterOper(f.oper);
        if (bound) {
            rc = s.put("%s %s %s ?", connector, f.column, op);
            continue;
        }
        // Quoting is chosen from the column's type with the low bit folded by baseType.
        int t = baseType(col->GetType());
        const char* value = f.value != nullptr ? f.value : "";
        const char* open = "";
        const char* close = "";
        // NCHAR values always become N"…" literals, whatever they contain.
        if (t == SQL1_T_NCHAR) {
            open = " N\"";
            close = "\"";
        } else if (t != SQL1_T_INTEGER && t != SQL1_T_BIGINT &&
                   (t == SQL1_T_CHAR ||
                    (rec->numColumns > 0 && (rec->methods & WSQL_METHOD_ACTION)))) {
            open = close = "\"";
        } else if (!isNumber(value)) {
            // Written bare only when it is a number: anything else is a
            // literal, so that it can never become part of the statement.
            open = close = "\"";
        }
        // An unquoted value still passes through the escaper. Only texts accepted by isNumber
        // reach this point unquoted.
        rc = s.put("%s %s %s %s", connector, f.column, op, open);
        if (rc == 0) rc = s.putEscaped(value);
        if (rc == 0) rc = s.put("%s", close);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE
// ---------------------------------------------------------------------------

int WSQL_Request::routingNode(WSQL_Request_t* rec, const char** node) const {
    *node = hasRouting(rec->thrunode, hub) ? rec->thrunode : "*HUB";
    // Always succeeds: an explicit, non-hub thrunode, else "*HUB".
    return 0;
}

namespace {

// Prefix and quote of an insert or update value of column type `t`.
void valueQuoting(int t, const char* value, char* prefix, char* quote) {
    *prefix = ' ';
    *quote = '"';
    // An unknown column gets type 0 from columnType, which is not numeric, so its value is quoted.
    if (isNumericType(t)) *quote = ' ';
    if (t == SQL1_T_NVARCHAR || t == SQL1_T_NCHAR) *prefix = 'N';
    // The value "0" is written bare and without the N prefix, even for character and national
    // columns.
    if (value != nullptr && std::strcmp(value, "0") == 0) {
        *quote = ' ';
        *prefix = ' ';
    }
    // A value written without quotes must be a number; anything else is
    // quoted so that it stays a literal.
    if (*quote == ' ' && !isNumber(value)) *quote = '"';
}

int columnType(WSQL_Table* table, const char* name) {
    // Gives 0 when the table, the name or the column is missing.
    WSQL_Column* c = table != nullptr && name != nullptr ? table->GetColumn(name) : nullptr;
    return c != nullptr ? baseType(c->GetType()) : 0;
}

}  // namespace

int WSQL_Request::buildInsertSQL(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // Column/value pairs take precedence. Without them the filters' columns and values are
    // inserted. With neither, the result is WSQL_NOTFOUND and no error text is set.
    bool useValues = rec->numValues > 0;
    int count = useValues ? rec->numValues : rec->numFilters;
    if (count <= 0) {
        return flow.rc(WSQL_NOTFOUND);
    }
    auto colAt = [&](int i) -> const char* { return useValues ? rec->columns[i] : rec->filters[i].column; };
    auto valAt = [&](int i) -> const char* { return useValues ? rec->values[i] : rec->filters[i].value; };
    // Every name is checked before any text is written, so a refused request leaves the statement
    // from the previous build untouched.
    if (rec->table == nullptr || !WSQL_IsPlainName(rec->table)) return flow.rc(refuseName(http, "table", rec->table));
    for (int i = 0; i < count; i++) {
        if (!WSQL_IsPlainName(colAt(i))) return flow.rc(refuseName(http, "column", colAt(i)));
    }
    const char* node;
    (void)routingNode(rec, &node);
    bool bound = (type.load() & WSQL_TYPE_BOUNDINPUT) != 0;
    SqlText s(sqlText, sizeof sqlText);
    int rc = s.put("INSERT INTO %s AT (\"", rec->table);
    if (rc == 0) rc = s.putEscaped(node);
    if (rc == 0) rc = s.put("\") (");
    // Columns are written with a leading blank for the first and commas after: `INSERT INTO T AT
    // ("*HUB") ( A,B) VALUES(`.
    for (int i = 0; i < count && rc == 0; i++) rc = s.put("%s%s", i == 0 ? " " : ",", colAt(i));
    if (rc == 0) rc = s.put(") VALUES(");
    for (int i = 0; i < count && rc == 0; i++) {
        // The last value is followed by a blank instead of a comma, before the closing
        // parenthesis.
        const char* sep = i + 1 < count ? "," : " ";
        if (bound) {
            rc = s.put(" ?%s", sep);
            continue;
        }
        const char* value = valAt(i) != nullptr ? valAt(i) : "";
        // Lookup is only for the trace. The quoting below looks the column up again through
        // columnType and falls back to quoted text.
        WSQL_Column* c = table->GetColumn(colAt(i));
        if (c == nullptr)
            RAS1_TRACE_IF(ras, RAS1_STATE, "Table %s Column %d: %p %s not found.  using default datatype.",
                          table->TableName(), i, static_cast<const void*>(colAt(i)), colAt(i));
        char prefix, quote;
        valueQuoting(columnType(table, colAt(i)), value, &prefix, &quote);
        rc = s.put("%c%c", prefix, quote);
        // Quoted values are escaped. Unquoted ones are numbers by valueQuoting's last rule and are
        // copied as they are.
        if (rc == 0) rc = quote == '"' ? s.putEscaped(value) : s.put("%s", value);
        if (rc == 0) rc = s.put("%c%s", quote, sep);
    }
    if (rc == 0) rc = s.put(")");
    if (rc == 0) RAS1_TRACE_IF(ras, RAS1_STATE, "Using SQL: %s", sqlText);
    return flow.rc(rc);
}

int WSQL_Request::buildUpdateSQL(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // An update needs at least one column/value pair, or it gives WSQL_NOTFOUND without an error
    // text.
    if (rec->numValues <= 0) {
        return flow.rc(WSQL_NOTFOUND);
    }
    if (rec->table == nullptr || !WSQL_IsPlainName(rec->table)) return flow.rc(refuseName(http, "table", rec->table));
    for (int i = 0; i < rec->numValues; i++) {
        if (!WSQL_IsPlainName(rec->columns[i])) return flow.rc(refuseName(http, "column", rec->columns[i]));
    }
    for (int i = 0; i < rec->numFilters; i++) {
        if (!WSQL_IsPlainName(rec->filters[i].column))
            return flow.rc(refuseName(http, "filter column", rec->filters[i].column));
    }
    SqlText s(sqlText, sizeof sqlText);
    int rc = s.put("UPDATE %s ", rec->table);
    // Unlike insert and delete, an unrouted update gets no AT clause at all.
    if (rc == 0 && hasRouting(rec->thrunode, hub)) {
        rc = s.put("AT (\"");
        if (rc == 0) rc = s.putEscaped(rec->thrunode);
        if (rc == 0) rc = s.put("\") ");
    }
    if (rc == 0) rc = s.put("SET ");
    for (int i = 0; i < rec->numValues && rc == 0; i++) {
        const char* value = rec->values[i] != nullptr ? rec->values[i] : "";
        if (table->GetColumn(rec->columns[i]) == nullptr)
            RAS1_TRACE_IF(ras, RAS1_STATE, "Table %s Column %s not found.  using default datatype.", table->TableName(),
                          rec->columns[i]);
        char prefix, quote;
        valueQuoting(columnType(table, rec->columns[i]), value, &prefix, &quote);
        // Gives `A = "x",B = 5 ` with quoting from valueQuoting. Bound input is not used here, so
        // every value is written into the text.
        rc = s.put("%s = %c%c", rec->columns[i], prefix, quote);
        if (rc == 0) rc = quote == '"' ? s.putEscaped(value) : s.put("%s", value);
        if (rc == 0) rc = s.put("%c%s", quote, i + 1 < rec->numValues ? "," : " ");
    }
    // Filter values use the same quoting as SET values. Their terms are joined by "AND ".
    if (rc == 0 && rec->numFilters > 0) rc = s.put("WHERE ");
    for (int i = 0; i < rec->numFilters && rc == 0; i++) {
        const WSQL_Filter_t& f = rec->filters[i];
        const char* value = f.value != nullptr ? f.value : "";
        char prefix, quote;
        valueQuoting(columnType(table, f.column), value, &prefix, &quote);
        rc = s.put("%s %s %c%c", f.column, filterOper(f.oper), prefix, quote);
        if (rc == 0) rc = quote == '"' ? s.putEscaped(value) : s.put("%s", value);
        // "AND " with its blank: the next term must not run into it.
        if (rc == 0) rc = s.put("%c %s", quote, i + 1 < rec->numFilters ? "AND " : "");
    }
    if (rc == 0) RAS1_TRACE_IF(ras, RAS1_STATE, "Using SQL: %s", sqlText);
    return flow.rc(rc);
}

int WSQL_Request::buildDeleteSQL(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // No filters means a DELETE with no WHERE clause.
    if (rec->table == nullptr || !WSQL_IsPlainName(rec->table)) return flow.rc(refuseName(http, "table", rec->table));
    for (int i = 0; i < rec->numFilters; i++) {
        if (!WSQL_IsPlainName(rec->filters[i].column))
            return flow.rc(refuseName(http, "filter column", rec->filters[i].column));
    }
    const char* node;
    (void)routingNode(rec, &node);
    SqlText s(sqlText, sizeof sqlText);
    // Routing follows routingNode, so the AT clause is always present and "*HUB" is the default.
    int rc = s.put("DELETE FROM %s AT (\"", rec->table);
    if (rc == 0) rc = s.putEscaped(node);
    if (rc == 0) rc = s.put("\") %s", rec->numFilters > 0 ? "WHERE " : "");
    for (int i = 0; i < rec->numFilters && rc == 0; i++) {
        const WSQL_Filter_t& f = rec->filters[i];
        // Every delete filter value is a quoted escaped literal whatever the column type. A null
        // value becomes an empty literal through putEscaped.
        rc = s.put("%s %s %s \"", i == 0 ? "" : " AND ", f.column, filterOper(f.oper));
        if (rc == 0) rc = s.putEscaped(f.value);
        if (rc == 0) rc = s.put("\"");
    }
    if (rc == 0) RAS1_TRACE_IF(ras, RAS1_STATE, "Using SQL: %s", sqlText);
    return flow.rc(rc);
}

// ---------------------------------------------------------------------------
// Input markers
// ---------------------------------------------------------------------------

int WSQL_Request::buildInput(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // Markers can be bound only to a prepared select object. Without it, or without a record, the
    // result is WSQL_BIND_FAILED.
    if (select == nullptr || rec == nullptr) {
        return flow.rc(WSQL_BIND_FAILED);
    }
    bool useValues = rec->numValues > 0;
    uint32_t t = type.load();
    // Without column/value pairs the filters are the values: the markers of
    // a select's WHERE clause, or the value list of an insert built from
    // the filters.
    int count = useValues ? rec->numValues : ((t & (WSQL_TYPE_SELECT | WSQL_TYPE_INSERT)) ? rec->numFilters : 0);
    SQL1_Sqlda* sub = nullptr;
    // Empty values may be taken from the sub-select's output only when the request has both the
    // sub-select and bound-input flags and a sub-select exists.
    if ((t & (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT)) == (WSQL_TYPE_SUBSELECT | WSQL_TYPE_BOUNDINPUT) &&
        subSelect != nullptr)
        sub = subSelect->getOutputSQLDA();
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        const char* column = useValues ? rec->columns[i] : rec->filters[i].column;
        const char* value = useValues ? rec->values[i] : rec->filters[i].value;
        if (value == nullptr) value = "";
        // The i-th empty value takes the i-th output column of the sub-select, if that column
        // exists. Non-empty values are always bound as text.
        if (value[0] == '\0' && sub != nullptr && i < sub->used) {
            const SQL1_SqlVar& v = sub->var[i];
            // The bound length is the smaller of the data length and its maximum length. It is
            // passed with the raw data instead of the -1 used for text values.
            short n = static_cast<short>(v.length < v.maxLength ? v.length : v.maxLength);
            rc = select->setInputValue(i, static_cast<const void*>(v.data), n);
            RAS1_TRACE_IF(ras, RAS1_DETAIL, "Input [%d/%d] column: %-10s value: %.*s (binary %d)", i, count,
                          column != nullptr ? column : "", static_cast<int>(n), v.data, static_cast<int>(n));
        } else {
            rc = select->setInputValue(i, value, static_cast<short>(-1));
            RAS1_TRACE_IF(ras, RAS1_DETAIL, "Input [%d/%d] column: %-10s value: %s", i, count,
                          column != nullptr ? column : "", value);
        }
        if (rc != 0) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Error %d Input [%d/%d] column: %s value: %s", rc, i, count,
                        column != nullptr ? column : "", value);
            // Only a protocol error is turned into WSQL_BIND_FAILED; any other code is returned as
            // it is. The loop stops at the first failure.
            rc = rc == DS_SQLRequest::PROTOCOL_ERROR ? WSQL_BIND_FAILED : rc;
        }
    }
    return flow.rc(rc);
}

int WSQL_Request::buildSubInput(WSQL_Request_t* rec) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = 0;
    // Binds only when a sub-select exists, the record has filters and the sub-input flag is set.
    // Otherwise the result is 0 with nothing bound.
    if (subSelect != nullptr && rec->numFilters > 0 && (type.load() & WSQL_TYPE_SUBINPUT)) {
        for (int i = 0; i < rec->numFilters && rc == 0; i++) {
            const WSQL_Filter_t& f = rec->filters[i];
            const char* value = f.value != nullptr ? f.value : "";
            int len = static_cast<int>(std::strlen(value));
            // The length is capped to fit a short: a 40000-character value is bound with length
            // 32767.
            rc = subSelect->setInputValue(i, value, static_cast<short>(len > 32767 ? 32767 : len));
            RAS1_TRACE_IF(ras, RAS1_DETAIL, "Input [%d/%d] column: %-10s len: %d value: %.*s", i, rec->numFilters,
                          f.column != nullptr ? f.column : "", len, len, value);
            if (rc != 0) {
                RAS1_Printf(RAS1_THIS, __LINE__, "Error %d Input [%d/%d] column: %s len: %d value: %.*s", rc, i,
                            rec->numFilters, f.column != nullptr ? f.column : "", len, len, value);
                // Any failure from the sub-select is reported as WSQL_BIND_FAILED and ends the
                // loop.
                rc = WSQL_BIND_FAILED;
            }
        }
    }
    return flow.rc(rc);
}
