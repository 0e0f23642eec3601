// kuisql: the bounded statement composer and the send helpers.
#include "kuisql.h"

#include <cstdlib>
#include <cstring>

#include "kuistate.h"
#include "kuisupport.h"
#include "trace/ras1.h"

// Composes SQL statements into the fixed message buffer and sends them. KUI_Statement appends at
// len. Once an append would reach KUI_MSGBUF_SIZE, it sets overflow and ignores every later
// append, so the buffer holds the text up to that point. kuiSend checks fits() before it calls
// issueSoapRequest, and kuiSendUpdate accepts an update only when its reply holds a closing table
// tag.
RAS1_UNIT("kuisql");

namespace {
const char kCdataOpen[] = "<![CDATA[";
const char kCdataClose[] = "]]>";
// "]]>" inside a section: the first two brackets end one section, the ">"
// starts the next.
const char kCdataSplit[] = "]]]]><![CDATA[>";
}  // namespace

KUI_Statement::KUI_Statement(char* b) : buf(b) {
    if (buf) buf[0] = '\0';
    else overflow = true;
}

void KUI_Statement::append(const char* s, size_t n) {
    if (overflow) return;
    // The test is >= and not > so that one byte stays for the terminator: len + n equal to
    // KUI_MSGBUF_SIZE would put the '\0' one byte past the buffer.
    if (len + n >= KUI_MSGBUF_SIZE) {
        overflow = true;
        return;
    }
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
}

KUI_Statement& KUI_Statement::add(const char* s) {
    s = kuiText(s);
    append(s, strlen(s));
    return *this;
}

KUI_Statement& KUI_Statement::addInCdata(const char* value) {
    const char* p = kuiText(value);
    // Each "]]>" found costs its preceding text plus the split sequence, and p then moves past the
    // three matched bytes; the remainder after the last match goes through add.
    for (const char* at; (at = strstr(p, kCdataClose)) != nullptr; p = at + 3) {
        append(p, (size_t)(at - p));
        append(kCdataSplit, strlen(kCdataSplit));
    }
    return add(p);
}

KUI_Statement& KUI_Statement::addOutsideCdata(const char* value) {
    const char* v = kuiText(value);
    // Only a value holding "<![CDATA[" is wrapped; any "]]>" inside it is split by addInCdata, so
    // the wrapper ends only at the final close.
    if (!strstr(v, kCdataOpen)) return add(v);
    add(kCdataOpen);
    addInCdata(v);
    return add(kCdataClose);
}

KUI_Statement& KUI_Statement::addQuotedOutsideCdata(const char* value) {
    char* copy = kuiDup(value);
    escapeDoubleQuotes(&copy, 0);
    addOutsideCdata(copy);
    delete[] copy;
    return *this;
}

KUI_Statement& KUI_Statement::addSingleQuotedInCdata(const char* value) {
    const char* v = kuiText(value);
    size_t n = strlen(v);
    // 2n + 1 bytes cover the case where every byte is an apostrophe and is doubled, plus the
    // terminator.
    char* doubled = new char[2 * n + 1];
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        doubled[k++] = v[i];
        if (v[i] == '\'') doubled[k++] = '\'';
    }
    doubled[k] = '\0';
    addInCdata(doubled);
    delete[] doubled;
    return *this;
}

int kuiSend(void* ctx, const KUI_Statement& st, char** reply) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    *reply = nullptr;
    int rc = KUIR_OK;
    if (!st.fits()) {
        // What the user gave made the statement this long: the export file,
        // else the properties, else the name.
        errCode = KUIE_TOOLONG;
        tooLongOption = sitFilePresent ? "-i" : propOptPresent ? "-p" : "-s";
        KUI_TRACE_ERROR(ras,
                    "A statement does not fit the message buffer of %zu bytes: the input is too long",
                    (size_t)KUI_MSGBUF_SIZE);
        rc = KUIR_INTERNAL;
    }
    int length = 0;
    // A nonzero result and a null reply both count as a communication error; the reply is released
    // so the caller never gets a partial one.
    if (rc == KUIR_OK && (issueSoapRequest(ctx, st.text(), 0, reply, &length) != 0 || !*reply)) {
        free(*reply);
        *reply = nullptr;
        rc = KUIR_COMM;
    }
    return flow.rc(rc);
}

int kuiSendUpdate(void* ctx, const KUI_Statement& st) {
    char* reply = nullptr;
    int rc = kuiSend(ctx, st, &reply);
    // reply is non-null whenever rc is 0. Any reply without the closing table tag, such as a
    // fault, yields 7.
    if (rc == KUIR_OK && !strstr(reply, "</TABLE>")) rc = KUIR_SERVER;
    free(reply);
    return rc;
}
