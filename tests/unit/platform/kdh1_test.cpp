// The HTTP service layer, driven by real HTTP clients on loopback.
#include "http_server/kdh1.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soap_client/ksh1.h"
#include "support/loopback_socket.h"
#include "support/peer_http.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Handler = std::function<int(KDH1_request_struct*)>;

int trampoline(KDH1_request_struct* r) { return (*static_cast<Handler*>(r->userData))(r); }

using testkit::waitFor;

// A service listening on its own thread for the life of the object.
struct Listening {
    Listening(const char* name, Handler h) : handler(std::move(h)) {
        rcNew = KDH1_New(&server, name, trampoline, &handler, 0, 0);
        if (rcNew != KDH1_STC_OK) return;
        thread = std::thread([this] { rcListen = KDH1_Listen(server, 0); });
        waitFor([this] {
            KDH1_service_info info;
            return KDH1_BoundPort() != 0 && KDH1_QueryService(server, &info) == 0 && info.listening;
        });
    }
    ~Listening() { stop(); }
    uint32_t stop() {
        if (!thread.joinable()) return KDH1_STC_OK;
        uint32_t rc = KDH1_Delete(server);
        thread.join();
        return rc;
    }

    Handler handler;
    KDH1_server_t server = 0;
    uint32_t rcNew = 0;
    std::atomic<uint32_t> rcListen{0xFFFFFFFF};  // neither copied nor moved: the layer holds &handler
    std::thread thread;
};

std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(KDH1_BoundPort()) + path; }

using Reply = testkit::Fetched;
using Ask = testkit::FetchOptions;
using testkit::fetch;

