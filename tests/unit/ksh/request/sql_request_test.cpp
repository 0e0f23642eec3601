// The request engine end to end over a real hub store, with the kit's fake
// HTTP object: rows landing in the store, the XML written, the refusal of an
// unknown store, persisted requests (handle, resume, expiry with a stepped
// clock), cancellation of a waiting asynchronous request, and many threads
// at once against one hub.
#include "request/sql_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/column.h"
#include "catalog/table.h"
#include "hub/hub.h"
#include "result_codes.h"
#include "support/gateway.h"
#include "support/temp_dir.h"
#include "xml_document.h"

using testkit::FakeHttp;
using testkit::FrozenClock;
using testkit::Record;
using testkit::Rows;

namespace {

bool wellFormed(const std::string& xml) {
    KSH_XML doc;
    return doc.parseMessage(xml.c_str(), static_cast<unsigned>(xml.size())) == 0;
}

// InitReq, Start and Fetch of `rec`: the request (owned by the caller), its
// first nonzero result in *rc.
WSQL_Request* startRequest(WSQL_Hub* hub, Record& rec, const char* action, FakeHttp* http, int* rc) {
    auto* req = new WSQL_Request(hub, http);
    *rc = req->InitReq(&rec.r, action);
    if (*rc == 0) *rc = req->Start();
    if (*rc == 0) *rc = req->Fetch(action, true);
    return req;
}

// The whole SOAP path of one request: start, Done, delete. Returns the
// first nonzero result.
int runRequest(WSQL_Hub* hub, Record& rec, const char* action, FakeHttp* http) {
    int rc = 0;
    WSQL_Request* req = startRequest(hub, rec, action, http, &rc);
    (void)req->Done(rc);
    delete req;
    return rc;
}

std::string tableHead(const char* table) {
    WSQL_Table* t = testkit::catalog()->GetTable(table);
    return std::string("<TABLE name=\"") + table + "\">\n<OBJECT>" + (t != nullptr ? t->ObjectName() : "?") +
           "</OBJECT>\n";
}

class KshReq : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testkit::catalog(), nullptr);
        setenv("KSH_REQUEST_EXPIRY", "120", 1);
        ASSERT_EQ(WSQL_Request::initialize(), 0);
        unsetenv("KSH_REQUEST_EXPIRY");
    }
    void TearDown() override {
        (void)WSQL_Request::terminate();
        EXPECT_EQ(WSQL_Request::requestCount(), 0u);
        hub.reset();
    }
    // A hub over a store of its own.
    WSQL_Hub& open(SQL1_StoreOptions options = {}) {
        store = std::make_unique<testkit::Store>("", options);
        hub = std::make_unique<WSQL_Hub>(store->lms(), "soap", "req", nullptr);
        return *hub;
    }
    // Runs `rec` on `on` (the store's hub when null) and expects `result`;
    // the body written. The fake stays in `last`.
    std::string run(Record& rec, const char* action, int result = 0, WSQL_Hub* on = nullptr) {
        last = std::make_unique<FakeHttp>();
        EXPECT_EQ(runRequest(on != nullptr ? on : hub.get(), rec, action, last.get()), result)
            << action << " " << (rec.r.table != nullptr ? rec.r.table : "") << ": " << last->fault();
        return last->collected();
    }

    std::unique_ptr<testkit::Store> store;
    std::unique_ptr<WSQL_Hub> hub;
    std::unique_ptr<FakeHttp> last;
};

}  // namespace

