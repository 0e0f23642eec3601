// anc1: numeric handle aliases (see anc1.h).
#include "handles/anc1.h"

#include <cstdint>
#include <deque>
#include <vector>

#include "base/bss1.h"
#include "trace/ras1.h"

// Keeps one process-wide table that maps 32-bit aliases to object pointers, with every operation
// under one mutex. Reserve takes a slot from the free queue once more than 256 are free (or when
// the table is at its maximum), else grows the table. It then bumps the slot's generation and
// encodes generation and slot+1. Convert and release decode an alias through find, which accepts
// only a used slot whose generation matches. Released slots join the back of the queue, so they
// are reused first-in first-out.
RAS1_UNIT("anc1");

namespace {

struct Entry {
    void* object = nullptr;
    uint16_t generation = 0;  // of the alias currently issued (or last issued)
    bool used = false;
};

class AliasTable {
public:
    int reserve(void* object, unsigned* alias) {
        BSS1_MutexLock g(&mu_);
        uint32_t slot;
        // Grow rather than reuse while few slots are free, so that a slot
        // comes back only after many others.
        if (free_.size() > kMinFree || (entries_.size() >= kMaxSlots && !free_.empty())) {
            slot = free_.front();
            free_.pop_front();
        } else if (entries_.size() < kMaxSlots) {
            slot = static_cast<uint32_t>(entries_.size());
            entries_.emplace_back();
        } else {
            return ANC1_FULL;
        }
        Entry& e = entries_[slot];
        // On wrap the generation skips 0, so 65535 is followed by 1.
        if (++e.generation == 0) e.generation = 1;
        e.object = object;
        e.used = true;
        *alias = (static_cast<unsigned>(e.generation) << 16) | (slot + 1);
        return ANC1_OK;
    }
    int convert(unsigned alias, void** object) {
        BSS1_MutexLock g(&mu_);
        Entry* e = find(alias);
        *object = e != nullptr ? e->object : nullptr;
        return e != nullptr ? ANC1_OK : ANC1_NOTFOUND;
    }
    int release(unsigned alias) {
        BSS1_MutexLock g(&mu_);
        Entry* e = find(alias);
        if (e == nullptr) return ANC1_NOTFOUND;
        e->used = false;
        e->object = nullptr;
        // Find has already checked that the slot is in range and used, so a second release of the
        // same alias returns NOTFOUND instead of queuing the slot twice.
        free_.push_back((alias & 0xFFFFu) - 1);
        return ANC1_OK;
    }

private:
    static constexpr size_t kMinFree = 256;
    static constexpr size_t kMaxSlots = 0xFFFF;  // slot + 1 fits the low 16 bits

    Entry* find(unsigned alias) REQUIRES(mu_) {
        uint32_t low = alias & 0xFFFFu;
        // A low half of 0 is never issued, because slots are stored as slot+1.
        if (low == 0 || low > entries_.size()) return nullptr;
        Entry& e = entries_[low - 1];
        return e.used && e.generation == (alias >> 16) ? &e : nullptr;
    }

    BSS1_Mutex mu_;
    std::vector<Entry> entries_ GUARDED_BY(mu_);
    std::deque<uint32_t> free_ GUARDED_BY(mu_);
};

AliasTable& table() {
    static AliasTable* t = new AliasTable;  // lives as long as the process
    return *t;
}

}  // namespace

int ANC1_Reserve(void* object, unsigned* alias) {
    if (object == nullptr || alias == nullptr) return ANC1_BADARG;
    int rc = table().reserve(object, alias);
    // Reserve returns only OK or FULL, so this trace fires only when the table is full.
    if (rc != ANC1_OK) RAS1_Printf(RAS1_THIS, __LINE__, "no alias left for %p", object);
    return rc;
}

int ANC1_Convert(unsigned alias, void** object) {
    if (object == nullptr) return ANC1_BADARG;
    return table().convert(alias, object);
}

int ANC1_Release(unsigned alias) { return table().release(alias); }