// The curl program reading `target` into `out` at `rate` bytes a second
// (e.g. "100K") for at most `seconds`: a client that reads slower than a
// producer writes.
class SlowClient {
public:
    SlowClient(const std::string& target, const char* rate, const char* seconds, const std::string& out = "/dev/null") {
        const char* argv[] = {"curl", "-s", "-o", out.c_str(), "--limit-rate", rate, "--max-time", seconds,
                              target.c_str(), nullptr};
        if (posix_spawnp(&pid_, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    }
    ~SlowClient() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        wait();
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;
    bool started() const { return pid_ > 0; }
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string header(const KDH1_request_struct* r, KDH1_hdr_t kind) {
    const char* v = KDH1_GetHeader(r, kind);
    return v ? v : "<none>";
}

// Answers with `text` on a persistent connection.
int answerText(KDH1_request_struct* r, const std::string& text) {
    uint32_t persist = KDH1_OPT_PERSIST;
    KDH1_ActivityOptions(r->handle, KDH1_OPTSET_ACTIVITY, &persist, nullptr);
    KDH1_Response(r->handle, KDH1_STC_OK, 0, nullptr);
    KDH1_CreateEntity(r->handle, KDH1_MEDIA_TEXT, text.size());
    return static_cast<int>(KDH1_Put(r->handle, text.data(), text.size()));
}

// The byte at offset i of the streamed test body.
char patternAt(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

constexpr size_t kBodyLimit = 64 * 1024;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        KDH1_SetListenAddress("127.0.0.1", 0);
        KDH1_limits_struct limits{};
        limits.maxEntity = kBodyLimit;
        limits.connectionTimeout = 10;
        KDH1_SetLimits(&limits);
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Listener settings for one test, the earlier ones back afterwards.
class ScopedLimits {
public:
    explicit ScopedLimits(void (*change)(KDH1_limits_struct*)) {
        KDH1_GetLimits(&saved_);
        KDH1_limits_struct l = saved_;
        change(&l);
        KDH1_SetLimits(&l);
    }
    ~ScopedLimits() { KDH1_SetLimits(&saved_); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    KDH1_limits_struct saved_{};
};

}  // namespace

TEST(Kdh1Routing, FirstPathSegmentChoosesTheServiceIgnoringCaseElseTheFirstService) {
    auto echo = [](const char* who) {
        return [who](KDH1_request_struct* r) {
            std::string text = std::string(who) + "|" + header(r, KDH1_HDR_PATHINFO) + "|" +
                               header(r, KDH1_HDR_QUERYSTRING) + "|" + header(r, KDH1_HDR_METHOD) + "|" +
                               std::string(r->path, r->pathLength) + "|" + std::to_string(r->code);
            return answerText(r, text);
        };
    };
    Listening alpha("alpha", echo("alpha"));
    Listening beta("Beta", echo("beta"));
    ASSERT_EQ(alpha.rcNew, 0u);
    ASSERT_EQ(beta.rcNew, 0u);

    EXPECT_EQ(fetch(url("/BETA/x?q=a%20b")).body, "beta|/BETA/x|q=a%20b|GET|/BETA/x|1");
    EXPECT_EQ(fetch(url("/alpha")).body, "alpha|/alpha|<none>|GET|/alpha|1");
    EXPECT_EQ(fetch(url("/other/beta")).body, "alpha|/other/beta|<none>|GET|/other/beta|1");
    EXPECT_EQ(fetch(url("/betamax")).body.substr(0, 6), "alpha|");
    // The path is decoded exactly once; the raw path and the query stay raw.
    EXPECT_EQ(fetch(url("/beta/a%20b/%252e%252e?x=%41")).body, "beta|/beta/a b/%2e%2e|x=%41|GET|/beta/a%20b/%252e%252e|1");
    Ask del;
    del.method = "DELETE";
    EXPECT_EQ(fetch(url("/beta/"), del).body, "beta|/beta/|<none>|DELETE|/beta/|5");
    // A path that decodes to a NUL byte is refused before any service sees it.
    EXPECT_EQ(fetch(url("/beta/x%00.htm")).status, 400);
}

TEST(Kdh1Routing, ServicesAreUniqueByNameAndDeleteEndsListen) {
    std::atomic<bool> callbackReturned{false};
    std::atomic<uint32_t> putStatus{0};
    std::atomic<bool> streaming{false};
    Listening a("one", [&](KDH1_request_struct* r) {
        KDH1_CreateEntity(r->handle, KDH1_MEDIA_OTHER, 0);
        std::string chunk(8192, 'z');
        uint32_t rc;
        streaming = true;
        while ((rc = KDH1_Put(r->handle, chunk.data(), chunk.size())) == KDH1_STC_OK) {
        }
        putStatus = rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        callbackReturned = true;
        return 0;
    });
    KDH1_server_t dup = 0;
    EXPECT_EQ(KDH1_New(&dup, "ONE", trampoline, nullptr, 0, 0), KDH1_STC_EXISTS);
    EXPECT_EQ(KDH1_Listen(a.server, 0), KDH1_STC_BADHANDLE) << "already listening";

    // A client that reads slowly keeps the producer blocked in KDH1_Put.
    SlowClient client(url("/one/stream"), "100K", "60");
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFor([&] { return streaming.load(); }));
    EXPECT_EQ(a.stop(), KDH1_STC_OK);
    // Listen returned only after the callback did, with its Puts refused.
    EXPECT_TRUE(callbackReturned.load());
    EXPECT_EQ(putStatus.load(), KDH1_STC_CLOSED);
    EXPECT_EQ(a.rcListen.load(), KDH1_STC_OK);
    client.wait();
    EXPECT_EQ(KDH1_BoundPort(), 0) << "the listener stops with its last service";
    EXPECT_EQ(KDH1_Delete(a.server), KDH1_STC_BADHANDLE);
    EXPECT_EQ(KDH1_Listen(a.server, 0), KDH1_STC_BADHANDLE);

    // The name is free again, and a new listener starts for the next service.
    Listening again("one", [](KDH1_request_struct* r) { return answerText(r, "again"); });
    EXPECT_EQ(again.rcNew, 0u);
    EXPECT_EQ(fetch(url("/one")).body, "again");
}

TEST(Kdh1Routing, AListenerThatCannotBindFailsAtOnce) {
    // An address of no interface here (a documentation network), and a name
    // that does not resolve.
    for (const char* address : {"192.0.2.1", "no such host.invalid"}) {
        EXPECT_EQ(KDH1_SetListenAddress(address, 0), 0u);
        KDH1_server_t s = 0;
        ASSERT_EQ(KDH1_New(&s, "taken", trampoline, nullptr, 0, 0), 0u);
        EXPECT_EQ(KDH1_Listen(s, 0), KDH1_STC_LISTENFAILED) << address;
        EXPECT_EQ(KDH1_Delete(s), KDH1_STC_OK);
    }
    EXPECT_EQ(KDH1_SetListenAddress("127.0.0.1", 70000), KDH1_STC_BADARG);
    EXPECT_EQ(KDH1_SetListenAddress("127.0.0.1", 0), 0u);
}

TEST(Kdh1Response, StatusesMediaTypesAndExtraHeadersAreSent) {
    struct Case {
        uint32_t status;
        long http;
    };
    const Case statuses[] = {{KDH1_STC_OK, 200},           {KDH1_STC_BADREQUEST, 400}, {KDH1_STC_UNAUTHORIZED, 401},
                             {KDH1_STC_NOTFOUND, 404},     {KDH1_STC_TOOLARGE, 413},   {KDH1_STC_UNAVAILABLE, 503},
                             {KDH1_STC_BASE + 19, 500},    {12345, 500}};
    const std::pair<uint32_t, const char*> media[] = {
        {KDH1_MEDIA_TEXT, "text/plain"}, {KDH1_MEDIA_HTML, "text/html"},       {KDH1_MEDIA_CSS, "text/css"},
        {KDH1_MEDIA_XML, "text/xml"},    {KDH1_MEDIA_OTHER, "application/octet-stream"},
        {KDH1_MEDIA_PDF, "application/pdf"}};
    Listening svc("h", [](KDH1_request_struct* r) {
        std::string q = header(r, KDH1_HDR_QUERYSTRING);
        uint32_t status = 0, mediaCode = 0;
        sscanf(q.c_str(), "s=%u&m=%u", &status, &mediaCode);
        const char lastModified[] = "Tue, 01 Dec 2026 10:00:00 GMT";
        KDH1_sendhdr_struct extra[] = {
            {KDH1_HDR_LASTMODIFIED, (uint32_t)strlen(lastModified), lastModified},
            {KDH1_HDR_CACHE, 5, "cache"},
            {KDH1_HDR_LOCATION, 12, "x\r\nSet-Evil:"},  // would split the header block
            {KDH1_HDR_PATHINFO, 1, "/"},                // a request fact, not a header
        };
        KDH1_Response(r->handle, status, 4, extra);
        EXPECT_EQ(KDH1_Response(r->handle, status, 0, nullptr), KDH1_STC_STATE);
        KDH1_CreateEntity(r->handle, mediaCode, 2);
        return (int)KDH1_Put(r->handle, "ok", 2);
    });
    for (const auto& c : statuses) {
        Reply rep = fetch(url("/h?s=" + std::to_string(c.status) + "&m=2"));
        EXPECT_EQ(rep.status, c.http) << c.status;
        EXPECT_EQ(rep.body, "ok");
        EXPECT_EQ(rep.headers["last-modified"], "Tue, 01 Dec 2026 10:00:00 GMT");
        EXPECT_EQ(rep.headers["cache-control"], "cache");
        EXPECT_EQ(rep.headers.count("location"), 0u);
        EXPECT_EQ(rep.headers.count("set-evil"), 0u);
        EXPECT_EQ(rep.headers["connection"], "close") << "not persistent unless the callback says so";
    }
    for (const auto& m : media) EXPECT_EQ(fetch(url("/h?s=0&m=" + std::to_string(m.first))).headers["content-type"], m.second);
    EXPECT_EQ(fetch(url("/h?s=0&m=0")).headers.count("content-type"), 0u);
}

TEST(Kdh1Response, IncompleteAnswersAreNeverPassedOffAsComplete) {
    Listening svc("p", [](KDH1_request_struct* r) {
        std::string q = header(r, KDH1_HDR_QUERYSTRING);
        if (q == "none") return 0;  // no response at all
        if (q == "headonly") return (int)KDH1_Response(r->handle, KDH1_STC_NOTFOUND, 0, nullptr);
        KDH1_CreateEntity(r->handle, KDH1_MEDIA_TEXT, 10);
        if (q == "over") {
            EXPECT_EQ(KDH1_Put(r->handle, "0123456789AB", 12), KDH1_STC_OVERFLOW);
            EXPECT_EQ(KDH1_Put(r->handle, "C", 1), KDH1_STC_OVERFLOW);
        } else {
            KDH1_Put(r->handle, "01234", 5);  // "short": half of what was announced
        }
        return 0;
    });
    Reply none = fetch(url("/p?none"));
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, "");
    Reply head = fetch(url("/p?headonly"));
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.headers["content-length"], "0");
    Reply over = fetch(url("/p?over"));
    EXPECT_EQ(over.rc, KSH1_OK);
    EXPECT_EQ(over.body, "0123456789");
    Reply shortBody = fetch(url("/p?short"));
    EXPECT_NE(shortBody.rc, KSH1_OK) << "a body shorter than announced must fail at the client";
}

TEST(Kdh1Streaming, LargeBodiesStreamThroughABoundedBufferAndArriveIntact) {
    const uint64_t total = 48ull << 20;
    std::atomic<uint64_t> produced{0};
    std::atomic<uint32_t> lastPut{KDH1_STC_OK};
    std::atomic<int> done{0};
    Listening svc("big", [&](KDH1_request_struct* r) {
        bool announce = header(r, KDH1_HDR_QUERYSTRING) == "announce";
        KDH1_ActivityOptions(r->handle, KDH1_OPTSET_ACTIVITY, nullptr, nullptr);
        KDH1_CreateEntity(r->handle, KDH1_MEDIA_OTHER, announce ? total : 0);
        std::vector<char> chunk(10239);
        uint32_t rc = KDH1_STC_OK;
        for (uint64_t off = 0; off < total && rc == KDH1_STC_OK; off += chunk.size()) {
            size_t n = (size_t)std::min<uint64_t>(chunk.size(), total - off);
            for (size_t i = 0; i < n; i++) chunk[i] = patternAt(off + i);
            rc = KDH1_Put(r->handle, chunk.data(), n);
            if (rc == KDH1_STC_OK) produced += n;
        }
        lastPut = rc;
        done++;
        return 0;
    });
    for (const char* mode : {"announce", "chunked"}) {
        Reply rep = fetch(url(std::string("/big?") + mode));
        ASSERT_EQ(rep.rc, KSH1_OK) << mode;
        ASSERT_EQ(rep.body.size(), total) << mode;
        size_t bad = 0;
        for (uint64_t i = 0; i < total; i++)
            if (rep.body[i] != patternAt(i)) bad++;
        EXPECT_EQ(bad, 0u) << mode;
        if (std::string(mode) == "announce") EXPECT_EQ(rep.headers["content-length"], std::to_string(total));
        else EXPECT_EQ(rep.headers["transfer-encoding"], "chunked");
    }
    // A client reading 2 MB a second for a second: the producer must not run
    // ahead of it by more than the buffers in between, and is released with
    // CLOSED when the client goes.
    ASSERT_TRUE(waitFor([&] { return done.load() == 2; }));
    produced = 0;
    testkit::TempDir dir("kdh1");
    SlowClient slow(url("/big?chunked"), "2M", "1", dir.file("got"));
    ASSERT_TRUE(slow.started());
    slow.wait();
    EXPECT_GT(testkit::readFile(dir.file("got")).size(), 256u << 10) << "the client read for a while";
    ASSERT_TRUE(waitFor([&] { return done.load() == 3; }, 30000)) << "producer still blocked after the client left";
    EXPECT_EQ(lastPut.load(), KDH1_STC_CLOSED);
    // What the client read, the socket buffers of both ends and the layer's
    // buffers stay well below two thirds of the body; a collected body is
    // produced whole.
    EXPECT_LT(produced.load(), 32ull << 20) << "the body was collected, not streamed";
}

TEST(Kdh1Streaming, ConcurrentClientsEachGetTheirOwnAnswerAndBlockedCallbacksHoldNoneBack) {
    Listening svc("many", [](KDH1_request_struct* r) {
        std::string q = header(r, KDH1_HDR_QUERYSTRING);
        // Every third answer is streamed in small pieces, the rest go whole.
        if (q.back() % 3 != 0) return answerText(r, "answer " + q);
        KDH1_CreateEntity(r->handle, KDH1_MEDIA_TEXT, 0);
        std::string text = "answer " + q;
        for (char ch : text) KDH1_Put(r->handle, &ch, 1);
        return 0;
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; t++)
        clients.emplace_back([t, &wrong] {
            for (int i = 0; i < 100; i++) {
                std::string q = std::to_string(t) + "-" + std::to_string(i);
                Reply rep = fetch(url("/many?" + q));
                if (rep.rc != KSH1_OK || rep.body != "answer " + q) wrong++;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);

    // Callbacks that all block do not keep new requests waiting. Each waits
    // until all of them have started: more than there are cores, so the
    // layer must add workers beyond those it starts at once.
    constexpr int kClients = 8;
    std::atomic<int> started{0};
    Listening gate("gate", [&](KDH1_request_struct* r) {
        started++;
        bool all = waitFor([&] { return started.load() >= kClients; }, 10000);
        return answerText(r, all ? "all" : "alone");
    });
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> waiting;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; i++)
        waiting.emplace_back([i, &answers] { answers[i] = fetch(url("/gate")).body; });
    for (auto& c : waiting) c.join();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "all"), kClients);
    EXPECT_LT(seconds, 8) << "the blocked callbacks held the others back";
}

namespace {

// The network thread of the last request, as its quick test saw it: a
// callback on the same thread ran there, any other on a worker.
std::atomic<std::thread::id> gQuickThread;
int quickIfShort(const KDH1_request_struct* r) {
    gQuickThread = std::this_thread::get_id();
    return r->code == KDH1_METHOD_POST ? KDH1_QUICK_IF_SHORT : 0;
}

}  // namespace

TEST(Kdh1Quick, ARequestRunsOnItsNetworkThreadOnlyWhileItsLastRunWasShortAndIsStillCancelled) {
    std::atomic<int> sleepMs{0};
    std::atomic<size_t> answerBytes{2};
    std::atomic<bool> hang{false}, hungHere{false}, sawClosed{false};
    Listening svc("learn", [&](KDH1_request_struct* r) {
        bool here = std::this_thread::get_id() == gQuickThread.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.load()));
        if (hang) {
            hungHere = here;
            sawClosed = waitFor([r] { return KDH1_Status(r->handle) == KDH1_STC_CLOSED; }, 10000);
        }
        std::string text = here ? "here" : "away";
        return answerText(r, text + std::string(answerBytes - 2, '.'));
    });
    ASSERT_EQ(KDH1_SetQuick(svc.server, quickIfShort), KDH1_STC_OK);
    auto post = [](const std::string& body) {
        Ask ask;
        ask.post = true;
        ask.body = body;
        return fetch(url("/learn"), ask).body.substr(0, 4);
    };
    // The first run is away; a busy machine may make the next few long too.
    auto prove = [&](const std::string& body) {
        EXPECT_EQ(post(body), "away") << body << ": not seen before";
        for (int i = 0; i < 10; i++)
            if (post(body) == "here") return true;
        return false;
    };

    ASSERT_TRUE(prove("a"));
    EXPECT_EQ(post("b"), "away") << "another body is another request";
    // A run that turns long is let finish where it is; the next goes away.
    sleepMs = 30;
    EXPECT_EQ(post("a"), "here");
    sleepMs = 0;
    EXPECT_EQ(post("a"), "away");
    // Large answers never prove short.
    answerBytes = 100 * 1024;
    EXPECT_EQ(post("big"), "away");
    EXPECT_EQ(post("big"), "away");
    answerBytes = 2;

    // A run on the network thread whose client leaves sees CLOSED.
    ASSERT_TRUE(prove("c"));
    hang = true;
    int fd = testkit::connectFrom("127.0.0.1", KDH1_BoundPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testkit::sendNow(fd, "POST /learn HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fd);
    EXPECT_TRUE(waitFor([&] { return sawClosed.load(); }, 8000)) << "the layer noticed the client leave";
    EXPECT_TRUE(hungHere.load());
    hang = false;
}

TEST(Kdh1Files, AFileIsSentAsTheWholeBodyFromAnyOffsetAndOnlyThen) {
    testkit::TempDir dir("kdh1file");
    const std::string path = dir.file("data.bin");
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = patternAt(i);
    testkit::writeFile(path, content);
    std::atomic<uint32_t> refused{0};
    Listening svc("file", [&](KDH1_request_struct* r) {
        std::string q = header(r, KDH1_HDR_QUERYSTRING);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t offset = q == "offset" ? 1000 : 0;
        uint64_t length = content.size() - offset;
        KDH1_CreateEntity(r->handle, KDH1_MEDIA_OTHER, length);
        uint32_t rc = KDH1_STC_OK;
        if (q == "after-put") {
            // Once body bytes went through the buffer, the rest must follow them.
            KDH1_Put(r->handle, content.data(), 10);
            rc = KDH1_PutFile(r->handle, fd, 10, length - 10);
            refused = rc;
            if (rc != KDH1_STC_OK) KDH1_Put(r->handle, content.data() + 10, length - 10);
        } else if (q == "short") {
            refused = KDH1_PutFile(r->handle, fd, 0, length - 1);  // not the announced length
            KDH1_Put(r->handle, content.data(), length);
        } else {
            rc = KDH1_PutFile(r->handle, fd, offset, length);
        }
        ::close(fd);  // the layer has a descriptor of its own
        return static_cast<int>(rc);
    });
    Reply whole = fetch(url("/file"));
    ASSERT_EQ(whole.rc, KSH1_OK);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(content.size()));
    EXPECT_TRUE(whole.body == content) << "the file's bytes, " << whole.body.size() << " of them";
    Reply tail = fetch(url("/file?offset"));
    EXPECT_TRUE(tail.body == content.substr(1000)) << tail.body.size() << " bytes";
    for (const char* q : {"after-put", "short"}) {
        Reply rep = fetch(url(std::string("/file?") + q));
        EXPECT_EQ(refused.load(), KDH1_STC_STATE) << q;
        EXPECT_TRUE(rep.body == content) << q << ": the body went through the buffer instead";
    }
    EXPECT_EQ(KDH1_PutFile(nullptr, 0, 0, 1), KDH1_STC_BADARG);
}