TEST_F(KshReq, SelectedRowsEventsAndMarkupAreWrittenAsTableObjectDataAndRows) {
    open();
    EXPECT_EQ(WSQL_Request::getRequestExpiry(), 120);
    EXPECT_EQ(run(Record().soap(WSQL_METHOD_GET).table("ZAG.DISK").column("Mount_Point").column("Used_Percent").column(
                      "Space_Status").attributes().filter("ORIGINNODE", "EQ", "beta:ZAG"),
                  "start"), tableHead("ZAG.DISK") +
                                     "<DATA>\n"
                                     "<ROW>\n<Mount_Point>/</Mount_Point>\n<Used_Percent dt=\"number\">50</Used_Percent>\n"
                                     "<Space_Status dt=\"number\">Normal</Space_Status>\n</ROW>\n"
                                     "<ROW>\n<Mount_Point>/var</Mount_Point>\n<Used_Percent dt=\"number\">97</Used_Percent>\n"
                                     "<Space_Status dt=\"number\">Full</Space_Status>\n</ROW>\n"
                                     "</DATA>\n</TABLE>\n");
    EXPECT_FALSE(last->isRequestErrorSet());

    // Scaled integers, 32 and 64 bits.
    ASSERT_TRUE(store->exec("INSERT INTO \"ZAG.DISK\" (ORIGINNODE, MOUNT, SIZEMB, FREEMB, USEDPCT, STATUS) "
                            "VALUES ('delta:ZAG', '/s', 12345, -5, 1, 0)"));
    WSQL_Table* disk = testkit::catalog()->GetTable("ZAG.DISK");
    disk->GetColumn("SIZEMB")->SetScale(2);
    disk->GetColumn("FREEMB")->SetScale(3);
    std::string body = run(Record().soap(WSQL_METHOD_GET).table("ZAG.DISK").column("SIZEMB").column("FREEMB").filter(
                               "ORIGINNODE", "EQ", "delta:ZAG"),
                           "start");
    disk->GetColumn("SIZEMB")->SetScale(0);
    disk->GetColumn("FREEMB")->SetScale(0);
    EXPECT_TRUE(testkit::contains(body, "<Size_MB dt=\"number\">123.45</Size_MB>\n<Free_MB dt=\"number\">-0.005</Free_MB>"))
        << body;
    // Read through the history copy of the table, the values keep their scale.
    body = run(Record().soap(WSQL_METHOD_GET).table("ZAG.CPU").column("BUSYPCT").filter("ORIGINNODE", "EQ", "alpha:ZAG")
                   .filter("CPUID", "EQ", "0").history(),
               "start");
    EXPECT_TRUE(testkit::contains(body, "<Busy_Percent dt=\"number\">22.10</Busy_Percent>")) << body;

    // Character values with markup go into CDATA sections that cannot end early.
    ASSERT_TRUE(store->exec("INSERT INTO \"ZAG.PROCESS\" (ORIGINNODE, PID, NAME) VALUES "
                            "('delta:ZAG', 1, 'a<b]]>c'), ('delta:ZAG', 2, 'caf\xc3\xa9'), ('delta:ZAG', 3, 'plain')"));
    body = run(Record().soap(WSQL_METHOD_GET).table("ZAG.PROCESS").column("NAME").column("STATE").filter(
                   "ORIGINNODE", "EQ", "delta:ZAG"),
               "start");
    EXPECT_TRUE(testkit::contains(body, "<Name><![CDATA[a<b]]]]><![CDATA[>c]]></Name>")) << body;
    EXPECT_TRUE(testkit::contains(body, "<Name><![CDATA[caf\xc3\xa9]]></Name>"));
    EXPECT_TRUE(testkit::contains(body, "<Name>plain</Name>\n<State>Sleeping</State>"));
    EXPECT_TRUE(wellFormed(body)) << body;

    // Events name the managed objects of raised situations.
    Record rec;
    rec.table("O4SRV.ISITSTSH");
    for (const char* c : {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP", "DELTASTAT"}) rec.column(c);
    EXPECT_EQ(run(rec, "events"),
              tableHead("O4SRV.ISITSTSH") +
                  "<DATA>\n"
                  "<Situation name='ZAG_Disk_Full' atom='/var' gbltime='1260115091500000' lcltime='1260115091500000' "
                  "origin='beta:ZAG' node='REMOTE_EAST' deltastat='Y'><MO name='Production hosts' state='Critical' />"
                  "<MO name='Storage east' state='Critical' /></Situation>"
                  "<Situation name='ZAG_CPU_Busy' atom='0' gbltime='1260115092000000' lcltime='1260115092000000' "
                  "origin='alpha:ZAG' node='HUB_MAIN' deltastat='Y'><MO name='Production hosts' state='Critical' />"
                  "</Situation></DATA>\n</TABLE>\n");
}

TEST_F(KshReq, AHubWhoseStoreIsUnknownIsRefusedWithItsName) {
    // (Access lists and logon refusals: access_e2e and audit_e2e over HTTP.)
    WSQL_Hub nowhere("REQ_NO_SUCH_LMS", "soap", "nowhere", nullptr);
    run(Record().soap(WSQL_METHOD_GET).table("O4SRV.TSITDESC").column("SITNAME"), "start", WSQL_NOTFOUND, &nowhere);
    EXPECT_EQ(last->fault(), "Unable to connect to LMS.");
    EXPECT_EQ(last->detail(), "REQ_NO_SUCH_LMS");
    EXPECT_TRUE(last->isClientFault());
}

TEST_F(KshReq, QueryStringResponseEchoesItemsEscapedAndSkipsBadNames) {
    WSQL_Hub& hub = open();
    FakeHttp http("action=insert&table=O4SRV.TEVTDEST&sql=SECRET&note=a%3Cb&bad%3Cname=1&filter=DESTID;EQ;9&xsl=x.xsl");
    ASSERT_GT(http.parseQueryString(), 0);
    Record rec;
    rec.table("O4SRV.TEVTDEST").value("DESTID", "9").value("NAME", "nine");
    WSQL_Request req(&hub, &http);
    ASSERT_EQ(req.InitReq(&rec.r, "insert"), 0);
    ASSERT_EQ(req.Start(), 0);
    ASSERT_EQ(req.WriteResponse(), 0);
    (void)req.Done(0);

    ASSERT_FALSE(http.headers.empty() || http.headers[0].extra.empty());
    EXPECT_EQ(http.headers[0].extra[0], (std::pair<uint32_t, std::string>{KDH1_HDR_CACHE, "cache"}));
    const std::string& sent = http.sent;
    EXPECT_TRUE(testkit::contains(sent, "<REQUEST xmlns:dt=\"urn:createsit:xml-data:datatypes\" >\n<PARMS>\n"
                                        "<action>insert</action><table>O4SRV.TEVTDEST</table><sql></sql><note>a&lt;b"
                                        "</note><filter>DESTID;EQ;9</filter><xsl>x.xsl</xsl></PARMS>"))
        << sent;
    EXPECT_FALSE(testkit::contains(sent, "SECRET"));
    EXPECT_FALSE(testkit::contains(sent, "bad"));
    EXPECT_TRUE(testkit::contains(sent, "<DATA>\n<ROW>\n<RC>0</RC><action>insert</action><sql></sql><note>a&lt;b</note>"
                                        "<DESTID>9</DESTID></ROW>\n</DATA>\n\n</TABLE>\n</REQUEST>\n"))
        << sent;
    size_t decl = sent.find("<?xml");
    ASSERT_NE(decl, std::string::npos);
    EXPECT_TRUE(wellFormed(sent.substr(decl))) << sent;
    EXPECT_EQ(store->query("SELECT NAME FROM \"O4SRV.TEVTDEST\" WHERE DESTID = 9"), (Rows{{"nine"}}));
}

TEST_F(KshReq, PackedStatusResultsExpandIntoNestedTables) {
    FakeHttp http;
    WSQL_Hub hub("REQ_PACKED", "soap", "packed", nullptr);
    WSQL_Request req(&hub, &http);
    int rc = -1;
    auto expand = [&](std::string text) {
        http.getBuffer()->clear();
        std::string work(text.size() + 1, '\0');
        rc = req.writeResultColumn(text.data(), text.size(), work.data());
        return http.collected();
    };
    const std::string disk = tableHead("ZAG.DISK");
    EXPECT_EQ(expand("*PREDICATE=A>1;DISK.MOUNT=/x;DISK.USEDPCT=5~"),
              "<PREDICATE>A&gt;1</PREDICATE>\n" + disk +
                  "<DATA>\n<ROW>\n<Mount_Point>/x</Mount_Point><Used_Percent>5</Used_Percent></ROW>\n</DATA>\n</TABLE>\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(expand("DISK.MOUNT=/a~DISK.MOUNT=/b;CPU.CPUID=1~"),
              disk + "<DATA>\n<ROW>\n<Mount_Point>/a</Mount_Point></ROW>\n<ROW>\n<Mount_Point>/b</Mount_Point>"
                     "</ROW>\n</DATA>\n</TABLE>\n" +
                  tableHead("ZAG.CPU") + "<DATA>\n<ROW>\n<CPU_ID>1</CPU_ID></ROW>\n</DATA>\n</TABLE>\n");
    EXPECT_EQ(expand("NOPE.X=1;DISK.MOUNT=/c<~"),
              disk + "<DATA>\n<ROW>\n<Mount_Point>/c&lt;</Mount_Point></ROW>\n</DATA>\n</TABLE>\n");
    for (const char* bad : {"*PREDICATE=A>1 and no end~", "DISK.MOUNT/x~"}) {
        EXPECT_EQ(expand(bad), "") << bad;
        EXPECT_EQ(rc, WSQL_BADINPUT) << bad;
    }
    expand("DISK.MOUNT=/y;MOUNT=/x~");
    EXPECT_EQ(rc, WSQL_BADINPUT);
    EXPECT_EQ(expand("~"), "");
    EXPECT_EQ(rc, 0);
}

TEST_F(KshReq, PersistedRequestsAnswerWithTheirHandleResumeAndExpire) {
    FrozenClock clock;
    WSQL_Hub& hub = open();
    Record rec;
    rec.soap(WSQL_METHOD_GET).table("ZAG.CPU").column("CPUID").filter("ORIGINNODE", "EQ", "alpha:ZAG").persist();
    FakeHttp first;
    int rc = -1;
    WSQL_Request* req = startRequest(&hub, rec, "start", &first, &rc);
    ASSERT_EQ(rc, 0);
    unsigned handle = req->getAlias();
    ASSERT_NE(handle, 0u);
    req->deactiveRequest();

    // Located by its handle for one HTTP request at a time. (Its handle in
    // the answer, and resumed with new values: dispatch_test.)
    FakeHttp second;
    ASSERT_EQ(WSQL_Request::locateRequest(handle, &second), req);
    EXPECT_EQ(WSQL_Request::locateRequest(handle, &second), nullptr);
    req->deactiveRequest();
    EXPECT_EQ(WSQL_Request::locateRequest(0x7FFF0001u, &second), nullptr);  // never issued

    // Expiry: 120 seconds after the last fetch, on the next pass.
    clock.step(119);
    ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);
    EXPECT_EQ(WSQL_Request::requestCount(), 1u);
    clock.step(1);
    ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);
    EXPECT_EQ(WSQL_Request::requestCount(), 0u);
    EXPECT_EQ(WSQL_Request::locateRequest(handle, &second), nullptr);

    // An active request outlives its expiry until it is let go.
    Record kept;
    kept.soap(WSQL_METHOD_GET).table("ZAG.CPU").column("CPUID").persist();
    FakeHttp third;
    WSQL_Request* busy = startRequest(&hub, kept, "start", &third, &rc);
    ASSERT_EQ(rc, 0);
    clock.step(500);
    ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);
    EXPECT_EQ(WSQL_Request::requestCount(), 1u);
    busy->deactiveRequest();
    ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);
    EXPECT_EQ(WSQL_Request::requestCount(), 0u);

    // terminate deletes what is left inactive.
    auto* left = new WSQL_Request(&hub, &third);
    ASSERT_EQ(left->InitReq(&kept.r, "start"), 0);
    left->deactiveRequest();
    EXPECT_EQ(WSQL_Request::requestCount(), 1u);
}

