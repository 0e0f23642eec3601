// sql1dial: the server dialect -> SQLite translator (see sql1dial.h); the
// statement is split into tokens by sql1dialtok.cpp.
#include "sql_dialect/sql1dial.h"
#include "sql_dialect/sql1dialtok.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/ras1.h"
#include "sql_client/sql1.h"
#include "sql_client/sql1limits.h"

RAS1_UNIT("sql1dial");

namespace {

// A table named in the statement, with its AT and HISTORY() clauses.
struct TableRef {
    size_t index;  // token of the (first part of the) name
    int depth;     // parenthesis depth
    const SQL1_DialTable* table;
    bool hasAt = false;
    std::vector<std::string> nodes;
    bool history = false;
};

class Translator {
public:
    Translator(const SQL1_DialDictionary& dict, const std::string& hubNode, SQL1_Translation* out,
               SQL1_Dialect dialect)
        : dict_(dict), hubNode_(hubNode), out_(out), pg_(dialect == SQL1_Dialect::Postgres) {}

    int run(const char* text);

private:
    const SQL1_DialDictionary& dict_;
    const std::string& hubNode_;
    SQL1_Translation* out_;
    const bool pg_;
    std::vector<Sql1Token> t_;
    std::vector<int> depth_;  // parenthesis depth before each token
    std::vector<TableRef> refs_;

