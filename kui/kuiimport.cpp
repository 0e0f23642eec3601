// kuiimport: the export-file path: reading the file, checking the export,
// building the column set, the name checks and the writes.
#include "kuiimport.h"

#include <unicode/unistr.h>
#include <unicode/ustdio.h>
#include <unicode/ustring.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linked_list.h"
#include "xml_document.h"
#include "kuidetail.h"
#include "kuiinsert.h"
#include "kuiprops.h"
#include "kuishort.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "kuivec.h"
#include "trace/ras1.h"

RAS1_UNIT("kuiimport");

namespace {

// The most bytes a short name holds; a longer Latin name is cut to it by curtailName.
constexpr size_t kShortBytes = 31;
constexpr int32_t kReadUnits = 150000;  // UTF-16 units of the read buffer
constexpr int32_t kReadCount = 8192;    // units asked of one u_fgets call
// A file whose text starts with these bytes is refused as enciphered (KUIE_ENCIPHERED) before any
// parsing.
const char kEnciphered[] = "{AES";

// Columns a PDT formula may not mention; rulePdt looks for each as a substring and reports the
// first one found in this order.
const char* const kEventColumns[] = {"EIB_Changes.Operation",   "EIB_Changes.Table_Name",
                                     "EIB_Changes.Object_Type", "EIB_Changes.Global_Timestamp",
                                     "EIB_Changes.Object_Name", "EIB_Changes.Userid"};

// Deleter handed to the destination list in ruleSitinfo; its entries are released with free.
void freeText(void* p) { free(p); }

// An empty string counts as all digits, so an empty REEV_DAYS passes ruleReevDays.
bool allDigits(const char* s) {
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

// Bytes of the UTF-8 character starting with `lead`.
size_t charBytes(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// --- column rules of the situation ROW. Each gets the element's value (null
// when it has none) and returns 0, 6, or a query result with errCode set.
struct RuleContext {
    // Server context for GetEventID when SITINFO names an event destination.
    void* ctx;
    // Points at the caller's SITINFO buffer of KUI_SITINFO_SIZE bytes, which ruleSitinfo fills
    // with the validated text or empties for "~".
    char** sitinfo;
};

// Traces the reason and returns KUIR_INVALID without setting errCode; processFileName maps that
// result to KUIE_BADEXPORT.
int invalid(const char* text) {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_ERROR(ras, "%s", text);
    return KUIR_INVALID;
}

// A Latin name longer than a short name holds is cut to its first 31 bytes,
// never inside a character; message 025 tells the name it became.
void curtailName(const char* v) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Whole characters are added while they fit: 30 ASCII bytes followed by the two-byte "é" give
    // 30 + 2 = 32 > 31, so the cut keeps 30 bytes and drops the é.
    size_t n = 0;
    while (n < strlen(v) && n + charBytes((unsigned char)v[n]) <= kShortBytes) n += charBytes((unsigned char)v[n]);
    std::string cut(v, n);
    // The curtailed name replaces sitName, which columnValue and checkShortName use later.
    kuiReplace(sitName, cut.c_str());
    KUI_TRACE_DETAIL(ras, "Length of sitname [%d] and so curtailed to [%s]", (int)strlen(v), sitName);
    const std::string coded = "025I@S@1@" + cut;
    // Message 025 is shown at once, during validation, before the run's result message.
    displayMsg(coded.c_str(), 0, "kuicreatesitErr.xml", 1, 0, 1);
}

// Checks run in order: null, "&", characters outside Latin-1, then length; each refusal records
// its detail and ends at the invalid return below. A name of at most 31 bytes becomes sitName
// unchanged, and a later SITNAME child overwrites an earlier one.
int ruleSitname(const char* v, RuleContext&) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!v) {
        kuiDetail("SITNAME", "a situation needs a name");
        return invalid("The situation name is NULL in the file - Invalid situation export");
    }
    if (strchr(v, '&')) kuiDetail("SITNAME", "%s holds \"&\", which a situation name may not", kuiShown(v).c_str());
    else if (hasNonLatin(v))
        kuiDetail("SITNAME", "%s has characters outside Latin-1; such a name belongs in FULLNAME", kuiShown(v).c_str());
    else if (strlen(v) > kShortBytes) {
        curtailName(v);
        return 0;
    } else {
        kuiReplace(sitName, v);
        KUI_TRACE_DETAIL(ras, "SITNAME from filename: [%s]", sitName);
        return 0;
    }
    return invalid("The situation name in the file is invalid");
}

