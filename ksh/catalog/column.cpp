// kshcol: catalog columns and their enumerated values.
#include "catalog/column.h"

#include <cstdio>
#include <cstring>

#include "linked_list.h"
#include "core/text_util.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Holds enumerated value pairs and catalog columns. A WSQL_Enum starts with one half and is
// completed by addVale or addVali, each returning 5 while the other half is missing. A column owns
// its enumeration list, copies it deeply, and turns stored values into display text by a linear
// case-insensitive walk. The destroy_ functions are the element destructors LinkedList calls.
RAS1_UNIT("kshcol");

namespace {

// Copies at most WSQL_ENUM_MAX characters of `text` into a WSQL_ENUM_MAX+1
// field.
void setText(char* field, const char* text) {
    // The precision reads at most 79 characters of `text`, and snprintf always terminates. A
    // 100-character text keeps its first 79; null becomes empty.
    snprintf(field, WSQL_ENUM_MAX + 1, "%.*s", (int)WSQL_ENUM_MAX, text ? text : "");
}

}  // namespace

WSQL_Enum::WSQL_Enum(const char* vale, const char* vali) {
    // Only one half is taken: ("Full", "2") keeps "Full" and leaves vali empty for a later
    // addVali.
    if (vale && *vale)
        setText(vale_, vale);
    else if (vali && *vali)
        setText(vali_, vali);
    else if (RAS1_Sync(RAS1_THIS) & RAS1_ERROR)
        RAS1_Printf(RAS1_THIS, __LINE__, "Error: null or empty parms passed to constructor");
}

WSQL_Enum::WSQL_Enum(const WSQL_Enum& other) {
    memcpy(vale_, other.vale_, sizeof vale_);
    memcpy(vali_, other.vali_, sizeof vali_);
}

WSQL_Enum::~WSQL_Enum() = default;

int WSQL_Enum::addVale(const char* text) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (vale_[0] && (ras & RAS1_ERROR)) RAS1_Printf(RAS1_THIS, __LINE__, "Error: vale value lost: %s", vale_);
    setText(vale_, text);
    // Returns 0 only when this call completes the pair; with 5 the new vale is still stored.
    if (vali_[0]) return 0;
    if (ras & RAS1_ERROR) RAS1_Printf(RAS1_THIS, __LINE__, "Error: vali value missing");
    return WSQL_NOTFOUND;
}

int WSQL_Enum::addVali(const char* text) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (vali_[0] && (ras & RAS1_ERROR)) RAS1_Printf(RAS1_THIS, __LINE__, "Error: vali value lost: %s", vali_);
    setText(vali_, text);
    if (vale_[0]) return 0;
    if (ras & RAS1_ERROR) RAS1_Printf(RAS1_THIS, __LINE__, "Error: vale value missing");
    return WSQL_NOTFOUND;
}

void destroy_WSQL_Enum(void* item) { delete static_cast<WSQL_Enum*>(item); }

WSQL_Column::WSQL_Column(const char* colName, const char* attrName, bool hidden)
    : colName_(colName ? colName : ""),
      attrName_(attrName ? attrName : ""),
      hasAttrName_(attrName != nullptr),
      hidden_(hidden) {}

// The atomic type_ cannot be copied, so it is initialised from GetType().
WSQL_Column::WSQL_Column(const WSQL_Column& other)
    : colName_(other.colName_),
      attrName_(other.attrName_),
      hasAttrName_(other.hasAttrName_),
      type_(other.GetType()),
      scale_(other.scale_),
      hidden_(other.hidden_) {
    // With no source list, enums_ stays null. An empty source list gives a new empty list, so
    // Enumerated() still matches.
    if (!other.enums_) return;
    enums_ = new LinkedList(destroy_WSQL_Enum);
    LinkedListIter it(other.enums_);
    while (auto* e = static_cast<WSQL_Enum*>(it.Next())) {
        auto* copy = new WSQL_Enum(*e);
        // An entry that fails to append is deleted, so the copy can hold fewer entries.
        if (enums_->AppendEntry(copy) != 0) delete copy;
    }
}

WSQL_Column::~WSQL_Column() { delete enums_; }

void WSQL_Column::SetEnums(LinkedList* list) {
    // Without this check, passing the current list would delete it and keep a dangling pointer.
    if (list == enums_) return;
    delete enums_;
    enums_ = list;
}

const char* WSQL_Column::GetEnumeration(const char* value) const {
    if (!enums_ || !value) return value;
    LinkedListIter it(enums_);
    while (auto* e = static_cast<WSQL_Enum*>(it.Next()))
        if (WSQL_CaseCompare(e->Vali(), value) == 0) return e->Vale();
    return value;
}

void WSQL_Column::Dump() const {
    RAS1_Printf(RAS1_THIS, __LINE__, "--> %s[%s]", colName_.c_str(), attrName_.c_str());
}

void destroy_WSQL_Column(void* item) { delete static_cast<WSQL_Column*>(item); }
