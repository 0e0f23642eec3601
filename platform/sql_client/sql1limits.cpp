// sql1limits: the bounds of one statement and the functions it may call
// (see sql1limits.h).
#include "sql_client/sql1limits.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bss1.h"
#include "sql_dialect/sql1dialtok.h"
#include "sql_store/sql1int.h"
#include "sql_sqlite/sql1mem.h"

namespace {

// Bit flags: kBoth is kLite | kPg, so the AND in Sql1_FunctionAllowed matches a kBoth entry for
// either backend.
enum Backends : unsigned { kLite = 1, kPg = 2, kBoth = 3 };

// The functions a statement may call. Nothing here reads or writes outside
// the statement's own values, tells about the process or the server, or
// makes a value without bound (on SQLite the length limit bounds every
// value; on PostgreSQL the counted functions are checked where they are
// called, and aggregates that join texts are left out).
const struct {
    const char* name;
    unsigned backends;
} kAllowed[] = {
    // aggregates and windows
    {"count", kBoth}, {"sum", kBoth}, {"min", kBoth}, {"max", kBoth}, {"avg", kBoth},
    {"total", kLite}, {"group_concat", kLite}, {"row_number", kBoth}, {"rank", kBoth},
    {"dense_rank", kBoth}, {"lag", kBoth}, {"lead", kBoth},
    // values
    {"coalesce", kBoth}, {"nullif", kBoth}, {"ifnull", kBoth}, {"iif", kLite},
    {"greatest", kPg}, {"least", kPg}, {"typeof", kLite}, {"likely", kLite}, {"unlikely", kLite},
    // numbers
    {"abs", kBoth}, {"round", kBoth}, {"floor", kBoth}, {"ceil", kBoth}, {"ceiling", kBoth},
    {"sign", kBoth}, {"mod", kBoth}, {"random", kBoth}, {"to_number", kPg},
    // texts
    {"length", kBoth}, {"char_length", kPg}, {"octet_length", kBoth}, {"lower", kBoth},
    {"upper", kBoth}, {"substr", kBoth}, {"substring", kBoth}, {"trim", kBoth}, {"ltrim", kBoth},
    {"rtrim", kBoth}, {"btrim", kPg}, {"replace", kBoth}, {"instr", kLite}, {"strpos", kPg},
    {"position", kPg}, {"left", kPg}, {"right", kPg}, {"concat", kBoth}, {"concat_ws", kBoth},
    {"like", kLite}, {"glob", kLite}, {"hex", kLite}, {"quote", kLite}, {"char", kLite},
    {"unicode", kLite}, {"printf", kLite}, {"format", kLite}, {"zeroblob", kLite},
    {"repeat", kPg}, {"lpad", kPg}, {"rpad", kPg},
    // dates and times
    {"date", kLite}, {"time", kLite}, {"datetime", kLite}, {"julianday", kLite},
    {"strftime", kLite}, {"unixepoch", kLite}, {"now", kPg}, {"to_char", kPg},
    {"date_trunc", kPg}, {"extract", kPg},
};

// Words that may come before "(" without that "(" opening a function call, so this list lets those
// words through the function check.
const char* const kKeywordsBeforeParen[] = {
    "AS",    "IN",     "EXISTS", "VALUES",    "CAST",     "ANY",     "ALL",   "SOME",    "ON",     "USING",
    "AND",   "OR",     "NOT",    "WHERE",     "SELECT",   "FROM",    "JOIN",  "OVER",    "FILTER", "GROUP",
    "DISTINCT", "CASE", "WHEN",  "THEN",      "ELSE",     "LIKE",    "ILIKE", "BETWEEN", "IS",     "BY",
    "HAVING", "LIMIT", "OFFSET", "SET",       "UNION",    "EXCEPT",  "INTERSECT", "RETURNING", "AT", "HISTORY",
    "ROW",   "ARRAY",  "INTO",   "RECURSIVE", "WITH",     "LATERAL", "ESCAPE", "WINDOW", "CONFLICT", "DO",
    // types with a length, as in CAST(x AS VARCHAR(8))
    "VARCHAR", "CHAR", "CHARACTER", "VARYING", "NUMERIC", "DECIMAL", "TIMESTAMP", "TIME", "INTERVAL", "FLOAT", "BIT",
};

// Bytes a value takes in the answer (numbers at their longest text).
size_t valueBytes(const SQL1_SqlVar& v) {
    // A NULL costs nothing beyond its column's tags.
    if (v.nullInd < 0) return 0;
    // Binary values count twice their length, so a 10-byte blob adds 20.
    if (v.type == SQL1_T_BINARY) return 2u * v.length;
    // Character values count their own length; every other type counts a flat 24 bytes, the
    // longest text of a number.
    return SQL1_IsCharType(v.type) ? v.length : 24;
}

}  // namespace

