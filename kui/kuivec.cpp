// kuivec: checking, keeping and writing event-console slot rows.
#include "kuivec.h"

#include <cstring>
#include <string>

#include "xml_document.h"
#include "kuidetail.h"
#include "kuisql.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "trace/ras1.h"

// Checks the slot rows of an export file's table, keeps their values in vecValArray and writes
// each as an O4SRV.EVNTMAP row. validateAndConstructVECDetails skips the table's first child, the
// situation row, and passes each following child to takeRow, which places every value by its
// element name. insertVECDetails later walks noOfVecRows rows of that array, so that count must
// not exceed the rows stored. Check failures give 6 with errCode 7. Each row written is recorded
// in writtenRows so that a failed run can remove it.
RAS1_UNIT("kuivec");

namespace {

// The columns of a slot row, in the order they are stored and written.
const char* const kVecColumns[KUI_VEC_COLUMNS] = {"ID",        "OBJCLASS",   "SEQUENCE", "TYPE",     "LSTDATE",
                                                  "LSTUSRPRF", "LSTRELEASE", "LOCFLAG",  "RESERVED", "MAP"};
// Indexes into kVecColumns of the columns that get special handling.
enum : int { kIdColumn = 0, kSequenceColumn = 2, kTypeColumn = 3, kUserColumn = 5, kMapColumn = 9 };

// Linear search of the ten names; -1 for a name that is not a column.
int columnOf(const char* name) {
    for (int i = 0; i < KUI_VEC_COLUMNS; i++)
        if (strcmp(name, kVecColumns[i]) == 0) return i;
    return -1;
}

// Sets errCode 7 and returns 6, so that a check can end with return invalidRow().
int invalidRow() {
    errCode = KUIE_BADEXPORT;
    return KUIR_INVALID;
}

// "slot row N" or "slot row N ELEMENT", for the detail line.
std::string slotField(int index, const char* element = nullptr) {
    // index is zero-based, so index 0 is shown as "slot row 1".
    return "slot row " + std::to_string(index + 1) + (element ? std::string(" ") + element : "");
}

// Checks one slot row and stores its values at row*10. Each value goes to
// the place of its column, so a file that lists the elements in another
// order still writes every value into its own column; a column given twice
// is refused.
int takeRow(KSH_DOMNode* row, int index) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Any child count other than ten is refused before any value is stored.
    if (row->getNumChildren() != KUI_VEC_COLUMNS) {
        KUI_TRACE_ERROR(ras, "Invalid VEC SLOT details, The number of elements is less than 10");
        kuiDetail(slotField(index).c_str(), "%u elements; a slot row has 10", row->getNumChildren());
        return invalidRow();
    }
    // The row's ten slots start null because the array is value-initialized, and a null slot means
    // that column has not been seen yet.
    char** values = vecValArray + (size_t)index * KUI_VEC_COLUMNS;
    for (KSH_DOMNode* e = row->getFirstChild(); e; e = row->getNextChild()) {
        const char* name = e->getName();
        const char* value = e->getValue();
        // -2 separates a missing or empty element name from an unknown one, which gives -1.
        int c = name && *name ? columnOf(name) : -2;
        if (c == -2) {
            KUI_TRACE_ERROR(ras, "Invalid VEC SLOT details, The element name is NULL");
            kuiDetail(slotField(index).c_str(), "an element without a name");
            return invalidRow();
        }
        // A non-null slot means the column already appeared in this row, which is a duplicate.
        if (c < 0 || values[c]) {
            KUI_TRACE_ERROR(ras, "Invalid VEC SLOT details, Invalid TAG [%s] found", name);
            kuiDetail(slotField(index, name).c_str(), c < 0 ? "not an element of a slot row" : "given twice");
            return invalidRow();
        }
        // A missing ID value fails this check too, since ID must equal the situation's name.
        if (c == kIdColumn && (!value || strcmp(value, kuiText(sitName)) != 0)) {
            KUI_TRACE_ERROR(ras, "Invalid VEC SLOT details, The SITNAME and ID are not unique");
            kuiDetail(slotField(index, "ID").c_str(), "%s is not the situation's name %s", kuiShown(value).c_str(),
                      kuiShown(sitName).c_str());
            return invalidRow();
        }
        // Only MAP and ID must have values; other columns may be empty.
        if (c == kMapColumn && !value) {
            KUI_TRACE_ERROR(ras, "Invalid VEC SLOT details, The value for MAP is NULL");
            kuiDetail(slotField(index, "MAP").c_str(), "a slot row needs a map");
            return invalidRow();
        }
        // kuiDup stores "" for a null value, so the slot becomes non-null and a repeat of that
        // column is still caught.
        values[c] = kuiDup(value);
    }
    return KUIR_OK;
}

}  // namespace

