// kshemail: mailing the output of a request (see special/email.h).
#include "special/email.h"

#include <string>

#include "base/bss1.h"
#include "core/text_util.h"
#include "mail_export/khd.h"
#include "http/http_request.h"
#include "xml_document.h"
#include "trace/ras1.h"
#include "result_codes.h"

// Mails a request's output after checking the requested mail server against the operator's relay
// list. parseXML reads the six fields as pointers into the request document. It records a client
// fault for each missing required field and for a refused relay, and a nonzero result stops the
// later steps. insertRequestData writes the message before each CT_Get of the batch.
// processResults hands the final output, transformed when a stylesheet was given, to KHD_SendMail
// as the attachment.
RAS1_UNIT("kshemail");

namespace {

// Strips only blanks and tabs, from both ends; a string of nothing else gives an empty string, so
// an empty list item or server name never matches.
std::string trimmed(const std::string& s) {
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

const char kNoRelays[] = "Email not enabled: no mail relay is allowed.";
const char kNotARelay[] = "Email server is not an allowed mail relay.";

}  // namespace

bool WSQL_MailRelayAllowed(const char* server) {
    const std::string wanted = trimmed(server != nullptr ? server : "");
    const std::string relays = BSS1_GetEnv("KSH_MAIL_RELAYS", "");
    // Walks the list item by item: with relays "a:25, B:25" and wanted "b:25", the first item
    // fails, `at` moves past the comma to " B:25", which trims and compares equal ignoring case.
    // An empty server never enters the loop, and the empty item of an empty list or a trailing
    // comma is skipped.
    for (size_t at = 0; !wanted.empty() && at <= relays.size();) {
        size_t comma = relays.find(',', at);
        std::string item = trimmed(relays.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (!item.empty() && WSQL_CaseCompare(item.c_str(), wanted.c_str()) == 0) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

WSQL_EMailRequest::WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* http, KSH_XML* document)
    : WSQL_MetaRequest(hub, http, document),
      server(nullptr),
      sender(nullptr),
      receiver(nullptr),
      subject(nullptr),
      message(nullptr),
      attachmentTitle(nullptr) {}

int WSQL_EMailRequest::parseXML() {
    RAS1_FLOW(flow);
    int ras = flow.level();
    const struct {
        const char* tag;
        char** field;
    } kFields[] = {
        {"server", &server},   {"sender", &sender},   {"receiver", &receiver},
        {"subject", &subject}, {"attachmenttitle", &attachmentTitle}, {"message", &message},
    };
    for (const auto& f : kFields) {
        unsigned n = 0;
        // An absent element leaves its field null, which the checks below and the trace treat as
        // not given.
        if (document->getElementValue(f.tag, f.field, &n) != WSQL_OK) *f.field = nullptr;
    }
    // Every check records its fault; the first one recorded is the answer.
    const struct {
        char* const* field;
        const char* fault;
    } kRequired[] = {
        {&server, "Email server name/address missing."},
        {&sender, "Email sender name missing."},
        {&receiver, "Email receiver name missing."},
    };
    int rc = WSQL_OK;
    for (const auto& r : kRequired) {
        if (*r.field != nullptr) continue;
        getHttp()->setRequestError(true, r.fault, nullptr, 0);
        rc = WSQL_BADINPUT;
    }
    // Mail goes only through a relay the operator listed: no connection is
    // made to any other host or port.
    if (server != nullptr && !WSQL_MailRelayAllowed(server)) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Mail through \"%s\" refused: not in KSH_MAIL_RELAYS", server);
        // The relay list is read again only to choose the wording: an empty list means mail is off
        // entirely, otherwise this server is not among the relays; the server name goes with the
        // fault.
        getHttp()->setRequestError(true, *BSS1_GetEnv("KSH_MAIL_RELAYS", "") == '\0' ? kNoRelays : kNotARelay, server, 0);
        rc = WSQL_BADINPUT;
    }
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Email server \"%s\" sender \"%s\" receiver \"%s\"", server ? server : "",
                    sender ? sender : "", receiver ? receiver : "");
    return flow.rc(rc);
}

int WSQL_EMailRequest::insertRequestData() {
    if (message == nullptr) return WSQL_OK;
    WSQL_HttpServer* http = getHttp();
    (void)http->append("<MESSAGE>");
    (void)http->appendText(message);
    (void)http->append("</MESSAGE>\n");
    return WSQL_OK;
}

int WSQL_EMailRequest::processResults() {
    RAS1_FLOW(flow);
    // The output sent is whatever finishOutput and transformResults left in outputData; a failed
    // send becomes a client fault with result 6.
    int st = KHD_SendMail(0, server, receiver, sender, subject, message, attachmentTitle, outputData, outputLength);
    int rc = WSQL_OK;
    if (st != KHD_OK) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Mail through \"%s\" to \"%s\" failed: %d", server, receiver, st);
        getHttp()->setRequestError(true, "Unable to email data.", nullptr, 0);
        rc = WSQL_BADINPUT;
    }
    return flow.rc(rc);
}
