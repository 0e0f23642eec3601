// A dedicated SOAP server for the gateway load benchmark, written against the
// gSOAP runtime: a thread per connection, keep-alive without a request limit,
// answering CT_SQL with the one-row TABLE the gateway sends for the benchmark's
// select (the same elements and about the same size), without a store.
//   gsoap_peer [--port N]                  (port 0: any free port)
//   gsoap_peer_tls [--port N] --pem FILE   (HTTPS: FILE holds key and certificate)
// Prints "PORT <n>" once listening; runs until killed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "peer.nsmap"
#include "soapH.h"

namespace {

void serveConnection(struct soap* s) {
#ifdef WITH_OPENSSL
    if (soap_ssl_accept(s) == SOAP_OK)
#endif
        soap_serve(s);  // answers requests until the client closes the connection
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
}

}  // namespace

int CT_USCORESQL(struct soap* s, char*, char*, char* table, char*, struct chk__Success* out) {
    out->TABLE.name = table;
    out->TABLE.OBJECT = const_cast<char*>("Situation_Definition");
    auto* row = static_cast<ROW*>(soap_malloc(s, sizeof(ROW)));
    if (row == nullptr) return SOAP_EOM;
    row->SITNAME = const_cast<char*>("ZAG_CPU_Busy");
    row->REEV_USCORETIME = const_cast<char*>("000500");
    out->TABLE.DATA.__size = 1;
    out->TABLE.DATA.ROW = row;
    return SOAP_OK;
}

int main(int argc, char** argv) {
    int port = 0;
    const char* pem = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--pem") == 0) pem = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is one connection's end, not the server's
    struct soap* listener = soap_new2(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
    listener->bind_flags = SO_REUSEADDR;
#ifdef WITH_OPENSSL
    // Clients are not asked for a certificate, as the gateway does not ask.
    if (pem == nullptr || soap_ssl_server_context(listener, SOAP_SSL_DEFAULT, pem, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr) != SOAP_OK) {
        if (pem == nullptr) std::fprintf(stderr, "gsoap_peer_tls needs --pem FILE\n");
        else soap_print_fault(listener, stderr);
        return 2;
    }
#else
    if (pem != nullptr) {
        std::fprintf(stderr, "this peer serves plain HTTP; HTTPS is gsoap_peer_tls\n");
        return 2;
    }
#endif
    if (!soap_valid_socket(soap_bind(listener, "127.0.0.1", port, 511))) {
        soap_print_fault(listener, stderr);
        return 1;
    }
    struct sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    getsockname(listener->master, reinterpret_cast<sockaddr*>(&bound), &length);
    std::printf("PORT %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    std::fflush(stdout);
    for (;;) {
        if (!soap_valid_socket(soap_accept(listener))) continue;
        struct soap* connection = soap_copy(listener);
        if (connection == nullptr) {
            soap_force_closesock(listener);
            continue;
        }
        connection->max_keep_alive = 0;  // no limit on the requests of a connection
        std::thread(serveConnection, connection).detach();
    }
}
