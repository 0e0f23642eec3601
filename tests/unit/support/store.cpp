/*
 * Builds a store of the test's own: a database file in a temporary folder, optionally prefilled
 * with schema, seed and extra SQL, then registered with the SQL client layer under a server name.
 * The query helpers run the store's own SQL directly on that file. A process-wide frozen time,
 * installed through BSS1_SetClock, lets tests set and step the platform clock from any thread.
 */
#include "support/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/bss1.h"

namespace testkit {

namespace {

// The callback of SQL1_StoreExec: each result row becomes a vector of texts appended to the Rows
// behind context, with NULL columns as "(null)"; the column names are ignored.
void addRow(void* context, int columns, const char* const* values, const char* const*) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; i++) row.emplace_back(values[i] != nullptr ? values[i] : "(null)");
    static_cast<Rows*>(context)->push_back(row);
}

std::string uniqueName() {
    // The atomic serial gives stores made on different threads distinct names, TESTHUB1, TESTHUB2
    // and so on, unique within the process.
    static std::atomic<int> serial{0};
    return "TESTHUB" + std::to_string(++serial);
}

}  // namespace

Store::Store(std::string lms, SQL1_StoreOptions options, const std::string& extraSql)
    : dir_("csit-store"), lms_(lms.empty() ? uniqueName() : std::move(lms)), path_(dir_.file("hub.db")) {
    const std::string data = sourceDir() + "/data/store";
    // Without extraSql nothing is written here, and only the registration below is given path_ and
    // dataDir.
    if (!extraSql.empty()) {
        writeFile(path_, "");  // an empty file is an empty database
        const std::string sql = readFile(data + "/schema.sql") + readFile(data + "/seed.sql") + extraSql;
        // On failure status_ stays -1 and registration is skipped, so status() shows it.
        if (SQL1_StoreExec(path_.c_str(), sql.c_str(), nullptr, nullptr) != 0) {
            ADD_FAILURE() << "store " << path_ << ": " << SQL1_LastError();
            return;
        }
    }
    // These settings go into the by-value copy of options, leaving the caller's untouched.
    options.dataDir = data.c_str();
    options.adminUser = kAdminUser;
    options.adminPassword = kAdminPassword;
    options.minimalHash = 1;
    status_ = SQL1_RegisterServer(lms_.c_str(), path_.c_str(), &options);
    if (status_ != 0) ADD_FAILURE() << "store " << path_ << ": status " << status_ << ", " << SQL1_LastError();
}

int Store::addUser(const std::string& user, const std::string& password) const {
    return SQL1_SetUser(path_.c_str(), user.c_str(), password.c_str(), 1, 1);
}

Rows Store::query(const std::string& sql) const {
    Rows rows;
    // A failed statement yields the single row {"(failed) ", error}, so a test comparing rows sees
    // the error text.
    if (SQL1_StoreExec(path_.c_str(), sql.c_str(), addRow, &rows) != 0) rows.push_back({"(failed) ", SQL1_LastError()});
    return rows;
}

bool Store::exec(const std::string& sql) const { return SQL1_StoreExec(path_.c_str(), sql.c_str(), nullptr, nullptr) == 0; }

size_t Store::count(const std::string& table, const std::string& where) const {
    Rows r = query("SELECT COUNT(*) FROM \"" + table + "\" WHERE " + where);
    // Anything other than exactly one row of one column gives size_t(-1); the failure row has two
    // columns, so a missing table also gives -1.
    return r.size() == 1 && r[0].size() == 1 ? std::stoul(r[0][0]) : static_cast<size_t>(-1);
}

// ---- clock

namespace {
// Atomic because a test sets and steps it while the platform reads it through frozenClock on other
// threads.
std::atomic<time_t> frozenNow{0};
time_t frozenClock() { return frozenNow.load(); }
}  // namespace

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_sec = second;
    t.tm_min = minute;
    t.tm_hour = hour;
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    // A tm_isdst of -1 lets mktime decide daylight saving itself for the given date.
    t.tm_isdst = -1;
    return mktime(&t);
}

time_t frozenDefault() { return localTime(2026, 3, 4, 5, 6, 7); }

FrozenClock::FrozenClock(time_t at) {
    // The time is stored before the clock is installed, so the first read already sees it; the
    // destructor passes nullptr whatever clock was installed before.
    frozenNow = at;
    BSS1_SetClock(frozenClock);
}
FrozenClock::~FrozenClock() { BSS1_SetClock(nullptr); }
void FrozenClock::set(time_t at) { frozenNow = at; }
void FrozenClock::step(time_t seconds) { frozenNow += seconds; }

}  // namespace testkit