// A null FULLNAME means no long name. On an old server the long name is dropped and only
// longNameDiscarded notes it; otherwise longNameExist turns on the TNAME check and the TNAME
// insert in createFromXMLFile.
int ruleFullname(const char* v, RuleContext&) {
    if (!v) return 0;
    if (kuiOldServer()) longNameDiscarded = 1;
    else {
        longNameExist = 1;
        kuiReplace(longSitName, v);
    }
    return 0;
}

// Unlike AUTOSTART, a missing value is accepted here.
int ruleAlertlist(const char* v, RuleContext&) {
    if (!v || strcmp(v, "*YES") == 0 || strcmp(v, "*NO") == 0) return 0;
    kuiDetail("ALERTLIST", "%s is not *YES, *NO or empty", kuiShown(v).c_str());
    return invalid("ALERTLIST can be either *YES or *NO or no value - Invalid situation export");
}

int ruleHub(const char* v, RuleContext&) {
    if (!v || strcmp(v, "Y") == 0 || strcmp(v, "N") == 0) return 0;
    kuiDetail("HUB", "%s is not Y, N or empty", kuiShown(v).c_str());
    return invalid("HUB can be either Y or N or no value - Invalid situation export");
}

// A null AUTOSTART is refused as well; kuiShown writes it as (none) in the detail.
int ruleAutostart(const char* v, RuleContext&) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (v && (strcmp(v, "*YES") == 0 || strcmp(v, "*NO") == 0)) return 0;
    if (v && strcmp(v, "*SYN") == 0) {
        KUI_TRACE_ERROR(ras, "AUTOSTART should be either *YES or *NO");
        KUI_TRACE_ERROR(ras, "Here it is *SYN, indicating the situation is of type Historical or Enterprise level siutation");
        kuiDetail("AUTOSTART", "\"*SYN\" marks a historical or enterprise situation, which cannot be imported");
        return invalid("Cannot import a situation of type Historical or Enterprise level situation");
    }
    kuiDetail("AUTOSTART", "%s is not *YES or *NO", kuiShown(v).c_str());
    return invalid("AUTOSTART should be either *YES or *NO - Invalid situation export");
}

// strlen counts bytes, so a single character of two UTF-8 bytes is refused.
int ruleQibscope(const char* v, RuleContext&) {
    if (!v || strlen(v) == 1) return 0;
    kuiDetail("QIBSCOPE", "%s is not one character", kuiShown(v).c_str());
    return invalid("QIBSCOPE should be of length one - Invalid situation export");
}

// A missing formula is refused, and so is one naming any event column; the detail names the first
// such column in kEventColumns order.
int rulePdt(const char* v, RuleContext&) {
    const char* used = nullptr;
    for (const char* a : kEventColumns)
        if (v && !used && strstr(v, a)) used = a;
    if (v && !used) return 0;
    if (!v) kuiDetail("PDT", "a situation needs a formula");
    else kuiDetail("PDT", "%s uses %s, which a situation may not", kuiShown(v).c_str(), used);
    return invalid("The FORMULA / PDT is NULL in the file or has invalid values - Invalid situation export");
}

// Days must be a number: a value that is not one is refused like a
// negative one.
int ruleReevDays(const char* v, RuleContext&) {
    // "15" and "007" pass; "-1" fails the digit test and "1000" the length.
    if (!v || (strlen(v) <= 3 && allDigits(v))) return 0;
    kuiDetail("REEV_DAYS", "%s is not a number of at most 3 digits", kuiShown(v).c_str());
    return invalid("Allowed length for REEV_DAYS is 3 but this is exceeded or it is negative");
}

int ruleReevTime(const char* v, RuleContext&) {
    if (!v) return 0;
    // "0930" fails here on length; "250000" passes this test and is then left to kuiTimeDetail,
    // whose non-zero result refuses it.
    if (strlen(v) != 6 || !allDigits(v)) {
        kuiDetail("REEV_TIME", "%s is not six digits HHMMSS", kuiShown(v).c_str());
        return invalid("Allowed length for REEV_TIME is 6 but this is not here");
    }
    if (kuiTimeDetail("REEV_TIME", v))
        return invalid("Hour , Min and Sec should be non negative and within the range of 23, 59 , 59 respectively");
    return 0;
}