TEST(Kdh1Entity, BodiesAreReadUpToTheLimitAndLargerOnesAnswer413) {
    std::atomic<int> calls{0};
    Listening svc("post", [&](KDH1_request_struct* r) {
        calls++;
        uint32_t type = 0, length = 0;
        KDH1_OpenEntity(r->handle, &type, &length);
        std::string body(length, '\0');
        uint32_t got = length + 100;  // asks for more than there is
        KDH1_Get(r->handle, body.data(), &got);
        uint32_t more = 10;
        char extra[10];
        KDH1_Get(r->handle, extra, &more);
        std::string text = std::to_string(type) + " " + std::to_string(length) + " " + std::to_string(got) + " " +
                           std::to_string(more) + " " + (body == std::string(length, 'b') ? "same" : "differs") +
                           " " + header(r, KDH1_HDR_CONTENTTYPE);
        return answerText(r, text);
    });
    Ask small{.post = true, .body = std::string(kBodyLimit, 'b'), .headers = {"Content-Type: text/xml; charset=utf-8"}};
    EXPECT_EQ(fetch(url("/post"), small).body, "17 65536 65536 0 same text/xml; charset=utf-8");
    small.headers = {"Transfer-Encoding: chunked"};
    EXPECT_EQ(fetch(url("/post"), small).body.substr(0, 19), "2 65536 65536 0 sam") << "curl posts forms";
    EXPECT_EQ(calls.load(), 2);

    Ask big = small;
    big.body.assign(kBodyLimit + 1, 'b');
    for (const char* how : {"Content-Type: text/xml", "Transfer-Encoding: chunked"}) {
        big.headers = {how};
        EXPECT_EQ(fetch(url("/post"), big).status, 413) << how;
    }
    big.body.assign(8 * kBodyLimit, 'b');
    big.headers = {"Expect: 100-continue"};
    EXPECT_EQ(fetch(url("/post"), big).status, 413);
    EXPECT_EQ(calls.load(), 2) << "refused bodies never reach the service";
}

