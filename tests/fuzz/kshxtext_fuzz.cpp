// Stores arbitrary bytes as the value of a character and of a national
// character result column and writes the row as the gateway does. Checks:
// the row parses as XML (platform/xml_parser), and each value, read back with
// every character U+E000..U+E0FF taken as the byte it stands for, is the
// stored bytes (without their trailing blanks, which rows never carry; an
// XML reader takes a CR as a line end).
#include <cstdint>
#include <string>

#include "catalog/column.h"
#include "fuzzcommon.h"
#include "linked_list.h"
#include "request/sql_request.h"
#include "support/xml_texts.h"

namespace {

using fuzzcommon::fail;
using fuzzcommon::FakeHttp;

// The stored bytes of a value's XML text (UTF-8, well formed: the parser
// accepted it).
std::string decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (len == 3 && c == 0xEE && static_cast<unsigned char>(text[i + 1]) < 0x84) {
            out += static_cast<char>(((text[i + 1] & 0x03) << 6) | (text[i + 2] & 0x3F));
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

// What a reader may get back of `stored`: trailing blanks gone, CR LF and
// CR read as LF.
std::string expected(std::string stored) {
    while (!stored.empty() && stored.back() == ' ') stored.pop_back();
    std::string out;
    for (size_t i = 0; i < stored.size(); i++) {
        if (stored[i] != '\r') {
            out += stored[i];
        } else if (i + 1 >= stored.size() || stored[i + 1] != '\n') {
            out += '\n';
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string stored(reinterpret_cast<const char*>(data), size);
    SQL1_SqlVar vars[2] = {};
    const int16_t types[2] = {SQL1_T_VARCHAR, SQL1_T_NVARCHAR};
    for (int i = 0; i < 2; i++) {
        vars[i].type = types[i];
        vars[i].length = vars[i].maxLength = static_cast<uint16_t>(size);
        vars[i].data = stored.data();
        std::snprintf(vars[i].name, sizeof vars[i].name, "VALUE%d", i);
    }
    SQL1_Sqlda da{2, 2, vars};
    FakeHttp http;
    WSQL_Request request(fuzzcommon::hub(), &http);
    LinkedList columns(nullptr);
    if (request.cacheAttributes(&columns, &da) != 0 || request.writeRow(&da, &columns) != 0) fail("row not written");
    testkit::XmlTexts t = testkit::xmlTexts(http.collected(), "");
    if (!t.wellFormed) fail("row is not well-formed XML");
    if (t.texts.size() != 2) fail("two values");
    for (const std::string& v : t.texts)
        if (decoded(v) != expected(stored)) fail("value does not read back as the stored bytes");
    return 0;
}
