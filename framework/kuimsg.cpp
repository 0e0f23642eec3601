// kuimsg: reading the message file and rendering coded messages; displayMsg.
//
// The file is read with the platform's streaming parser: a message file is a
// flat list of MESSAGE and CLASS elements under a MESSAGES root, so no
// document tree is needed.
#include "kuimsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "kuisupport.h"
#include "opclictx.h"
#include "trace/ras1.h"
#include "xml_parser/xml1.h"

RAS1_UNIT("kuimsg");

namespace {

// Collects the file's entries while it is parsed.
struct LoadState {
    std::string prefix;
    bool sawRoot = false;
    // Counts the open elements: 1 is the root, 2 an entry of the file.
    int depth = 0;
    // Set only while a MESSAGE or CLASS with its key attribute is open, which is when onText
    // collects text.
    std::string element;  // MESSAGE or CLASS being read, else empty
    std::string key;      // its id or letter
    std::string text;
    std::map<std::string, std::string> texts;
    std::map<char, std::string> classes;
};

const char* attribute(const char** atts, const char* name) {
    // The attributes come as name, value pairs ending in null; the loop stops before a name
    // without a value.
    for (int i = 0; atts && atts[i] && atts[i + 1]; i += 2)
        if (strcmp(atts[i], name) == 0) return atts[i + 1];
    return nullptr;
}

void onStart(void* user, const char* name, const char** atts) {
    LoadState* st = static_cast<LoadState*>(user);
    st->depth++;
    if (st->depth == 1) {
        // Any other root name leaves sawRoot false, which makes load() reject the file; a prefix
        // attribute is still read from it.
        st->sawRoot = strcmp(name, "MESSAGES") == 0;
        const char* p = attribute(atts, "prefix");
        if (p) st->prefix = p;
        return;
    }
    // Only direct children of the root start an entry; text of deeper elements still joins the
    // open entry, since onText checks only element.
    if (st->depth != 2) return;
    const char* key = nullptr;
    if (strcmp(name, "MESSAGE") == 0) key = attribute(atts, "id");
    else if (strcmp(name, "CLASS") == 0) key = attribute(atts, "letter");
    // An entry without its id or letter attribute is skipped as a whole.
    if (!key) return;
    st->element = name;
    st->key = key;
    st->text.clear();
}

void onEnd(void* user, const char*) {
    LoadState* st = static_cast<LoadState*>(user);
    if (st->depth == 2 && !st->element.empty()) {
        // Line breaks and indentation inside a text become single blanks.
        std::string flat;
        for (char c : st->text) {
            bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
            // Runs of blanks collapse and leading ones go: "  Disk\n   full " becomes "Disk full"
            // after the trailing blank is trimmed below.
            if (blank && (flat.empty() || flat.back() == ' ')) continue;
            flat += blank ? ' ' : c;
        }
        while (!flat.empty() && flat.back() == ' ') flat.pop_back();
        if (st->element == "MESSAGE") st->texts[st->key] = flat;
        else if (st->key.size() == 1) st->classes[st->key[0]] = flat;
        st->element.clear();
    }
    // Decremented last so the check above sees the depth of the element being closed.
    st->depth--;
}

void onText(void* user, const char* s, int len) {
    LoadState* st = static_cast<LoadState*>(user);
    if (!st->element.empty()) st->text.append(s, (size_t)len);
}

// Splits a coded message into id, class and values; false when it is not one.
bool parseCoded(const std::string& coded, std::string* id, char* cls, std::vector<std::string>* values) {
    // The shortest coded message is "NNNS@C", six characters, with "@" at index 4.
    if (coded.size() < 6 || coded[4] != '@') return false;
    for (int i = 0; i < 3; i++)
        if (!isdigit((unsigned char)coded[i])) return false;
    if (!strchr("IWE", coded[3])) return false;
    *id = coded.substr(0, 4);
    *cls = coded[5];
    values->clear();
    if (coded.size() == 6) return true;
    // After the class, the form must go on with "@1@" or "@2@"; values start at index 9.
    if (coded.size() < 9 || coded[6] != '@' || (coded[7] != '1' && coded[7] != '2') || coded[8] != '@') return false;
    std::string rest = coded.substr(9);
    // One value takes the whole rest, "@" included.
    if (coded[7] == '1') {
        values->push_back(rest);
        return true;
    }
    // Two values split at the last "@": "005I@S@2@NEWSIT@HP" gives rest "NEWSIT@HP", values
    // "NEWSIT" and "HP"; rest "a@b@c" gives "a@b" and "c".
    size_t last = rest.rfind('@');
    if (last == std::string::npos) return false;
    values->push_back(rest.substr(0, last));
    values->push_back(rest.substr(last + 1));
    return true;
}

const char kTraceMark[] = "{trace}";

// The trace file the platform writes to, for {trace}.
std::string traceFileName() {
    char path[4096];
    // When RAS1_LogFile gives no length, the trace goes to standard error and the text says so.
    return RAS1_LogFile(path, sizeof path) > 0 ? std::string(path) : std::string("standard error");
}

std::string substitute(const std::string& text, const std::vector<std::string>& values, const std::string& trace) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Tested before the value markers; compare stops at the end of the text, so a short tail
        // cannot match.
        if (text.compare(i, strlen(kTraceMark), kTraceMark) == 0) {
            out += trace;
            i += strlen(kTraceMark) - 1;
        } else if (text[i] == '{' && i + 2 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2') &&
                   text[i + 2] == '}') {
            // k is 0 for {1} and 1 for {2}; a marker without its value yields nothing, and other
            // braces such as "{3}" are copied as they stand.
            size_t k = (size_t)(text[i + 1] - '1');
            if (k < values.size()) out += values[k];
            i += 2;
        } else out += text[i];
    }
    return out;
}

}  // namespace

