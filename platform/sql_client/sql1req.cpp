// sql1: the requests of the SQL client layer (see sql1req.h): their
// descriptors, the binding and running of their statement on the store,
// and the fetching of its rows into the output descriptor. It traces
// nothing itself (its callers in sql1.cpp trace under unit sql1).
#include "sql_client/sql1req.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/bss1.h"
#include "metrics/mtr1.h"
#include "recovery/pfm1.h"
#include "sql_store/sql1int.h"
#include "sql_client/sql1limits.h"

namespace {

int allocSqlda(SQL1_Sqlda* d, size_t n) {
    if (n > 0xFFFF) return SQL1_ST_TOOLONG;
    d->var = static_cast<SQL1_SqlVar*>(std::calloc(n == 0 ? 1 : n, sizeof(SQL1_SqlVar)));
    if (d->var == nullptr) return SQL1_ST_NOMEM;
    d->allocated = static_cast<uint16_t>(n);
    d->used = static_cast<uint16_t>(n);
    return SQL1_OK;
}

// Makes room for n bytes (+ NUL) in output entry i.
int reserve(Sql1Request& r, size_t i, size_t n) {
    if (n > 0xFFFF) {
        Sql1_SetError(std::string("value of column ") + r.out.var[i].name + " is longer than 65535 bytes");
        return SQL1_ST_TOOLONG;
    }
    if (n + 1 <= r.outCap[i]) return SQL1_OK;
    char* p = static_cast<char*>(std::realloc(r.out.var[i].data, n + 1));
    if (p == nullptr) return SQL1_ST_NOMEM;
    r.out.var[i].data = p;
    r.outCap[i] = n + 1;
    return SQL1_OK;
}

// The column as a 64-bit integer; false when it holds no integer.
bool columnInt(Sql1Cursor& c, int j, int64_t* v, bool* big) {
    *big = false;
    switch (c.kind(j)) {
    case Sql1Kind::Int:
        *v = c.asInt(j);
        return true;
    case Sql1Kind::Real: {
        double d = c.asReal(j);
        if (!(d >= -9.2e18 && d <= 1.8e19)) return false;
        if (d > 9.2e18) {  // only an unsigned 8-byte column can take it
            *big = true;
            *v = static_cast<int64_t>(static_cast<uint64_t>(d));
        } else {
            *v = static_cast<int64_t>(d);
        }
        return true;
    }
    default: {
        size_t n = 0;
        const char* t = c.asText(j, &n);
        char* end = nullptr;
        errno = 0;
        long long x = std::strtoll(t != nullptr ? t : "", &end, 10);
        if (t == nullptr || end == t || *end != '\0' || errno != 0) return false;
        *v = x;
        return true;
    }
    }
}

int fillInt(Sql1Request& r, int j, SQL1_SqlVar* v) {
    int64_t x = 0;
    bool big = false;
    bool ok = columnInt(*r.cur, j, &x, &big);
    struct Range {
        int16_t type;
        int64_t lo, hi;
        uint16_t size;
    };
    static const Range ranges[] = {
        {SQL1_T_SMALLINT, INT16_MIN, INT16_MAX, 2}, {SQL1_T_USMALLINT, 0, UINT16_MAX, 2},
        {SQL1_T_INTEGER, INT32_MIN, INT32_MAX, 4},  {SQL1_T_UINTEGER, 0, UINT32_MAX, 4},
        {SQL1_T_BIGINT, INT64_MIN, INT64_MAX, 8},   {SQL1_T_UBIGINT, 0, INT64_MAX, 8},
    };
    for (const Range& g : ranges) {
        if (g.type != v->type) continue;
        bool fits = ok && (big ? v->type == SQL1_T_UBIGINT : (x >= g.lo && x <= g.hi));
        if (!fits) {
            Sql1_SetError(std::string("value of column ") + v->name + " does not fit its type");
            return SQL1_ST_RANGE;
        }
        int16_t i16 = static_cast<int16_t>(x);
        uint16_t u16 = static_cast<uint16_t>(x);
        int32_t i32 = static_cast<int32_t>(x);
        uint32_t u32 = static_cast<uint32_t>(x);
        const void* src = g.size == 8 ? static_cast<const void*>(&x)
                          : g.size == 4 ? (v->type == SQL1_T_INTEGER ? static_cast<const void*>(&i32) : &u32)
                                        : (v->type == SQL1_T_SMALLINT ? static_cast<const void*>(&i16) : &u16);
        std::memcpy(v->data, src, g.size);
        v->length = g.size;
        return SQL1_OK;
    }
    return SQL1_ST_FAULT;
}

int fillColumn(Sql1Request& r, int j) {
    SQL1_SqlVar* v = &r.out.var[j];
    v->nullInd = 0;
    Sql1Cursor& c = *r.cur;
    if (c.kind(j) == Sql1Kind::Null) {
        v->nullInd = -1;
        v->length = 0;
        std::memset(v->data, 0, r.outCap[j]);
        return SQL1_OK;
    }
    switch (v->type) {
    case SQL1_T_SMALLINT:
    case SQL1_T_USMALLINT:
    case SQL1_T_INTEGER:
    case SQL1_T_UINTEGER:
    case SQL1_T_BIGINT:
    case SQL1_T_UBIGINT:
        return fillInt(r, j, v);
    case SQL1_T_DOUBLE:
    case SQL1_T_FLOAT8: {
        double d = c.asReal(j);
        std::memcpy(v->data, &d, sizeof d);
        v->length = sizeof d;
        return SQL1_OK;
    }
    case SQL1_T_BINARY: {
        size_t n = 0;
        const void* b = c.asBlob(j, &n);
        int rc = reserve(r, j, n);
        if (rc != SQL1_OK) return rc;
        if (n > 0) std::memcpy(r.out.var[j].data, b, n);
        r.out.var[j].length = static_cast<uint16_t>(n);
        return SQL1_OK;
    }
    default: {  // character types
        size_t n = 0;
        const char* t = c.asText(j, &n);
        bool fixed = v->type == SQL1_T_CHAR || v->type == SQL1_T_NCHAR;
        size_t total = fixed ? std::max<size_t>(n, v->maxLength) : n;
        int rc = reserve(r, j, total);
        if (rc != SQL1_OK) return rc;
        v = &r.out.var[j];
        if (n > 0) std::memcpy(v->data, t, n);
        std::memset(v->data + n, ' ', total - n);
        v->data[total] = '\0';
        v->length = static_cast<uint16_t>(total);
        return SQL1_OK;
    }
    }
}

// Notes a failed run: a stop by the limits is kept until the next open
// (fetches repeat it), a lost connection kills the path.
int ran(Sql1Request& r, int rc) {
    if (rc == SQL1_ST_TIMEOUT) MTR1_Count(MTR1_STORE_TIME_LIMIT);
    if (rc == SQL1_ST_TIMEOUT || rc == SQL1_ST_CANCELLED) {
        r.stopped = rc;
        return rc;
    }
    return rc == SQL1_ST_EOD ? rc : r.core->note(rc);
}

// Binds and executes (caller has the request to itself: it holds r.mu, or
// it is the open's own thread while `pending` keeps every other user
// waiting, a hand-over the analysis cannot follow).
int doOpen(Sql1Request& r) NO_THREAD_SAFETY_ANALYSIS {
    r.cur->close();
    r.spentMillis = 0;
    r.stopped = SQL1_OK;
    r.answered = 0;
    int rc = ran(r, r.cur->open(r.in, r.limits, &r.spentMillis));
    MTR1_Count(MTR1_STORE_STATEMENTS);
    if (rc != SQL1_OK && rc != SQL1_ST_EOD) MTR1_Count(MTR1_STORE_FAILED);
    // Fixed-character lengths are consumed, so that a later text value is
    // not cut by an old binary length.
    for (uint16_t i = 0; i < r.in.used; i++) {
        int16_t t = r.in.var[i].type;
        if (t == SQL1_T_CHAR || t == SQL1_T_NCHAR || t == SQL1_T_DECIMAL) r.in.var[i].length = 0;
    }
    if (rc == SQL1_OK || rc == SQL1_ST_EOD) {
        r.open = true;
        r.rowReady = rc == SQL1_OK;
        r.done = rc == SQL1_ST_EOD;
        r.changes = r.tr->kind == SQL1_StmtKind::Select ? 0 : r.cur->changes();
        return SQL1_OK;
    }
    r.cur->close();
    r.open = false;
    return rc;
}
// The asynchronous open: runs doOpen on its own thread, then reports.
void asyncOpen(Sql1Request* r) {
    int status = PFM1_Guard("SQL1 asynchronous open", [r] { return doOpen(*r); });
    void (*callback)(long, void*) = r->exit.callback;
    void* arg = r->exit.arg;
    {
        BSS1_MutexLock g(&r->mu);
        r->pending = false;
    }
    r->cv.SignalAll();
    // r may be released from here on; only the copies are used.
    callback(status, arg);
}

}  // namespace

