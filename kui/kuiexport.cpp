// kuiexport: the exportsit entry, its options and its run.
#include "kuiexport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kuiexpfile.h"
#include "kuisql.h"
#include "kuistate.h"
#include "kuisupport.h"
#include "base/bss1file.h"
#include "recovery/pfm1.h"
#include "trace/ras1.h"

RAS1_UNIT("kuiexport");

namespace {

const char kMessages[] = "kuiexportsitErr.xml";

// Results of the run's steps.
enum : int {
    kDone = 0,
    kFailed = 1,   // some situation was not exported; the run goes on
    kStopped = 2,  // the server failed: the run ends
};

struct ExportArgs {
    std::vector<std::string> names;
    bool all = false;
    std::string output;  // -o
    std::string folder;  // -d
    bool usable = true;
};

ExportArgs parse(int argc, char** argv) {
    ExportArgs a;
    for (int i = 2; argv && i < argc && argv[i]; i++) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc && argv[i + 1];
        if (strcmp(arg, "--all") == 0)
            a.all = true;
        else if ((strcmp(arg, "-s") == 0 || strcmp(arg, "--situation") == 0) && hasValue)
            a.names.push_back(argv[++i]);
        else if ((strcmp(arg, "-o") == 0 || strcmp(arg, "--output") == 0) && hasValue && a.output.empty())
            a.output = argv[++i];
        else if ((strcmp(arg, "-d") == 0 || strcmp(arg, "--directory") == 0) && hasValue && a.folder.empty())
            a.folder = argv[++i];
        else
            a.usable = false;
    }
    if (a.all == !a.names.empty()) a.usable = false;  // one of -s and --all
    if (!a.output.empty() && !a.folder.empty()) a.usable = false;
    if (!a.output.empty() && a.names.size() != 1) a.usable = false;
    if (a.all && a.folder.empty()) a.usable = false;
    if (a.names.size() > 1 && a.folder.empty()) a.usable = false;
    return a;
}

// Sends `st`; 0 with the values of the reply's first `columns` columns, row
// after row (none when the table is empty); kStopped when the server did not
// answer with a table.
int selectRows(void* ctx, const KUI_Statement& st, int columns, std::vector<std::string>* out) {
    int ras = RAS1_Sync(RAS1_THIS);
    out->clear();
    char* reply = nullptr;
    int rc = kuiSend(ctx, st, &reply);
    if (rc == 0 && !strstr(reply, "</TABLE>")) rc = KUIR_SERVER;
    char** values = nullptr;
    int count = 0;
    int prc = rc == 0 ? parseSoapResponseIntoArray(reply, &count, columns, &values) : 0;
    if (rc == 0 && prc != 0 && prc != KUI_NOROWS) rc = KUIR_INTERNAL;
    for (int i = 0; rc == 0 && i < count; i++) out->push_back(values[i]);
    releaseSoapResponseArray(values, count);
    free(reply);
    if (rc != 0) KUI_TRACE_ERROR(ras, "The query [%s] failed (%d)", st.text(), rc);
    return rc == 0 ? kDone : kStopped;
}

// The short name of `name`: itself when TSITDESC has it, else the short
// name of the long name in TNAME; "" when the hub knows neither.
int resolve(void* ctx, char* msgBuf, const std::string& name, std::string* shortName) {
    shortName->clear();
    int rc = checkSitExistsinTSITDESC(ctx, msgBuf, nullptr, name.c_str());
    if (rc == 0) *shortName = name;
    if (rc != 0 && rc != KUI_ABSENT) return kStopped;
    if (!shortName->empty()) return kDone;
    char found[KUI_SHORTNAME_SIZE] = "";
    rc = getSitNamefromTNAME(ctx, msgBuf, nullptr, name.c_str(), found);
    if (rc == 0) *shortName = found;
    return rc == 0 || rc == KUI_ABSENT ? kDone : kStopped;
}

