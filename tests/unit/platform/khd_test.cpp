// Mail and history export: a message sent to a real SMTP server on loopback
// (envelope, headers, the attachment decoded), refused arguments, and
// snapshot records stored in real hub stores through the SQL layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_export/khd.h"
#include "support/peer_smtp.h"
#include "support/store.h"

namespace {

using testkit::SmtpPeer;

using testkit::contains;

// Each successful send is read back from the peer by its sequence number (1, 2, 3), so the three
// sends must stay in this order. The refused calls at the end are shown to send nothing because no
// message 4 ever arrives.
TEST(KhdMail, SendsTheOutputAsAnAttachmentWithItsOptionalPartsAndNothingForRefusedArguments) {
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.up());
    std::string output = "<TABLE name=\"X\">\n<ROW>a &amp; b</ROW>\n</TABLE>\n";
    output += std::string(3000, 'x');  // longer than one base64 line
    // Receivers are split at ";" and may carry angle brackets or not. The sender may be bracketed
    // as well.
    ASSERT_EQ(KHD_SendMail(0, smtp.address().c_str(), "ops@example.net; <audit@example.net>", "<gw@example.net>",
                           "Daily report", "See the attachment.", "report.xml", output.data(), output.size()),
              KHD_OK);
    ASSERT_TRUE(smtp.waitFor(1));
    EXPECT_EQ(smtp.part(1, "from"), "gw@example.net");
    // The envelope recipients lose their brackets and keep the order given, one per line in the
    // peer's record.
    EXPECT_EQ(smtp.part(1, "to"), "ops@example.net\naudit@example.net");
    EXPECT_EQ(smtp.part(1, "subject"), "Daily report");
    const std::string eml = smtp.part(1, "eml");
    EXPECT_TRUE(contains(eml, "From: <gw@example.net>\r\n")) << eml;
    // The To header brackets every address again and joins them with a comma and a space.
    EXPECT_TRUE(contains(eml, "To: <ops@example.net>, <audit@example.net>\r\n")) << eml;
    EXPECT_TRUE(contains(smtp.part(1, "text"), "See the attachment."));
    EXPECT_EQ(smtp.part(1, "name"), "report.xml");
    // The peer decodes the attachment, so the full text comes back byte for byte, including the
    // 3000 trailing x's that span several encoded lines.
    EXPECT_EQ(smtp.part(1, "att"), output);

    // No subject, no message, no title: the attachment alone, named output.xml.
    ASSERT_EQ(KHD_SendMail(0, smtp.address().c_str(), "ops@example.net", "gw@example.net", nullptr, nullptr, nullptr,
                           "<a/>", 4),
              KHD_OK);
    ASSERT_TRUE(smtp.waitFor(2));
    EXPECT_FALSE(contains(smtp.part(2, "eml"), "Subject:"));
    EXPECT_EQ(smtp.part(2, "name"), "output.xml");
    EXPECT_EQ(smtp.part(2, "att"), "<a/>");
    // A subject with non-ASCII text travels as an encoded word; quotes in
    // the title cannot end the file name early.
    ASSERT_EQ(KHD_SendMail(0, ("smtp://" + smtp.address()).c_str(), "ops@example.net", "gw@example.net",
                           "Bericht \xC3\xBC" "ber Platten", nullptr, "a\"b.xml", "<a/>", 4),
              KHD_OK);
    ASSERT_TRUE(smtp.waitFor(3));
    EXPECT_TRUE(contains(smtp.part(3, "eml"), "Subject: =?UTF-8?B?QmVyaWNodCDDvGJlciBQbGF0dGVu?=\r\n"));
    EXPECT_EQ(smtp.part(3, "subject"), "Bericht \xC3\xBC" "ber Platten");
    // The quote in a"b.xml is replaced by an underscore, giving a_b.xml.
    EXPECT_EQ(smtp.part(3, "name"), "a_b.xml");

    // Refused arguments send nothing.
    const std::string s = smtp.address();
    struct {
        const char* server;
        const char* receiver;
        const char* sender;
        const char* subject;
        int rc;
    } cases[] = {
        {nullptr, "a@b", "c@d", nullptr, KHD_BADARG},
        {s.c_str(), nullptr, "c@d", nullptr, KHD_BADARG},
        {s.c_str(), "a@b", nullptr, nullptr, KHD_BADARG},
        {s.c_str(), " ; ", "c@d", nullptr, KHD_BADARG},
        {s.c_str(), "a@b", "c d@e", nullptr, KHD_BADARG},
        {s.c_str(), "a@b>\r\nRCPT TO:<x@y", "c@d", nullptr, KHD_BADARG},
        {s.c_str(), "a@b", "c@d", "Hi\r\nBcc: x@y", KHD_BADARG},
        {"http://127.0.0.1:1", "a@b", "c@d", nullptr, KHD_BADARG},
        {s.c_str(), "nobody@here", "c@d", nullptr, KHD_FAILED},  // the server refuses the receiver
    };
    // The receiver is streamed with a failure so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(KHD_SendMail(0, c.server, c.receiver, c.sender, c.subject, nullptr, nullptr, "x", 1), c.rc)
            << (c.receiver ? c.receiver : "(null)");
    // A first argument of 1, instead of the 0 used everywhere else, is refused.
    EXPECT_EQ(KHD_SendMail(1, s.c_str(), "a@b", "c@d", nullptr, nullptr, nullptr, "x", 1), KHD_BADARG);
    // Even the row the server itself refused (nobody@here) left no message.
    EXPECT_FALSE(smtp.has(4));
}

// ---------------------------------------------------------------- export

