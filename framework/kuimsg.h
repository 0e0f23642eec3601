// kuimsg: the message file of a command and the rendering of its coded
// result messages.
//
// A coded message is "NNNS@C", optionally followed by "@n" and n values each
// preceded by "@" (n is 1 or 2): NNN the message number, S its severity
// letter (I information, W warning, E error), C its class letter. Example:
// "005I@S@2@NEWSIT@HP". The message id is "NNNS" ("005I"); a value may itself
// hold "@": with two values the second is the last field and the first is
// everything between the count and it.
//
// Rendering (the message file's own comment says the same for its readers):
//   line 1   PREFIX + id + ": " + the text of the id, in which {1} and {2}
//            are replaced by the first and second value ("" when absent);
//            a second value "HP" stands for the hub the user is logged into
//            and is replaced by its name (the server URL when the hub name
//            is unknown); {trace} is replaced by the trace file of the
//            process (RAS1_LOG or the framework's choice), so that a message
//            that sends the user to the trace says where it is
//   line 2   class C only: two blanks and the CLASS C text of the file (what
//            to check in the environment: the server connection, the file)
//            Class S messages are about the situation or the command line
//            and have no second line.
// An id the file does not know renders as PREFIX + id + ": " followed by the
// values, so nothing the command reported is lost.
#pragma once

#include <map>
#include <string>

#include "opclictx.h"  // OPCLI_API

// Results of KUI_MessageFile::load.
enum : int {
    KUI_MSGFILE_UNREADABLE = 5,  // the file cannot be read
    KUI_MSGFILE_INVALID = 6,     // not a message file (not well-formed, or no MESSAGES root)
};

class OPCLI_API KUI_MessageFile {
public:
    // Reads the message file at `path`. 0; 5 the file cannot be read; 6 it is
    // not a message file (not well-formed, or no MESSAGES root).
    [[nodiscard]] int load(const std::string& path);

    // Text of message `id` ("005I"), or null.
    const std::string* text(const std::string& id) const;
    // Text of class `letter`, or null.
    const std::string* classText(char letter) const;
    const std::string& prefix() const { return prefix_; }
    // The text {trace} shows; by default the trace file the platform writes
    // to when the file is loaded ("standard error" when it writes there).
    void setTraceFile(const std::string& path) { trace_ = path; }

    // Renders `coded` as described above into *out (lines end with "\n").
    // Returns the severity letter, or 0 when `coded` is not a coded message
    // (then *out holds the text as it came, with a line end).
    char render(const char* coded, const std::string& hub, std::string* out) const;

private:
    std::string prefix_ = "CSIT";
    std::map<std::string, std::string> texts_;
    std::map<char, std::string> classes_;
    std::string trace_;
};

// Path of message file `file` in folder `dir` ("" = current folder).
OPCLI_API std::string KUI_MessagePath(const std::string& dir, const char* file);

// A dry run wrote nothing: the message of a created situation (005I, 034I)
// or of a created set (045I) becomes the dry run's (042I, 043I, 049I) in
// place; the values stay.
OPCLI_API void KUI_MarkDryRun(char* coded);

// The detail line recorded in `ctx` (setResultDetail) as it is shown, two
// blanks in and ending with a line feed; "" when none. The context forgets
// it.
OPCLI_API std::string KUI_TakeDetail(OPCLI_Context* ctx);