int validateAndConstructVECDetails(int rows, KSH_DOMNode* table) {
    RAS1_FLOW(flow);
    int rc = KUIR_OK;
    // A null table or a row count of zero or less is an invalid export.
    if (!table || rows <= 0) rc = invalidRow();
    if (rc == KUIR_OK) {
        // This positions the child iteration on the first child, so each getNextChild below yields
        // the next slot row; its return value is not needed.
        table->getFirstChild();  // the situation row
        vecValArray = new char*[(size_t)rows * KUI_VEC_COLUMNS]();
    }
    for (int r = 0; rc == KUIR_OK && r < rows; r++) {
        KSH_DOMNode* row = table->getNextChild();
        // A table with fewer children than rows fails at the first missing child.
        rc = row ? takeRow(row, r) : invalidRow();
    }
    return flow.rc(rc);
}

int insertVECDetails(void* ctx, char* msgBuf, char**) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    msgBuf[0] = '\0';
    int rc = KUIR_OK;
    // The loop stops at the first failure. A null vecValArray means there is nothing to write, and
    // the result is 0.
    for (int r = 0; rc == KUIR_OK && vecValArray && r < noOfVecRows; r++) {
        char** v = vecValArray + (size_t)r * KUI_VEC_COLUMNS;
        // Each row composes a fresh statement in the same buffer.
        KUI_Statement st(msgBuf);
        st.add("INSERT INTO O4SRV.EVNTMAP(ID,OBJCLASS,SEQUENCE,TYPE,LSTDATE,LSTUSRPRF,LSTRELEASE,LOCFLAG,RESERVED,MAP,"
               "QIBCLASSID) VALUES(\"");
        // Every value is escaped for its literal: quotes in the double-quoted
        // ones are doubled, apostrophes in the single-quoted MAP.
        st.addQuotedOutsideCdata(sitName);
        // Columns 1 to 8 are written double-quoted. ID comes from sitName rather than the file,
        // and LSTUSRPRF is always KUI_QIBUSER. MAP, column 9, is written separately below.
        for (int c = 1; c < KUI_VEC_COLUMNS - 1; c++)
            st.add("\", \"").addQuotedOutsideCdata(c == kUserColumn ? KUI_QIBUSER : v[c]);
        // MAP travels as an N'...' literal inside its own CDATA section, so only apostrophes and
        // "]]>" need escaping; the class id follows as the last value.
        st.add("\", N'<![CDATA[").addSingleQuotedInCdata(v[kMapColumn]).add("]]>', \"2250\"").add(")");
        KUI_TRACE_DETAIL(ras, "SOAP request for inserting VEC SLOT details into EVNTMAP table is [%s] ", st.text());
        rc = kuiSendUpdate(ctx, st);
        if (rc == KUIR_OK) {
            // SEQUENCE and TYPE together with ID make the key by which the row is removed if a
            // later step fails.
            writtenRows.push_back({"O4SRV.EVNTMAP",
                                   {{"ID", kuiText(sitName)},
                                    {"SEQUENCE", kuiText(v[kSequenceColumn])},
                                    {"TYPE", kuiText(v[kTypeColumn])}}});
            KUI_TRACE_DETAIL(ras, "VEC SLOT details successfully inserted into EVNTMAP for situation : [%s]",
                             kuiText(sitName));
        } else if (rc == KUIR_COMM || rc == KUIR_SERVER) {
            KUI_QUERY_FAILED(ras, rc,
                             "Server exception occurred, SOAP query failed during insertion of VEC SLOT details in "
                             "to EVNTMAP",
                             "Communication error occurred, SOAP query failed during insertion of VEC SLOT details "
                             "in to EVNTMAP",
                             nullptr);
        }
    }
    return flow.rc(rc);
}
