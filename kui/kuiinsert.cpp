// kuiinsert: the INSERT statements of the definition, distribution and
// long-name rows.
#include "kuiinsert.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kuisql.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "trace/ras1.h"

RAS1_UNIT("kuiinsert");

namespace {

// Definition-row columns that hold national text and take an N literal.
const char* const kNationalColumns[] = {"ADVISE", "CMD", "PDT", "TEXT"};

// Answers true for the four national-text columns, so the VALUES list of the definition row writes
// their literal with an N prefix (TEXT gets N"..."); every other column gets a plain literal.
bool isNational(const char* column) {
    for (const char* c : kNationalColumns)
        if (strcmp(column, c) == 0) return true;
    return false;
}

// The columns of a distribution row and the value each gets; null: the
// target (NODEL) or the situation's name (OBJNAME), filled per row.
struct ObjAcclColumn {
    const char* name;
    const char* value;
};
// Order matters: constructObjAccl copies these names into objAcclArray in this order, and
// insertintoTOBJACCL pairs objAcclArray[c] with kObjAccl[c].value by the same index. An empty
// string is written as an empty literal; a null value is resolved per row by objAcclValue.
const ObjAcclColumn kObjAccl[KUI_OBJACCL_COLUMNS] = {
    {"ACTIVATION", ""}, {"HUB", "Y"},         {"LOCFLAG", ""},    {"LSTDATE", ""},
    {"LSTRELEASE", ""}, {"LSTUSRPRF", nullptr}, {"NETID", ""},     {"NODEL", nullptr},
    {"OBJCLASS", nullptr}, {"OBJECTLOCK", ""}, {"OBJNAME", nullptr}, {"QIBCLASSID", "5535"},
};

// A fixed value always wins; a null one is chosen by column name. Any null column not named here
// falls through to KUI_SITCLASS, which in the table above is only OBJCLASS.
const char* objAcclValue(const char* column, const char* fixed, const char* target) {
    if (fixed) return fixed;
    if (strcmp(column, "NODEL") == 0) return target;
    if (strcmp(column, "OBJNAME") == 0) return kuiText(sitName);
    if (strcmp(column, "LSTUSRPRF") == 0) return KUI_QIBUSER;
    return KUI_SITCLASS;  // OBJCLASS
}

// The value written for definition column e.
const char* definitionValue(int e) {
    const char* column = elementArray[e];
    // The REEV_DAYS and REEV_TIME overrides apply only when non-empty; otherwise the column set's
    // own value is written.
    if (strcmp(column, "REEV_DAYS") == 0 && reev_days[0]) return reev_days;
    if (strcmp(column, "REEV_TIME") == 0 && reev_time[0]) return reev_time;
    // A value equal to KUI_QIBUSER is written as it is. Any other is escaped in valueArray itself,
    // so the column set holds the escaped text after this call.
    if (strcmp(valueArray[e], KUI_QIBUSER) != 0) escapeDoubleQuotes(&valueArray[e], 0);
    return valueArray[e];
}

// The definition row's LSTDATE (the long name was changed with it), with
// double quotes doubled; "" when the column set has none.
std::string definitionLstdate() {
    // Each double quote is doubled, so 1"2 becomes 1""2. Every LSTDATE entry in the column set is
    // appended to the result.
    std::string out;
    for (int e = 0; e < arrayCount; e++)
        if (strcmp(elementArray[e], "LSTDATE") == 0)
            for (const char* c = valueArray[e]; *c; c++) out += *c == '"' ? std::string("\"\"") : std::string(1, *c);
    return out;
}

// Splits distList at "," (consuming it) into its trimmed non-empty targets.
std::vector<char*> splitTargets() {
    int ras = RAS1_Sync(RAS1_THIS);
    std::vector<char*> targets;
    char* p = distList;
    // The more flag is taken before the comma is overwritten, so the piece after the last comma is
    // still processed. For example, "a, ,b" yields "a", a blank piece that is dropped, and "b".
    for (bool more = true; more;) {
        char* comma = strchr(p, ',');
        more = comma != nullptr;
        // Writing '\0' over the comma ends the piece in place. The returned pointers therefore
        // point into distList, which is left cut up.
        if (comma) *comma = '\0';
        char* piece = p;
        trimTheString(&piece);
        if (*piece) targets.push_back(piece);
        else KUI_TRACE_DETAIL(ras, "dist not used as it contains no value");
        if (comma) p = comma + 1;
    }
    return targets;
}

// Maps a failed send to errCode: 4 -> 14, 7 -> 97 (8 has errCode 99 already).
void noteFailure(int rc) {
    // Other codes leave errCode unchanged.
    if (rc == KUIR_COMM) errCode = KUIE_COMM;
    else if (rc == KUIR_SERVER) errCode = KUIE_SERVER;
}

}  // namespace

