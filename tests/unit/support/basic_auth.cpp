/*
 * Builds the value of a Basic Authorization header by base64-encoding "user:password" in groups of
 * three bytes, padding the last group with '='.
 */
#include "support/basic_auth.h"

namespace testkit {

std::string basicAuth(const std::string& user, const std::string& password) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string plain = user + ":" + password;
    std::string out = "Basic ";
    // Each group of up to three bytes is packed into 24 bits and gives four six-bit digits. For
    // the last two bytes "ab", the fourth digit becomes '='; for one lone byte, the last two do.
    for (size_t i = 0; i < plain.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(plain[i]) << 16;
        if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
        if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < plain.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < plain.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

}  // namespace testkit
