// Replies as the gateway writes them, for the tests of the command and of its
// support library: the SOAP envelope around a TABLE with one ROW per entry,
// each ROW holding its (column, value) elements (values holding markup
// characters as CDATA); the reply of a successful INSERT; a SOAP fault.
#pragma once

#include <string>
#include <utility>
#include <vector>

using KuiRow = std::vector<std::pair<std::string, std::string>>;

inline const char kKuiEnvelopeHead[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"> <SOAP-ENV:Body>"
    "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:test-chk\" xmlns=\"urn:test-attributes\">";
inline const char kKuiEnvelopeTail[] = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";

inline std::string kuiTableReply(const std::string& table, const std::vector<KuiRow>& rows) {
    std::string r = kKuiEnvelopeHead;
    r += "<TABLE name=\"" + table + "\">\n<OBJECT>" + table + "</OBJECT>\n";
    if (!rows.empty()) r += "<DATA>\n";
    for (const KuiRow& row : rows) {
        r += "<ROW>\n";
        for (const auto& [column, value] : row) {
            bool markup = value.find_first_of("<>&\"'") != std::string::npos;
            r += "<" + column + ">" + (markup ? "<![CDATA[" + value + "]]>" : value) + "</" + column + ">\n";
        }
        r += "</ROW>\n";
    }
    if (!rows.empty()) r += "</DATA>";
    r += "\n</TABLE>\n";
    return r + kKuiEnvelopeTail;
}

inline std::string kuiInsertReply() {
    return std::string(kKuiEnvelopeHead) + "<TABLE name=\"O4SRV.X\">\n<OBJECT>X</OBJECT>\n<DATA>\n<ROW>\n<RC>0</RC></ROW>\n"
                                           "</DATA>\n\n</TABLE>\n" + kKuiEnvelopeTail;
}

inline std::string kuiFaultReply() {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"> <SOAP-ENV:Body>"
           "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>refused</faultstring>"
           "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
