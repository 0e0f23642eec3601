// kshaffin: affinity entries looked up in the platform's table and written
// as XML (see special/affinity.h).
#include "special/affinity.h"

#include <cstdio>
#include <cstring>

#include "affinity/aff1.h"
#include "http/http_request.h"
#include "core/text_util.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

RAS1_UNIT("kshaffin");

// Every key starts null, because lookUp counts the non-null keys to tell which one the request
// gave; subset 0 means the id must match exactly.
WSQL_AffinityRequest::WSQL_AffinityRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_MetaRequest(hub, http, document),
      id(nullptr),
      idLength(0),
      text(nullptr),
      textLength(0),
      product(nullptr),
      productLength(0),
      resid(nullptr),
      residLength(0),
      subset(0),
      lookupResult(WSQL_OK) {}

int WSQL_AffinityRequest::parseXML() {
    RAS1_FLOW(flow);
    static const struct {
        const char* tag;
        int (WSQL_AffinityRequest::*check)();
    } kKeys[] = {
        {"id", &WSQL_AffinityRequest::processID},
        {"product", &WSQL_AffinityRequest::processProduct},
        {"text", &WSQL_AffinityRequest::processText},
        {"resid", &WSQL_AffinityRequest::processResid},
    };
    // Only the first key element present, in kKeys order, is read: a document with both text and
    // id reads only id. When none is present, rc stays WSQL_NOTHING.
    int rc = WSQL_NOTHING;
    bool found = false;
    for (const auto& k : kKeys) {
        if (document->testElement(k.tag) != WSQL_OK) continue;
        found = true;
        rc = (this->*k.check)();
        break;
    }
    // With no key element present, the request error is set and WSQL_NOTHING is returned.
    if (!found) getHttp()->setRequestError(true, "Specify id, product, resid or text", nullptr, 0);
    return flow.rc(rc);
}

int WSQL_AffinityRequest::readKey(const char* tag, char** value, uint32_t* length, const char* missing,
                                  const char* what) {
    int ras = RAS1_Sync(RAS1_THIS);
    unsigned n = 0;
    // On failure the value is nulled, so lookUp treats the key as absent.
    if (document->getElementValue(tag, value, &n) != WSQL_OK) {
        *value = nullptr;
        getHttp()->setRequestError(true, missing, nullptr, 0);
        return WSQL_NOTHING;
    }
    *length = n;
    if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "CT_Affinity - Retrieving data for %s = %s", what, *value);
    return WSQL_OK;
}

int WSQL_AffinityRequest::processID() {
    int rc = readKey("id", &id, &idLength, "Unable to retrieve id.", "id");
    char* match = nullptr;
    // readKey left the id element as the current node.
    if (rc == WSQL_OK && document->getAttribute("match", &match) == WSQL_OK) {
        int ras = RAS1_Sync(RAS1_THIS);
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "match = %s", match);
        // Only match="subset", in any case, asks for an array of entries; any other value keeps
        // the single-entry look-up.
        if (WSQL_CaseCompare(match, "subset") == 0) subset = 1;
    }
    return rc;
}

int WSQL_AffinityRequest::processProduct() {
    return readKey("product", &product, &productLength, "Unable to retrieve product.", "product");
}

int WSQL_AffinityRequest::processText() {
    return readKey("text", &text, &textLength, "Unable to retrieve text.", "text");
}

int WSQL_AffinityRequest::processResid() {
    return readKey("resid", &resid, &residLength, "Unable to retrieve resource id.", "resource id");
}

void WSQL_AffinityRequest::writeEntry(const AFF1_Entry* e) {
    WSQL_HttpServer* http = getHttp();
    // {tag, value, written even when empty}
    const struct {
        const char* tag;
        const char* value;
        bool always;
    } kFields[] = {
        {"STATIC", e->staticAffinity, false}, {"DYNAMIC", e->dynamicAffinity, false}, {"TEXT", e->text, true},
        {"PRODUCT", e->product, true},        {"RESID", e->resid, false},
    };
    (void)http->append("<AFFINITY>");
    // Sized for the longest tag: "</PRODUCT>" takes 10 bytes with its terminator.
    char tag[16];
    for (const auto& f : kFields) {
        // Empty STATIC, DYNAMIC and RESID fields are left out, while TEXT and PRODUCT are written
        // even when empty.
        if (!f.always && f.value[0] == '\0') continue;
        snprintf(tag, sizeof tag, "<%s>", f.tag);
        (void)http->append(tag);
        (void)http->appendText(f.value);
        snprintf(tag, sizeof tag, "</%s>", f.tag);
        (void)http->append(tag);
    }
    (void)http->append("</AFFINITY>\n");
}

int WSQL_AffinityRequest::lookUp() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    WSQL_HttpServer* http = getHttp();
    // Which key is used is decided in the order id, product, text, resid; with exactly one key
    // set, each chain picks that key.
    int keys = (id != nullptr) + (product != nullptr) + (text != nullptr) + (resid != nullptr);
    // The key that was read, its look-up kind and whether it asks for an
    // array of entries.
    const char* key = id ? id : product ? product : text ? text : resid;
    uint32_t keyLength = id ? idLength : product ? productLength : text ? textLength : residLength;
    const char* what = id ? "id" : product ? "product" : text ? "text" : "resource id";
    int kind = id ? AFF1_BY_AFFINITY : product ? AFF1_BY_PRODUCT : text ? AFF1_BY_TEXT : AFF1_BY_RESID;
    // A product asks for all of its entries, and so does an id with match="subset"; text, resid
    // and a plain id ask for a single entry.
    bool many = product != nullptr || (id != nullptr && subset != 0);
    int rc = WSQL_OK;
    if (keys > 1) {
        http->setRequestError(true, "Too many operations specified.", nullptr, 0);
        rc = WSQL_AFF_TOOMANYKEYS;
    } else if (keys == 0) {
        // With no key there is nothing to look up and nothing is written.
        rc = WSQL_NOTHING;
    } else if (many) {
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "CT_Affinity - Retrieving affinity for %s =  %s", what, key);
        AFF1_EntryArray* array = nullptr;
        rc = AFF1_GetEntries(kind, key, keyLength, &array);
        // DATA is written only when the array holds entries; an empty result leaves out the
        // element and still returns AFF1_OK.
        if (rc == AFF1_OK && array->count > 0) {
            (void)http->append("\n<DATA>\n");
            for (int i = 0; i < array->count; i++) writeEntry(AFF1_EntryAt(array, i));
            (void)http->append("</DATA>\n");
        }
        AFF1_FreeEntryArray(array);
    } else {
        if (ras & RAS1_DETAIL) RAS1_Printf(RAS1_THIS, __LINE__, "CT_Affinity - Retrieving affinity for %s =  %s", what, key);
        AFF1_Entry entry;
        rc = AFF1_GetEntry(kind, key, keyLength, &entry);
        if (rc == AFF1_OK) {
            (void)http->append("\n<DATA>\n");
            writeEntry(&entry);
            (void)http->append("</DATA>\n");
        }
    }
    return flow.rc(rc);
}

// The entries go between the prefix and the suffix of the output, so the
// look-up runs here, before the base appends the suffix.
int WSQL_AffinityRequest::finishOutput() {
    // The result is stored for processResults, which runs later and only reports it.
    lookupResult = lookUp();
    return WSQL_MetaRequest::finishOutput();
}

int WSQL_AffinityRequest::processResults() { return lookupResult; }
