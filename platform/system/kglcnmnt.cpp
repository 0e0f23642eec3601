// kglcnmnt: the component inventory, a small table guarded by one mutex.
#include "system/kglcnmnt.h"

#include <cstring>
#include <vector>

#include "base/bss1.h"
#include "trace/ras1.h"

RAS1_UNIT("kglcnmnt");

namespace {
BSS1_Mutex inventoryMutex;
// Holds descriptor pointers in recording order, at most one per name; lookups and removals scan it
// linearly, so their cost grows with the number of components.
std::vector<const KGL_Contents*> inventory GUARDED_BY(inventoryMutex);
}  // namespace

int kglcnmnt(const KGL_Contents* contents) {
    int ras = RAS1_Sync(RAS1_THIS);
    if (!contents || !contents->name || !*contents->name) return KGL_CN_BADARG;
    BSS1_MutexLock g(&inventoryMutex);
    // The reference lets a duplicate name overwrite its slot in place, keeping its position; only
    // a new name is appended and traced.
    for (const KGL_Contents*& c : inventory)
        if (strcmp(c->name, contents->name) == 0) {
            c = contents;
            return KGL_CN_OK;
        }
    inventory.push_back(contents);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Component %s %s recorded", contents->name,
                  contents->version ? contents->version : "");
    return KGL_CN_OK;
}

const KGL_Contents* kglcnqry(const char* name) {
    if (!name) return nullptr;
    BSS1_MutexLock g(&inventoryMutex);
    for (const KGL_Contents* c : inventory)
        if (strcmp(c->name, name) == 0) return c;
    return nullptr;
}

int kglcnrmv(const char* name) {
    if (!name) return KGL_CN_NOTFOUND;
    BSS1_MutexLock g(&inventoryMutex);
    for (size_t i = 0; i < inventory.size(); i++)
        if (strcmp(inventory[i]->name, name) == 0) {
            // Stops at the first match: recording replaces duplicates rather than appending them,
            // so one name has at most one slot.
            inventory.erase(inventory.begin() + (long)i);
            return KGL_CN_OK;
        }
    return KGL_CN_NOTFOUND;
}
