// Self-signed certificates for tests of HTTPS, made with the openssl
// program (an EC P-256 key: quick to make, and every TLS library takes it).
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

struct TlsFiles {
    std::string certificate;  // PEM; also the CA file that trusts it
    std::string key;          // PEM, mode 0600
};

// Makes `name`.pem and `name`.key in `dir`: a certificate for 127.0.0.1 and
// localhost, valid for a day. False (with openssl's output in *why) when
// openssl failed.
bool makeSelfSigned(const std::filesystem::path& dir, const std::string& name, TlsFiles* files, std::string* why);

}  // namespace testkit