class KhdExport : public ::testing::Test {
protected:
    // Each field is given as (type,offset,length): 16 + 16 + 32000 bytes make a record of 32032.
    // record() builds exactly that layout.
    void SetUp() override {
        testkit::writeFile(dataFile + ".hdr",
                           "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
    }
    static std::string record(const std::string& user, const std::string& time, const std::string& data) {
        // Fields are padded with spaces to their fixed width.
        std::string r(32032, ' ');
        r.replace(0, user.size(), user);
        r.replace(16, time.size(), time);
        // For the 33000-byte data only the first 32000 bytes fit into the field.
        r.replace(32, std::min<size_t>(data.size(), 32000), data.substr(0, 32000));
        return r;
    }
    void writeData(const std::string& bytes) { testkit::writeFile(dataFile, bytes); }
    // USERID, WRITETIME, HOSTNAME, XMLDATA and its length of every warehouse row.
    static testkit::Rows rows(const testkit::Store& store) {
        // Ordering by rowid gives insertion order, so r[0] is the first record of the file.
        return store.query("SELECT USERID, WRITETIME, HOSTNAME, XMLDATA, length(XMLDATA) FROM \"WAREHOUSE.SNAPSHOT\" "
                           "ORDER BY rowid");
    }
    int exportNow(const char* list = nullptr, const char* host = "hubhost") {
        return KHD_ExportHistory(KHD_SNAPSHOT, dataFile.c_str(), 0, 0, 0, 0, 0, 0, host, 0, 0, 0, list, 0, 0);
    }

    // Only local is marked local, so it is the store an empty list writes to. other is reached
    // only by naming its lms() in the list.
    testkit::Store local{"", {.validate = 1, .local = 1}}, other{"", {.validate = 1}};
    testkit::TempDir dir{"khd"};
    std::string dataFile = dir.file("kshsnap");
};

TEST_F(KhdExport, RecordsGoToTheLocalWarehouseOrTheListedStoresAndBadInputStoresNothing) {
    // Each record of the local export is a row, its data cut at 32000 bytes.
    std::string big(33000, 'd');
    big.replace(0, 6, "<DATA>");
    writeData(record("sysadmin", "1260304050607000", "<TABLE/>") + record("ops", "1260304050608000", big));
    // The list is a series of NUL-terminated names ended by an empty one. "\0" is therefore the
    // empty list, which selects the local warehouse.
    ASSERT_EQ(exportNow("\0"), KHD_OK);
    testkit::Rows r = rows(local);
    ASSERT_EQ(r.size(), 2u);
    // The fifth column is length(XMLDATA): "<TABLE/>" has 8 bytes.
    EXPECT_EQ(r[0], (std::vector<std::string>{"sysadmin", "1260304050607000", "hubhost", "<TABLE/>", "8"}));
    EXPECT_EQ(r[1][0], "ops");
    EXPECT_EQ(r[1][3], big.substr(0, 32000));
    EXPECT_TRUE(rows(other).empty());

    writeData(record("ops", "1260304050607000", "<x/>"));
    // c_str() adds the second NUL that ends the list.
    std::string list = std::string(other.lms()) + std::string(1, '\0');
    ASSERT_EQ(exportNow(list.c_str(), nullptr), KHD_OK);
    r = rows(other);
    ASSERT_EQ(r.size(), 1u);
    // A null host is stored as an empty HOSTNAME.
    EXPECT_EQ(r[0][2], "");

    std::string unknown = std::string("NOSUCHSERVER") + '\0';
    EXPECT_EQ(exportNow(unknown.c_str()), KHD_UNREACHABLE);

    // A partial record, a missing file, a malformed header, wrong flags or
    // a reserved argument: nothing is stored.
    writeData(record("ops", "1260304050607000", "<x/>").substr(0, 32031));
    EXPECT_EQ(exportNow(), KHD_FAILED);
    EXPECT_EQ(KHD_ExportHistory(KHD_SNAPSHOT, dir.file("none").c_str(), (dataFile + ".hdr").c_str(), 0, 0, 0, 0, 0,
                                nullptr, 0, 0, 0, nullptr, 0, 0),
              KHD_FAILED);
    writeData(record("ops", "1260304050607000", "<x/>"));
    // Type 0 instead of KHD_SNAPSHOT is refused, as is 1 in the fifth argument below.
    EXPECT_EQ(KHD_ExportHistory(0, dataFile.c_str(), 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, nullptr, 0, 0), KHD_BADARG);
    EXPECT_EQ(KHD_ExportHistory(KHD_SNAPSHOT, dataFile.c_str(), 0, 0, 1, 0, 0, 0, nullptr, 0, 0, 0, nullptr, 0, 0),
              KHD_BADARG);
    // A table name containing a semicolon is refused.
    EXPECT_EQ(KHD_ExportHistory(KHD_SNAPSHOT, dataFile.c_str(), 0, "WAREHOUSE.SNAPSHOT; DROP", 0, 0, 0, 0, nullptr, 0,
                                0, 0, nullptr, 0, 0),
              KHD_BADARG);
    testkit::writeFile(dataFile + ".hdr", "USERID(char,0,16)\tXMLDATA(text,16,100)");
    EXPECT_EQ(exportNow(), KHD_BADARG);
    testkit::writeFile(dataFile + ".hdr", "USER;ID(char,0,16)");
    EXPECT_EQ(exportNow(), KHD_BADARG);
    // The counts are still those of the two successful exports, so none of the refused calls added
    // a row.
    EXPECT_EQ(rows(local).size(), 2u);
    EXPECT_EQ(rows(other).size(), 1u);
}

}  // namespace
