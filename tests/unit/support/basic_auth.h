// The value of an HTTP Authorization header of the Basic scheme, for the
// unit and end-to-end tests that send credentials that way.
#pragma once

#include <string>

namespace testkit {

// "Basic " and the base64 of "user:password".
std::string basicAuth(const std::string& user, const std::string& password);

}  // namespace testkit
