// The scripted support-library double (see kuidouble.h).
#include "kuidouble.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linked_list.h"
#include "kuisupport.h"

namespace {

// This is one process-wide state. kuiResetFake replaces it with a default-built one.
KuiFakeServer fakeServer;

// Copies the string into malloc memory, including its terminating NUL.
char* mallocCopy(const std::string& s) {
    char* c = static_cast<char*>(malloc(s.size() + 1));
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// A forced result for the next look-up of `kind`, or -1.
int forcedResult(const std::string& kind) {
    // Takes the front value off the list, so {0, 7} answers the next two look-ups of that kind in
    // turn. A missing or empty list returns -1, and the look-up then answers from the fake's data.
    auto it = fakeServer.forced.find(kind);
    if (it == fakeServer.forced.end() || it->second.empty()) return -1;
    int rc = it->second.front();
    it->second.erase(it->second.begin());
    return rc;
}

}  // namespace

KuiFakeServer& kuiFake() { return fakeServer; }
void kuiResetFake() { fakeServer = KuiFakeServer(); }

std::vector<std::string> KuiFakeServer::sent(const std::string& prefix) const {
    std::vector<std::string> out;
    // The comparison starts at offset 0, so only statements that begin with prefix match. An empty
    // prefix matches every statement.
    for (const std::string& s : statements)
        if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
    return out;
}

// --- the doubled calls

int issueSoapRequest(void*, const char* sql, int, char** reply, int* replyLength) {
    // The statement is recorded before it is answered, so failing statements also appear in
    // sent().
    fakeServer.statements.push_back(sql);
    *reply = nullptr;
    for (KuiScript& s : fakeServer.scripts) {
        // Scripts are tried in order. A script whose uses count has reached 0 is spent and
        // skipped, while -1 is never counted down. A nonzero rc is returned with the reply left
        // null. A statement that no script matches gets the insert reply.
        if (s.uses == 0 || strstr(sql, s.match.c_str()) == nullptr) continue;
        if (s.uses > 0) s.uses--;
        if (s.rc != 0) return s.rc;
        *reply = mallocCopy(s.reply);
        if (replyLength) *replyLength = (int)s.reply.size();
        return 0;
    }
    *reply = mallocCopy(kuiInsertReply());
    return 0;
}

int getSitNamefromTNAME(void*, char*, char**, const char* fullName, char* shortName) {
    fakeServer.lookups.push_back(std::string("TNAME:") + fullName);
    // The short name is cleared first, so a forced or absent answer leaves it empty. The copy is
    // bounded by KUI_SHORTNAME_SIZE.
    shortName[0] = '\0';
    int forced = forcedResult("TNAME");
    if (forced >= 0) return forced;
    auto it = fakeServer.longNames.find(fullName);
    if (it == fakeServer.longNames.end()) return KUI_ABSENT;
    snprintf(shortName, KUI_SHORTNAME_SIZE, "%s", it->second.c_str());
    return 0;
}

int checkSitExistsinTSITDESC(void*, char*, char**, const char* name) {
    fakeServer.lookups.push_back(std::string("TSITDESC:") + name);
    int forced = forcedResult("TSITDESC");
    if (forced >= 0) return forced;
    return fakeServer.situations.count(name) ? 0 : KUI_ABSENT;
}

int checkUADVISORSituation(void*, char*, char**, const char* baseShortName, const char* baseName) {
    fakeServer.lookups.push_back(std::string("UADVISOR:") + baseShortName);
    int forced = forcedResult("UADVISOR");
    if (forced >= 0) return forced;
    // A UADVISOR prefix on either name gives KUI_BADINPUT before the existence check is made.
    if (strncmp(baseShortName, "UADVISOR", 8) == 0 || strncmp(baseName, "UADVISOR", 8) == 0) return KUI_BADINPUT;
    return fakeServer.situations.count(baseShortName) ? 0 : KUI_ABSENT;
}

int getVemsVersion(void*, char*, char**, char** version) {
    fakeServer.lookups.push_back("VERSION");
    *version = &fakeServer.version[0];
    return 0;
}

int GetEventID(LinkedList* list, void*) {
    fakeServer.lookups.push_back("EVENTS");
    if (fakeServer.eventRc != 0) return fakeServer.eventRc;
    for (const std::string& e : fakeServer.events)
        if (list->AppendEntry(strdup(e.c_str())) != 0) return KUI_INTERNAL;
    return 0;
}

// The counter is incremented before formatting, so the first identifier is "ID00000000000001": ID
// followed by a 14-digit, zero-padded number.
void getUUID(char* buf) { snprintf(buf, KUI_UUID_SIZE, "ID%014d", ++fakeServer.uuids); }

void displayMsg(const char* id, int, const char*, int, int, int) {
    // A pending detail is attached after " | " and then cleared, so it belongs to exactly one
    // displayed message.
    fakeServer.displayed.push_back(id + (fakeServer.detail.empty() ? "" : " | " + fakeServer.detail));
    fakeServer.detail.clear();
}

void setResultDetail(const char* text) { fakeServer.detail = text ? text : ""; }

char getUserAuthorization() { return 'Y'; }
