// A hub store of a test's own, and a clock the test sets and steps.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "sql_client/sql1.h"
#include "support/temp_dir.h"

namespace testkit {

using Rows = std::vector<std::vector<std::string>>;

// The administrator every test store is created with.
constexpr const char* kAdminUser = "sysadmin";
constexpr const char* kAdminPassword = "adminpw";

// A fresh store from data/store in a temporary folder (hub.db), with the
// minimal password hash, registered as server `lms` (a unique name when
// empty). `options` adds validation, NLS, level, busy time-out or the local
// flag. `extraSql` runs after the schema and seed rows, before the client
// layer first opens the store (it reads the tables once); such a store has
// no administrator. A store that cannot be made fails the running test.
class Store {
public:
    explicit Store(std::string lms = "", SQL1_StoreOptions options = {}, const std::string& extraSql = "");

    int status() const { return status_; }
    const char* lms() const { return lms_.c_str(); }
    const std::string& path() const { return path_; }
    const TempDir& dir() const { return dir_; }

    // Adds an enabled user (minimal hash): 0 or the layer's status.
    int addUser(const std::string& user, const std::string& password) const;
    // The store's own SQL, not translated: the rows as texts (NULL as
    // "(null)"); whether it ran; the rows of `table` meeting `where`.
    Rows query(const std::string& sql) const;
    bool exec(const std::string& sql) const;
    size_t count(const std::string& table, const std::string& where = "1") const;

private:
    TempDir dir_;
    std::string lms_;
    std::string path_;
    int status_ = -1;
};

// The time 2026-03-04 05:06:07 in local time, the default of FrozenClock,
// and that time as the gateway's timestamp.
time_t localTime(int year, int month, int day, int hour, int minute, int second);
time_t frozenDefault();
constexpr const char* kFrozenStamp = "1260304050607000";

// Replaces the platform clock while alive with one that stands still until
// set or stepped (from any thread).
class FrozenClock {
public:
    explicit FrozenClock(time_t at = frozenDefault());
    ~FrozenClock();
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;
    void set(time_t at);
    void step(time_t seconds);
};

}  // namespace testkit
