// Fuzzes what a request's headers say about its user: the Basic header,
// the Cookie header and the client address. Nothing may be read or written
// outside the texts; a header taken yields terminated credentials of at most
// 16 characters that encode back to what was decoded; a cookie value found
// is a piece of the header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request/auth.h"
#include "support/basic_auth.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An allocation of exactly the text and its NUL, so any overrun is seen.
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';

    WSQL_Credentials c;
    if (WSQL_ParseBasic(text, &c)) {
        size_t user = strnlen(c.user, sizeof c.user), password = strnlen(c.password, sizeof c.password);
        check(user > 0 && user <= 16 && password <= 16);
        check(strchr(c.user, ':') == nullptr);
        // Decoding is the inverse of encoding: the credentials encode to a
        // header that decodes to the same.
        WSQL_Credentials again;
        check(WSQL_ParseBasic(testkit::basicAuth(c.user, c.password).c_str(), &again));
        check(strcmp(again.user, c.user) == 0 && strcmp(again.password, c.password) == 0);
    } else {
        check(c.user[0] == '\0' && c.password[0] == '\0');
    }

    char value[65];
    if (WSQL_CookieValue(text, "KSHSESSION", value, sizeof value)) {
        check(strlen(value) < sizeof value);
        check(strstr(text, value) != nullptr);
    }

    char address[16];
    WSQL_ClientAddress(text, address, sizeof address);
    check(strlen(address) < sizeof address && strncmp(address, text, strlen(address)) == 0);

    free(text);
    return 0;
}