int KUI_MessageFile::load(const std::string& path) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    std::ifstream in(path, std::ios::binary);
    // An unopenable file gives 5 and skips the parse; the object keeps its earlier contents.
    int rc = in ? 0 : KUI_MSGFILE_UNREADABLE;
    std::string data;
    if (rc == 0) {
        std::ostringstream ss;
        ss << in.rdbuf();
        data = ss.str();
    }
    LoadState st;
    XML1_Parser parser = rc == 0 ? XML1_ParserCreate(nullptr) : nullptr;
    if (rc == 0 && !parser) rc = KUI_MSGFILE_INVALID;
    if (parser) {
        XML1_SetUserData(parser, &st);
        XML1_SetElementHandler(parser, onStart, onEnd);
        XML1_SetCharacterDataHandler(parser, onText);
        // A file that parses but whose root is not MESSAGES also gives 6.
        if (XML1_Parse(parser, data.data(), (int)data.size(), 1) != XML1_STATUS_OK || !st.sawRoot) {
            RAS1_Printf(RAS1_THIS, __LINE__, "Message file %s is not usable at line %lu: %s", path.c_str(),
                        XML1_GetCurrentLineNumber(parser), st.sawRoot ? "not well-formed" : "no MESSAGES root");
            rc = KUI_MSGFILE_INVALID;
        }
        XML1_ParserFree(parser);
    }
    // Results are taken over only on success, so a failed load leaves earlier texts, classes and
    // prefix in place.
    if (rc == 0) {
        // Resolved once; a path given to setTraceFile before the load is kept.
        if (trace_.empty()) trace_ = traceFileName();
        // Without a prefix attribute the prefix stays as before, "CSIT" by default.
        if (!st.prefix.empty()) prefix_ = st.prefix;
        texts_ = std::move(st.texts);
        classes_ = std::move(st.classes);
    }
    RAS1_TRACE_IF(ras, RAS1_STATE, "Message file %s: %zu texts, rc %d", path.c_str(), texts_.size(), rc);
    return flow.rc(rc);
}

