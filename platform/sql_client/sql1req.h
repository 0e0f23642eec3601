// sql1: the requests of the SQL client layer, as the handles of sql1.cpp
// hold them: the state a path shares with what is made on it, a request
// with its descriptors, and the binding, running and fetching of its
// statement (sql1req.cpp). Internal to sql_client/.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bss1.h"
#include "sql_client/sql1.h"
#include "sql_store/sql1int.h"

// State shared by a path and everything made on it.
struct Sql1PathCore {
    std::shared_ptr<Sql1Store> store;
    std::atomic<int> lost{0};  // connection-lost status once the path is dead
    BSS1_Mutex mu;  // guards children and the settable properties
    std::vector<SQL1_Handle> children GUARDED_BY(mu);
    long codepage GUARDED_BY(mu) = 0;
    long options GUARDED_BY(mu) = 0;
    bool readOnly GUARDED_BY(mu) = false;  // statements that write are refused
    int admin = 0;                         // the validated user is an administrator (set before the path is shared)

    // The status of a dead path, or of an injected failure (which kills the
    // path when it is a connection-level status).
    int check(bool counted) {
        int st = lost.load();
        if (st == 0 && counted) {
            st = store->inject();
            if (SQL1_IsConnectionLost(st)) lost.store(st);
        }
        return st;
    }
    // Records a real connection-level failure.
    int note(int st) {
        if (SQL1_IsConnectionLost(st)) lost.store(st);
        return st;
    }
    void adopt(SQL1_Handle h) {
        BSS1_MutexLock g(&mu);
        children.push_back(h);
    }
    void forget(SQL1_Handle h) {
        BSS1_MutexLock g(&mu);
        for (size_t i = 0; i < children.size(); i++) {
            if (children[i].object == h.object && children[i].id == h.id) {
                children.erase(children.begin() + static_cast<long>(i));
                return;
            }
        }
    }
};

struct Sql1Request {
    std::shared_ptr<Sql1PathCore> core;
    std::shared_ptr<const SQL1_Translation> tr;
    std::unique_ptr<Sql1Cursor> cur;  // the statement on the store
    SQL1_Sqlda in{};
    SQL1_Sqlda out{};
    std::vector<size_t> outCap;  // capacity of each output entry's data
    int flags = 0;
    // The statement's limits and the time it has run since its open; used
    // like `cur`, by whoever has the request to itself.
    SQL1_Limits limits{};
    long long spentMillis = 0;
    int stopped = SQL1_OK;  // why the limits stopped the statement; fetches repeat it until the next open
    long long answered = 0;  // bytes of the rows fetched since the open (see Sql1_CountRow)
    bool hasExit = false;
    SQL1_Exit exit{};
    SQL1_Handle self{};
    SQL1_Handle row{};

    BSS1_Mutex mu;  // guards everything below and the use of cur
    BSS1_Condition cv;
    bool pending GUARDED_BY(mu) = false;  // an asynchronous open is running
    std::thread worker GUARDED_BY(mu);
    bool open GUARDED_BY(mu) = false;
    bool rowReady GUARDED_BY(mu) = false;  // the open stepped to the first row, not yet fetched
    bool done GUARDED_BY(mu) = false;      // no more rows
    long changes GUARDED_BY(mu) = 0;

    void waitIdle() REQUIRES(mu) {
        while (pending) cv.Wait(&mu);
    }
};

// Frees the entries of `d` and empties it.
void Sql1_FreeSqlda(SQL1_Sqlda* d);
// Makes the input descriptor of the request's markers and the output
// descriptor of its cursor's columns. 0 or a status.
int Sql1_BuildDescriptors(Sql1Request& r);
// Opens the request with its input descriptor (`input`: null or r.in), on
// a thread of its own when it has an exit. 0 or a status.
int Sql1_OpenRequest(Sql1Request& r, const SQL1_Sqlda* input);
// Fetches the next row into r.out (`output`: null or r.out). 0 or a status.
int Sql1_FetchRow(Sql1Request& r, const SQL1_Sqlda* output);
// Closes the open request. 0 or SQL1_ST_STATE.
int Sql1_CloseRequest(Sql1Request& r);
