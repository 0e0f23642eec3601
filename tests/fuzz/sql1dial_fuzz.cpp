// Fuzz target: the SQL dialect translator. Arbitrary text must never crash
// the translator, and a text it accepts must come out as exactly one
// statement: whatever a client writes into literals, the translation never
// carries a second statement past the first.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "sql_client/sql1.h"
#include "sql_dialect/sql1dial.h"

namespace {

class Dict : public SQL1_DialDictionary {
public:
    Dict() {
        add({"O4SRV.TSITDESC", "", false, "", {{"SITNAME", 452, 32}, {"TEXT", 1018, 64}, {"PDT", 1018, 200}}, ""});
        add({"O4SRV.TOBJACCL", "", false, "", {{"OBJNAME", 452, 32}, {"NODEL", 452, 32}}, ""});
        add({"ZAG.CPU", "ORIGINNODE", true, "ZAG.CPU_HIST",
             {{"ORIGINNODE", 452, 32}, {"CPUID", 500, 2}, {"BUSYPCT", 496, 4}}, ""});
        add({"ZAG.CPU_HIST", "", false, "",
             {{"WRITETIME", 452, 16}, {"ORIGINNODE", 452, 32}, {"CPUID", 500, 2}, {"BUSYPCT", 496, 4}}, ""});
        add({"O4SRV.CLACTLCL", "", false, "", {{"ACTSECURE", 452, 10}, {"CLCMD", 448, 200}}, "CLCMD"});
    }
    const SQL1_DialTable* find(std::string_view name) const override {
        std::string u(name);
        for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        auto it = tables_.find(u);
        return it == tables_.end() ? nullptr : &it->second;
    }
    const std::map<std::string, SQL1_DialTable>& tables() const { return tables_; }

private:
    void add(SQL1_DialTable t) { tables_[t.name] = std::move(t); }
    std::map<std::string, SQL1_DialTable> tables_;
};

const Dict& dict() {
    static Dict d;
    return d;
}

// The offset just past the first statement of SQLite text `sql`: its first
// ';' outside literals, quoted names and comments (the text's end when
// there is none). Follows the store's tokenizer: '...', "...", `...` with
// doubled quotes, [...], -- to the line's end and /* to */.
size_t firstStatementEnd(const std::string& sql) {
    for (size_t i = 0; i < sql.size(); i++) {
        char c = sql[i];
        if (c == ';') return i + 1;
        if (c == '\'' || c == '"' || c == '`') {
            for (i++; i < sql.size() && !(sql[i] == c && (i + 1 >= sql.size() || sql[i + 1] != c)); i++)
                if (sql[i] == c) i++;  // a doubled quote
        } else if (c == '[') {
            i = sql.find(']', i);
        } else if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? e : e + 1;
        }
        if (i == std::string::npos) break;
    }
    return sql.size();
}

bool onlyBlanks(const std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); i++)
        if (!isspace(static_cast<unsigned char>(s[i])) && s[i] != ';') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // the dialect is NUL-terminated text
    SQL1_Translation tr;
    if (SQL1_Translate(text.c_str(), dict(), "HUB_X", &tr) != SQL1_OK) return 0;
    size_t end = firstStatementEnd(tr.sql);
    if (!onlyBlanks(tr.sql, end)) {
        fprintf(stderr, "translation carries a second statement:\n  in:  %s\n  out: %s\n", text.c_str(), tr.sql.c_str());
        abort();
    }
    return 0;
}
