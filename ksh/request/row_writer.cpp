// kshreqout: result rows of a request written as XML into the HTTP
// object's response, the events form, and rows turned into topology objects
// (see request/sql_request.h; fetching the rows into the answer is in
// request/row_fetch.cpp).
//
// Shapes: <TABLE name="T">\n<OBJECT>O</OBJECT>\n<DATA>\n<ROW>\n<ATTR>v</ATTR>\n
// ...</ROW>\n</DATA>\n</TABLE>\n. Character values that hold markup
// characters go into CDATA sections; a "]]>" inside one is split so that
// the section cannot end early. Element names come from the catalog or the
// result columns; a name that is not an XML name is written with its other
// characters replaced by '_'.
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/bss1text.h"
#include "catalog/catalog.h"
#include "catalog/column.h"
#include "http/http_request.h"
#include "hub/hub.h"
#include "linked_list.h"
#include "request/row_writer.h"
#include "request/sql_request.h"
#include "request/xml_text.h"
#include "catalog/table.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshreqout");

namespace {

// Stands for a result column the catalog does not know (a select the gateway
// built on a table of the attribute files).
WSQL_Column& unknownColumn() {
    static WSQL_Column* c = [] {
        auto* col = new WSQL_Column("UNKNOWN", "Unknown_Attribute", false);
        col->SetType(SQL1_T_CHAR);
        return col;
    }();
    return *c;
}

int baseType(int t) { return t > 383 ? (t & ~1) : t; }

bool isNumberType(int t) {
    return t == SQL1_T_SMALLINT || t == SQL1_T_USMALLINT || t == SQL1_T_INTEGER || t == SQL1_T_UINTEGER ||
           t == SQL1_T_BIGINT || t == SQL1_T_UBIGINT;
}

const char* unqualified(const char* name) {
    const char* dot = std::strchr(name, '.');
    return dot != nullptr ? dot + 1 : name;
}

bool isXmlNameChar(unsigned char c, bool first) {
    if (std::isalpha(c) || c == '_' || c == ':') return true;
    return !first && (std::isdigit(c) || c == '-' || c == '.');
}

// An element name for `name`: invalid characters become '_'.
std::string tagName(const char* name) {
    std::string t = name != nullptr && *name != '\0' ? name : "_";
    for (size_t i = 0; i < t.size(); i++) {
        if (!isXmlNameChar(static_cast<unsigned char>(t[i]), i == 0)) t[i] = '_';
    }
    return t;
}

// The element name of a catalog column: its attribute name, else its column name.
std::string columnTag(WSQL_Column* col) { return tagName(col->HasAttrName() && *col->AttrName() ? col->AttrName() : col->ColName()); }

// A character value of one scan's findings goes into a CDATA section for
// markup and, with `highBytes`, for bytes of 0x80 or more.
bool needsCData(unsigned found, bool highBytes) {
    return (found & (WSQL_XML_MARKUP | WSQL_XML_ESCAPE)) != 0 || (highBytes && (found & WSQL_XML_HIGH) != 0);
}

bool needsCData(const std::string& v, bool highBytes) {
    return needsCData(WSQL_XmlTextScan(v.data(), v.size()), highBytes);
}

// The length of `n` bytes without their trailing blanks (spaces only).
size_t trimmedLength(const char* data, size_t n) { return BSS1_TrimEnd(std::string_view(data, n), " ").size(); }

// "<TAG>" or "<TAG dt="number">" (`open`), or "</TAG>\n", of a catalog
// column into `out`, as columnTag names it.
void cellMarkup(WSQL_Column* col, bool open, bool number, std::string* out) {
    const char* name = col->HasAttrName() && *col->AttrName() ? col->AttrName() : col->ColName();
    out->clear();
    out->append(open ? "<" : "</", open ? 1 : 2);
    size_t first = out->size();
    if (name == nullptr || *name == '\0') name = "_";
    for (const char* p = name; *p != '\0'; p++)
        out->push_back(isXmlNameChar(static_cast<unsigned char>(*p), out->size() == first) ? *p : '_');
    if (open && number) out->append(" dt=\"number\"");
    out->append(open ? ">" : ">\n");
}

// "a]]>b" becomes two sections, "a]]" and ">b".
std::string cdata(const std::string& v) {
    std::string out = "<![CDATA[";
    size_t from = 0;
    for (size_t at; (at = v.find("]]>", from)) != std::string::npos; from = at + 2) out += v.substr(from, at + 2 - from) + "]]><![CDATA[";
    out += v.substr(from) + "]]>";
    return out;
}

std::string trimmed(const char* data, size_t n) { return std::string(data, trimmedLength(data, n)); }

// Current length of an output value, never past its buffer.
size_t valueLength(const SQL1_SqlVar& v) { return v.data == nullptr || v.nullInd < 0 ? 0 : v.length; }

}  // namespace