    int fail(int rc, const std::string& why) {
        out_->error = why;
        return rc;
    }
    // Token k, or the End token past the end.
    const Sql1Token& at(size_t k) const { return k < t_.size() ? t_[k] : t_.back(); }
    bool isPunct(size_t i, const char* p) const { return at(i).kind == Sql1Tk::Punct && at(i).text == p; }
    bool isWord(size_t i, const char* w) const { return at(i).kind == Sql1Tk::Ident && Sql1_Ieq(at(i).text, w); }
    // Next / previous token that is not deleted (End stops the forward walk).
    size_t next(size_t i) const {
        do { i++; } while (i < t_.size() - 1 && t_[i].deleted);
        return i < t_.size() ? i : t_.size() - 1;
    }
    size_t prev(size_t i) const {
        while (i > 0) {
            i--;
            if (!t_[i].deleted) return i;
        }
        return std::string::npos;
    }
    // Nesting depth of every token; false when the parentheses do not pair
    // up (clauses are found at depth 0, so such a text cannot be rewritten).
    [[nodiscard]] bool computeDepth();
    int statementKind();
    int resolveNames();
    int pgRefusals();
    bool isCall(size_t i, std::string_view name) const;
    bool countWithin(size_t open) const;
    int tableClauses(TableRef* ref, size_t after);
    int collectParmas();
    void removeTerm(size_t first, size_t last);
    int mainTable();
    int routing(const TableRef& ref, const SQL1_DialTable* base);
    bool clauseEnd(size_t i) const;
    void typeMarkers();
    int insertColumns(std::vector<std::string>* columns, size_t* valuesOpen);
    int checkLiterals();
    void actionRecord();
    std::string quote(const std::string& v) const;
    void pgLike();
    void pgNames();
    std::string renderRange(size_t first, size_t end, bool pg) const;
    std::string render() const { return renderRange(0, t_.size(), pg_); }
};

bool Translator::computeDepth() {
    depth_.assign(t_.size(), 0);
    int d = 0;
    bool balanced = true;
    for (size_t i = 0; i < t_.size(); i++) {
        if (isPunct(i, ")")) d--;
        balanced = balanced && d >= 0;
        depth_[i] = d;
        if (isPunct(i, "(")) d++;
    }
    return balanced && d == 0;
}

int Translator::statementKind() {
    static const struct {
        const char* word;
        SQL1_StmtKind kind;
    } kinds[] = {{"SELECT", SQL1_StmtKind::Select},
                 {"INSERT", SQL1_StmtKind::Insert},
                 {"UPDATE", SQL1_StmtKind::Update},
                 {"DELETE", SQL1_StmtKind::Delete}};
    for (const auto& k : kinds) {
        if (isWord(0, k.word)) {
            out_->kind = k.kind;
            return SQL1_OK;
        }
    }
    return fail(SQL1_ST_DENIED, "only SELECT, INSERT, UPDATE and DELETE statements are accepted");
}

// What PostgreSQL would run but SQLite has no counterpart of, refused: a
// select that writes a new table (SELECT ... INTO), and a call of a function
// not on the layer's list (sql1limits), which keeps out those that run
// statements given as text, reach files, large objects or other databases,
// tell about the server or change the settings of the pooled connection.
// The functions that make a value of a given length take only a number up
// to the value limit.
int Translator::pgRefusals() {
    for (size_t i = 0; i < t_.size(); i++) {
        const Sql1Token& tok = t_[i];
        if (tok.kind != Sql1Tk::Ident && tok.kind != Sql1Tk::QIdent) continue;
        std::string_view name = tok.text;
        if (tok.kind == Sql1Tk::QIdent) name = name.substr(1, name.size() - 2);
        if (out_->kind == SQL1_StmtKind::Select && Sql1_Ieq(name, "INTO")) {
            return fail(SQL1_ST_DENIED, "a select may not write a table");
        }
        if (!isCall(i, name)) continue;
        if (!Sql1_FunctionAllowed(name, SQL1_Dialect::Postgres)) return fail(SQL1_ST_FUNCTION, Sql1_FunctionRefused(name));
        if (Sql1_CountedFunction(name) && !countWithin(i + 1)) return fail(SQL1_ST_VALUE_LIMIT, Sql1_ValueRefused());
    }
    return SQL1_OK;
}

// Is the name at token i, followed by "(", a call? Not a keyword, the table
// of an INSERT before its columns, SYSTEM.PARMA, nor a WITH name before its
// columns (whose ")" is followed by AS and the "(" of its query).
bool Translator::isCall(size_t i, std::string_view name) const {
    if (!isPunct(i + 1, "(") || Sql1_KeywordBeforeParen(name)) return false;
    size_t first = i;
    while (first >= 2 && isPunct(first - 1, ".") && t_[first - 2].kind == Sql1Tk::Ident) first -= 2;
    if ((first > 0 && isWord(first - 1, "INTO")) || (first + 2 == i && isWord(first, "SYSTEM") && Sql1_Ieq(name, "PARMA")))
        return false;
    size_t close = i + 2;
    while (close < t_.size() && !(isPunct(close, ")") && depth_[close] == depth_[i + 1])) close++;
    bool query = isPunct(close + 2, "(") || isWord(close + 2, "MATERIALIZED") || isWord(close + 2, "NOT");
    return !(isWord(close + 1, "AS") && query);
}

// Is the second argument of the call opening at `open` a plain number no
// larger than the value limit?
bool Translator::countWithin(size_t open) const {
    size_t k = open + 1;
    while (k < t_.size() && !(isPunct(k, ",") && depth_[k] == depth_[open] + 1)) k++;
    const Sql1Token& n = at(k + 1);
    bool digits = n.kind == Sql1Tk::Number && n.text.find_first_not_of("0123456789") == std::string::npos;
    return digits && n.text.size() < 10 && std::atoll(n.text.c_str()) <= kSql1ValueLimit &&
           (isPunct(k + 2, ",") || isPunct(k + 2, ")"));
}

// Replaces A.B table names by the store's quoted name and records each table
// with its AT and HISTORY() clauses; refuses the layer's own names.
int Translator::resolveNames() {
    for (size_t i = 0; i + 1 < t_.size(); i++) {
        Sql1Token& tok = t_[i];
        if (tok.deleted || (tok.kind != Sql1Tk::Ident && tok.kind != Sql1Tk::QIdent)) continue;
        std::string_view name = tok.text;
        if (tok.kind == Sql1Tk::QIdent) name = name.substr(1, name.size() - 2);
        auto prefixed = [&](std::string_view p) { return name.size() >= p.size() && Sql1_Ieq(name.substr(0, p.size()), p); };
        // PostgreSQL's catalogs and administration functions (pg_...) are
        // its own, as sqlite_ and pragma_ names are SQLite's.
        if (prefixed("CSIT_") || prefixed("sqlite_") || prefixed("pragma_") ||
            (pg_ && (prefixed("pg_") || prefixed("information_schema")))) {
            return fail(SQL1_ST_DENIED, "name not accessible: " + std::string(name));
        }
        if (tok.kind != Sql1Tk::Ident || !isPunct(i + 1, ".") || at(i + 2).kind != Sql1Tk::Ident) continue;
        std::string joined = tok.text + "." + t_[i + 2].text;
        if (Sql1_Ieq(joined, "SYSTEM.PARMA")) continue;  // handled by collectParmas
        const SQL1_DialTable* table = dict_.find(joined);
        if (table == nullptr) continue;
        tok.replace = "\"" + table->name + "\"";
        tok.replaced = true;
        t_[i + 1].deleted = true;
        t_[i + 2].deleted = true;
        TableRef ref{i, depth_[i], table, false, {}, false};
        int rc = tableClauses(&ref, i + 2);
        if (rc != SQL1_OK) return rc;
        refs_.push_back(std::move(ref));
    }
    return SQL1_OK;
}

// Reads `AT ( "n" [, "n"]... )` and `HISTORY ( )` clauses (in any order)
// following a table name ending at token `after`, deleting them.
int Translator::tableClauses(TableRef* ref, size_t after) {
    size_t i = after + 1;
    for (;;) {
        if (isWord(i, "HISTORY") && isPunct(i + 1, "(") && isPunct(i + 2, ")")) {
            if (ref->history) return fail(SQL1_ST_SYNTAX, "HISTORY() given twice");
            ref->history = true;
            for (size_t k = i; k <= i + 2; k++) t_[k].deleted = true;
            i += 3;
        } else if (isWord(i, "AT") && isPunct(i + 1, "(")) {
            if (ref->hasAt) return fail(SQL1_ST_SYNTAX, "AT given twice");
            ref->hasAt = true;
            size_t k = i + 2;
            for (;;) {
                if (at(k).kind != Sql1Tk::String) return fail(SQL1_ST_SYNTAX, "AT expects quoted node names");
                ref->nodes.push_back(at(k).value == "*HUB" ? hubNode_ : at(k).value);
                if (isPunct(k + 1, ")")) break;
                if (!isPunct(k + 1, ",")) return fail(SQL1_ST_SYNTAX, "AT list is malformed");
                k += 2;
            }
            for (size_t d = i; d <= k + 1; d++) t_[d].deleted = true;
            i = k + 2;
        } else {
            return SQL1_OK;
        }
    }
}

// Collects SYSTEM.PARMA(name, value, length) terms and removes them.
int Translator::collectParmas() {
    for (size_t i = 0; i + 3 < t_.size(); i++) {
        if (t_[i].deleted || !isWord(i, "SYSTEM") || !isPunct(i + 1, ".") || !isWord(i + 2, "PARMA")) continue;
        // SYSTEM . PARMA ( a , b , c )  -> tokens i .. i+9
        static const char* const shape[] = {"(", nullptr, ",", nullptr, ",", nullptr, ")"};
        std::string args[3];
        for (size_t k = 0; k < 7; k++) {
            const Sql1Token& a = t_[std::min(i + 3 + k, t_.size() - 1)];
            if (shape[k] != nullptr) {
                if (a.kind != Sql1Tk::Punct || a.text != shape[k]) return fail(SQL1_ST_SYNTAX, "SYSTEM.PARMA term is malformed");
            } else if (a.kind == Sql1Tk::String) {
                args[k / 2] = a.value;
            } else if (a.kind == Sql1Tk::Ident || a.kind == Sql1Tk::Number) {
                args[k / 2] = a.text;
            } else {
                return fail(SQL1_ST_SYNTAX, "SYSTEM.PARMA argument is malformed");
            }
        }
        out_->parmas.emplace_back(args[0], args[1]);
        removeTerm(i, i + 9);
    }
    return SQL1_OK;
}

// Removes tokens first..last (a WHERE term) with one adjacent AND; when the
// term was the whole WHERE clause, the WHERE goes too; otherwise (next to OR
// or inside other syntax) the term becomes 1.
void Translator::removeTerm(size_t first, size_t last) {
    for (size_t k = first; k <= last; k++) t_[k].deleted = true;
    size_t p = prev(first);
    size_t n = next(last);
    if (p != std::string::npos && isWord(p, "AND")) {
        t_[p].deleted = true;
    } else if (isWord(n, "AND")) {
        t_[n].deleted = true;
    } else if (p != std::string::npos && isWord(p, "WHERE") && clauseEnd(n)) {
        t_[p].deleted = true;
    } else {
        t_[first].deleted = false;
        t_[first].replace = "1";
        t_[first].replaced = true;
    }
}

// Is token i the end of a WHERE clause at its depth (end of text, ";", a
// clause keyword, or the ")" closing the enclosing group)?
bool Translator::clauseEnd(size_t i) const {
    static const char* const words[] = {"ORDER", "GROUP", "LIMIT", "HAVING", "UNION", "EXCEPT", "INTERSECT", "WINDOW",
                                        "RETURNING"};
    if (t_[i].kind == Sql1Tk::End || isPunct(i, ";") || isPunct(i, ")")) return true;
    for (const char* w : words) {
        if (isWord(i, w)) return true;
    }
    return false;
}

// Applies HISTORY() to every table and AT to the statement's own table (the
// first at depth 0).
int Translator::mainTable() {
    bool first = true;
    for (TableRef& ref : refs_) {
        const SQL1_DialTable* base = ref.table;  // a history table is routed like its table
        if (ref.history) {
            const SQL1_DialTable* hist = ref.table->histTable.empty() ? nullptr : dict_.find(ref.table->histTable);
            if (hist == nullptr) return fail(SQL1_ST_SYNTAX, "table " + ref.table->name + " has no history");
            ref.table = hist;
            t_[ref.index].replace = "\"" + hist->name + "\"";
        }
        bool own = first && ref.depth == 0;
        if (own) {
            out_->table = ref.table;
            first = false;
        }
        if (!ref.hasAt || base->nodeColumn.empty() || out_->kind == SQL1_StmtKind::Insert) continue;
        if (!own) return fail(SQL1_ST_SYNTAX, "AT is supported on the statement's own table only");
        int rc = routing(ref, base);
        if (rc != SQL1_OK) return rc;
    }
    return SQL1_OK;
}

std::string Translator::quote(const std::string& v) const {
    std::string q = "'";
    for (char c : v) {
        q.push_back(c);
        if (c == '\'') q.push_back('\'');
    }
    q.push_back('\'');
    return q;
}

// Limits the rows of the statement's table to the AT nodes.
int Translator::routing(const TableRef& ref, const SQL1_DialTable* base) {
    std::string list;
    for (const std::string& n : ref.nodes) {
        if (!list.empty()) list += ',';
        list += quote(n);
    }
    // PostgreSQL folds the schema's unquoted column names to lower case: the
    // node column is named unquoted there, so that it folds the same way.
    std::string col = pg_ ? base->nodeColumn : "\"" + base->nodeColumn + "\"";
    std::string pred = col + " IN (" + list + ")";
    const SQL1_DialTable* status = dict_.find("O4SRV.INODESTS");
    if (base->viaThru && status != nullptr) {
        pred = "(" + pred + " OR " + col + " IN (SELECT NODE FROM \"" + status->name + "\" WHERE THRUNODE IN (" + list +
               ")))";
    }
    size_t where = std::string::npos;
    size_t end = ref.index + 1;
    for (; end < t_.size(); end++) {
        if (t_[end].deleted || depth_[end] != 0) continue;
        if (where == std::string::npos && isWord(end, "WHERE")) {
            where = end;
            continue;
        }
        if (clauseEnd(end) && !isPunct(end, ")")) break;
    }
    if (end >= t_.size()) end = t_.size() - 1;
    if (where == std::string::npos) {
        t_[end].before = " WHERE " + pred;
    } else {
        t_[where].replace = "WHERE " + pred + " AND (";
        t_[where].replaced = true;
        t_[end].before = ")";
    }
    return SQL1_OK;
}

// For an INSERT: the column list (or the table's columns) and the index of
// the "(" opening the VALUES list (npos when the insert has no VALUES).
int Translator::insertColumns(std::vector<std::string>* columns, size_t* valuesOpen) {
    *valuesOpen = std::string::npos;
    if (out_->table == nullptr) return SQL1_OK;
    size_t i = next(refs_.front().index);
    if (isPunct(i, "(")) {
        for (i = next(i); !isPunct(i, ")"); i = next(i)) {
            if (t_[i].kind == Sql1Tk::End) return fail(SQL1_ST_SYNTAX, "INSERT column list is not closed");
            if (t_[i].kind == Sql1Tk::Ident) columns->push_back(t_[i].text);
        }
        i = next(i);
    } else {
        for (const SQL1_DialColumn& c : out_->table->columns) columns->push_back(c.name);
    }
    if (isWord(i, "VALUES") && isPunct(next(i), "(")) *valuesOpen = next(i);
    return SQL1_OK;
}

// Gives every ? marker the type of the column it stands for.
void Translator::typeMarkers() {
    static const char* const cmp[] = {"=", "==", "<>", "!=", "<", ">", "<=", ">="};
    std::vector<std::string> insertCols;
    size_t valuesOpen = std::string::npos;
    if (out_->kind == SQL1_StmtKind::Insert) (void)insertColumns(&insertCols, &valuesOpen);
    for (size_t i = 0; i < t_.size(); i++) {
        if (t_[i].deleted || t_[i].kind != Sql1Tk::Param) continue;
        std::string column;
        size_t p = prev(i);
        size_t n = next(i);
        auto isCmp = [&](size_t k) {
            if (k == std::string::npos) return false;
            for (const char* c : cmp) {
                if (isPunct(k, c)) return true;
            }
            return isWord(k, "LIKE") || isWord(k, "GLOB");
        };
        if (isCmp(p) && prev(p) != std::string::npos && t_[prev(p)].kind == Sql1Tk::Ident) {
            column = t_[prev(p)].text;
        } else if (isCmp(n) && t_[next(n)].kind == Sql1Tk::Ident) {
            column = t_[next(n)].text;
        } else if (valuesOpen != std::string::npos && i > valuesOpen && depth_[i] == depth_[valuesOpen] + 1) {
            size_t item = 0;
            for (size_t k = next(valuesOpen); k < i; k = next(k)) {
                if (isPunct(k, ",") && depth_[k] == depth_[i]) item++;
            }
            if (item < insertCols.size()) column = insertCols[item];
        }
        const SQL1_DialColumn* c = out_->table != nullptr && !column.empty() ? out_->table->column(column) : nullptr;
        if (c != nullptr) {
            out_->markers.push_back({c->name, c->type, c->maxLength});
        } else {
            out_->markers.push_back({column, SQL1_T_VARCHAR, 256});
        }
    }
}

// Refuses literals longer than the character column they go into.
int Translator::checkLiterals() {
    if (out_->table == nullptr) return SQL1_OK;
    auto check = [&](const std::string& column, size_t k) -> int {
        const SQL1_DialColumn* c = out_->table->column(column);
        const Sql1Token& v = t_[k];
        if (c == nullptr || !SQL1_IsCharType(c->type) || (v.kind != Sql1Tk::String && v.kind != Sql1Tk::Number)) return SQL1_OK;
        size_t len = v.kind == Sql1Tk::String ? v.value.size() : v.text.size();
        if (len <= c->maxLength) return SQL1_OK;
        return fail(SQL1_ST_TOOLONG, "value of " + std::to_string(len) + " bytes for column " + c->name + " of " +
                                         std::to_string(c->maxLength));
    };
    if (out_->kind == SQL1_StmtKind::Insert) {
        std::vector<std::string> cols;
        size_t open = std::string::npos;
        int rc = insertColumns(&cols, &open);
        if (rc != SQL1_OK || open == std::string::npos) return rc;
        size_t item = 0;
        size_t start = next(open);
        for (size_t k = start; t_[k].kind != Sql1Tk::End; k = next(k)) {
            bool close = isPunct(k, ")") && depth_[k] == depth_[open];
            bool comma = isPunct(k, ",") && depth_[k] == depth_[open] + 1;
            if (!close && !comma) continue;
            // the item spans start .. k-1; only a single literal is checked
            if (start != k && next(start) == k && item < cols.size() && (rc = check(cols[item], start)) != SQL1_OK) {
                return rc;
            }
            item++;
            start = next(k);
            if (close) break;
        }
    } else if (out_->kind == SQL1_StmtKind::Update) {
        for (size_t k = 0; k + 2 < t_.size(); k++) {
            if (t_[k].deleted || depth_[k] != 0 || t_[k].kind != Sql1Tk::Ident) continue;
            size_t eq = next(k);
            size_t v = next(eq);
            size_t after = next(v);
            size_t before = prev(k);
            bool assign = before != std::string::npos && (isWord(before, "SET") || isPunct(before, ","));
            if (assign && isPunct(eq, "=") && (isPunct(after, ",") || isWord(after, "WHERE") || clauseEnd(after))) {
                int rc = check(t_[k].text, v);
                if (rc != SQL1_OK) return rc;
            }
            if (isWord(k, "WHERE")) break;
        }
    }
    return SQL1_OK;
}

// For a SELECT on an action table: INSERT INTO table (c...) VALUES (v...)
// from WHERE c = v AND ... (nothing when the clause has another shape).
void Translator::actionRecord() {
    if (out_->kind != SQL1_StmtKind::Select || out_->table == nullptr || out_->table->actionColumn.empty()) return;
    size_t where = std::string::npos;
    for (size_t k = refs_.front().index + 1; k < t_.size() && where == std::string::npos; k++) {
        if (!t_[k].deleted && depth_[k] == 0 && isWord(k, "WHERE")) where = k;
    }
    if (where == std::string::npos) return;
    std::string cols, vals;
    size_t markers = 0;
    auto marker = [&] { return pg_ ? "$" + std::to_string(markers) : std::string("?"); };
    bool command = false;
    for (size_t k = next(where);; k = next(k)) {
        size_t eq = next(k), v = next(eq), after = next(v);
        const Sql1Token& val = t_[v];
        const SQL1_DialColumn* c = t_[k].kind == Sql1Tk::Ident ? out_->table->column(t_[k].text) : nullptr;
        bool isValue = val.kind == Sql1Tk::String || val.kind == Sql1Tk::Number || val.kind == Sql1Tk::Param;
        if (c == nullptr || !isPunct(eq, "=") || !isValue) return;
        if (val.kind == Sql1Tk::Param) markers++;
        cols += (cols.empty() ? "" : ", ") + c->name;
        vals += (vals.empty() ? "" : ", ") +
                (val.kind == Sql1Tk::String ? quote(val.value) : val.kind == Sql1Tk::Param ? marker() : val.text);
        if (Sql1_Ieq(c->name, out_->table->actionColumn)) command = true;
        if (clauseEnd(after)) break;
        if (!isWord(after, "AND")) return;
        k = after;
    }
    if (!command || markers != out_->markers.size()) return;  // no command, or markers elsewhere
    out_->record = "INSERT INTO \"" + out_->table->name + "\" (" + cols + ") VALUES (" + vals + ")";
}

// PostgreSQL: LIKE ignores case and has no escape character, as in SQLite
// (an ESCAPE clause of the statement's own is kept).
void Translator::pgLike() {
    for (size_t i = 0; i + 1 < t_.size(); i++) {
        if (t_[i].deleted || !isWord(i, "LIKE")) continue;
        size_t pattern = next(i);
        size_t after = next(pattern);
        bool single = at(pattern).kind == Sql1Tk::String || at(pattern).kind == Sql1Tk::Param;
        bool operand = at(after).kind == Sql1Tk::Punct && at(after).text != ")" && at(after).text != "," &&
                       at(after).text != ";";
        if (single && !operand && !isWord(after, "ESCAPE")) t_[pattern].after += " ESCAPE ''";
    }
}

// PostgreSQL: the outer select's items get the names SQLite gives them. A
// column keeps its own (the store maps it back to the declared case); an
// alias keeps the case it is written in; an expression is named by its
// text as SQLite sees it.
void Translator::pgNames() {
    if (out_->kind != SQL1_StmtKind::Select) return;
    static const char* const notAlias[] = {"NULL", "END", "TRUE", "FALSE"};
    static const char* const keywords[] = {"IS", "NOT", "AND", "OR", "LIKE", "IN", "BETWEEN", "ELSE",
                                           "THEN", "WHEN", "CASE", "DISTINCT", "ALL", "AS", "SELECT"};
    auto oneOf = [&](size_t k, const auto& words) {
        for (const char* w : words) {
            if (isWord(k, w)) return true;
        }
        return false;
    };
    std::vector<size_t> item;
    auto finish = [&] {
        if (item.empty()) return;
        size_t n = item.size(), last = item[n - 1];
        const Sql1Token& l = t_[last];
        bool column = (n == 1 && (l.kind == Sql1Tk::Ident || l.kind == Sql1Tk::QIdent || isPunct(last, "*"))) ||
                      (n == 3 && isPunct(item[1], ".") && (l.kind == Sql1Tk::Ident || isPunct(last, "*")));
        bool named = n >= 2 && l.kind == Sql1Tk::Ident && !oneOf(last, notAlias) &&
                     (isWord(item[n - 2], "AS") || isPunct(item[n - 2], ")") || at(item[n - 2]).kind == Sql1Tk::String ||
                      at(item[n - 2]).kind == Sql1Tk::Number ||
                      (at(item[n - 2]).kind == Sql1Tk::Ident && !oneOf(item[n - 2], keywords)));
        if (named) {
            t_[last].replace = "\"" + l.text + "\"";
            t_[last].replaced = true;
        } else if (!column) {
            std::string span = renderRange(item[0], last + 1, false);
            size_t lead = span.find_first_not_of(" \t\r\n");
            span = lead == std::string::npos ? "" : span.substr(lead);
            std::string name;
            for (char c : span) name += c == '"' ? std::string("\"\"") : std::string(1, c);
            t_[last].after += " AS \"" + name + "\"";
        }
        item.clear();
    };
    for (size_t i = next(0); t_[i].kind != Sql1Tk::End; i = next(i)) {
        if (depth_[i] != 0) {
            item.push_back(i);
            continue;
        }
        if (isWord(i, "FROM") || isWord(i, "WHERE") || (clauseEnd(i) && !isPunct(i, ")"))) break;
        if (isPunct(i, ",")) {
            finish();
        } else if (!(item.empty() && (isWord(i, "DISTINCT") || isWord(i, "ALL")))) {
            item.push_back(i);
        }
    }
    finish();
}

// The text of tokens first .. end-1 in the SQLite or the PostgreSQL form.
std::string Translator::renderRange(size_t first, size_t end, bool pg) const {
    std::string s;
    size_t param = 0;
    for (size_t i = 0; i < first; i++) {
        if (!t_[i].deleted && t_[i].kind == Sql1Tk::Param) param++;
    }
    for (size_t i = first; i < end; i++) {
        const Sql1Token& tok = t_[i];
        s += tok.before;
        if (tok.deleted) continue;
        s += tok.space;
        if (tok.replaced || !tok.replace.empty()) {
            s += tok.replace;
        } else if (tok.kind == Sql1Tk::String) {
            s += quote(tok.value);
        } else if (!pg) {
            s += tok.text;
        } else if (tok.kind == Sql1Tk::Param) {
            s += "$" + std::to_string(++param);
        } else if (tok.kind == Sql1Tk::Blob) {
            s += "'\\x" + tok.text.substr(2, tok.text.size() - 3) + "'::bytea";
        } else if (isPunct(i, "==")) {
            s += "=";
        } else if (isWord(i, "LIKE")) {
            s += "ILIKE";
        } else if (isWord(i, "IFNULL") && isPunct(i + 1, "(")) {
            s += "COALESCE";
        } else {
            s += tok.text;
        }
        if (pg) s += tok.after;
    }
    return s;
}

int Translator::run(const char* text) {
    int rc = Sql1_Tokenize(text, &t_, &out_->error);
    if (rc != SQL1_OK) return rc;
    rc = computeDepth() ? statementKind() : fail(SQL1_ST_SYNTAX, "parentheses do not pair up");
    for (size_t i = 0; rc == SQL1_OK && i + 1 < t_.size(); i++) {
        if (isPunct(i, ";") && t_[i + 1].kind != Sql1Tk::End) rc = fail(SQL1_ST_SYNTAX, "one statement at a time");
    }
    if (rc == SQL1_OK && pg_) rc = pgRefusals();
    if (rc == SQL1_OK) rc = resolveNames();
    if (rc == SQL1_OK) rc = collectParmas();
    if (rc == SQL1_OK) rc = mainTable();
    if (rc == SQL1_OK) rc = checkLiterals();
    if (rc == SQL1_OK) {
        typeMarkers();
        actionRecord();
        if (pg_) {
            pgLike();
            pgNames();
        }
        out_->sql = render();
    }
    return rc;
}

}  // namespace