// Reads every row of situation `shortName` into *s.
int readSituation(void* ctx, char* msgBuf, const std::string& shortName, KuiExported* s) {
    std::vector<std::string> v;
    KUI_Statement st(msgBuf);
    st.add("SELECT ");
    for (int c = 0; c < KUI_EXPORT_COLUMN_COUNT; c++) st.add(c ? "," : "").add(KUI_EXPORT_COLUMNS[c]);
    st.add(" FROM O4SRV.TSITDESC WHERE SITNAME = \"").addQuotedOutsideCdata(shortName.c_str()).add("\"");
    int rc = selectRows(ctx, st, KUI_EXPORT_COLUMN_COUNT, &v);
    if (rc == kDone && v.size() != (size_t)KUI_EXPORT_COLUMN_COUNT) rc = kStopped;  // taken away meanwhile
    for (int c = 0; rc == kDone && c < KUI_EXPORT_COLUMN_COUNT; c++)
        s->columns.emplace_back(KUI_EXPORT_COLUMNS[c], v[c]);
    KUI_Statement names(msgBuf);
    names.add("SELECT FULLNAME FROM O4SRV.TNAME WHERE ID = \"").addQuotedOutsideCdata(shortName.c_str()).add("\"");
    if (rc == kDone) rc = selectRows(ctx, names, 1, &v);
    if (rc == kDone && !v.empty()) s->fullName = v[0];
    KUI_Statement dist(msgBuf);
    dist.add("SELECT NODEL FROM O4SRV.TOBJACCL WHERE OBJNAME = \"").addQuotedOutsideCdata(shortName.c_str());
    dist.add("\" AND SYSTEM.PARMA('QIBNODE', 'QPANOSCOPE', 32)");
    if (rc == kDone) rc = selectRows(ctx, dist, 1, &s->targets);
    KUI_Statement slots(msgBuf);
    slots.add("SELECT ");
    for (int c = 0; c < KUI_SLOT_COLUMN_COUNT; c++) slots.add(c ? "," : "").add(KUI_SLOT_COLUMNS[c]);
    slots.add(" FROM O4SRV.EVNTMAP WHERE ID = \"").addQuotedOutsideCdata(shortName.c_str()).add("\"");
    if (rc == kDone) rc = selectRows(ctx, slots, KUI_SLOT_COLUMN_COUNT, &v);
    for (size_t r = 0; rc == kDone && r + KUI_SLOT_COLUMN_COUNT <= v.size(); r += KUI_SLOT_COLUMN_COUNT)
        s->slots.emplace_back(v.begin() + (long)r, v.begin() + (long)(r + KUI_SLOT_COLUMN_COUNT));
    return rc;
}

void show(const std::string& coded) { displayMsg(coded.c_str(), 0, kMessages, 1, 0, 1); }

struct Run {
    void* ctx;
    char* msgBuf;
    const ExportArgs& args;
    std::string lastCoded;  // the outcome of the last situation, as a coded message
    int failed = 0;
};

// Exports one situation. Its outcome goes to run.lastCoded.
int exportOne(Run& run, const std::string& name) {
    int ras = RAS1_Sync(RAS1_THIS);
    std::string shortName;
    int rc = resolve(run.ctx, run.msgBuf, name, &shortName);
    if (rc == kDone && shortName.empty()) {
        run.lastCoded = "102E@S@2@" + name + "@HP";
        return kFailed;
    }
    KuiExported s;
    if (rc == kDone) rc = readSituation(run.ctx, run.msgBuf, shortName, &s);
    if (rc != kDone) return rc;
    const std::string text = kuiExportText(s);
    std::string target = run.args.output;
    if (!run.args.folder.empty()) target = run.args.folder + "/" + kuiExportFileName(shortName);
    if (target.empty()) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        run.lastCoded = "101I@S@2@" + name + "@standard output";
        return kDone;
    }
    // A failed write leaves an earlier export of the same name as it was.
    if (int rc = BSS1_ReplaceFile(target.c_str(), text.data(), text.size(), 0644); rc != 0) {
        KUI_TRACE_ERROR(ras, "The file [%s] cannot be written: %s", target.c_str(), strerror(rc));
        run.lastCoded = "106E@C@1@" + target;
        return kFailed;
    }
    run.lastCoded = "101I@S@2@" + name + "@" + target;
    return kDone;
}

// The names of every situation on the hub.
int allNames(Run& run, std::vector<std::string>* names) {
    KUI_Statement st(run.msgBuf);
    st.add("SELECT SITNAME FROM O4SRV.TSITDESC");
    return selectRows(run.ctx, st, 1, names);
}

// The run after the option and login checks; its coded result in *coded.
int runExports(Run& run, std::string* coded) {
    std::vector<std::string> names = run.args.names;
    int rc = run.args.all ? allNames(run, &names) : kDone;
    const bool several = names.size() != 1 || run.args.all;
    for (size_t i = 0; rc != kStopped && i < names.size(); i++) {
        rc = exportOne(run, names[i]);
        if (rc == kFailed) run.failed++;
        if (several && rc != kStopped) show(run.lastCoded);
    }
    if (rc == kStopped)
        *coded = "108E@C";
    else if (!several)
        *coded = run.lastCoded;
    else if (run.failed)
        *coded = "104E@S@2@" + std::to_string(run.failed) + "@HP";
    else
        *coded = "103I@S@2@" + std::to_string(names.size()) + "@HP";
    return rc == kStopped || run.failed ? KUIR_FAIL : KUIR_OK;
}

}  // namespace

extern "C" int exportsit(int argc, char** argv, char* msgBuf, char** respSlot, int, void*, char* done, void*,
                         void* serverCtx) {
    RAS1_FLOW(flow);
    (void)respSlot;
    int rc = KUIR_INTERNAL;
    if (msgBuf) {
        std::string coded;
        rc = PFM1_Guard("exportsit", [&]() -> int {
            ExportArgs args = parse(argc, argv);
            if (!args.usable)
                coded = "105E@S";
            else if (!getUserAuthorization())
                coded = "107E@S";
            if (!coded.empty()) return KUIR_FAIL;
            Run run{serverCtx, msgBuf, args, "", 0};
            return runExports(run, &coded);
        });
        if (coded.empty()) coded = "108E@C";
        snprintf(msgBuf, KUI_MSGBUF_SIZE, "%s", coded.c_str());
    }
    if (done) *done = 'Y';
    return flow.rc(rc);
}
