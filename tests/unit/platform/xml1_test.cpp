// The streaming parser: errors with positions, and a reset parser reporting
// elements, attributes and decoded text to its new user data.
#include "xml_parser/xml1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The events a parser reported, appended to the std::string of its user data.
void onStart(void* u, const char* name, const char** atts) {
    auto* log = static_cast<std::string*>(u);
    log->append("<").append(name);
    for (int i = 0; atts[i]; i += 2) log->append(" ").append(atts[i]).append("=").append(atts[i + 1]);
    *log += ">";
}
void onEnd(void* u, const char* name) { static_cast<std::string*>(u)->append("</").append(name).append(">"); }
void onText(void* u, const char* s, int len) { static_cast<std::string*>(u)->append("[").append(s, (size_t)len).append("]"); }

int parseInBuffer(XML1_Parser p, const char* text, int isFinal) {
    int len = (int)strlen(text);
    void* buf = XML1_GetBuffer(p, len + 1);
    if (buf == nullptr) return -1;
    memcpy(buf, text, (size_t)len + 1);
    return XML1_ParseBuffer(p, len, isFinal);
}

}  // namespace

TEST(Xml1, ErrorsCarryCodeTextAndPositionAndAResetParserReportsToItsNewUserData) {
    XML1_Parser p = XML1_ParserCreate(nullptr);
    ASSERT_NE(p, nullptr);
    std::string ev;
    XML1_SetUserData(p, &ev);
    XML1_SetElementHandler(p, onStart, onEnd);
    EXPECT_EQ(XML1_Parse(p, "<a>\n  <b></a>", 13, 1), XML1_STATUS_ERROR);
    EXPECT_EQ(ev, "<a><b>");
    int code = XML1_GetErrorCode(p);
    EXPECT_NE(code, XML1_ERROR_NONE);
    ASSERT_NE(XML1_ErrorString(code), nullptr);
    EXPECT_STREQ(XML1_ErrorString(code), "mismatched tag");
    EXPECT_EQ(XML1_GetCurrentLineNumber(p), 2u);
    EXPECT_EQ(XML1_GetCurrentColumnNumber(p), 7u);
    EXPECT_EQ(XML1_ErrorString(-1), nullptr);
    EXPECT_EQ(XML1_ErrorString(1000), nullptr);

    // Reset forgets handlers and user data; a fresh document parses cleanly.
    // References arrive as pieces of their own, already turned into characters.
    ASSERT_EQ(XML1_ParserReset(p, nullptr), 1);
    std::string fresh;
    XML1_SetUserData(p, &fresh);
    XML1_SetElementHandler(p, onStart, onEnd);
    XML1_SetCharacterDataHandler(p, onText);
    EXPECT_EQ(parseInBuffer(p, "<a x='1' y=\"&lt;2\"><b>t&amp;u</b></a>", 1), XML1_STATUS_OK);
    EXPECT_EQ(fresh, "<a x=1 y=<2><b>[t][&][u]</b></a>");
    EXPECT_EQ(ev, "<a><b>");

    // An empty final text has no document element.
    ASSERT_EQ(XML1_ParserReset(p, nullptr), 1);
    EXPECT_EQ(XML1_Parse(p, "", 0, 1), XML1_STATUS_ERROR);
    EXPECT_STREQ(XML1_ErrorString(XML1_GetErrorCode(p)), "no element found");
    XML1_ParserFree(p);
}