void constructObjAccl() {
    // Zero-filling terminates every name. It also keeps objAcclArray[0][0] at '\0' until the first
    // build, which insertintoTOBJACCL uses to mean "not built yet".
    memset(objAcclArray, 0, sizeof objAcclArray);
    for (int i = 0; i < KUI_OBJACCL_COLUMNS; i++) snprintf(objAcclArray[i], KUI_OBJACCL_WIDTH, "%s", kObjAccl[i].name);
}

int insertintoTSITDESC(void* ctx, char* msgBuf, char**) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    KUI_Statement st(msgBuf);
    // The whole statement sits in one CDATA section. For two columns it reads INSERT INTO
    // O4SRV.TSITDESC(SITNAME ,TEXT) VALUES ("s" ,N"t").
    st.add("<![CDATA[").add("INSERT INTO O4SRV.TSITDESC(");
    for (int e = 0; e < arrayCount; e++) st.add(e ? " ," : "").add(elementArray[e]);
    st.add(") VALUES (");
    for (int e = 0; e < arrayCount; e++) {
        st.add(e ? " ," : "").add(isNational(elementArray[e]) ? "N" : "").add("\"");
        st.addInCdata(definitionValue(e)).add("\"");
    }
    st.add(")").add("]]>");
    KUI_TRACE_DETAIL(ras, "SOAP request for inserting situation definition is [%s] ", st.text());
    int rc = kuiSendUpdate(ctx, st);
    if (rc == KUIR_OK) {
        // sitInserted gates insertintoTOBJACCL. The recorded SITNAME key is what rollbackWrites
        // deletes by.
        sitInserted = 1;
        writtenRows.push_back({"O4SRV.TSITDESC", {{"SITNAME", kuiText(sitName)}}});
        KUI_TRACE_DETAIL(ras, "Situation [%s] successfully inserted into TSITDESC", kuiText(sitName));
    } else if (rc == KUIR_SERVER || rc == KUIR_COMM) {
        KUI_QUERY_FAILED(ras, rc,
                         "Server exception occurred, SOAP query failed during insertion of situation details into "
                         "TSITDESC table in the server",
                         "Communication error occurred, SOAP query failed during insertion of situation details "
                         "into TSITDESC table in the server",
                         nullptr);
    }
    return flow.rc(rc);
}

int insertintoTOBJACCL(void* ctx, char* msgBuf, char**) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // Clearing the buffer means the early-return paths leave no earlier statement text behind.
    msgBuf[0] = '\0';
    if (!distList && sitInserted == 1)
        KUI_TRACE_DETAIL(ras, "Situation is not distributed as distribution tag contains no value");
    // The call returns 0 and writes nothing when there is no list, when the definition row was not
    // written, or when the distribution was already written this run. A repeated call is therefore
    // harmless.
    if (!distList || sitInserted != 1 || distInserted != 0) {
        return flow.rc(0);
    }
    if (objAcclArray[0][0] == '\0') constructObjAccl();
    std::vector<char*> targets = splitTargets();
    // With no targets the loop does not run, rc stays 0, and distInserted is still set.
    if (targets.empty())
        KUI_TRACE_DETAIL(ras, "Distribution list contains no valid value and hence no accesslist record is inserted");
    int rc = 0;
    // The loop stops at the first failure. Rows already written stay in writtenRows for
    // rollbackWrites.
    for (size_t t = 0; rc == 0 && t < targets.size(); t++) {
        KUI_Statement st(msgBuf);
        st.add("INSERT INTO O4SRV.TOBJACCL(");
        for (int c = 0; c < KUI_OBJACCL_COLUMNS; c++) st.add(c ? " ," : "").add(objAcclArray[c]);
        st.add(") VALUES (");
        // Values are escaped like those of the definition row: a quote in a
        // target or a name can never end its literal.
        for (int c = 0; c < KUI_OBJACCL_COLUMNS; c++)
            st.add(c ? " ," : "").add("\"").addQuotedOutsideCdata(objAcclValue(objAcclArray[c], kObjAccl[c].value, targets[t])).add("\"");
        st.add(")");
        KUI_TRACE_DETAIL(ras, "Insert SQL for TOBJACCL:\n [%s]", st.text());
        rc = kuiSendUpdate(ctx, st);
        noteFailure(rc);
        if (rc == KUIR_OK) {
            writtenRows.push_back(
                {"O4SRV.TOBJACCL", {{"OBJNAME", kuiText(sitName)}, {"NODEL", targets[t]}, {"OBJCLASS", KUI_SITCLASS}}});
            KUI_TRACE_DETAIL(ras, "Distribution [%s] successfully inserted into TOBJACCL for the situation [%s]",
                             targets[t], kuiText(sitName));
        } else if (rc == KUIR_SERVER)
            KUI_TRACE_ERROR(ras,
                            "Server exception error occurred, Insert into TOBJACCL failed for the distribution [%s] for "
                            "the situation [%s]",
                            targets[t], kuiText(sitName));
        else if (rc == KUIR_COMM)
            KUI_TRACE_ERROR(ras, "Communication error occurred, SOAP query failed during insertion of situation "
                                 "distribution into TOBJACCL table in the server");
    }
    // distInserted is set only when every target was written.
    if (rc == 0) distInserted = 1;
    return flow.rc(rc);
}