// Shared refusal of SITINFO, whether validateVEC failed or the normalised text is too long for the
// column.
int sitinfoInvalid() {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_ERROR(ras, "The situation definition is invalid for [%s]", "SITINFO");
    return KUIR_INVALID;
}

int ruleSitinfo(const char* v, RuleContext& rc) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!v) return 0;
    // "~" stands for an empty SITINFO: the buffer is emptied and no destination look-up runs.
    if (strcmp(v, "~") == 0) {
        (*rc.sitinfo)[0] = '\0';
        return 0;
    }
    LinkedList destinations(freeText);
    // Destinations are fetched only when the text mentions TDST; otherwise the list handed to
    // validateVEC stays empty.
    if (strstr(v, "TDST") || kuiHasTdstKey(v)) {
        int erc = GetEventID(&destinations, rc.ctx);
        // KUIR_ABSENT means the event facility is off: TDST is skipped, tdstDiscarded records it
        // and validation goes on with an empty list.
        if (erc == KUIR_ABSENT) {
            KUI_TRACE_ERROR(ras, "Velstra Event Integration Facility is not enabled on the VEMS. Therefore skipping TDST");
            tdstDiscarded = 1;
        } else if (erc != 0) {
            // Any other look-up failure ends the check, with errCode mapped from the result:
            // server, communication, anything else internal.
            errCode = erc == KUIR_SERVER ? KUIE_SERVER : erc == KUIR_COMM ? KUIE_COMM : KUIE_INTERNAL;
            return erc;
        }
    }
    // Two bytes beyond the input plus the terminator; the last byte is forced to zero after
    // validateVEC so the strlen calls below stay within the buffer.
    size_t size = strlen(v) + 3;
    char* out = new char[size]();
    int vrc = validateVEC(v, &destinations, &out);
    out[size - 1] = '\0';
    // The validated text travels in a buffer of KUI_SITINFO_SIZE bytes, the
    // width of the SITINFO column: a longer one makes the export invalid.
    int result = 0;
    if (vrc != 0) kuiSitinfoDetail("SITINFO", v, vrc);
    else if (strlen(out) >= KUI_SITINFO_SIZE)
        kuiDetail("SITINFO", "%zu bytes once normalised; the column holds %d", strlen(out), KUI_SITINFO_SIZE - 1);
    // Only text shorter than KUI_SITINFO_SIZE is copied, so its terminator always fits the
    // caller's buffer.
    if (vrc != 0 || strlen(out) >= KUI_SITINFO_SIZE) result = sitinfoInvalid();
    else memcpy(*rc.sitinfo, out, strlen(out) + 1);
    delete[] out;
    return result;
}

// Columns with no rule of their own accept any value, null included.
int ruleAny(const char*, RuleContext&) { return 0; }

// Pairs an allowed ROW child name with its check.
struct ColumnRule {
    const char* column;
    int (*check)(const char* value, RuleContext& rc);
};
// Every ROW child must be named here or validateSitExport refuses the export; the table's order
// does not matter, the checks run in the file's order.
const ColumnRule kColumns[] = {
    {"SITNAME", ruleSitname},       {"FULLNAME", ruleFullname},   {"ALERTLIST", ruleAlertlist},
    {"HUB", ruleHub},               {"AUTOSTART", ruleAutostart}, {"QIBSCOPE", ruleQibscope},
    {"PDT", rulePdt},               {"REEV_DAYS", ruleReevDays},  {"REEV_TIME", ruleReevTime},
    {"SITINFO", ruleSitinfo},       {"ADVISE", ruleAny},          {"AFFINITIES", ruleAny},
    {"AUTOSOPT", ruleAny},          {"CMD", ruleAny},             {"DESTNODE", ruleAny},
    {"DISTRIBUTION", ruleAny},      {"LOCFLAG", ruleAny},         {"LSTCCSID", ruleAny},
    {"LSTDATE", ruleAny},           {"LSTRELEASE", ruleAny},      {"LSTUSRPRF", ruleAny},
    {"NOTIFYARGS", ruleAny},        {"NOTIFYOPTS", ruleAny},      {"OBJECTLOCK", ruleAny},
    {"PRNAMES", ruleAny},           {"REFLEXOK", ruleAny},        {"SENDMSGQ", ruleAny},
    {"SOURCE", ruleAny},            {"TEXT", ruleAny},
};

