// kuiprops: validatePropertyNames, the interval check and the UTF-8
// conversion of names and values.
#include "kuiprops.h"

#include <unicode/ustring.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kuidetail.h"
#include "linked_list.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "base/bss1text.h"
#include "trace/ras1.h"

// Validates the -p name/value pairs held in the shared propertyName and propertyValue arrays.
// validatePropertyNames looks each name up in kProperties, runs that rule's check, and then checks
// the value's byte length against the target column. A check may rename the pair in place to its
// column name and replace the value with a normalised or UTF-8 form; the UTF-8 form comes from
// kuiConvertToUtf8, which goes through a fixed UTF-16 buffer. A refusal sets the global errCode
// and records a detail through kuiDetail. INTERVAL fills the shared reev_days and reev_time
// buffers; SITINFO is handed to validateVEC, whose refusal codes map to an errCode and a detail
// naming the item.
RAS1_UNIT("kuiprops");

namespace {

// Longest INTERVAL value: three digits of days, "/", six digits of time.
constexpr size_t kMaxIntervalLength = 10;

// Renames a property in place (the new name is never longer).
void rename(int i, const char* column) {
    // The bound of the old length plus one keeps the write inside the existing buffer. Each column
    // name used here is no longer than the name it replaces: DESC->TEXT and ADVICE->ADVISE keep
    // the length, and FORMULA->PDT, ACTION->CMD and RUNONSTART->AUTOSTART shorten it.
    snprintf(propertyName[i], strlen(propertyName[i]) + 1, "%s", column);
}

// Replaces value i by its UTF-8 form; false (errCode 40) when that is longer
// than the conversion buffers hold.
bool toUtf8(int i) {
    int ras = RAS1_Sync(RAS1_THIS);
    char* utf8 = kuiConvertToUtf8(propertyValue[i]);
    if (!utf8) {
        KUI_TRACE_ERROR(ras, "The value of property [%s] is too long: its UTF-8 form exceeds %d bytes", propertyName[i],
                        KUI_CONV_SIZE - 1);
        errCode = KUIE_TOOLONG;
        return false;
    }
    // The old value is released only after a successful conversion, so on failure the original
    // text stays in place.
    delete[] propertyValue[i];
    propertyValue[i] = utf8;
    return true;
}

// Traces `text` (which may name the value with %s), sets errCode 16, 1.
int intervalError(const char* text, const char* value) {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_ERROR(ras, text, value);
    errCode = KUIE_INTERVAL;
    return KUIR_FAIL;
}

// An empty string counts as all digits, which is why "/HHMMSS" gets past the days check and is
// defaulted to "0" below.
bool allDigits(const char* s) {
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

int checkInterval(int i) {
    int ras = RAS1_Sync(RAS1_THIS);
    const char* value = propertyValue[i];
    const char* slash = strchr(value, '/');
    // The whole value may have at most 10 characters. "0123/00000" (10 characters) passes here,
    // while "1234/000000" (11) is refused already.
    if (!slash || strlen(value) > kMaxIntervalLength) {
        kuiDetail("-p INTERVAL", "%s is not DDD/HHMMSS", kuiShown(value).c_str());
        return intervalError("Property value [%s] must be given as XXX/XXXXXX for INTERVAL", value);
    }
    memset(reev_days, 0, sizeof reev_days);
    memcpy(reev_days, value, (size_t)(slash - value));  // at most 9 characters: the value has at most 10
    // Days must be digits and at most 3 of them: "0123/00000" stops here with 4 digits. "1/013000"
    // gives days "1".
    if (!allDigits(reev_days) || strlen(reev_days) > 3) {
        kuiDetail("-p INTERVAL", "days %s are not a number of at most 3 digits", kuiShown(reev_days).c_str());
        return intervalError("REEV_DAYS must be positive INTEGER of at most 3 digits", value);
    }
    KUI_TRACE_DETAIL(ras, "REEV_DAYS [%s] propertyValue [%s]", reev_days, value);
    // An empty day part, as in "/013000", is stored as "0".
    if (reev_days[0] == '\0') {
        KUI_TRACE_DETAIL(ras, "Length of REEV_DAYS is 0, hence default its value to zero");
        snprintf(reev_days, sizeof reev_days, "0");
    }
    memset(reev_time, 0, sizeof reev_time);
    // Exactly six digits must follow the first slash. "1/13000" (five digits) and "1/01/300" (a
    // second slash) are both refused.
    if (strlen(slash + 1) != 6 || !allDigits(slash + 1)) {
        kuiDetail("-p INTERVAL", "time %s is not six digits HHMMSS", kuiShown(slash + 1).c_str());
        return intervalError("REEV_TIME must be six digits", value);
    }
    memcpy(reev_time, slash + 1, 6);
    // The digits are already known to be digits here, so kuiTimeDetail only has to check the
    // ranges; "1/250000" fails on hour 25.
    if (kuiTimeDetail("-p INTERVAL", reev_time))
        return intervalError(
            "Hour , Min and Sec should be non negative and within the range of 23, 59 , 59 respectively", value);
    KUI_TRACE_DETAIL(ras, "REEV_TIME [%s] propertyValue [%s]", reev_time, value);
    return 0;
}

int checkDescription(int i, int*, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    // Only the name changes here; the 1024-byte limit of TEXT is applied after the conversion, by
    // checkLength in validatePropertyNames.
    rename(i, "TEXT");
    if (!toUtf8(i)) return KUIR_FAIL;
    KUI_TRACE_DETAIL(ras, "Length of dst is:[%d]", (int)strlen(propertyValue[i]));
    KUI_TRACE_DETAIL(ras, "DESC : [%s] and destRet:[%d]", propertyValue[i], (int)strlen(propertyValue[i]));
    return 0;
}

int checkIntervalProperty(int i, int*, LinkedList*) { return checkInterval(i); }

int checkFormula(int i, int*, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    rename(i, "PDT");
    KUI_TRACE_DETAIL(ras, "FORMULA/PDT : [%s]", propertyValue[i]);
    // The empty test runs on the text as given, before any conversion.
    if (propertyValue[i][0] == '\0') {
        errCode = KUIE_FORMULA;
        kuiDetail("-p FORMULA", "a formula may not be empty");
        KUI_TRACE_ERROR(ras, "FORMULA should not be null");
        return KUIR_FAIL;
    }
    if (!toUtf8(i)) return KUIR_FAIL;
    KUI_TRACE_DETAIL(ras, "PDT:[%s] and destRet:[%d]", propertyValue[i], (int)strlen(propertyValue[i]));
    return 0;
}

int checkDistribution(int i, int* distFlag, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    *distFlag = 1;
    const char* v = propertyValue[i];
    // strspn skips leading spaces and tabs; anything left means the value has content and replaces
    // distList. A blank value leaves an earlier distList unchanged.
    if (v[strspn(v, " \t")] != '\0') {
        kuiReplace(distList, v);
        KUI_TRACE_DETAIL(ras, "DISTRIBUTION : [%s] and distList: [%s]", v, distList);
    } else if (!distList) {
        KUI_TRACE_DETAIL(ras,
                         "DISTRIBUTION contains either spaces or no value and hence no record will be inserted for "
                         "accesslist");
    }
    return 0;
}

int checkAdvice(int i, int*, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    rename(i, "ADVISE");
    if (!toUtf8(i)) return KUIR_FAIL;
    KUI_TRACE_DETAIL(ras, "ADVICE:[%s] and destRet:[%d]", propertyValue[i], (int)strlen(propertyValue[i]));
    return 0;
}

int checkAction(int i, int*, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    rename(i, "CMD");
    KUI_TRACE_DETAIL(ras, "ACTION/CMD : [%s]", propertyValue[i]);
    // An empty action is stored as "*NONE" without conversion; any other value is converted to
    // UTF-8.
    if (propertyValue[i][0] == '\0') {
        kuiReplace(propertyValue[i], "*NONE");
        KUI_TRACE_DETAIL(ras, "ACTION is null, hence copying *NONE into it");
    } else if (!toUtf8(i)) {
        return KUIR_FAIL;
    }
    KUI_TRACE_DETAIL(ras, "After copying, ACTION/CMD : [%s]", propertyValue[i]);
    return 0;
}

int checkRunOnStart(int i, int*, LinkedList*) {
    int ras = RAS1_Sync(RAS1_THIS);
    rename(i, "AUTOSTART");
    KUI_TRACE_DETAIL(ras, "RUNONSTART : [%s]", propertyValue[i]);
    // The comparison ignores letter case, so "Yes" becomes "*YES" and "nO" becomes "*NO".
    bool yes = strcasecmp(propertyValue[i], "yes") == 0, no = strcasecmp(propertyValue[i], "no") == 0;
    if (!yes && !no) {
        errCode = KUIE_RUNONSTART;
        kuiDetail("-p RUNONSTART", "%s is not YES or NO", kuiShown(propertyValue[i]).c_str());
        KUI_TRACE_ERROR(ras, "RUNONSTART should be either YES/yes or NO/no");
        return KUIR_FAIL;
    }
    kuiReplace(propertyValue[i], yes ? "*YES" : "*NO");
    KUI_TRACE_DETAIL(ras, "After copying, RUNONSTART/AUTOSTART : [%s]", propertyValue[i]);
    return 0;
}

// One row per validateVEC refusal: the result it returns, the errCode to set, and the trace text.
struct SitinfoFailure {
    int result;  // of validateVEC
    int code;    // errCode
    const char* text;
};
const SitinfoFailure kSitinfoFailures[] = {
    {KUI_BADSEV, KUIE_SEV, "The Severity (SEV) value in SITINFO [%s] property is invalid"},
    {KUI_BADTFWD, KUIE_TFWD, "The VEC Forwarding (TFWD) value in SITINFO [%s] property is invalid"},
    {KUI_BADTDST, KUIE_TDST, "The VEC Destination (TDST) value in SITINFO [%s] property is invalid"},
    {KUI_BADATOM, KUIE_ATOM, "The ATOM value in SITINFO [%s] property is invalid"},
    {KUI_BADCOUNT, KUIE_COUNT, "The COUNT value in SITINFO [%s] property is invalid"},
    {KUI_BADITEM, KUIE_SITINFO, "The SITINFO [%s] property is invalid"},
};

int checkSitinfo(int i, int*, LinkedList* destinations) {
    int ras = RAS1_Sync(RAS1_THIS);
    KUI_TRACE_DETAIL(ras, "SITINFO: [%s]", propertyValue[i]);
    // The output buffer holds the value's length plus three bytes, zero-filled, and validateVEC
    // receives it through &out.
    size_t size = strlen(propertyValue[i]) + 3;
    char* out = new char[size]();
    int vrc = validateVEC(propertyValue[i], destinations, &out);
    // Forces a terminator in the last byte of the buffer.
    out[size - 1] = '\0';
    // The detail is taken from the value as given, before it is replaced by the normalised text.
    if (vrc != 0) kuiSitinfoDetail("-p SITINFO", propertyValue[i], vrc);
    // The value is replaced even when validateVEC refused it, so the trace at the failure shows
    // the normalised text.
    kuiReplace(propertyValue[i], out);
    delete[] out;
    KUI_TRACE_DETAIL(ras, "Modified SITINFO: [%s]", propertyValue[i]);
    // A result not listed in kSitinfoFailures, including 0, counts as accepted.
    for (const SitinfoFailure& f : kSitinfoFailures)
        if (f.result == vrc) {
            errCode = f.code;
            KUI_TRACE_ERROR(ras, f.text, propertyValue[i]);
            return KUIR_FAIL;
        }
    return 0;
}

// Widths of the definition columns the properties set, in bytes. FORMULA
// and ADVICE go to columns of 4000 bytes, wider than the conversion buffer:
// for them the buffer's 2047 bytes are the limit (toUtf8).
constexpr size_t kTextBytes = 1024, kActionBytes = 2000, kSitinfoBytes = 256;

struct PropertyRule {
    const char* name;
    int (*check)(int index, int* distFlag, LinkedList* destinations);
    size_t maxBytes;  // longest value after the check; 0: the check's own rules
};
// Names are matched exactly with strcmp. A maxBytes of 0 leaves the value's limits to its own
// check or to the conversion buffer.
const PropertyRule kProperties[] = {
    {"DESC", checkDescription, kTextBytes},    {"DESCRIPTION", checkDescription, kTextBytes},
    {"INTERVAL", checkIntervalProperty, 0},    {"FORMULA", checkFormula, 0},
    {"DISTRIBUTION", checkDistribution, 0},    {"ADVICE", checkAdvice, 0},
    {"ACTION", checkAction, kActionBytes},     {"RUNONSTART", checkRunOnStart, 0},
    {"SITINFO", checkSitinfo, kSitinfoBytes},
};

// Refuses value i when it is longer than `rule` allows; the message names
// the property as the user gave it.
int checkLength(int i, const PropertyRule& rule) {
    int ras = RAS1_Sync(RAS1_THIS);
    size_t length = strlen(propertyValue[i]);
    // A rule whose maxBytes is 0 never refuses a value here.
    if (rule.maxBytes == 0 || length <= rule.maxBytes) return 0;
    KUI_TRACE_ERROR(ras, "The value of property [%s] has %zu bytes; at most %zu are allowed", rule.name, length,
                    rule.maxBytes);
    kuiDetail((std::string("-p ") + rule.name).c_str(), "%zu bytes; at most %zu fit", length, rule.maxBytes);
    errCode = KUIE_TOOLONG;
    return 1;
}

}  // namespace

char* kuiConvertToUtf8(const char* text) {
    int ras = RAS1_Sync(RAS1_THIS);
    // One unit more than a value may fill tells a value that did not fit
    // from one that filled the buffer exactly.
    UChar wide[KUI_CONV_SIZE + 1];
    // Zero-filling all KUI_CONV_SIZE + 1 units keeps the last unit a terminator after the bounded
    // copy.
    u_memset(wide, 0, KUI_CONV_SIZE + 1);
    // The text is copied from the default code page into at most KUI_CONV_SIZE units. A text that
    // reaches that many units is refused at the next test rather than cut.
    u_uastrncpy(wide, kuiText(text), KUI_CONV_SIZE);
    int32_t units = u_strlen(wide);
    KUI_TRACE_DETAIL(ras, "Length of dst is:[%d]", (int)units);
    if (units >= KUI_CONV_SIZE) return nullptr;
    char* utf8 = new char[KUI_CONV_SIZE]();
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The capacity of KUI_CONV_SIZE - 1 leaves a byte for the terminator. When ICU overflows, it
    // reports a failure status and the length the text would have needed, so both are tested.
    u_strToUTF8(utf8, KUI_CONV_SIZE - 1, &length, wide, units, &status);
    if (U_FAILURE(status) || length > KUI_CONV_SIZE - 1) {
        delete[] utf8;
        return nullptr;
    }
    // u_strToUTF8 leaves the output unterminated when it exactly fills the capacity (only a
    // warning status), so the terminator is written here.
    utf8[length] = '\0';
    return utf8;
}

int validatePropertyNames(int count, int* distFlag, LinkedList* destinations) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    // Clearing these first means a run without an INTERVAL pair leaves both buffers empty.
    reev_days[0] = '\0';
    reev_time[0] = '\0';
    int rc = 0;
    // Stops at the first refused pair and never reads past propertySlots, whatever count says.
    for (int i = 0; rc == 0 && i < count && i < propertySlots; i++) {
        const PropertyRule* rule = nullptr;
        for (const PropertyRule& r : kProperties)
            if (strcmp(propertyName[i], r.name) == 0) rule = &r;
        if (rule) {
            rc = rule->check(i, distFlag, destinations);
            if (rc == 0) rc = checkLength(i, *rule);
            // Whether the excess came from the conversion buffer or from the column width, the
            // option is kept in tooLongOption, as in "-p ACTION".
            if (rc != 0 && errCode == KUIE_TOOLONG) {
                tooLongOption = std::string("-p ") + rule->name;
                kuiDetail(tooLongOption.c_str(), "its UTF-8 form has more than %d bytes", KUI_CONV_SIZE - 1);
            }
        } else {
            errCode = KUIE_PROPNAME;
            // An empty name comes from a pair such as "=5"; the detail then shows the value
            // instead.
            if (propertyName[i][0]) kuiDetail((std::string("-p ") + propertyName[i]).c_str(), "not a property name");
            else kuiDetail("-p", "\"=%s\" names no property", propertyValue[i]);
            KUI_TRACE_ERROR(ras, "Property name [%s] is invalid", propertyName[i]);
            rc = KUIR_FAIL;
        }
    }
    return flow.rc(rc);
}

