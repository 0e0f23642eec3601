// sql1mem: SQLite's allocations counted against the armed statement's
// budget (see sql1mem.h).
#include "sql_sqlite/sql1mem.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "base/bss1.h"
#include "sql_client/sql1limits.h"

namespace {

// Before each block SQLite gets. Sixteen bytes, so that the block keeps the
// alignment of the real allocator's.
struct Header {
    uint32_t size;        // bytes asked for
    uint32_t charged;     // bytes charged to `generation` (0 when charged to none)
    uint64_t generation;  // the budget generation charged for the block; 0: none
};
static_assert(sizeof(Header) == 16, "blocks keep the real allocator's alignment");

// The budget armed on this thread, or null.
thread_local Sql1MemBudget* tArmed = nullptr;

std::atomic<uint64_t> gGenerations{0};

Header* headerOf(void* p) { return static_cast<Header*>(p) - 1; }

// May `b` take `more` bytes? Notes a refusal.
bool fits(Sql1MemBudget* b, long long more) {
    if (more <= 0 || b->used + more <= b->limit) return true;
    b->hit = true;
    return false;
}

void* budgetMalloc(int n) {
    Sql1MemBudget* b = tArmed;
    if (b != nullptr && !fits(b, n)) return nullptr;
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<size_t>(n)));
    if (h == nullptr) return nullptr;
    h->size = static_cast<uint32_t>(n);
    h->charged = b != nullptr ? static_cast<uint32_t>(n) : 0;
    h->generation = b != nullptr ? b->generation : 0;
    if (b != nullptr) b->used += n;
    return h + 1;
}

void budgetFree(void* p) {
    if (p == nullptr) return;
    Header* h = headerOf(p);
    Sql1MemBudget* b = tArmed;
    if (b != nullptr && h->generation == b->generation) b->used -= h->charged;
    std::free(h);
}

// A block charged to the armed generation has its charge moved to its new
// size; one of another generation (or of none) is charged whole, as if new.
// Without a budget armed the block keeps its charge and generation, so that
// its free credits what was charged.
void* budgetRealloc(void* p, int n) {
    Header* h = headerOf(p);
    Sql1MemBudget* b = tArmed;
    bool mine = b != nullptr && h->generation == b->generation;
    long long credit = mine ? h->charged : 0;
    if (b != nullptr && !fits(b, n - credit)) return nullptr;
    auto* nh = static_cast<Header*>(std::realloc(h, sizeof(Header) + static_cast<size_t>(n)));
    if (nh == nullptr) return nullptr;
    nh->size = static_cast<uint32_t>(n);
    if (b != nullptr) {
        b->used += n - credit;
        nh->charged = static_cast<uint32_t>(n);
        nh->generation = b->generation;
    }
    return nh + 1;
}

int budgetSize(void* p) { return p != nullptr ? static_cast<int>(headerOf(p)->size) : 0; }

int budgetRoundup(int n) { return (n + 7) & ~7; }

int budgetInit(void*) { return SQLITE_OK; }

void budgetShutdown(void*) {}

}  // namespace

long long Sql1_StatementMemLimit() {
    static const long long limit = Sql1_EnvMegabytes("SQL1_MAX_STATEMENT_MB", 32, 1LL << 30);
    return limit;
}

bool Sql1_InstallMemAllocator() {
    static const sqlite3_mem_methods methods = {budgetMalloc, budgetFree,     budgetRealloc, budgetSize,
                                                budgetRoundup, budgetInit, budgetShutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

void Sql1_RestartBudget(Sql1MemBudget* b) {
    long long limit = Sql1_StatementMemLimit();
    b->used = 0;
    b->limit = limit != 0 ? limit : LLONG_MAX;
    b->generation = gGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
    b->hit = false;
}

Sql1MemScope::Sql1MemScope(Sql1MemBudget* b) : previous_(tArmed) { tArmed = b; }

Sql1MemScope::~Sql1MemScope() { tArmed = previous_; }

std::string Sql1_MemoryRefused() {
    return "Statement used more than " + std::to_string(Sql1_StatementMemLimit()) + " bytes of memory";
}
