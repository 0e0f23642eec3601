// The SQL client layer's requests for the store's tests (SQLite and
// PostgreSQL alike): a prepared statement with its request, row and
// descriptors, values as text, and a select that runs for minutes unless its
// limits stop it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sql_client/sql1.h"

namespace testkit {

inline const SQL1_Ops* ops(SQL1_Handle h) { return h.object->ops; }

// The login of `user` with `password` from the client host "testhost".
inline SQL1_LoginId sqlLogin(const char* user, const char* password) {
    SQL1_LoginId id{};
    std::strncpy(id.userId, user, sizeof id.userId);
    std::strncpy(id.password, password, sizeof id.password);
    std::snprintf(id.clientHost, sizeof id.clientHost, "%s", "testhost");
    return id;
}

// The status of a logon of `user` from `from` to `server`; the path it
// opened is released again.
inline int sqlLogon(const char* server, const char* user, const char* password, const char* from = "testhost") {
    SQL1_LoginId id = sqlLogin(user, password);
    std::snprintf(id.clientHost, sizeof id.clientHost, "%s", from);
    SQL1_Handle h{};
    int rc = sql1cpth(server, &id, &h);
    if (rc == SQL1_OK) (void)ops(h)->release(h);
    return rc;
}

// A value as text, "<null>" for NULL; character values lose their trailing
// blanks when `trim`.
inline std::string sqlValueText(const SQL1_SqlVar& v, bool trim = true) {
    if (v.nullInd < 0) return "<null>";
    auto num = [&](auto x) {
        std::memcpy(&x, v.data, sizeof x);
        return std::to_string(x);
    };
    switch (v.type) {
    case SQL1_T_SMALLINT: return num(int16_t{});
    case SQL1_T_USMALLINT: return num(uint16_t{});
    case SQL1_T_INTEGER: return num(int32_t{});
    case SQL1_T_UINTEGER: return num(uint32_t{});
    case SQL1_T_BIGINT: return num(int64_t{});
    case SQL1_T_UBIGINT: return num(uint64_t{});
    case SQL1_T_DOUBLE: return num(double{});
    default: {
        std::string s(v.data, v.length);
        while (trim && !s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    }
}

// A prepared statement, its request and row, and their descriptors. The
// caller releases it (a path's release takes its requests along).
struct SqlRequest {
    SQL1_Handle stmt{}, req{}, row{};
    SQL1_Sqlda* in = nullptr;
    SQL1_Sqlda* out = nullptr;

    int create(SQL1_Handle path, const std::string& sql, const SQL1_Exit* exit = nullptr) {
        int rc = ops(path)->prepare(path, sql.c_str(), &stmt);
        if (rc == SQL1_OK) rc = ops(path)->createRequest(stmt, 0, exit, &req, &row);
        if (rc == SQL1_OK) rc = ops(path)->getInputDescriptor(req, &in);
        if (rc == SQL1_OK) rc = ops(path)->getOutputDescriptor(row, &out);
        return rc;
    }
    void release() const {
        if (req.object != nullptr) (void)ops(req)->release(req);
        if (stmt.object != nullptr) (void)ops(stmt)->release(stmt);
    }
};

// A select that counts to a billion: minutes of work unless it is stopped.
inline const char kSlowSelect[] =
    "SELECT (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) FROM c) FROM O4SRV.TSITDESC";

inline long long millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Opens `r` (a kSlowSelect) twice under a time limit of 300 ms, each time
// stopped in time with TIMEOUT, then calls `between`; then once under a
// cancel flag that another thread sets after 200 ms: CANCELLED.
inline void expectTimeoutsThenCancel(const SqlRequest& r, const std::function<void()>& between) {
    SQL1_Limits limits;
    limits.timeoutMillis = 300;
    ASSERT_EQ(ops(r.req)->setLimits(r.req, &limits), SQL1_OK);
    for (int round = 0; round < 2; round++) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ops(r.req)->open(r.req, r.in), SQL1_ST_TIMEOUT);
        EXPECT_GE(millisSince(start), 280);
        EXPECT_LT(millisSince(start), 3000);
        EXPECT_NE(std::string(SQL1_LastError()).find("time limit"), std::string::npos) << SQL1_LastError();
    }
    between();

    std::atomic<bool> stop{false};
    limits = SQL1_Limits{};
    limits.cancel = &stop;
    ASSERT_EQ(ops(r.req)->setLimits(r.req, &limits), SQL1_OK);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ops(r.req)->open(r.req, r.in), SQL1_ST_CANCELLED);
    EXPECT_LT(millisSince(start), 3000);
    setter.join();
}

}  // namespace testkit