// Walks the ';'-separated items and trims blanks around each key. For " tdst =X;SEV=Minor" the
// first key is "tdst", so the result is true. Items without '=' are skipped.
bool kuiHasTdstKey(const char* sitinfo) {
    for (const char* item = kuiText(sitinfo); *item;) {
        const char* end = strchr(item, ';');
        size_t n = end ? (size_t)(end - item) : strlen(item);
        const char* eq = (const char*)memchr(item, '=', n);
        if (eq) {
            const char* b = item;
            const char* e = eq;
            while (b < e && isspace((unsigned char)*b)) b++;
            while (e > b && isspace((unsigned char)e[-1])) e--;
            if (e - b == 4 && strncasecmp(b, "TDST", 4) == 0) return true;
        }
        // Moves past the item and its ';'. After the last item this lands on the terminator and
        // ends the loop.
        item += n + (end ? 1 : 0);
    }
    return false;
}

bool kuiTimeDetail(const char* field, const char* time) {
    static const char* const kParts[] = {"hour", "minute", "second"};
    for (int p = 0; p < 3; p++) {
        // Each part is two digits, so the value is 0-99 and never negative. In "236060" the minute
        // 60 is above 59, and the detail is "minute 60 is outside 00-59".
        int value = (time[2 * p] - '0') * 10 + (time[2 * p + 1] - '0');
        if (value > (p == 0 ? 23 : 59)) {
            kuiDetail(field, "%s %02d is outside 00-%d", kParts[p], value, p == 0 ? 23 : 59);
            return true;
        }
    }
    return false;
}