// Exact, case-sensitive match; null for a name outside the table.
const ColumnRule* ruleFor(const char* column) {
    for (const ColumnRule& r : kColumns)
        if (strcmp(r.column, column) == 0) return &r;
    return nullptr;
}

// --- the column set

void releaseColumnSet() {
    // Both parallel arrays are freed and the counts reset, so a later constructValues starts
    // empty; with no set built the loop does nothing and delete[] of null is harmless.
    for (int e = 0; e < arrayCount; e++) {
        delete[] elementArray[e];
        delete[] valueArray[e];
    }
    delete[] elementArray;
    delete[] valueArray;
    elementArray = valueArray = nullptr;
    arrayCount = arrayCapacity = 0;
}

void addColumn(const char* column, const char* value) {
    if (arrayCount >= arrayCapacity) return;  // sized for every child plus the two appended columns
    elementArray[arrayCount] = kuiDup(column);
    valueArray[arrayCount] = kuiDup(value);
    arrayCount++;
}

// The value the column set takes for one child of the row.
const char* columnValue(const char* name, const char* v, int mode, const char* const* sitinfo) {
    // The order of the tests sets precedence: LSTUSRPRF and QIBCLASSID always take the fixed
    // values whatever the file holds, and SITNAME in export mode takes sitName as validation left
    // it.
    if (strcmp(name, "LSTUSRPRF") == 0) return KUI_QIBUSER;
    if (strcmp(name, "QIBCLASSID") == 0) return KUI_SITCLASS;
    if (mode == KUI_VALUES_EXPORT && strcmp(name, "SITNAME") == 0) return kuiText(sitName);
    // A present SITINFO is taken raw in base mode, otherwise from the validated buffer, or "" when
    // there is none.
    if (strcmp(name, "SITINFO") == 0 && v) return mode == KUI_VALUES_BASE ? v : (sitinfo && *sitinfo ? *sitinfo : "");
    if (v) return v;
    // Defaults for valueless elements: <REEV_TIME/> becomes "001500", <CMD/> "*NONE"; any other
    // column without a value becomes "".
    if (strcmp(name, "CMD") == 0 || strcmp(name, "SENDMSGQ") == 0) return "*NONE";
    if (strcmp(name, "REEV_DAYS") == 0) return "0";
    if (strcmp(name, "REEV_TIME") == 0) return "001500";
    return "";
}