// Turns a MiB setting into bytes, falling back to a default.
long long Sql1_EnvMegabytes(const char* name, long long fallback, long long most) {
    const char* text = BSS1_GetEnv(name, "");
    char* end = nullptr;
    long long mb = std::strtoll(text, &end, 10);
    // An empty value, trailing characters ("12x"), a negative number or anything over `most` all
    // fall back to `fallback`.
    if (*text == '\0' || *end != '\0' || mb < 0 || mb > most) mb = fallback;
    // Shifting by 20 turns MiB into bytes: 64 becomes 67108864. With `most` at 1 << 40, the result
    // stays below 1 << 60 and fits in a long long.
    return mb << 20;
}

long long Sql1_AnswerLimit() {
    // The static is set on the first call only, so later changes to the environment are not seen.
    static const long long limit = Sql1_EnvMegabytes("SQL1_MAX_ANSWER_MB", 64, 1LL << 40);
    return limit;
}

int Sql1_CountRow(const SQL1_Sqlda& out, long long* answered) {
    // The fixed wrapper of every row: 13 bytes.
    size_t row = sizeof "<ROW>\n</ROW>\n" - 1;
    for (uint16_t j = 0; j < out.used; j++) {
        const SQL1_SqlVar& v = out.var[j];
        // Each column name is written twice with "<></>" (5 bytes) around the value. A 2-character
        // name over an integer adds 4 + 5 + 24 = 33 bytes. strnlen keeps a name that fills its
        // buffer without a NUL from being read past the end.
        row += 2 * strnlen(v.name, sizeof v.name) + sizeof "<></>" - 1 + valueBytes(v);
    }
    *answered += static_cast<long long>(row);
    long long limit = Sql1_AnswerLimit();
    // The total builds up across the rows of one open; doOpen resets *answered to 0. A limit of 0
    // never refuses.
    if (limit == 0 || *answered <= limit) return SQL1_OK;
    Sql1_SetError("the answer is larger than its limit of " + std::to_string(limit) + " bytes");
    return SQL1_ST_ANSWER_LIMIT;
}

bool Sql1_FunctionAllowed(std::string_view name, SQL1_Dialect dialect) {
    // Any dialect other than Postgres is checked against the SQLite entries.
    unsigned backend = dialect == SQL1_Dialect::Postgres ? kPg : kLite;
    for (const auto& f : kAllowed) {
        // A linear scan that ignores case; a name listed only for the other backend is refused.
        if ((f.backends & backend) != 0 && Sql1_Ieq(name, f.name)) return true;
    }
    return false;
}

bool Sql1_KeywordBeforeParen(std::string_view word) {
    for (const char* k : kKeywordsBeforeParen) {
        if (Sql1_Ieq(word, k)) return true;
    }
    return false;
}

bool Sql1_CountedFunction(std::string_view name) {
    // These make values as long as a count argument, so on PostgreSQL the caller checks that count
    // against kSql1ValueLimit.
    return Sql1_Ieq(name, "repeat") || Sql1_Ieq(name, "lpad") || Sql1_Ieq(name, "rpad");
}

std::string Sql1_FunctionRefused(std::string_view name) {
    return "Function " + std::string(name) + " is not allowed";
}

std::string Sql1_ValueRefused() {
    return "Value or statement longer than " + std::to_string(kSql1ValueLimit) + " bytes";
}

std::string Sql1_RowRefused() { return "Row larger than " + std::to_string(kSql1RowLimit) + " bytes"; }

// Returns 1 after writing a refusal text with its status, or 0 for a null or empty buffer or a
// status that is not a refusal. snprintf cuts the text to `size`.
int SQL1_RefusalText(int status, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    switch (status) {
    case SQL1_ST_FUNCTION:
        // The text comes from the thread's last error, which holds the refused name.
        std::snprintf(out, size, "%s (%d)", SQL1_LastError(), status);
        return 1;
    case SQL1_ST_VALUE_LIMIT:
    case SQL1_ST_ROW_LIMIT: {
        std::string text = status == SQL1_ST_ROW_LIMIT ? Sql1_RowRefused() : Sql1_ValueRefused();
        std::snprintf(out, size, "%s (%d)", text.c_str(), status);
        return 1;
    }
    case SQL1_ST_MEMORY_LIMIT:
        std::snprintf(out, size, "%s (%d)", Sql1_MemoryRefused().c_str(), status);
        return 1;
    case SQL1_ST_ANSWER_LIMIT:
        // The limit is reported in bytes, not in the megabytes it was set in.
        std::snprintf(out, size, "Answer larger than %lld bytes (%d)", Sql1_AnswerLimit(), status);
        return 1;
    default:
        return 0;
    }
}