const SQL1_DialColumn* SQL1_DialTable::column(std::string_view columnName) const {
    for (const SQL1_DialColumn& c : columns) {
        if (Sql1_Ieq(c.name, columnName)) return &c;
    }
    return nullptr;
}

int SQL1_Translate(const char* text, const SQL1_DialDictionary& dict, const std::string& hubNode,
                   SQL1_Translation* out, SQL1_Dialect dialect) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    *out = SQL1_Translation{};
    int rc = SQL1_ST_BADARG;
    if (text != nullptr) {
        Translator tr(dict, hubNode, out, dialect);
        rc = tr.run(text);
    }
    if (rc != SQL1_OK && (ras & RAS1_STATE)) RAS1_Printf(RAS1_THIS, __LINE__, "translation failed %d: %s", rc, out->error.c_str());
    if (rc == SQL1_OK && (ras & RAS1_STATE)) RAS1_Printf(RAS1_THIS, __LINE__, "translated: %s", out->sql.c_str());
    return flow.rc(rc);
}

bool SQL1_IsCharType(int16_t type) {
    return type == SQL1_T_VARCHAR || type == SQL1_T_CHAR || type == SQL1_T_NVARCHAR || type == SQL1_T_NCHAR ||
           type == SQL1_T_DECIMAL;
}

