// The INSERT statements of the definition, distribution and long-name rows,
// their escaping, and how their replies are judged.
#include <cstring>

#include "kuiinsert.h"
#include "kuisql.h"
#include "kuitesting.h"

namespace {

// Fixture that, on top of the shared fresh state, gives each test a zeroed buffer of
// KUI_MSGBUF_SIZE bytes to build statements in, and sets sitName to NEWSIT, the name the expected
// rows carry.
class KuiInsert : public KuiTest {
protected:
    void SetUp() override {
        KuiTest::SetUp();
        buf.assign(KUI_MSGBUF_SIZE, '\0');
        sitName = kuiDup("NEWSIT");
    }
    // A column set of the given (column, value) pairs.
    void columns(const std::vector<std::pair<std::string, std::string>>& set) {
        // Count and capacity both equal the number of pairs, and elementArray[i] and valueArray[i]
        // hold column i and its value, each a separate kuiDup copy.
        arrayCount = arrayCapacity = (int)set.size();
        elementArray = new char*[set.size()];
        valueArray = new char*[set.size()];
        for (size_t i = 0; i < set.size(); i++) {
            elementArray[i] = kuiDup(set[i].first.c_str());
            valueArray[i] = kuiDup(set[i].second.c_str());
        }
    }
    std::vector<char> buf;
};

TEST_F(KuiInsert, RepliesAreJudgedByTheirTableAndAStatementThatDoesNotFitIsNeverSent) {
    columns({{"SITNAME", "NEWSIT"}});
    // The two scripted TSITDESC replies are used one per insert: the first call gets kuiFaultReply
    // and must come back as a server error, and the second gets code 4 with empty text and must
    // come back as a communication error.
    kuiFake().scripts.push_back({"TSITDESC", 0, kuiFaultReply(), 1});
    kuiFake().scripts.push_back({"TSITDESC", 4, "", 1});
    EXPECT_EQ(insertintoTSITDESC(nullptr, buf.data(), nullptr), KUIR_SERVER);
    EXPECT_EQ(errCode, KUIE_SERVER);
    EXPECT_EQ(insertintoTSITDESC(nullptr, buf.data(), nullptr), KUIR_COMM);
    EXPECT_EQ(errCode, KUIE_COMM);
    // Neither failed reply may mark the definition row as written.
    EXPECT_EQ(sitInserted, 0);
    // Nothing is written before the definition row exists.
    distList = kuiDup("NODE1");
    // With sitInserted still 0, the distribution insert returns 0 and leaves the double with no
    // TOBJACCL statement.
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL").size(), 0u);

    // A statement that does not fit is never sent; a failing target stops
    // the distribution, keeping the rows before it. From a fresh state:
    SetUp();
    // A single value as long as the whole buffer makes the statement overflow whatever the other
    // columns hold.
    std::string huge(KUI_MSGBUF_SIZE, 'p');
    columns({{"SITNAME", "NEWSIT"}, {"PDT", huge}});
    EXPECT_EQ(insertintoTSITDESC(nullptr, buf.data(), nullptr), KUIR_INTERNAL);
    EXPECT_EQ(errCode, KUIE_TOOLONG);
    EXPECT_TRUE(kuiFake().statements.empty());
    // Even after refusing, the buffer stays NUL-terminated within its size.
    EXPECT_LT(strlen(buf.data()), (size_t)KUI_MSGBUF_SIZE);

    sitInserted = 1;
    distList = kuiDup("A,B,C");
    // The fault reply matches only the statement that carries the quoted target B, so A is sent
    // and answered, B fails, and C is never sent.
    kuiFake().scripts.push_back({"\"B\"", 0, kuiFaultReply()});
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), KUIR_SERVER);
    EXPECT_EQ(errCode, KUIE_SERVER);
    EXPECT_EQ(distInserted, 0);
    // Two statements were sent: A, which succeeded, and B, which failed.
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL").size(), 2u);
}

TEST_F(KuiInsert, OneDistributionRowPerNonBlankTarget) {
    sitInserted = 1;
    // Targets split on commas: the empty pieces and the one of only a space are skipped, and the
    // tab and space around NODE2 are trimmed, which leaves NODE1 and NODE2.
    distList = kuiDup(",NODE1, ,\tNODE2 ,");
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(distInserted, 1);
    std::vector<std::string> rows = kuiFake().sent("INSERT INTO O4SRV.TOBJACCL");
    ASSERT_EQ(rows.size(), 2u);
    // Each row names its columns in a fixed order, writes NODEL, the target, after NETID, and puts
    // sitName in OBJNAME.
    const std::string head =
        "INSERT INTO O4SRV.TOBJACCL(ACTIVATION ,HUB ,LOCFLAG ,LSTDATE ,LSTRELEASE ,LSTUSRPRF ,NETID ,NODEL ,OBJCLASS "
        ",OBJECTLOCK ,OBJNAME ,QIBCLASSID) VALUES (\"\" ,\"Y\" ,\"\" ,\"\" ,\"\" ,\"&QIBUSER\" ,\"\" ,\"";
    EXPECT_EQ(rows[0], head + "NODE1\" ,\"5140\" ,\"\" ,\"NEWSIT\" ,\"5535\")");
    EXPECT_EQ(rows[1], head + "NODE2\" ,\"5140\" ,\"\" ,\"NEWSIT\" ,\"5535\")");
    // Never twice in a run.
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), 0);
    // distInserted, set by the first call, stops the second from sending anything.
    EXPECT_EQ(kuiFake().sent("INSERT INTO O4SRV.TOBJACCL").size(), 2u);
    // Only blank targets: done, nothing written; no list: not done.
    kuiReplace(distList, " , ,,");
    distInserted = 0;
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(distInserted, 1);
    kuiFree(distList);
    distInserted = 0;
    EXPECT_EQ(insertintoTOBJACCL(nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(distInserted, 0);
    // The two statements are the NODE1 and NODE2 rows; neither the blank list nor the missing list
    // added one.
    EXPECT_EQ(kuiFake().statements.size(), 2u);
}

TEST(KuiStatement, ValuesCannotOpenOrCloseACdataSection) {
    std::vector<char> buf(KUI_MSGBUF_SIZE);
    KUI_Statement st(buf.data());
    // A value holding "<![CDATA[" is wrapped in a CDATA section of its own, so the opener is plain
    // text inside it, while "plain" is added unchanged.
    st.add("X=\"").addOutsideCdata("a<![CDATA[b").add("\" Y=\"").addOutsideCdata("plain").add("\"");
    EXPECT_STREQ(st.text(), "X=\"<![CDATA[a<![CDATA[b]]>\" Y=\"plain\"");
    KUI_Statement st2(buf.data());
    // Each "]]>" becomes "]]" + "]]>" + "<![CDATA[" + ">": the section closes after the two
    // brackets and reopens before the ">", so no terminator appears in the data.
    st2.addInCdata("]]>]]>");
    EXPECT_STREQ(st2.text(), "]]]]><![CDATA[>]]]]><![CDATA[>");
}

}  // namespace