// Reads the file as UTF-8 into *text. 0, or the result with errCode set.
int readExport(const char* fileName, std::string* text) {
    int ras = RAS1_Sync(RAS1_THIS);
    char name[KUI_FILENAME_SIZE];
    // A name that does not fit the buffer is refused as too long, never cut
    // to another file's name.
    if (strlen(fileName) >= sizeof name) {
        errCode = KUIE_TOOLONG;
        tooLongOption = "-i";
        kuiDetail("-i", "the file name has %zu bytes; at most %zu fit", strlen(fileName), sizeof name - 1);
        KUI_TRACE_ERROR(ras, "The file name [%s] has more than %zu bytes", displayFileName.c_str(), sizeof name - 1);
        return KUIR_INVALID;
    }
    snprintf(name, sizeof name, "%s", fileName);
    // The codepage argument makes ICU decode the file's bytes as UTF-8 into UTF-16 units.
    UFILE* f = u_fopen(name, "r", nullptr, "UTF-8");
    if (!f) {
        errCode = KUIE_NOFILE;
        KUI_TRACE_ERROR(ras, "The specified file [%s] is not found", displayFileName.c_str());
        return KUIR_ABSENT;
    }
    KUI_TRACE_DETAIL(ras, "The file to be opened is: [%s]", name);
    std::vector<UChar> piece(kReadUnits, 0);
    icu::UnicodeString all;
    // A line longer than kReadCount - 1 units arrives over several calls; the pieces are appended
    // in order until u_fgets returns null at end of file.
    while (u_fgets(piece.data(), kReadCount, f)) {
        all.append(piece.data(), u_strlen(piece.data()));
        u_memset(piece.data(), 0, kReadCount);
    }
    u_fclose(f);
    // A file with no characters is refused before parsing, with KUIE_EMPTYFILE.
    if (all.isEmpty()) {
        errCode = KUIE_EMPTYFILE;
        KUI_TRACE_ERROR(ras, "The XML file [%s] contains no data", displayFileName.c_str());
        return KUIR_INTERNAL;
    }
    const UChar* units = all.getTerminatedBuffer();
    int32_t count = all.length();
    KUI_TRACE_DETAIL(ras, "Length of containerData: [%d]", (int)count);
    // Three bytes per UTF-16 unit is the most UTF-8 can need.
    std::vector<char> utf8((size_t)count * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The capacity is one less than the buffer, so a zero always follows the text; a surrogate
    // pair is two units and four bytes, within the three-per-unit bound.
    u_strToUTF8(utf8.data(), (int32_t)utf8.size() - 1, &length, units, count, &status);
    if (U_FAILURE(status)) {
        errCode = KUIE_UNPARSABLE;
        KUI_TRACE_ERROR(ras, "Unable to process the file [%s]. Parser error", displayFileName.c_str());
        return KUIR_INTERNAL;
    }
    // Only the converted length is kept; the buffer's trailing zeros are dropped.
    text->assign(utf8.data(), (size_t)length);
    KUI_TRACE_DETAIL(ras, "Content of the file:[%s] destRet:[%d]", text->c_str(), (int)length);
    return 0;
}

// Step 3 of createFromXMLFile: is the file's long name already in TNAME?
int checkLongName(void* ctx, char* msgBuf, char** respSlot) {
    // Runs only when the file gave a long name. A short name found for it means the long name is
    // taken: KUIR_TAKEN, with KUIE_LONGEXISTS and duplicateFullName set.
    int ras = RAS1_Sync(RAS1_THIS);
    char shortName[KUI_SHORTNAME_SIZE] = "";
    int rc = getSitNamefromTNAME(ctx, msgBuf, respSlot, longSitName, shortName);
    if (rc == 0 && shortName[0]) {
        duplicateFullName = 1;
        errCode = KUIE_LONGEXISTS;
        KUI_TRACE_ERROR(ras, "Long name specified in the XML already exists [%s] :", kuiText(longSitName));
        return KUIR_TAKEN;
    }
    // A result KUI_QUERY_FAILED does not count as a failure, such as 0 with no short name found,
    // means the long name is free.
    if (!KUI_QUERY_FAILED(ras, rc,
                          "Server exception occurred while checking whether the long situation name already exist on "
                          "the server",
                          "Communication error occurred, SOAP query failed while checking whether the long situation "
                          "name already exist in the server",
                          "Internal error occurred while checking whether the long situation name already exist in "
                          "the server")) {
        KUI_TRACE_DETAIL(ras, "Long name specified in the XML does not exist [%s], hence proceed to creation process :",
                         kuiText(longSitName));
        rc = 0;
    }
    return rc;
}

// Step 4: is the short name free? A taken name with a long name gets a
// generated short name instead.
int checkShortName(void* ctx, char* msgBuf, char** respSlot) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Runs after the column set is built, since a generated name is written into it.
    int rc = checkSitExistsinTSITDESC(ctx, msgBuf, respSlot, sitName);
    if (rc == KUIR_ABSENT) {
        KUI_TRACE_DETAIL(ras, "situation name specified in the XML does not exist [%s], hence proceed to creation process :",
                         kuiText(sitName));
        return 0;
    }
    // An internal failure of the look-up itself: the name is not known to be taken.
    if (KUI_QUERY_FAILED(ras, rc,
                         "Server exception occurred while checking whether the situation name already exist on the "
                         "server",
                         "Communication error occurred, SOAP query failed while checking whether the situation name "
                         "already exist in the server",
                         nullptr))
        return rc;
    // A taken short name is allowed only with a long name: generateShortName picks another, which
    // replaces sitName and every SITNAME value in the column set so the inserts use it; a failed
    // generation returns its result unchanged.
    if (longNameExist) {
        KUI_TRACE_DETAIL(ras, "situation name specified in the XML already exists [%s]. Generate another one:",
                         kuiText(sitName));
        char generated[KUI_SHORTNAME_SIZE] = "";
        rc = generateShortName(generated, ctx, msgBuf, respSlot);
        if (rc == 0) {
            kuiReplace(sitName, generated);
            for (int e = 0; e < arrayCount; e++)
                if (strcmp(elementArray[e], "SITNAME") == 0) kuiReplace(valueArray[e], generated);
        }
        return rc;
    }
    // Without a long name, a taken short name ends the run with KUIE_EXISTS.
    errCode = KUIE_EXISTS;
    KUI_TRACE_ERROR(ras, "Situation name specified in the XML already exists on the server [%s] :", kuiText(sitName));
    return KUIR_TAKEN;
}

}  // namespace