namespace {

// Holds the store's write lock, in a transaction of its own on another
// thread, so that an insert's open waits.
class WriteLock {
public:
    explicit WriteLock(const std::string& path)
        : holder_([this, path] { (void)SQL1_StoreExec(path.c_str(), "BEGIN IMMEDIATE; SELECT 1; COMMIT", hold, this); }) {
        held = locked_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    ~WriteLock() { release(); }
    void release() {
        if (!holder_.joinable()) return;
        release_.set_value();
        holder_.join();
    }
    bool held = false;

private:
    // The row of "SELECT 1", inside the transaction: waits for release.
    static void hold(void* self, int, const char* const*, const char* const*) {
        auto* w = static_cast<WriteLock*>(self);
        w->locked_.set_value();
        w->released_.wait();
    }
    std::promise<void> locked_, release_;
    std::shared_future<void> released_ = release_.get_future();
    std::thread holder_;
};

// Runs a persisted asynchronous insert on its own thread while the store is
// locked: it waits for its open until someone cancels it.
struct WaitingInsert {
    explicit WaitingInsert(WSQL_Hub* hub, const std::string& store) : lock(store) {
        static int serial = 77;
        rec.soap(WSQL_METHOD_SQL).table("O4SRV.TEVTDEST").value("DESTID", std::to_string(serial++)).value("NAME", "late")
            .persist();
        worker = std::thread([this, hub] {
            int rc = 0;
            auto* req = new WSQL_Request(hub, &http);
            rc = req->InitReq(&rec.r, "insert");
            if (rc == 0) rc = req->Start();
            request.store(req);
            if (rc == 0) rc = req->Fetch("insert", true);
            result.store(rc);
            fetched.store(true);
            (void)req->Done(rc);
            delete req;
        });
    }
    // Waits until the request waits for its open.
    bool waiting() {
        bool waits = false;
        testkit::waitFor([&] {
            WSQL_Request* r = request.load();
            waits = r != nullptr && (r->getState() & WSQL_Request::STATE_WAITING);
            return waits || fetched.load();
        }, 5000);
        return waits;
    }
    // Waits for the cancelled fetch, lets the abandoned open finish (its exit
    // finds no request) and the thread end.
    void expectCancelled() {
        testkit::waitFor([this] { return fetched.load(); }, 5000);
        EXPECT_EQ(result.load(), WSQL_CANCELLED);
        EXPECT_EQ(http.fault(), "Request has been cancelled");
        EXPECT_FALSE(http.isClientFault());
        lock.release();
        worker.join();
    }