int insertintoTNAME(void* ctx, char* msgBuf, char**) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // The copies are escaped so that sitName and longSitName themselves stay unescaped. The copies
    // are freed at the end.
    char* fullName = kuiDup(longSitName);
    escapeDoubleQuotes(&fullName, 0);
    char* shortName = kuiDup(sitName);
    escapeDoubleQuotes(&shortName, 0);
    KUI_Statement st(msgBuf);
    // The columns are filled in this order: ID with the short name, FULLNAME with an N literal of
    // the long name, OBJCLASS, LSTDATE, LSTUSRPRF, and QIBCLASSID with the fixed "2012".
    st.add("<![CDATA[").add("INSERT INTO O4SRV.TNAME(ID,FULLNAME,OBJCLASS,LSTDATE,LSTUSRPRF,QIBCLASSID) VALUES (\"");
    st.addInCdata(shortName).add("\", N\"").addInCdata(fullName).add("\", \"").add(KUI_SITCLASS).add("\", \"");
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // while addInCdata runs.
    st.addInCdata(definitionLstdate().c_str()).add("\", \"");
    st.add(KUI_QIBUSER).add("\", \"").add("2012").add("\"").add(")").add("]]>");
    KUI_TRACE_DETAIL(ras, "SOAP request for inserting situation fullname into TNAME table is [%s] ", st.text());
    int rc = kuiSendUpdate(ctx, st);
    if (rc == KUIR_OK) {
        writtenRows.push_back({"O4SRV.TNAME", {{"ID", kuiText(sitName)}}});
        KUI_TRACE_DETAIL(ras, "Situation [%s] successfully inserted into TNAME", kuiText(sitName));
    } else if (rc == KUIR_SERVER || rc == KUIR_COMM)
        KUI_QUERY_FAILED(ras, rc,
                         "Server exception occurred, SOAP query failed during insertion of situation details into "
                         "TNAME table in the server",
                         "Communication error occurred, SOAP query failed during insertion of situation details "
                         "into TNAME table in the server",
                         nullptr);
    delete[] fullName;
    delete[] shortName;
    return flow.rc(rc);
}

int rollbackWrites(int rc, void* ctx, char* msgBuf) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // On success or with nothing written, no DELETE is sent. On success the rows are appended to
    // keptRows. In both cases writtenRows is emptied and rc is returned unchanged.
    if (rc == KUIR_OK || writtenRows.empty()) {
        if (rc == KUIR_OK) keptRows.insert(keptRows.end(), writtenRows.begin(), writtenRows.end());
        writtenRows.clear();
        return flow.rc(rc);
    }
    KUI_TRACE_ERROR(ras, "Removing the %zu rows written for the situation [%s] before the failure", writtenRows.size(),
                    kuiText(sitName));
    // errCode is saved before the DELETEs and restored after them, so anything set while sending
    // them is discarded and the original failure's code is reported.
    const int failure = errCode;
    int left = 0;
    // Rows are removed newest first. Writes of TSITDESC, TOBJACCL a, TOBJACCL b and TNAME are
    // deleted as TNAME, b, a, then TSITDESC.
    for (auto row = writtenRows.rbegin(); row != writtenRows.rend(); ++row) {
        KUI_Statement st(msgBuf);
        st.add("DELETE FROM ").add(row->table).add(" WHERE ");
        for (size_t k = 0; k < row->key.size(); k++) {
            // The key columns are joined with AND, as in DELETE FROM O4SRV.TOBJACCL WHERE OBJNAME
            // = "s" AND NODEL = "a" AND OBJCLASS = "..."; values are quote-escaped like the
            // inserts.
            st.add(k ? " AND " : "").add(row->key[k].first).add(" = \"");
            st.addQuotedOutsideCdata(row->key[k].second.c_str()).add("\"");
        }
        KUI_TRACE_DETAIL(ras, "Removing a written row: [%s]", st.text());
        int drc = kuiSendUpdate(ctx, st);
        // A failed DELETE is counted and the loop goes on, so every other row is still attempted.
        if (drc != KUIR_OK) {
            left++;
            KUI_TRACE_ERROR(ras, "The row of [%s] could not be removed (%d); it stays on the server", st.text(), drc);
        }
    }
    writtenRows.clear();
    errCode = failure;
    // If any row stays on the server, errCode becomes KUIE_UNDO in place of the original code,
    // while the returned rc is still the original failure.
    if (left) {
        errCode = KUIE_UNDO;
        KUI_TRACE_ERROR(ras, "%d rows written for the situation [%s] stay on the server; remove them by hand", left,
                        kuiText(sitName));
    }
    return flow.rc(rc);
}