bool WSQL_IsXmlName(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    for (const char* p = s; *p != '\0'; p++) {
        if (!isXmlNameChar(static_cast<unsigned char>(*p), p == s)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Integers
// ---------------------------------------------------------------------------

int WSQL_Request::getInt(const char* data, int length) {
    int ras = RAS1_Sync(RAS1_THIS);
    switch (length) {
    case 1: return static_cast<int8_t>(data[0]);
    case 2: {
        int16_t v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    case 4: {
        int32_t v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    default:
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Unsupported integer requested, length=%d", length);
        return 0;
    }
}

long long WSQL_Request::getBigInt(const char* data, int length) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (length != 8) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Unsupported big integer requested, length=%d", length);
        return 0;
    }
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

int WSQL_Request::cacheAttributes(LinkedList* list, SQL1_Sqlda* da) {
    int ras = RAS1_Sync(RAS1_THIS);
    for (int i = 0; i < da->used; i++) {
        const SQL1_SqlVar& v = da->var[i];
        const char* name = unqualified(v.name);
        WSQL_Column* col = table != nullptr ? table->GetColumn(name) : nullptr;
        if (col != nullptr && !ownStatement) {
            col->SetType(v.type);  // the column itself: the gateway wrote the select list
        } else if (col == nullptr && (ownStatement || (table != nullptr && table->dynamicAdd()))) {
            col = resultColumn(name, v.type);
        }
        if (col == nullptr) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "Unable to find attr: %s", name);
            col = &unknownColumn();
        }
        if (list->AppendEntry(col) != 0) return WSQL_NOMEM;
    }
    return 0;
}

namespace {

// Integer of scale `scale` as text: "%d", or divided by 10^scale.
std::string scaledInt(long long v, int scale) {
    char buf[64];
    if (scale <= 0) {
        std::snprintf(buf, sizeof buf, "%lld", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.*lf", scale, static_cast<double>(v) / std::pow(10.0, scale));
    }
    return buf;
}

// A 64-bit integer with a decimal point `scale` digits from the right.
std::string scaledBigInt(long long v, int scale) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", v);
    if (scale <= 0) return digits;
    bool neg = v < 0;
    const char* d = neg ? digits + 1 : digits;
    int n = static_cast<int>(std::strlen(d));
    char buf[96];
    if (n > scale) {
        std::snprintf(buf, sizeof buf, "%s%.*s.%.*s", neg ? "-" : "", n - scale, d, scale, d + n - scale);
    } else {
        std::string zeros(static_cast<size_t>(scale - n), '0');
        std::snprintf(buf, sizeof buf, "%s0.%s%s", neg ? "-" : "", zeros.c_str(), d);
    }
    return buf;
}

std::string withEnum(WSQL_Column* col, const std::string& text) {
    return col->Enumerated() ? std::string(col->GetEnumeration(text.c_str())) : text;
}

// Unsigned integers are written as numbers, not as their bytes.
unsigned long unsignedValue(const char* data, size_t n) {
    if (n == 2) {
        uint16_t u;
        std::memcpy(&u, data, 2);
        return u;
    }
    if (n == 4) {
        uint32_t u;
        std::memcpy(&u, data, 4);
        return u;
    }
    return 0;
}

// The text of a number of type `t` (`n` bytes at `data`) into `out`; false
// when `t` is not a number type.
bool numberText(const char* data, size_t n, int t, WSQL_Column* col, std::string* out) {
    int scale = col->GetScale();
    char buf[64];
    switch (t) {
    case SQL1_T_SMALLINT:
    case SQL1_T_INTEGER: {
        int v = WSQL_Request::getInt(data, static_cast<int>(n));
        *out = scale > 0 ? scaledInt(v, scale) : withEnum(col, scaledInt(v, 0));
        return true;
    }
    case SQL1_T_BIGINT: {
        long long v = WSQL_Request::getBigInt(data, static_cast<int>(n));
        *out = scale > 0 ? scaledBigInt(v, scale) : withEnum(col, scaledBigInt(v, 0));
        return true;
    }
    case SQL1_T_USMALLINT:
    case SQL1_T_UINTEGER:
        std::snprintf(buf, sizeof buf, "%lu", unsignedValue(data, n));
        *out = withEnum(col, buf);
        return true;
    case SQL1_T_UBIGINT: {
        uint64_t u = 0;
        if (n == 8) std::memcpy(&u, data, 8);
        std::snprintf(buf, sizeof buf, "%" PRIu64, u);
        *out = buf;
        return true;
    }
    case SQL1_T_DOUBLE:
    case SQL1_T_FLOAT8: {
        double d = 0;
        if (n == 8) std::memcpy(&d, data, 8);
        std::snprintf(buf, sizeof buf, "%.17g", d);
        *out = buf;
        return true;
    }
    default:
        return false;
    }
}

// A binary value as text: up to four bytes as one little-endian hexadecimal
// number (enumerated when the column is), longer ones as hexadecimal digits
// (raw bytes are no text).
std::string binaryText(const char* data, size_t n, WSQL_Column* col) {
    char buf[64];
    if (n < 5) {
        unsigned v = 0;
        for (size_t i = 0; i < n; i++) v |= static_cast<unsigned>(static_cast<unsigned char>(data[i])) << (8 * i);
        std::snprintf(buf, sizeof buf, "%x", v);
        return withEnum(col, buf);
    }
    std::string hex;
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
        hex += buf;
    }
    return hex;
}

}  // namespace

int WSQL_Request::writeValue(SQL1_SqlVar* var, WSQL_Column* col, char* title, size_t titleSize, char* node,
                             size_t nodeSize) {
    int ras = RAS1_Sync(RAS1_THIS);
    int t = baseType(var->type);
    size_t n = valueLength(*var);
    if (var->nullInd < 0) return 0;
    std::string text;
    if (numberText(var->data, n, t, col, &text)) return http->appendText(text.c_str());
    if (t == SQL1_T_BINARY) return http->appendText(binaryText(var->data, n, col).c_str());
    if (t != SQL1_T_NCHAR && t != SQL1_T_NVARCHAR) return writeCharValue(var, col, t, title, titleSize, node, nodeSize);
    if (t == SQL1_T_NVARCHAR && var->length > var->maxLength) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Invalid Length - %d  Max Length - %d New Length - 0", var->length,
                      var->maxLength);
        return 0;
    }
    // Markup-free text that XML can carry goes in as it is.
    size_t len = trimmedLength(var->data, n);
    if (!needsCData(WSQL_XmlTextScan(var->data, len), false)) return http->appendBytes(var->data, len);
    return http->appendUTF8(cdata(WSQL_XmlSafe(std::string(var->data, len))).c_str());
}

