// mtr1: the process's operating figures. Counters and gauges the platform
// and the gateway bump on their hot paths, read back in one snapshot by
// whoever renders them (the gateway's /metrics page).
//
// Cost on the path that counts: no lock and no allocation. Every figure
// lives in a set of slots, one set per group of threads (a thread takes its
// set on its first bump, round robin); a bump is a relaxed atomic add on the
// calling thread's set, which another thread rarely shares, and a snapshot
// adds the sets up. A gauge is kept as the sum of its ups and downs, so an
// up on one thread and the down on another still add up to the right level.
//
// Durations go into fixed-bucket histograms (upper bounds in seconds,
// MTR1_BUCKET_BOUNDS; the last bucket is +Inf).
//
// Thread safety: every call may be made from any thread. A snapshot taken
// while others count may see one request's figures half counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Counters (only go up).
enum MTR1_counter : int {
    MTR1_STORE_STATEMENTS = 0,  // statements the SQL layer ran for requests
    MTR1_STORE_FAILED,          // of them, failed
    MTR1_STORE_TIME_LIMIT,      // statements stopped by their time limit
    MTR1_LOGON_OK,              // logons to a store that succeeded
    MTR1_LOGON_FAILED,          // refused for their credentials
    MTR1_LOGON_BLOCKED,         // refused at once by the guard of failed logons
    MTR1_FILE_BYTES,            // body bytes the file server handed to the HTTP layer
    MTR1_HTTP_1XX,              // responses by HTTP status class (1xx..5xx, then
    MTR1_HTTP_2XX,              // requests that ended without one)
    MTR1_HTTP_3XX,
    MTR1_HTTP_4XX,
    MTR1_HTTP_5XX,
    MTR1_HTTP_NONE,
    MTR1_COUNTERS
};

// Gauges (go up and down).
enum MTR1_gauge : int {
    MTR1_IN_FLIGHT = 0,       // requests the gateway is serving
    MTR1_SQLITE_OPEN,         // store connections open, per backend (in use: open less idle)
    MTR1_SQLITE_IDLE,         // of them, kept in the pool for reuse
    MTR1_PG_OPEN,
    MTR1_PG_IDLE,
    MTR1_GAUGES
};

// What a request was, and how it ended.
enum MTR1_kind : int { MTR1_KIND_SOAP = 0, MTR1_KIND_ACTION, MTR1_KIND_FILE, MTR1_KIND_OPERATIONS, MTR1_KINDS };
enum MTR1_outcome : int { MTR1_SUCCESS = 0, MTR1_CLIENT_FAULT, MTR1_SERVER_FAULT, MTR1_OUTCOMES };

constexpr size_t MTR1_BUCKETS = 12;  // finite bounds; one more bucket holds the rest
extern const double MTR1_BUCKET_BOUNDS[MTR1_BUCKETS];

void MTR1_Count(MTR1_counter counter, uint64_t n = 1);
void MTR1_Move(MTR1_gauge gauge, int64_t delta);
// One request served: its kind, outcome and duration in microseconds.
void MTR1_Request(MTR1_kind kind, MTR1_outcome outcome, uint64_t micros);
// The status class counter of an HTTP status (0: none was sent).
MTR1_counter MTR1_StatusClass(int httpStatus);

// Counts one in a gauge for as long as it lives: a member of a connection
// object counts the open connections.
class MTR1_Held {
public:
    explicit MTR1_Held(MTR1_gauge gauge) : gauge_(gauge) { MTR1_Move(gauge_, 1); }
    ~MTR1_Held() { MTR1_Move(gauge_, -1); }
    MTR1_Held(const MTR1_Held&) = delete;
    MTR1_Held& operator=(const MTR1_Held&) = delete;

private:
    MTR1_gauge gauge_;
};

// A pool's list of idle connections whose length is a gauge. Guarded by
// whatever guards the pool.
template <class T>
class MTR1_GaugedList {
public:
    explicit MTR1_GaugedList(MTR1_gauge gauge) : gauge_(gauge) {}
    ~MTR1_GaugedList() { MTR1_Move(gauge_, -static_cast<int64_t>(items_.size())); }
    MTR1_GaugedList(const MTR1_GaugedList&) = delete;
    MTR1_GaugedList& operator=(const MTR1_GaugedList&) = delete;
    void push_back(T item) {
        items_.push_back(item);
        MTR1_Move(gauge_, 1);
    }
    void pop_back() {
        items_.pop_back();
        MTR1_Move(gauge_, -1);
    }
    T back() const { return items_.back(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<T> items_;
    MTR1_gauge gauge_;
};

// The sum of every set's slots at one moment.
struct MTR1_Snapshot {
    uint64_t counters[MTR1_COUNTERS];
    int64_t gauges[MTR1_GAUGES];
    uint64_t requests[MTR1_KINDS][MTR1_OUTCOMES];
    uint64_t buckets[MTR1_KINDS][MTR1_BUCKETS + 1];  // per bucket, not cumulative
    uint64_t micros[MTR1_KINDS];                     // summed durations
};
void MTR1_Read(MTR1_Snapshot* out);
// Seconds since the epoch when the process first used this layer (its
// library is loaded at the start), with microseconds.
double MTR1_StartTime();