namespace {

// The value of the item of `sitinfo` whose key is `key` (any case, blanks
// around it ignored); "" when there is none.
std::string sitinfoItem(const char* sitinfo, const char* key) {
    std::string all = kuiText(sitinfo);
    // The test pos <= size also looks at the empty item after a trailing ';'. The loop ends
    // through the break when no ';' is left.
    for (size_t pos = 0; pos <= all.size();) {
        size_t semi = all.find(';', pos);
        std::string item = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        size_t eq = item.find('=');
        // The key is trimmed of spaces and tabs. The value after '=' is returned as written,
        // blanks included.
        std::string k(BSS1_Trim(std::string_view(item).substr(0, eq), " \t"));
        if (eq != std::string::npos && strcasecmp(k.c_str(), key) == 0) return item.substr(eq + 1);
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    return "";
}

}  // namespace

void kuiSitinfoDetail(const char* field, const char* sitinfo, int result) {
    static const struct {
        int result;
        const char* key;
        const char* rule;
    } kRules[] = {
        {KUI_BADSEV, "SEV", "is not Fatal, Critical, Minor, Warning, Harmless, Informational or Unknown"},
        {KUI_BADTFWD, "TFWD", "is not Y or N"},
        {KUI_BADTDST, "TDST", "names a destination id the hub does not know"},
        {KUI_BADATOM, "ATOM", "is not an attribute name (NAME or TABLE.NAME)"},
        {KUI_BADCOUNT, "COUNT", "is not a positive number of at most 9 digits"},
    };
    // KUI_BADITEM, and any result not listed, falls through to the general message below.
    for (const auto& r : kRules)
        if (r.result == result) {
            std::string value = sitinfoItem(sitinfo, r.key);
            kuiDetail(field, "%s %s %s", r.key, kuiShown(value.c_str()).c_str(), r.rule);
            return;
        }
    kuiDetail(field, "%s has an item without \"=\", with an empty key or a key given twice", kuiShown(sitinfo).c_str());
}