int WSQL_Request::writeCharValue(SQL1_SqlVar* var, WSQL_Column* col, int t, char* title, size_t titleSize, char* node,
                                 size_t nodeSize) {
    int ras = RAS1_Sync(RAS1_THIS);
    size_t n = valueLength(*var);
    if (t == SQL1_T_VARCHAR && var->length > var->maxLength) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Invalid Length - %d  Max Length - %d  New Length - 0", var->length, var->maxLength);
        n = 0;
    }
    if (title == nullptr && node == nullptr && !col->Enumerated()) {
        // Markup-free ASCII text goes in as it is.
        size_t len = trimmedLength(var->data, n);
        if (WSQL_XmlTextScan(var->data, len) == 0) return http->appendBytes(var->data, len);
    }
    std::string v = withEnum(col, trimmed(var->data, n));
    const char* colName = unqualified(var->name);
    if (title != nullptr) {
        if (WSQL_CaseCompare(colName, "APPL_NAME") == 0) {
            std::snprintf(title, titleSize, "%s.", v.c_str());
        } else if (WSQL_CaseCompare(colName, "TABL_NAME") == 0) {
            size_t used = std::strlen(title);
            std::snprintf(title + used, titleSize - used, "%s", v.c_str());
            WSQL_Table* named = WSQL_GetCatalog() != nullptr ? WSQL_GetCatalog()->GetTable(title) : nullptr;
            if (named != nullptr) std::snprintf(title, titleSize, "%s", named->ObjectName());
        }
    }
    if (node != nullptr) {
        if (WSQL_CaseCompare(colName, "NODE") == 0) {
            std::snprintf(node, nodeSize, "%s", v.c_str());
        } else if (WSQL_CaseCompare(colName, "THRUNODE") == 0 && v != hub->getNodeID() && !v.empty()) {
            Node* cached = hub->lookupCachedNode(v.c_str());
            if (cached != nullptr && cached->getThrunode()[0] != '\0' &&
                std::strcmp(cached->getThrunode(), cached->getName()) != 0) {
                RAS1_TRACE_IF(ras, RAS1_STATE, "Changing thrunode of %s from %s to %s", node, v.c_str(),
                              cached->getThrunode());
                v = cached->getThrunode();
            }
        }
    }
    v = WSQL_XmlSafe(std::move(v));
    return http->append(needsCData(v, true) ? cdata(v).c_str() : v.c_str());
}