// Builds the parallel arrays elementArray and valueArray (arrayCount entries) from the ROW's
// children, releasing the previous set first. The capacity is children + 2 because DISTRIBUTION
// and FULLNAME add no entry and at most LSTUSRPRF and QIBCLASSID are appended.
void constructValues(KSH_DOMNode* row, int mode, const char* const* sitinfo) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    releaseColumnSet();
    arrayCapacity = (int)row->getNumChildren() + 2;
    elementArray = new char*[arrayCapacity]();
    valueArray = new char*[arrayCapacity]();
    bool user = false, classId = false;
    for (KSH_DOMNode* c = row->getFirstChild(); c; c = row->getNextChild()) {
        const char* name = c->getName();
        const char* v = c->getValue();
        // DISTRIBUTION goes to distList rather than the column set; a valueless one leaves
        // distList as it was.
        if (strcmp(name, "DISTRIBUTION") == 0) {
            if (v) kuiReplace(distList, v);
            continue;
        }
        // The long name travels in longSitName, set by ruleFullname, not as a column.
        if (strcmp(name, "FULLNAME") == 0) continue;
        user = user || strcmp(name, "LSTUSRPRF") == 0;
        classId = classId || strcmp(name, "QIBCLASSID") == 0;
        addColumn(name, columnValue(name, v, mode, sitinfo));
    }
    KUI_TRACE_DETAIL(ras, "LSTUSRPRF found[%d]", (int)user);
    // A row without LSTUSRPRF or QIBCLASSID still gets both, with the fixed values, at the end of
    // the set.
    if (!user) {
        KUI_TRACE_DETAIL(ras, "Inserting LSTUSRPRF in array");
        addColumn("LSTUSRPRF", KUI_QIBUSER);
    }
    KUI_TRACE_DETAIL(ras, "QIBCLASSID found[%d]", (int)classId);
    if (!classId) {
        KUI_TRACE_DETAIL(ras, "Inserting QIBCLASSID in array");
        addColumn("QIBCLASSID", KUI_SITCLASS);
    }
    for (int e = 0; e < arrayCount; e++) {
        KUI_TRACE_DETAIL(ras, "element Name [%s]", elementArray[e]);
        KUI_TRACE_DETAIL(ras, "element Value [%s]", valueArray[e]);
    }
}

// The document's shape is checked first, then each ROW child in file order through its rule; the
// first failure stops the walk, so one detail is recorded. Only the first child of TABLE is
// checked here.
int validateSitExport(KSH_DOMNode* root, void* ctx, char** sitinfo) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = 0;
    // A null root gives KUIR_INVALID without a detail.
    KSH_DOMNode* row = root ? root->getFirstChild() : nullptr;
    if (!root) rc = KUIR_INVALID;
    else if (strcmp(root->getName(), "TABLE") != 0) {
        kuiDetail("TABLE", "the document's root element is %s, not TABLE", root->getName());
        rc = invalid("The TABLE tag in the file has been tampered.");
    } else if (!row || strcmp(row->getName(), "ROW") != 0) {
        kuiDetail("ROW", "the first element in TABLE is %s, not the situation row ROW", row ? row->getName() : "missing");
        rc = invalid("The ROW tag in the file has been tampered.");
    } else if (row->getNumChildren() < 27 || row->getNumChildren() > 29) {
        kuiDetail("ROW", "%u columns; a situation row has 27 to 29", row->getNumChildren());
        rc = invalid("The file does not contain valid situation export - either not well formed or number of "
                     "situation columns more than 28");
    }
    RuleContext rcx{ctx, sitinfo};
    // The walk starts only when the shape passed; a repeated child is checked again, and for
    // SITNAME or FULLNAME its later value wins.
    for (KSH_DOMNode* c = rc == 0 ? row->getFirstChild() : nullptr; c && rc == 0; c = row->getNextChild()) {
        const ColumnRule* rule = ruleFor(c->getName());
        if (!rule) {
            KUI_TRACE_ERROR(ras, "The situation definition is invalid for [%s]", c->getName());
            kuiDetail(c->getName(), "not a column of a situation row");
            rc = KUIR_INVALID;
        } else {
            rc = rule->check(c->getValue(), rcx);
        }
    }
    return flow.rc(rc);
}

