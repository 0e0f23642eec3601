// End to end: what one user asks of the gateway never changes what another
// is answered, and every answer is well-formed XML whatever the store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2efix.h"
#include "sql_client/sql1.h"
#include "support/xml_texts.h"

using namespace e2e;
using testkit::xmlTexts;

namespace {

const char kViewerPassword[] = "Viewer-pw1";

class CatalogE2E : public OneHub {
protected:
    std::string page(const std::string& query) {
        return http("GET", hub->url() + "soap/?" + query, "", {basic("sysadmin", kAdminPassword)}).body;
    }
};

TEST_F(CatalogE2E, NoRequestChangesWhatAnotherUserIsAnswered) {
    ASSERT_EQ(SQL1_AddUser(hub->store().c_str(), "viewer", kViewerPassword, 0, 1), SQL1_OK) << SQL1_LastError();
    const std::string get = "<CT_Get>" + credentials("viewer", kViewerPassword) + "<table>ZAG.DISK</table></CT_Get>";
    const std::string before = soapBody(post(get));
    ASSERT_EQ(xmlTexts("<a>" + before + "</a>", "ROW").texts.size(), 5u) << before;
    const std::string startBefore = page("action=start&table=ZAG.DISK");

    // Aliases and expressions name their own answer's columns (the dialect
    // reads "x y" as a literal, which PostgreSQL takes as no alias).
    auto sql = [&](const std::string& text) { return soapBody(http("POST", hub->url(), ctSql("ZAG.DISK", text))); };
    EXPECT_TRUE(contains(sql("SELECT count(*) FROM ZAG.DISK"), "<count___>5</count___>"));
    const std::string aliased = sql(std::string("SELECT 1 AS ") + (onPostgres() ? "ONE_ALIAS" : "\"x y\"") + " FROM ZAG.DISK");
    EXPECT_TRUE(contains(aliased, onPostgres() ? "<ONE_ALIAS>1</ONE_ALIAS>" : "<x_y>1</x_y>")) << aliased;
    // A column the table lacks is the asker's fault, named.
    EXPECT_TRUE(contains(page("action=start&table=ZAG.DISK&filter=NOSUCHCOL;EQ;1"), "Unknown column NOSUCHCOL"));
    EXPECT_TRUE(contains(page("action=start&table=ZAG.DISK&column=MOUNT&column=OTHERCOL"), "Unknown column OTHERCOL"));
    // Tables the store does not have are never taken in: each stays unknown.
    for (int i = 0; i < 300; i++) (void)page("action=start&table=ZAG.NOTABLE" + std::to_string(i) + "&column=MOUNT");
    Reply unknown = post("<CT_Get>" + credentials() + "<table>ZAG.NOTABLE7</table></CT_Get>");
    EXPECT_TRUE(contains(unknown.body, "<faultstring>Invalid object name</faultstring>")) << unknown.body;

    EXPECT_EQ(soapBody(post(get)), before);
    EXPECT_EQ(page("action=start&table=ZAG.DISK"), startBefore);
    // A table of the store the attribute files do not describe answers the
    // same with its columns named or not, first or later.
    const std::string hist = "<CT_Get>" + credentials() + "<table>ZAG.CPU_HIST</table>";
    const std::string named = soapBody(post(hist + "<column>BUSYPCT</column></CT_Get>"));
    EXPECT_TRUE(contains(named, "<BUSYPCT dt=\"number\">")) << named;
    EXPECT_TRUE(contains(soapBody(post(hist + "</CT_Get>")), "<BUSYPCT dt=\"number\">"));
    EXPECT_EQ(soapBody(post(hist + "<column>BUSYPCT</column></CT_Get>")), named);
}

// The private-use form of the bytes of `stored` (see doc/gateway.md).
std::string escaped(const std::string& stored) {
    std::string out;
    for (unsigned char b : stored) {
        if (b >= 0x20 && b < 0x80) out += static_cast<char>(b);
        else out += {static_cast<char>(0xEE), static_cast<char>(0x80 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
    }
    return out;
}

TEST_F(CatalogE2E, StoredBytesXmlCannotCarryComeBackInThePrivateUseFormInWellFormedAnswers) {
    // PostgreSQL text holds neither NUL nor bytes that are not UTF-8.
    const bool pg = onPostgres();
    const std::string mount = pg ? "'a' || chr(7) || 'b' || chr(27) || 'c'" : "'a' || char(0) || 'b' || char(7) || 'c'";
    const std::string fstype = pg ? "chr(1) || chr(57409)" : "CAST(x'61ff62' AS TEXT)";
    ASSERT_TRUE(execute(hub->store(), "INSERT INTO \"ZAG.DISK\" (ORIGINNODE, MOUNT, FSTYPE, SIZEMB) VALUES ('alpha:ZAG', " +
                                          mount + ", " + fstype + ", 7777)"));
    const std::string mountBytes = pg ? std::string("a\x07" "b\x1b" "c") : std::string("a\0b\x07" "c", 5);
    // U+E041 of the value itself is written byte by byte, so it reads back.
    const std::string fstypeBytes = pg ? std::string("\x01\xEE\x81\x81") : std::string("a\xFF" "b");

    const std::vector<std::string> answers = {
        post("<CT_Get>" + credentials() + "<table>ZAG.DISK</table></CT_Get>").body,
        page("action=start&table=ZAG.DISK"),
        page("action=start&table=ZAG.DISK&column=MOUNT&column=FSTYPE&filter=SIZEMB;EQ;7777"),
    };
    for (const std::string& doc : answers) {
        testkit::XmlTexts mounts = xmlTexts(doc, "Mount_Point"), types = xmlTexts(doc, "File_System_Type");
        ASSERT_TRUE(mounts.wellFormed) << doc;
        EXPECT_NE(std::ranges::find(mounts.texts, escaped(mountBytes)), mounts.texts.end()) << doc;
        EXPECT_NE(std::ranges::find(types.texts, escaped(fstypeBytes)), types.texts.end()) << doc;
    }
    EXPECT_TRUE(contains(answers[0], "<Mount_Point>/var</Mount_Point>")) << "the other rows as ever";
}

}  // namespace