void Sql1_FreeSqlda(SQL1_Sqlda* d) {
    for (uint16_t i = 0; i < d->allocated; i++) std::free(d->var[i].data);
    std::free(d->var);
    *d = SQL1_Sqlda{};
}

int Sql1_BuildDescriptors(Sql1Request& r) {
    int rc = allocSqlda(&r.in, r.tr->markers.size());
    for (size_t i = 0; rc == SQL1_OK && i < r.tr->markers.size(); i++) {
        SQL1_SqlVar& v = r.in.var[i];
        const SQL1_Marker& m = r.tr->markers[i];
        v.type = m.type;
        v.maxLength = m.maxLength;
        std::snprintf(v.name, sizeof v.name, "%s", m.column.c_str());
        v.data = static_cast<char*>(std::calloc(static_cast<size_t>(m.maxLength) + 1, 1));
        if (v.data == nullptr) rc = SQL1_ST_NOMEM;
    }
    const std::vector<Sql1Column>& cols = r.cur->columns();
    size_t n = cols.size();
    if (rc == SQL1_OK) rc = allocSqlda(&r.out, n);
    r.outCap.assign(n, 0);
    for (size_t j = 0; rc == SQL1_OK && j < n; j++) {
        SQL1_SqlVar& v = r.out.var[j];
        v.type = cols[j].type;
        v.maxLength = cols[j].maxLength;
        std::snprintf(v.name, sizeof v.name, "%s", cols[j].name.c_str());
        size_t cap = std::max<size_t>(v.maxLength, 8) + 1;
        v.data = static_cast<char*>(std::calloc(cap, 1));
        if (v.data == nullptr) rc = SQL1_ST_NOMEM;
        r.outCap[j] = cap;
    }
    return rc;
}

