// Fixture of the tests of the special requests: a real hub store registered
// as the local server, its hub, the request engine and catalog, a file
// directory of its own, and SOAP posts through WSQL_ParsePostRequest with
// the HTTP double that keeps what would be sent.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bss1/bss1.h"
#include "hub/hub.h"
#include "request/dispatch.h"
#include "ksh/request/dispatch_double.h"
#include "request/sql_request.h"
#include "server/hub_list.h"
#include "core/text_util.h"
#include "ras1/ras1.h"
#include "sql1/sql1.h"

namespace spc {

inline std::string sourceDir() {
    const char* s = std::getenv("CSIT_SOURCE_DIR");
    return s ? s : ".";
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Occurrences are counted without overlap, because each search resumes past the end of the
// previous match: countOf("aaaa", "aa") finds matches at 0 and 2 and returns 2, not 3.
inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// These are the user and password that SetUp registers with SQL1_SetUser, so requests that carry
// them act as that user.
inline std::string creds() { return "<userid>ops</userid><password>secret</password>"; }

// A CT_Get of one situation's name; its rows read <SITNAME>ZAG_CPU_Busy</SITNAME>.
inline std::string sitGet() {
    return "<CT_Get><table>O4SRV.TSITDESC</table><column>SITNAME</column>"
           "<filter>SITNAME;EQ;ZAG_CPU_Busy</filter>" + creds() + "</CT_Get>";
}

// The body of a successful SOAP response (between the envelope's success
// element), or a text saying what came instead.
inline std::string soapBody(const PrsHttp& h) {
    // The search first finds the start of the success element and then its closing '>', so any
    // attributes on the element are skipped. The body is the text between that '>' and the closing
    // tag. If either end is missing, the whole sent text is returned inside a message, so a
    // failing expectation shows what came back instead.
    size_t at = h.sent.find("<SOAP-CHK:Success");
    size_t from = at == std::string::npos ? std::string::npos : h.sent.find('>', at);
    size_t to = h.sent.find("</SOAP-CHK:Success>");
    if (from == std::string::npos || to == std::string::npos) return "(no success envelope: " + h.sent + ")";
    return h.sent.substr(from + 1, to - from - 1);
}

inline std::string readAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SpecialTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The attribute library path and the hash mode are put in the
    // environment before the catalog is fetched and the request engine is initialised.
    // TearDownTestSuite calls terminate to match the initialize made here.
    static void SetUpTestSuite() {
        setenv("CT_ATTRLIB", (sourceDir() + "/data/attrlib").c_str(), 1);
        setenv("SQL1_PWHASH", "min", 1);
        ASSERT_NE(WSQL_GetCatalog(), nullptr);
        ASSERT_EQ(WSQL_Request::initialize(), 0);
    }
    static void TearDownTestSuite() { WSQL_Request::terminate(); }

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the name of the new
        // directory. Each test therefore gets its own tree, which TearDown removes.
        char tmpl[] = "/tmp/kshspc_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        html = dir + "/HTML";
        ASSERT_EQ(mkdir(html.c_str(), 0700), 0);
        // The counter is static, so it is shared by every test in the process. Each test therefore
        // registers its server under a new name (SPCHUB1, SPCHUB2, ...), even though each store
        // lives in its own directory.
        static int serial = 0;
        lms = "SPCHUB" + std::to_string(++serial);
        store = dir + "/hub.db";
        SQL1_StoreOptions o;
        std::string data = sourceDir() + "/data/store";
        // dataDir points into the local string data, which exists only until SetUp returns.
        // Registration happens within that time.
        o.dataDir = data.c_str();
        o.adminPassword = "adminpw";
        o.minimalHash = 1;
        o.validate = 1;
        o.local = 1;
        ASSERT_EQ(SQL1_RegisterServer(lms.c_str(), store.c_str(), &o), 0);
        ASSERT_EQ(SQL1_SetUser(store.c_str(), "ops", "secret", 1, 1), 0);
        setenv("KSH_DIRECTORY", html.c_str(), 1);
        WSQL_SetFileDirectory(html.c_str());
        // The hub is built only after its server and user are registered and the file directory is
        // set.
        hub = std::make_unique<WSQL_Hub>(lms.c_str(), "soap", "soap", nullptr);
        // The snapshot files go to the current directory.
        ASSERT_NE(getcwd(previousDir, sizeof previousDir), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        // The hub is released before the process leaves the directory that holds its store and
        // deletes it.
        hub.reset();
        ASSERT_EQ(chdir(previousDir), 0);
        // The path is single-quoted for the shell. mkdtemp fills the template with letters and
        // digits only.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    // A file of the file directory.
    void file(const std::string& name, const std::string& text) {
        std::ofstream(html + "/" + name, std::ios::binary) << text;
    }

    // The inner text is wrapped in an element named after method, then in a SOAP envelope, and the
    // result is posted.
    std::unique_ptr<PrsHttp> post(const std::string& method, const std::string& inner) {
        return postDoc(soapEnvelope("<" + method + ">" + inner + "</" + method + ">"));
    }
    // The returned PrsHttp keeps what the handler would have sent in its sent text, which soapBody
    // reads. The handler's return code is kept in lastRc.
    std::unique_ptr<PrsHttp> postDoc(const std::string& doc) {
        auto http = std::make_unique<PrsHttp>("", doc);
        lastRc = WSQL_ParsePostRequest(http.get(), hub.get());
        return http;
    }

    // Opens the store read-only with sqlite directly, bypassing the hub, and returns every row as
    // text, with NULL columns written "(null)". Failures are reported with EXPECT, so the test
    // goes on running. If prepare fails, st stays null and the result is empty.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "(null)");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::string dir, html, lms, store;
    std::unique_ptr<WSQL_Hub> hub;
    char previousDir[4096] = {};
    // lastRc stays -1 until the first post.
    int lastRc = -1;
};

}  // namespace spc