const std::string* KUI_MessageFile::text(const std::string& id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? nullptr : &it->second;
}

const std::string* KUI_MessageFile::classText(char letter) const {
    auto it = classes_.find(letter);
    return it == classes_.end() ? nullptr : &it->second;
}

char KUI_MessageFile::render(const char* coded, const std::string& hub, std::string* out) const {
    std::string id;
    char cls = 0;
    std::vector<std::string> values;
    if (!coded || !parseCoded(coded, &id, &cls, &values)) {
        *out = std::string(coded ? coded : "") + "\n";
        return 0;
    }
    // Only a second value of exactly "HP" is replaced, by the hub passed in.
    if (values.size() == 2 && values[1] == "HP") values[1] = hub;
    const std::string* t = text(id);
    *out = prefix_ + id + ": ";
    if (t) *out += substitute(*t, values, trace_);
    else
        for (size_t i = 0; i < values.size(); i++) *out += (i ? " " : "") + values[i];
    *out += "\n";
    // Only class C gets a second line, and only when the file defines CLASS C.
    const std::string* hint = cls == 'C' ? classText('C') : nullptr;
    if (hint) *out += "  " + *hint + "\n";
    // id[3] is the severity letter, which parseCoded has checked to be I, W or E.
    return id[3];
}

std::string KUI_MessagePath(const std::string& dir, const char* file) {
    if (dir.empty()) return file ? file : "";
    return dir + "/" + (file ? file : "");
}

void KUI_MarkDryRun(char* coded) {
    static const struct {
        const char* done;
        const char* wouldBe;
    } kForms[] = {{"005I@", "042I"}, {"034I@", "043I"}, {"045I@", "049I"}};
    for (const auto& f : kForms)
        if (coded && strncmp(coded, f.done, strlen(f.done)) == 0) memcpy(coded, f.wouldBe, strlen(f.wouldBe));
}

std::string KUI_TakeDetail(OPCLI_Context* ctx) {
    if (!ctx || ctx->resultDetail.empty()) return "";
    std::string line = "  " + ctx->resultDetail + "\n";
    // Cleared so the detail is shown with one message only.
    ctx->resultDetail.clear();
    return line;
}

void displayMsg(const char* id, int, const char* file, int, int, int) {
    RAS1_FLOW(flow);
    OPCLI_Context* ctx = OPCLI_Context::active();
    std::string dir = ctx ? ctx->messageDir : std::string();
    // Without a hub name the server URL stands for the hub in "HP" values.
    std::string hub = ctx ? (ctx->hub.empty() ? ctx->serverUrl : ctx->hub) : std::string();
    KUI_MessageFile messages;
    // The message file is read again on every call; when it fails, the message still renders with
    // its id and values.
    if (messages.load(KUI_MessagePath(dir, file ? file : "kuicreatesitErr.xml")) != 0)
        RAS1_Printf(RAS1_THIS, __LINE__, "Message %s shown without its text", id ? id : "");
    // A bare id carries its class in the file's convention: shown as class S.
    std::string coded = std::string(id ? id : "");
    // A bare id such as "005I" becomes "005I@S", the shortest form parseCoded accepts.
    if (coded.find('@') == std::string::npos) coded += "@S";
    // Marked before rendering so the dry-run id's text is the one looked up.
    if (ctx && ctx->dryRun) KUI_MarkDryRun(coded.data());
    std::string line;
    char severity = messages.render(coded.c_str(), hub, &line);
    line += KUI_TakeDetail(ctx);
    // Only information goes to standard output; warnings, errors and uncoded texts (severity 0) go
    // to standard error.
    FILE* to = (severity == 'I') ? stdout : stderr;
    fputs(line.c_str(), to);
    fflush(to);
}

void setResultDetail(const char* text) {
    OPCLI_Context* ctx = OPCLI_Context::active();
    // A null text clears the detail; without an active context the call does nothing.
    if (ctx) ctx->resultDetail = text ? text : "";
}