    WriteLock lock;
    Record rec;
    FakeHttp http;
    std::atomic<WSQL_Request*> request{nullptr};
    std::atomic<int> result{-1};
    std::atomic<bool> fetched{false};
    std::thread worker;
};

}  // namespace

TEST_F(KshReq, ExpiryAndStopCancelARequestWaitingForItsOpen) {
    FrozenClock clock;
    WSQL_Hub& hub = open({.busyMillis = 30000});
    {
        WaitingInsert w(&hub, store->path());
        ASSERT_TRUE(w.lock.held);
        ASSERT_TRUE(w.waiting());
        ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);  // not expired yet
        EXPECT_FALSE(w.fetched.load());
        clock.step(121);
        ASSERT_EQ(WSQL_Request::expiryPassNow(), 0);
        w.expectCancelled();
    }
    WaitingInsert w(&hub, store->path());
    ASSERT_TRUE(w.waiting());
    ASSERT_EQ(WSQL_Request::terminate(), 0);
    w.expectCancelled();
    EXPECT_EQ(WSQL_Request::requestCount(), 0u);
}

TEST_F(KshReq, ManyThreadsRunMixedRequestsAgainstOneHub) {
    WSQL_Hub& hub = open();
    const char* env = std::getenv("KSHREQ_STRESS_SECONDS");
    int seconds = env != nullptr ? std::atoi(env) : 3;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 3);
    std::atomic<int> failures{0}, inserts{0}, operations{0}, kept{0};
    std::atomic<bool> stop{false};

    auto work = [&](int t) {
        for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
            FakeHttp http;
            Record rec;
            int rc = 0;
            switch ((t + i) % 5) {
            case 0:
                rec.soap(WSQL_METHOD_GET).table("ZAG.CPU").column("Busy_Percent").column("CPU_ID").attributes().filter(
                    "ORIGINNODE", "EQ", "alpha:ZAG");
                rc = runRequest(&hub, rec, "start", &http);
                if (rc == 0 && testkit::countOf(http.collected(), "<ROW>") != 2) rc = -100;
                break;
            case 1:
                rec.table("ZAG.DISK").column("MOUNT").parma("NODELIST", "*ALL").type(WSQL_TYPE_ALLTARGETS);
                rc = runRequest(&hub, rec, "start", &http);
                break;
            case 2:
                rec.soap(WSQL_METHOD_SQL).table("O4SRV.TEVTDEST").value("DESTID", std::to_string(1000 + t * 100000 + i))
                    .value("NAME", std::string("t").append(std::to_string(t)));
                rc = runRequest(&hub, rec, "insert", &http);
                if (rc == 0) inserts++;
                break;
            case 3: {
                rec.soap(WSQL_METHOD_GET).table("ZAG.CPU").column("CPUID").filter("ORIGINNODE", "EQ", "beta:ZAG").persist();
                WSQL_Request* req = startRequest(&hub, rec, "start", &http, &rc);
                unsigned h = req->getAlias();
                if (rc == 0) req->deactiveRequest();
                else (void)req->Done(rc);
                if (rc != 0) delete req;
                // Resumed, unless the expiry thread took it meanwhile.
                FakeHttp later;
                WSQL_Request* again = rc == 0 ? WSQL_Request::locateRequest(h, &later) : nullptr;
                if (again != nullptr) {
                    rc = again->Fetch("start", true);
                    // As the dispatcher does: kept only when all went well. A
                    // kept request holds a connection of the store until its
                    // expiry, and the expiry thread may lag on a loaded
                    // machine: a few dozen stay well inside the store's 128.
                    if (i % 7 == 0 && rc == 0 && kept.fetch_add(1) < 48) {
                        again->deactiveRequest();  // left for expiry or stop
                    } else {
                        (void)again->Done(rc);
                        delete again;
                    }
                }
                // Its open may outlast its expiry on the racing clock: then
                // it is cancelled, which is its due.
                if (rc == WSQL_CANCELLED) rc = 0;
                break;
            }
            default:
                rec.table("O4SRV.ISITSTSH").column("SITNAME").column("ORIGINNODE").column("DELTASTAT");
                rc = runRequest(&hub, rec, "events", &http);
                break;
            }
            if (rc != 0) {
                failures++;
                ADD_FAILURE() << "thread " << t << " op " << (t + i) % 5 << " rc " << rc << " " << http.fault();
            }
            operations++;
        }
    };
    // Expiry passes run meanwhile on a stepped clock.
    FrozenClock clock;
    std::thread expirer([&] {
        while (!stop.load()) {
            clock.step(40);
            (void)WSQL_Request::expiryPassNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    stop.store(true);
    expirer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(operations.load(), 16);
    EXPECT_EQ(store->count("O4SRV.TEVTDEST", "DESTID >= 1000"), static_cast<size_t>(inserts.load()));
    ASSERT_EQ(WSQL_Request::terminate(), 0);
    EXPECT_EQ(WSQL_Request::requestCount(), 0u);
}