int Sql1_OpenRequest(Sql1Request& r, const SQL1_Sqlda* input) {
    BSS1_MutexLock l(&r.mu);
    r.waitIdle();
    if (input != nullptr && input != &r.in) return SQL1_ST_BADARG;
    if (r.open) return SQL1_ST_STATE;
    int st = r.core->check(true);
    if (st != SQL1_OK) return st;
    if (!r.hasExit) return doOpen(r);
    if (r.worker.joinable()) r.worker.join();  // the previous open's thread has finished its work
    r.pending = true;
    r.worker = std::thread(asyncOpen, &r);
    return SQL1_OK;
}

int Sql1_FetchRow(Sql1Request& r, const SQL1_Sqlda* output) {
    BSS1_MutexLock l(&r.mu);
    r.waitIdle();
    if (output != nullptr && output != &r.out) return SQL1_ST_BADARG;
    if (!r.open) return SQL1_ST_STATE;
    int st = r.core->check(true);
    if (st != SQL1_OK) return st;
    if (r.stopped != SQL1_OK) return r.stopped;
    if (r.done) return SQL1_ST_EOD;
    if (!r.rowReady) {
        st = ran(r, r.cur->next(r.limits, &r.spentMillis));
        if (st == SQL1_ST_EOD) r.done = true;
        if (st != SQL1_OK) return st;
    }
    r.rowReady = false;
    for (int j = 0; st == SQL1_OK && j < r.out.used; j++) st = fillColumn(r, j);
    if (st == SQL1_OK && (st = Sql1_CountRow(r.out, &r.answered)) != SQL1_OK) {
        r.stopped = st;
        r.cur->close();  // stops the statement and frees its connection now, not at the close
    }
    return st;
}

int Sql1_CloseRequest(Sql1Request& r) {
    BSS1_MutexLock l(&r.mu);
    r.waitIdle();
    if (!r.open) return SQL1_ST_STATE;
    r.cur->close();
    r.open = r.rowReady = r.done = false;
    r.stopped = SQL1_OK;
    return SQL1_OK;
}