void SQL1_TypeFromDecl(const char* decl, uint16_t dfltLength, int16_t* type, uint16_t* maxLength) {
    // Longest names first where one is a prefix of another (NVARCHAR / NCHAR).
    static const struct {
        const char* name;
        int16_t type;
        uint16_t size;  // fixed size; 0: the declared (n)
    } table[] = {
        {"NVARCHAR", SQL1_T_NVARCHAR, 0}, {"NCHAR", SQL1_T_NCHAR, 0},       {"VARCHAR", SQL1_T_VARCHAR, 0},
        {"CHARACTER", SQL1_T_CHAR, 0},    {"CHAR", SQL1_T_CHAR, 0},         {"USMALLINT", SQL1_T_USMALLINT, 2},
        {"SMALLINT", SQL1_T_SMALLINT, 2}, {"UINTEGER", SQL1_T_UINTEGER, 4}, {"UBIGINT", SQL1_T_UBIGINT, 8},
        {"BIGINT", SQL1_T_BIGINT, 8},     {"INTEGER", SQL1_T_INTEGER, 4},   {"INT", SQL1_T_INTEGER, 4},
        {"DOUBLE", SQL1_T_DOUBLE, 8},     {"REAL", SQL1_T_DOUBLE, 8},       {"FLOAT", SQL1_T_DOUBLE, 8},
        {"DECIMAL", SQL1_T_DECIMAL, 0},   {"NUMERIC", SQL1_T_DECIMAL, 0},   {"BLOB", SQL1_T_BINARY, 0},
    };
    *type = SQL1_T_VARCHAR;
    *maxLength = dfltLength;
    if (decl == nullptr) return;
    while (std::isspace(static_cast<unsigned char>(*decl))) decl++;
    for (const auto& e : table) {
        size_t n = std::strlen(e.name);
        if (strncasecmp(decl, e.name, n) != 0 || Sql1_IdentChar(decl[n])) continue;
        *type = e.type;
        if (e.size != 0) {
            *maxLength = e.size;
            return;
        }
        const char* p = std::strchr(decl + n, '(');
        long len = p != nullptr ? std::strtol(p + 1, nullptr, 10) : 0;
        if (e.type == SQL1_T_DECIMAL) len = (len > 0 ? len : 15) + 2;  // digits, sign, point
        if (len <= 0) len = e.type == SQL1_T_CHAR || e.type == SQL1_T_NCHAR ? 1 : dfltLength;
        *maxLength = static_cast<uint16_t>(len > 65535 ? 65535 : len);
        return;
    }
}