int WSQL_Request::writeRow(SQL1_Sqlda* da, LinkedList* list) {
    int rc = http->append("<ROW>\n");
    const char* tableName = table != nullptr ? table->TableName() : "";
    char titleBuf[160] = "";
    char nodeBuf[34] = "";
    char* title = WSQL_CaseCompare(tableName, "SYSTEM.SYSTABLES") == 0 ? titleBuf : nullptr;
    bool dynamic = ownStatement || (table != nullptr && table->dynamicAdd());
    char* node = dynamic && WSQL_CaseCompare(tableName, "O4SRV.INODESTS") == 0 ? nodeBuf : nullptr;
    LinkedListIter it(list);
    std::string markup;  // each cell's tags, in room kept from cell to cell
    markup.reserve(64);
    for (int i = 0; i < da->used && rc == 0; i++) {
        auto* col = static_cast<WSQL_Column*>(it.Next());
        if (col == nullptr) break;
        SQL1_SqlVar* var = &da->var[i];
        cellMarkup(col, true, isNumberType(baseType(var->type)), &markup);
        rc = http->append(markup.c_str());
        if (rc != 0) break;
        if (parse && WSQL_CaseCompare(unqualified(var->name), "RESULTS") == 0) {
            if (var->length <= var->maxLength && var->nullInd >= 0) {
                std::string work(var->data, valueLength(*var));
                std::string scratch(work.size() + 1, '\0');
                (void)writeResultColumn(work.data(), work.size(), scratch.data());
            }
        } else {
            rc = writeValue(var, col, title, sizeof titleBuf, node, sizeof nodeBuf);
        }
        if (rc == 0) {
            cellMarkup(col, false, false, &markup);
            rc = http->append(markup.c_str());
        }
    }
    if (rc == 0 && title != nullptr && title[0] != '\0') {
        rc = http->append("<Title>");
        if (rc == 0) rc = http->appendText(WSQL_XmlSafe(title).c_str());
        if (rc == 0) rc = http->append("</Title>");
    }
    if (rc == 0) rc = http->append("</ROW>\n");
    return rc;
}

