// ras1: the trace facility.
//
// Every source file is one trace unit. A unit caches the class bits that are
// switched on for it; RAS1_Sync() refreshes the cache only when the
// configuration changed, so a disabled class costs one integer test:
//
//     RAS1_UNIT("kshreq");                         // once per source file
//     int ras = RAS1_Sync(RAS1_THIS);
//     if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "rows %d", n);
//
// Function entry and exit (the FLOW class) are recorded by a RAS1_FLOW scope,
// never by hand, so that every entry has its exit (see RAS1_Flow below).
//
// Configuration comes from the environment on first use:
//   RAS1_TRACE  comma list of [unit:]LEVEL items, LEVEL being ERROR, FLOW,
//               STATE, CATALOG, DUMP, DETAIL, ALL or NONE, or several of them
//               joined with '+' (e.g. "ERROR", "kshreq:ALL,kui:STATE+ERROR").
//               An item without a unit sets the default; a unit item applies
//               to every unit whose name begins with it, the longest match
//               winning. Unset, the default is ERROR.
//   RAS1_LOG    file the trace is appended to; unset, standard error. Each
//               "%p" in it is replaced by the process id, so that processes
//               started with one setting (a test suite, a server and the
//               commands it runs) write one file each: RAS1_LOG=/tmp/t-%p.log.
//
// Each record is one line "YYYY-MM-DD HH:MM:SS.mmm [tid] unit:line text",
// written with a single write() under a process-wide mutex, so lines from
// concurrent threads never interleave.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <type_traits>

// Class bits.
enum : int {
    RAS1_ERROR = 0x80,    // errors
    RAS1_FLOW = 0x40,     // function entry and exit
    RAS1_STATE = 0x10,    // state and detail
    RAS1_CATALOG = 0x08,  // catalog additions
    RAS1_DUMP = 0x04,     // buffer dumps
    RAS1_DETAIL = 0x01,   // fine detail
    RAS1_ALL = 0xFF,
};

// Event kinds of RAS1_Event.
enum RAS1_EventKind : int {
    RAS1_EV_ENTRY = 0,    // function entry
    RAS1_EV_EXIT = 1,     // function exit without a result
    RAS1_EV_EXIT_RC = 2,  // function exit with an integer result
    RAS1_EV_EXIT_THROW = 3,  // function left by an exception
};

// One trace unit. Define exactly one per source file with RAS1_UNIT.
struct RAS1_Unit {
    const char* name;
    std::atomic<int> level{0};
    std::atomic<unsigned> generation{0};  // configuration generation the cache belongs to
};

#define RAS1_UNIT(unitName) static RAS1_Unit ras1_unit_{unitName, {0}, {0}}
#define RAS1_THIS ras1_unit_

// The current generation of the configuration; bumped by RAS1_Configure.
extern std::atomic<unsigned> RAS1_generation;

// Recomputes the unit's level from the configuration.
int RAS1_Refresh(RAS1_Unit& unit);

// Returns the unit's class bits, refreshing the cache when the configuration
// changed since it was last read.
inline int RAS1_Sync(RAS1_Unit& unit) {
    if (unit.generation.load(std::memory_order_acquire) == RAS1_generation.load(std::memory_order_relaxed))
        return unit.level.load(std::memory_order_relaxed);
    return RAS1_Refresh(unit);
}

// Records an entry or exit event of function `func` at `line`. Functions do
// not call it themselves: their RAS1_FLOW scope does.
void RAS1_Event(RAS1_Unit& unit, int line, const char* func, RAS1_EventKind kind, long result = 0);

// Writes one formatted trace line (a trailing newline in fmt is dropped).
void RAS1_Printf(RAS1_Unit& unit, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void RAS1_VPrintf(RAS1_Unit& unit, int line, const char* fmt, va_list ap);

// Dumps `length` bytes at `data` as hex and printable characters, 16 a line.
void RAS1_Dump(RAS1_Unit& unit, int line, const void* data, size_t length);

// Replaces the configuration (null arguments: read RAS1_TRACE / RAS1_LOG
// again). Every unit picks the change up on its next RAS1_Sync.
void RAS1_Configure(const char* traceConfig, const char* logPath);

// Copies the path of the file the trace goes to (each "%p" replaced) into
// `out` (`size` bytes, cut when longer) and returns its length; 0 and an
// empty text when the trace goes to standard error.
size_t RAS1_LogFile(char* out, size_t size);

// Opens the trace file again under the name it was opened with (RAS1_LOG,
// or the path last given to RAS1_Configure), e.g. after it was moved away by
// log rotation. Nothing when tracing goes to standard error.
void RAS1_Reopen();

// Level that a configuration string gives to a unit name (used by
// RAS1_Refresh and by tests of the configuration grammar).
int RAS1_LevelFor(const char* traceConfig, const char* unitName);

// The flow scope of one function call. RAS1_FLOW declares it first thing in
// a function; it records the entry when the unit's FLOW class is on at that
// moment and the exit when it goes out of scope, on every path (return or
// exception). The exit is recorded exactly when the entry was, even if the
// configuration changes in between, so the two always pair up.
//
//     int WSQL_Request::buildSQL(WSQL_Request_t* rec) {
//         RAS1_FLOW(flow);
//         int ras = flow.level();       // only when other classes are traced too
//         if (!rec) return flow.rc(WSQL_BADINPUT);
//         ...
//         return flow.rc(rc);
//     }
//
// A function with an integer result returns through flow.rc(), which notes the
// result and the line of the return and hands the value back. A function
// without one (void, or a pointer) just returns; its exit carries the entry's
// line. Both misuses that would lose the exit are rejected by the compiler
// (warnings are errors): a flow.rc() whose value is dropped, and an unnamed
// RAS1_Flow temporary that would close on the spot. With FLOW off the scope
// costs the cached level test on entry and one bool test on exit: nothing is
// formatted or allocated.
class RAS1_Flow {
public:
    [[nodiscard]] RAS1_Flow(RAS1_Unit& unit, int line, const char* func)
        : unit_(unit), func_(func), level_(RAS1_Sync(unit)), line_(line), traced_((level_ & RAS1_FLOW) != 0) {
        if (traced_) enter();
    }
    ~RAS1_Flow() {
        if (traced_) leave();
    }
    RAS1_Flow(const RAS1_Flow&) = delete;
    RAS1_Flow& operator=(const RAS1_Flow&) = delete;

    // The unit's class bits as read on entry.
    int level() const { return level_; }

    // Notes `result` (and the line it is returned from) for the exit event and
    // returns it: `return flow.rc(rc);`.
    template <typename T>
    [[nodiscard]] T rc(T result, int line = __builtin_LINE()) {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "the exit event records integer results");
        result_ = static_cast<long>(result);
        hasResult_ = true;
        line_ = line;
        return result;
    }

private:
    void enter();
    void leave() noexcept;

    RAS1_Unit& unit_;
    const char* func_;
    long result_ = 0;
    int level_;
    int line_;
    int uncaught_ = 0;  // exceptions in flight on entry: more on exit means we are unwinding
    bool traced_;
    bool hasResult_ = false;
};

#define RAS1_FLOW(name) RAS1_Flow name(RAS1_THIS, __LINE__, __func__)

#define RAS1_TRACE_IF(ras, cls, ...) \
    do { if ((ras) & (cls)) RAS1_Printf(RAS1_THIS, __LINE__, __VA_ARGS__); } while (0)
