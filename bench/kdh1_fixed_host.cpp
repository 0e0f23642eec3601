// A reference host for the gateway load benchmark: one HTTP service of the
// HTTP service layer that reads each request's body and answers with the
// same fixed SOAP document on a kept-alive connection, as the gateway does
// (also in where it runs each request), until SIGTERM or SIGINT.
//   kdh1_fixed_host [--port N] [--size BYTES]
//   (port 0: any free port; size: of the document, default 200, at least 200)
// Prints "PORT <n>" once listening.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http_server/kdh1.h"
#include "trace/ras1.h"

RAS1_UNIT("kdh1_fixed_host");

namespace {

constexpr size_t kMinSize = 200;

// Exactly `size` bytes: an envelope with one row, padded.
std::string fixedBody(size_t size) {
    std::string b =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
        "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><ROW><V>";
    const std::string tail = "</V></ROW></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    b.append(size - b.size() - tail.size(), 'x');
    return b + tail;
}
std::string kBody;

int fixedService(KDH1_request_struct* r) {
    uint32_t type = 0, length = 0;
    if (KDH1_OpenEntity(r->handle, &type, &length) == KDH1_STC_OK) {
        char buffer[8192];
        for (uint32_t got = 0; got < length;) {
            uint32_t n = sizeof buffer;
            if (KDH1_Get(r->handle, buffer, &n) != KDH1_STC_OK || n == 0) break;
            got += n;
        }
    }
    uint32_t keep = KDH1_OPT_PERSIST;
    KDH1_ActivityOptions(r->handle, KDH1_OPTSET_ACTIVITY, &keep, nullptr);
    KDH1_Response(r->handle, KDH1_STC_OK, 0, nullptr);
    KDH1_CreateEntity(r->handle, KDH1_MEDIA_XML, kBody.size());
    return static_cast<int>(KDH1_Put(r->handle, kBody.data(), kBody.size()));
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    size_t size = kMinSize;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--size") == 0) size = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (size < kMinSize || size > (1u << 20)) {
        std::fprintf(stderr, "kdh1_fixed_host: --size must be %zu to 1048576\n", kMinSize);
        return 2;
    }
    kBody = fixedBody(size);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);  // threads started below inherit the mask

    KDH1_SetListenAddress("127.0.0.1", port);
    KDH1_limits_struct limits{};
    limits.perAddressLimit = KDH1_NO_LIMIT;  // every benchmark connection comes from one address
    KDH1_SetLimits(&limits);
    KDH1_server_t server = 0;
    if (KDH1_New(&server, "soap", fixedService, nullptr, 0, 0) != 0) return 1;
    // Judged as the gateway judges its selects: on the network thread once
    // the same request proved short.
    KDH1_SetQuick(server, [](const KDH1_request_struct*) { return KDH1_QUICK_IF_SHORT; });
    uint32_t rc = 0;
    std::thread listener([&] { rc = KDH1_Listen(server, 0); });
    for (int i = 0; i < 1000 && KDH1_BoundPort() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (KDH1_BoundPort() == 0) {
        KDH1_Delete(server);
        listener.join();
        std::fprintf(stderr, "kdh1_fixed_host: cannot listen (status %x)\n", rc);
        return 1;
    }
    std::printf("PORT %d\n", KDH1_BoundPort());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    if (RAS1_Sync(RAS1_THIS) & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "signal %d, stopping", sig);
    KDH1_Delete(server);
    listener.join();
    return 0;
}