// ---------------------------------------------------------------------------
// Packed situation status results
// ---------------------------------------------------------------------------

namespace {

// Writes "<TABLE name=...>" with the table's names escaped.
void openTableElement(WSQL_HttpServer* http, WSQL_Table* t, bool withData) {
    (void)http->append("<TABLE name=\"");
    (void)http->appendText(t->TableName());
    (void)http->append("\">\n<OBJECT>");
    (void)http->appendText(t->ObjectName());
    (void)http->append(withData ? "</OBJECT>\n<DATA>\n<ROW>\n" : "</OBJECT>\n");
}

// A leading "*PREDICATE...=text;" of packed results, written as
// <PREDICATE>; `*p` moves past it. 0, or 6 when the ';' is missing.
int writePredicate(WSQL_HttpServer* http, char** p) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (std::strncmp(*p, "*PREDICATE", 10) != 0) return 0;
    char* semi = std::strchr(*p, ';');
    if (semi == nullptr) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "*PREDICATE missing \";\", unknown predicate format. status %d",
                      WSQL_BADINPUT);
        return WSQL_BADINPUT;
    }
    *semi = '\0';
    char* eq = std::strchr(*p, '=');
    if (eq != nullptr) {
        (void)http->append("<PREDICATE>");
        (void)http->appendTextUTF8(WSQL_XmlSafe(eq + 1).c_str());
        (void)http->append("</PREDICATE>\n");
    }
    *p = semi + 1;
    return 0;
}

// The table the packed cells are written under: each TABLE.COLUMN=value
// cell of another table closes the open one and opens that table's
// <TABLE> (when the attribute files know it).
struct PackedTables {
    WSQL_Catalog* cat = WSQL_GetCatalog();
    WSQL_Table* open = nullptr;
    std::string openName;  // table part of the open (or unknown) table
    bool anyOpen = false;
};

// Writes the cell "TABLE.COLUMN=value" at `c` (NUL-terminated). 0, or 6
// when it has no '=' or an unqualified column name.
int writePackedCell(WSQL_HttpServer* http, PackedTables& t, char* c, char* colEnd) {
    int ras = RAS1_Sync(RAS1_THIS);
    char* eq = std::strchr(c, '=');
    char* dot = eq != nullptr ? static_cast<char*>(std::memchr(c, '.', static_cast<size_t>(eq - c))) : nullptr;
    if (eq == nullptr) {
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Unknown column found missing \"=\": %.*s status %d",
                      static_cast<int>(colEnd - c), c, WSQL_BADINPUT);
        return WSQL_BADINPUT;
    }
    if (dot == nullptr) {
        *eq = '\0';
        RAS1_TRACE_IF(ras, RAS1_ERROR, "Unqualified column name %s in result. status %d", c, WSQL_BADINPUT);
        return WSQL_BADINPUT;
    }
    std::string tablePart(c, static_cast<size_t>(dot - c));
    std::string column(dot + 1, static_cast<size_t>(eq - dot - 1));
    if (!t.anyOpen || tablePart != t.openName) {
        RAS1_TRACE_IF(ras, RAS1_STATE, "%s not equal to %s[%s]", tablePart.c_str(), t.openName.c_str(),
                      t.open != nullptr ? t.open->TableName() : "");
        if (t.open != nullptr) (void)http->append("</ROW>\n</DATA>\n</TABLE>\n");
        t.open = t.cat != nullptr ? t.cat->GetUnqualifiedTable(tablePart.c_str()) : nullptr;
        t.openName = tablePart;
        t.anyOpen = true;
        if (t.open == nullptr) {
            RAS1_TRACE_IF(ras, RAS1_STATE, "No table %s found in attr files.", tablePart.c_str());
        } else {
            openTableElement(http, t.open, true);
        }
    }
    WSQL_Column* col = t.open != nullptr ? t.open->GetColumn(column.c_str()) : nullptr;
    if (col != nullptr) {
        std::string tag = columnTag(col);
        (void)http->append(("<" + tag + ">").c_str());
        (void)http->appendTextUTF8(WSQL_XmlSafe(eq + 1).c_str());
        (void)http->append(("</" + tag + ">").c_str());
    }
    return 0;
}

}  // namespace

