// sql1mem: what one statement may make SQLite hold. Internal to the sql_ folders.
//
// SQLite makes a row's values, a function's arguments, sorters and caches in
// the process, each value bounded but not their sum. The layer installs an
// allocator of its own under SQLite (before the library starts): each block
// carries a small header with its size and the generation of the budget it
// was charged to. While the layer runs a client statement (prepare, step,
// reset) it arms that statement's budget on its thread; an allocation that
// would take the budget past its bound fails, SQLite answers SQLITE_NOMEM
// for the statement alone, and the layer reports SQL1_ST_MEMORY_LIMIT.
//
//   - Blocks made while no budget is armed (the layer's own statements, the
//     connection's work between statements) are charged to nobody.
//   - A block is credited back only to the generation that was charged for
//     it and only while that generation is armed; frees of blocks of an older
//     generation change nothing. A budget restarted for a new run of its
//     statement is a new generation that starts from zero.
//   - Cost of one allocation: a thread_local read, and with a budget armed a
//     compare and an add. No lock: a budget is armed on one thread at a time
//     (the thread that has the statement's connection).
#pragma once

#include <cstdint>
#include <string>

// The budget of one statement. Owned by its cursor; touched only by the
// thread that has it armed.
struct Sql1MemBudget {
    long long used = 0;       // bytes charged to this generation and not yet given back
    long long limit = 0;      // the bound (see Sql1_StatementMemLimit)
    uint64_t generation = 0;  // tag of the blocks charged to it; 0: not started
    bool hit = false;         // an allocation was refused since the last restart
};

// The most bytes one statement may make SQLite hold: SQL1_MAX_STATEMENT_MB
// megabytes (MiB), default 32; 0 is no bound. Read once.
long long Sql1_StatementMemLimit();

// Installs the allocator. Call once, before SQLite is first used; false
// when SQLite refused it (statements then run without a bound).
bool Sql1_InstallMemAllocator();

// Starts a new generation of `b`: nothing used, nothing hit, the current bound.
void Sql1_RestartBudget(Sql1MemBudget* b);

// Arms a budget on this thread for the life of the scope (the previous one
// comes back after).
class Sql1MemScope {
public:
    explicit Sql1MemScope(Sql1MemBudget* b);
    ~Sql1MemScope();
    Sql1MemScope(const Sql1MemScope&) = delete;
    Sql1MemScope& operator=(const Sql1MemScope&) = delete;

private:
    Sql1MemBudget* previous_;
};

// The error text of the refusal (set as the thread's last error).
std::string Sql1_MemoryRefused();