std::string SQL1_PgSchema(const std::string& ddl) {
    static const struct {
        const char* from;
        const char* to;
    } types[] = {
        {"NVARCHAR", "VARCHAR"}, {"NCHAR", "VARCHAR"},    {"CHARACTER", "VARCHAR"},    {"CHAR", "VARCHAR"},
        {"USMALLINT", "INTEGER"}, {"UINTEGER", "BIGINT"}, {"UBIGINT", "NUMERIC(20)"},  {"DOUBLE", "DOUBLE PRECISION"},
        {"REAL", "DOUBLE PRECISION"}, {"FLOAT", "DOUBLE PRECISION"}, {"BLOB", "BYTEA"},
    };
    std::string out;
    size_t i = 0;
    while (i < ddl.size()) {
        char c = ddl[i];
        if (c == '\'' || c == '"') {
            std::string v;
            size_t e = Sql1_ReadQuoted(ddl, i, &v);
            e = e == std::string::npos ? ddl.size() : e;
            out.append(ddl, i, e - i);
            i = e;
        } else if (ddl.compare(i, 2, "--") == 0) {
            size_t e = ddl.find('\n', i);
            e = e == std::string::npos ? ddl.size() : e;
            out.append(ddl, i, e - i);
            i = e;
        } else if (Sql1_IdentStart(c)) {
            size_t b = i;
            while (i < ddl.size() && Sql1_IdentChar(ddl[i])) i++;
            std::string_view word(ddl.data() + b, i - b);
            const char* to = nullptr;
            for (const auto& t : types) {
                if (Sql1_Ieq(word, t.from)) to = t.to;
            }
            // DOUBLE PRECISION is already PostgreSQL's.
            size_t k = i;
            while (k < ddl.size() && std::isspace(static_cast<unsigned char>(ddl[k]))) k++;
            if (to != nullptr && Sql1_Ieq(word, "DOUBLE") && ddl.size() - k >= 9 && strncasecmp(ddl.c_str() + k, "PRECISION", 9) == 0)
                to = nullptr;
            out += to != nullptr ? std::string(to) : std::string(word);
        } else {
            out.push_back(c);
            i++;
        }
    }
    return out;
}