int WSQL_Request::writeResultColumn(char* data, unsigned long length, char* work) {
    if (length < 2) return 0;
    data[length - 1] = '\0';
    char* p = data;
    char* end = data + length - 1;
    int rc = writePredicate(http, &p);
    if (rc != 0) return rc;
    PackedTables tables;
    while (p < end && rc == 0) {
        char* tilde = std::strchr(p, '~');
        char* rowEnd = tilde != nullptr ? tilde : end;
        *rowEnd = '\0';
        if (tables.open != nullptr) (void)http->append("<ROW>\n");
        for (char* c = p; c < rowEnd && rc == 0;) {
            char* semi = std::strchr(c, ';');
            char* colEnd = semi != nullptr && semi < rowEnd ? semi : rowEnd;
            *colEnd = '\0';
            rc = writePackedCell(http, tables, c, colEnd);
            c = colEnd + 1;
        }
        if (tables.open != nullptr) (void)http->append("</ROW>\n");
        p = rowEnd + 1;
    }
    if (tables.open != nullptr) (void)http->append("</DATA>\n</TABLE>\n");
    (void)work;
    return rc;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

namespace {

struct EventColumns {
    int sit = -1, origin = -1, node = -1, atom = -1, lcl = -1, gbl = -1, delta = -1;
};

std::string columnText(const SQL1_Sqlda* da, int index) {
    if (index < 0 || index >= da->used) return "";
    const SQL1_SqlVar& v = da->var[index];
    return trimmed(v.data != nullptr ? v.data : "", valueLength(v));
}

bool hasNodeNamed(LinkedList* msList, const std::string& name) {
    LinkedListIter it(msList);
    for (void* v = it.Next(); v != nullptr; v = it.Next()) {
        if (name == static_cast<Node*>(v)->getName()) return true;
    }
    return false;
}

// The positions of the event columns among the result columns.
void findEventColumns(const SQL1_Sqlda* da, EventColumns* c) {
    static const struct {
        const char* name;
        int EventColumns::*field;
    } kCols[] = {{"SITNAME", &EventColumns::sit},     {"ORIGINNODE", &EventColumns::origin},
                 {"NODE", &EventColumns::node},       {"ATOMIZE", &EventColumns::atom},
                 {"LCLTMSTMP", &EventColumns::lcl},   {"GBLTMSTMP", &EventColumns::gbl},
                 {"DELTASTAT", &EventColumns::delta}};
    for (int i = 0; i < da->used; i++) {
        for (const auto& k : kCols) {
            if (WSQL_CaseCompare(unqualified(da->var[i].name), k.name) == 0) c->*k.field = i;
        }
    }
}

// One event row: a <Situation> holding an <MO> for each managed object of
// the situation's templates that has the origin node; nothing when no
// object has it.
void writeEvent(WSQL_HttpServer* http, LinkedList* temps, const SQL1_Sqlda* da, const EventColumns& c,
                const std::string& sit, const std::string& delta) {
    std::string origin = columnText(da, c.origin), node = columnText(da, c.node), atom = columnText(da, c.atom),
                lcl = columnText(da, c.lcl), gbl = columnText(da, c.gbl);
    std::string d = delta.substr(0, 1);
    bool opened = false;
    LinkedListIter ti(temps);
    for (void* tv = ti.Next(); tv != nullptr; tv = ti.Next()) {
        auto* tmpl = static_cast<SitTemplate*>(tv);
        LinkedList* mos = tmpl->getMOList();
        if (mos == nullptr) continue;
        LinkedListIter mi(mos);
        for (void* mv = mi.Next(); mv != nullptr; mv = mi.Next()) {
            auto* mo = static_cast<ManagedObj*>(mv);
            if (!hasNodeNamed(mo->getMSList(), origin)) continue;
            if (!opened) {
                // Every value is escaped: an apostrophe would end the attribute.
                const std::pair<const char*, const std::string*> attrs[] = {
                    {"<Situation name='", &sit}, {"' atom='", &atom},   {"' gbltime='", &gbl}, {"' lcltime='", &lcl},
                    {"' origin='", &origin},     {"' node='", &node},   {"' deltastat='", &d}};
                for (const auto& a : attrs) {
                    (void)http->append(a.first);
                    (void)http->appendTextUTF8(a.second->c_str());
                }
                (void)http->append("'>");
                opened = true;
            }
            (void)http->append("<MO name='");
            (void)http->appendTextUTF8(mo->getName());
            (void)http->append("' state='");
            (void)http->appendTextUTF8(tmpl->getState());
            (void)http->append("' />");
        }
    }
    if (opened) (void)http->append("</Situation>");
}

}  // namespace

int WSQL_Request::buildEventsXML() {
    RAS1_FLOW(flow);
    EventColumns c;
    int rows = 0;
    int rc;
    while ((rc = select->fetch()) == 0) {
        SQL1_Sqlda* da = select->getOutputSQLDA();
        if (da == nullptr) break;
        if (rows++ == 0) {
            (void)http->append("<DATA>\n");
            findEventColumns(da, &c);
        }
        std::string delta = columnText(da, c.delta);
        if (!delta.empty() && delta[0] == 'N') continue;
        std::string sit = columnText(da, c.sit);
        LinkedList* temps = hub->getCachedTempsForSit(sit.c_str());
        if (temps == nullptr) continue;
        writeEvent(http, temps, da, c, sit, delta);
    }
    select->Lock();
    (void)select->close();
    select->Unlock();
    if (rows > 0) (void)http->append("</DATA>");
    int out = rc == WSQL_ENDOFDATA || rc == DS_SQLRequest::PROTOCOL_ERROR ? 0 : rc;
    return flow.rc(out);
}

// ---------------------------------------------------------------------------
// Topology results
// ---------------------------------------------------------------------------

namespace {

// The two columns each kind of result reads, and the trace text when one
// of them is missing.
const char* const kResultNames[][2] = {{"TEMPLATE", "STATE"}, {"NAME", "NODE"}, {"NODE", "NODETYPE"}};
const char* const kResultMissing[] = {"Error: Can't find TEMPLATE or STATE", "Error: Can't find NODE or NAME",
                                      "Error: Can't find NODE or NODETYPE"};

// The positions of the two columns of result kind `k`; false when one is
// missing.
bool findResultColumns(const SQL1_Sqlda* da, int k, int* a, int* b) {
    for (int i = 0; i < da->used; i++) {
        if (WSQL_CaseCompare(unqualified(da->var[i].name), kResultNames[k][0]) == 0 && *a < 0) *a = i;
        if (WSQL_CaseCompare(unqualified(da->var[i].name), kResultNames[k][1]) == 0 && *b < 0) *b = i;
    }
    return *a >= 0 && *b >= 0;
}

// Appends `n` (taken over) unless a node of its name is on the list already.
void appendNodeOnce(LinkedList* list, Node* n) {
    int ras = RAS1_Sync(RAS1_THIS);
    bool dup = false;
    {
        LinkedListIter it(list);
        for (void* v = it.Next(); v != nullptr && !dup; v = it.Next())
            dup = std::strcmp(static_cast<Node*>(v)->getName(), n->getName()) == 0;
    }
    if (dup) {
        RAS1_TRACE_IF(ras, RAS1_DETAIL, "Duplicate node name skipped \"%s\"", n->getName());
        delete n;
    } else if (list->AppendEntry(n) != 0) {
        delete n;
    }
}

// Turns the row of values `va`, `vb` into a topology object on `list`. 0 to
// go on; WSQL_ENDOFDATA at the first node row that is not a managed
// system's, whose NODE a "V" row writes into `hubName`.
int addTopologyRow(ResultsType kind, LinkedList* list, const SQL1_SqlVar& va, const SQL1_SqlVar& vb, char* hubName,
                   int hubNameSize) {
    const char* da_ = va.data != nullptr ? va.data : "";
    const char* db_ = vb.data != nullptr ? vb.data : "";
    int la = static_cast<int>(valueLength(va)), lb = static_cast<int>(valueLength(vb));
    if (kind == RESULTS_TEMPLATES) {
        auto* t = new SitTemplate(da_, la, db_, lb);
        if (list->AppendEntry(t) != 0) delete t;
        return 0;
    }
    if (kind == RESULTS_MANAGEDOBJS) {
        if (lb > 0 && std::isspace(static_cast<unsigned char>(db_[0]))) return 0;
        auto* mo = new ManagedObj(da_, la, db_, lb);
        if (list->AppendEntry(mo) != 0) delete mo;
        return 0;
    }
    char nodeType = lb > 0 ? db_[0] : ' ';
    if (nodeType == 'M' || nodeType == ' ') {
        appendNodeOnce(list, new Node(da_, la));
        return 0;
    }
    if (nodeType == 'V' && hubName != nullptr && hubNameSize > 0) {
        std::string h = trimmed(da_, static_cast<size_t>(la));
        std::snprintf(hubName, static_cast<size_t>(hubNameSize) + 1, "%.*s", hubNameSize, h.c_str());
    }
    return WSQL_ENDOFDATA;
}

}  // namespace

LinkedList* WSQL_Request::GetResults(ResultsType kind, char* hubName, int hubNameSize) {
    RAS1_FLOW(flow);
    if (select == nullptr) {
        return nullptr;
    }
    int rc = select->CurrentState() == DS_SQLRequest::SQL_OPEN ? 0 : select->open();
    if (rc != 0) {
        return nullptr;
    }
    static const LinkedList::Destructor kDestroy[] = {destroy_SitTemplate, destroy_ManagedObj, destroy_Node};
    int k = static_cast<int>(kind);
    if (k < 0 || k > 2) {
        (void)select->close();
        return nullptr;
    }
    auto* list = new LinkedList(kDestroy[k]);
    int a = -1, b = -1;
    bool first = true;
    while ((rc = select->fetch()) == 0) {
        SQL1_Sqlda* da = select->getOutputSQLDA();
        if (da == nullptr) break;
        if (first) {
            first = false;
            if (!findResultColumns(da, k, &a, &b)) {
                RAS1_Printf(RAS1_THIS, __LINE__, "%s", kResultMissing[k]);
                rc = WSQL_NOTFOUND;
                break;
            }
        }
        rc = addTopologyRow(kind, list, da->var[a], da->var[b], hubName, hubNameSize);
        if (rc != 0) break;
    }
    select->Lock();
    (void)select->close();
    select->Unlock();
    if (rc != WSQL_ENDOFDATA) {
        delete list;
        list = nullptr;
    }
    return list;
}
