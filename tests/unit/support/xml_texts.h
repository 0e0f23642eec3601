// Reads a document with the platform's XML parser (xml1): whether it is
// well formed, and the texts of chosen elements.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct XmlTexts {
    bool wellFormed = false;
    std::vector<std::string> texts;  // in document order
};
// The texts of every element named `name`, or with "" of every element but
// the root.
XmlTexts xmlTexts(const std::string& doc, const std::string& name);

}  // namespace testkit
