// sql1limits: what one statement sent through the layer may cost and call.
// Internal to the sql_ folders (and its tests).
//
//   - Values: no value a statement makes may be longer than kSql1ValueLimit
//     bytes, nor its text. SQLite enforces it through its own limits, set on
//     every connection; on PostgreSQL the functions that make a long value
//     from a count (repeat, lpad, rpad) take only a number up to it, and a
//     fetched value longer than 65535 bytes is refused as on SQLite.
//   - Answers: the rows of one open of a request may come to at most
//     Sql1_AnswerLimit() bytes, counted as the gateway writes them (each
//     value with its column's name twice around it); past it the fetch fails.
//   - Rows: on PostgreSQL no row longer than kSql1RowLimit bytes as text
//     reaches the process: the server refuses it (see sql1pgrows.h). SQLite
//     makes its rows in the process, each value bounded.
//   - Functions: a statement may call only the functions of one list, the
//     same for both backends (the layer's own statements are not checked).
#pragma once

#include <string_view>

#include "sql_client/sql1.h"
#include "sql_dialect/sql1dial.h"

// The longest value or statement text, in bytes.
constexpr long long kSql1ValueLimit = 1 << 20;

// The longest row, as text (its values with a separator each, texts quoted):
// room for 64 values of the 65535 bytes a fetched value may have, and 128
// times the widest row of a store table.
constexpr long long kSql1RowLimit = 4 * kSql1ValueLimit;

// The most result columns (and columns of a table, index, ORDER BY, GROUP
// BY or VALUES row) of a statement on SQLite: nine times the store's widest
// table, so joins of several tables still fit.
constexpr int kSql1ColumnLimit = 256;
// The most arguments of one function call on SQLite.
constexpr int kSql1ArgumentLimit = 32;

// The megabytes (MiB) the environment variable `name` gives, in bytes;
// `fallback` megabytes when it is unset, not a whole number, negative or
// over `most`. 0 stands for no limit wherever these are used.
long long Sql1_EnvMegabytes(const char* name, long long fallback, long long most);

// The most bytes one answer may take: SQL1_MAX_ANSWER_MB megabytes (MiB),
// default 64; 0 is no limit. Read once.
long long Sql1_AnswerLimit();

// Adds the current row of `out` to *answered. 0, or SQL1_ST_ANSWER_LIMIT
// (with the error text set) once the answer is past its limit.
int Sql1_CountRow(const SQL1_Sqlda& out, long long* answered);

// May a statement for `dialect` call the function `name` (any case)?
bool Sql1_FunctionAllowed(std::string_view name, SQL1_Dialect dialect);

// Is `word` one of the keywords that may stand before "(" without being a
// call (IN, EXISTS, CAST, OVER, AS, ...)?
bool Sql1_KeywordBeforeParen(std::string_view word);

// Does `name` make a value as long as its second argument (repeat, lpad, rpad)?
bool Sql1_CountedFunction(std::string_view name);

// The error texts of the refusals (set as the thread's last error).
std::string Sql1_FunctionRefused(std::string_view name);
std::string Sql1_ValueRefused();
std::string Sql1_RowRefused();