// Reads the file, refuses enciphered text, parses, validates, then builds the column set and the
// slot details, setting errCode along the way for the coded message.
int processFileName(const char* fileName, void* ctx) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    std::string text;
    int rc = readExport(kuiText(fileName), &text);
    if (rc == 0 && text.compare(0, strlen(kEnciphered), kEnciphered) == 0) {
        KUI_TRACE_ERROR(ras, "The XML file has encrypted data ");
        errCode = KUIE_ENCIPHERED;
        rc = KUIR_INTERNAL;
    }
    KSH_XML doc;
    KSH_DOMNode* root = nullptr;
    if (rc == 0) {
        int prc = doc.parseMessage(text.data(), (unsigned)text.size());
        if (prc != 0) {
            KUI_TRACE_ERROR(ras, "Unable to process the file [%s]. Parser error", displayFileName.c_str());
            errCode = KUIE_UNPARSABLE;
            rc = KUIR_INTERNAL;
        } else {
            KUI_TRACE_DETAIL(ras, "parserStatus[%d]", prc);
            root = doc.getFirstChild();
        }
    }
    if (rc == 0 && root) {
        // The validated SITINFO lands in this stack buffer; constructValues reads it through
        // `validated` while the buffer is still in scope.
        char sitinfoBuffer[KUI_SITINFO_SIZE] = "";
        char* sitinfo = sitinfoBuffer;
        rc = validateSitExport(root, ctx, &sitinfo);
        if (rc == 0) {
            const char* validated = sitinfo;
            constructValues(root->getFirstChild(), KUI_VALUES_EXPORT, &validated);
            // Every child of TABLE after the ROW counts as a slot row: a TABLE with a ROW and two
            // SLOTs gives 3 - 1 = 2.
            noOfVecRows = (int)root->getNumChildren() - 1;
            if (noOfVecRows > 0) {
                vecSlotExist = 1;
                rc = validateAndConstructVECDetails(noOfVecRows, root);
            }
        } else if (rc == KUIR_INVALID) {
            KUI_TRACE_ERROR(ras, "Invalid situation export");
            errCode = KUIE_BADEXPORT;
        }
    }
    return flow.rc(rc);
}

// The file is read and validated, an empty column set is caught, the long and short names are
// checked, then the inserts run in order, each only while every step before it succeeded; the
// final result goes through rollbackWrites whatever it is.
int createFromXMLFile(void* ctx, char* msgBuf, char** respSlot) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = processFileName(sitFileName, ctx);
    KUI_TRACE_DETAIL(ras, "After call to processFileName, errCode is [%d] and ARRAYCOUNT is [%d]:", errCode, arrayCount);
    // When no step set an error yet no column was built, for example a parsed document without a
    // root element, the file is refused as a bad export.
    if (errCode == KUIE_NONE && arrayCount == 0) {
        errCode = KUIE_BADEXPORT;
        rc = KUIR_INTERNAL;
        KUI_TRACE_ERROR(ras, "Since the arrayCount is 0, the file is invalid and the errCode is set to 7 and return ");
    }
    // The long-name check comes before the short-name check, since a taken short name is replaced
    // only once the long name is known to be free.
    if (rc == 0 && longNameExist == 1) rc = checkLongName(ctx, msgBuf, respSlot);
    if (rc == 0) rc = checkShortName(ctx, msgBuf, respSlot);
    if (rc == 0) rc = insertintoTSITDESC(ctx, msgBuf, respSlot);
    if (rc == 0) rc = insertintoTOBJACCL(ctx, msgBuf, respSlot);
    // TNAME and slot rows are written only when the file had a long name or SLOT rows.
    if (rc == 0 && longNameExist == 1) rc = insertintoTNAME(ctx, msgBuf, respSlot);
    if (rc == 0 && vecSlotExist == 1) rc = insertVECDetails(ctx, msgBuf, respSlot);
    rc = rollbackWrites(rc, ctx, msgBuf);
    return flow.rc(rc);
}