TEST(Kdh1Limits, AConnectionWhoseHeaderTricklesInIsClosedAtItsDeadlineWhileOthersAreServed) {
    ScopedLimits limits([](KDH1_limits_struct* l) { l->headerSeconds = 1; });
    Listening svc("late", [](KDH1_request_struct* r) { return answerText(r, "served"); });
    auto start = std::chrono::steady_clock::now();
    int trickle = testkit::connectFrom("127.0.0.1", KDH1_BoundPort());
    int silent = testkit::connectFrom("127.0.0.1", KDH1_BoundPort());
    ASSERT_GE(trickle, 0);
    ASSERT_GE(silent, 0);
    // One header line every 200 ms: never idle long enough for the idle
    // time-out, never done.
    ASSERT_TRUE(testkit::sendNow(trickle, "GET /late HTTP/1.1\r\n"));
    bool closed = false;
    for (int i = 0; i < 20 && !closed; i++) {
        closed = testkit::closedWithin(trickle, 200) || !testkit::sendNow(trickle, "X-Slow: " + std::to_string(i) + "\r\n");
        EXPECT_EQ(fetch(url("/late")).body, "served") << "others are served meanwhile";
    }
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(held, std::chrono::milliseconds(900));
    EXPECT_LT(held, std::chrono::milliseconds(2500));
    EXPECT_TRUE(testkit::closedWithin(silent, 1000)) << "a connection that sends nothing has the same deadline";
    close(trickle);
    close(silent);
    // A connection's memory (36 KiB) holds a header of nearly its size.
    for (auto [kib, status] : {std::pair{34, 200}, {37, 431}}) {
        std::string big = "X-Big: " + std::string(kib * 1024, 'b');
        Ask ask;
        ask.headers = {big.c_str()};
        EXPECT_EQ(fetch(url("/late"), ask).status, status) << kib << " KiB";
    }

    // A request that completes its header in time is answered, however long
    // its connection then takes to read the answer.
    int prompt = testkit::connectFrom("127.0.0.1", KDH1_BoundPort());
    ASSERT_TRUE(testkit::sendNow(prompt, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    char buf[512] = {};
    ASSERT_GT(recv(prompt, buf, sizeof buf - 1, 0), 0);
    EXPECT_NE(std::string(buf).find("served"), std::string::npos) << buf;
    close(prompt);
}

TEST(Kdh1Masks, TracedQueriesAndHeadersHoldNoPasswords) {
    char out[256];
    const struct {
        const char* query;
        const char* masked;
    } queries[] = {
        {"action=login&userid=sysadmin&password=Secret1", "action=login&userid=sysadmin&password=***"},
        {"PASSWORD=a&x=1&newPassword=b&passwd=c", "PASSWORD=***&x=1&newPassword=***&passwd=***"},
        {"pass%77ord=Secret1&pwd=kept", "pass%77ord=***&pwd=kept"},
    };
    for (const auto& q : queries) EXPECT_STREQ(KDH1_MaskQuery(q.query, out, sizeof out), q.masked) << q.query;
    EXPECT_STREQ(KDH1_MaskQuery(nullptr, out, sizeof out), "");
    char tiny[8];
    EXPECT_STREQ(KDH1_MaskQuery("password=Secret1", tiny, sizeof tiny), "passwor") << "cut, never overrun";

    EXPECT_STREQ(KDH1_MaskHeader("authorization", "Basic c3lzYWRtaW46U2VjcmV0MQ==", out, sizeof out), "Basic ***");
    EXPECT_STREQ(KDH1_MaskHeader("Cookie", "session=abc; theme=dark", out, sizeof out), "session=***; theme=***");
    EXPECT_STREQ(KDH1_MaskHeader("Set-Cookie", "session=abc; Path=/; HttpOnly", out, sizeof out),
                 "session=***; Path=/; HttpOnly");
    EXPECT_STREQ(KDH1_MaskHeader("Host", "example:15200", out, sizeof out), "example:15200");
}

