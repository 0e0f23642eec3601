// opclictx: the server context of the command-line framework and the login
// session it is built from.
//
// One OPCLI_Context serves one command run: it holds the session (server URL,
// user, client token), the time limits of its SOAP requests (which go through the
// platform's HTTP client, platform/soap_client: its handle of the calling thread keeps
// the connection open between the requests of a run), the server version last
// read, and what displayMsg needs (the folder of the message files and the
// hub name that renders the value "HP"). The framework creates it, makes it
// the active context (getUserAuthorization and displayMsg, which take no
// context argument, read that one) and hands it to the command as an opaque
// pointer.
//
// The session lives in $OPCLI_HOME/session (default ~/.opcli/session), mode
// 0600 in a folder of mode 0700, one KEY=VALUE a line: server, user, hub, the
// client token the server handed to "opcli login", and for an https server
// cacert and insecure. No password is kept: the token stands for the login
// until it expires or the server ends it ("opcli logout", "vemsd user
// revoke"). The token is not stored in clear text either: it is sealed with
// a secret key (platform/secrets: XSalsa20-Poly1305, a fresh random nonce
// for each save) kept in $OPCLI_HOME/session.key, 32 random bytes created on
// the first login with mode 0600; a key file that others may read is
// refused. A file of an earlier login (a sealed password, no token) reads as
// 6 and is removed at the next login.
#pragma once

#include <string>

// Exported from the support library (built with hidden visibility).
#define OPCLI_API __attribute__((visibility("default")))

// Results of the session calls.
enum : int {
    OPCLI_OK = 0,
    OPCLI_NOTFOUND = 5,  // no session stored
    OPCLI_BADINPUT = 6,  // malformed session, a value with a line break, no token (e.g. a file of an earlier login)
    OPCLI_FAULT = 8,     // the file system refused (folder, write, rename, remove)
    OPCLI_UNSAFE = 9,    // the session folder may be changed by others (see OPCLI_CheckSessionDir)
};

struct OPCLI_API OPCLI_Session {
    std::string server;    // SOAP endpoint URL, e.g. http://127.0.0.1:15200/
    std::string user;
    std::string token;     // client token: 64 hex characters (OPCLI_IsToken)
    std::string hub;       // hub name shown for "HP"; empty when unknown
    std::string caFile{};  // https: absolute path of the CA file to trust; empty: the system's CAs
    bool insecure = false; // https: the server's certificate is not checked (opcli login --insecure)
};

// Folder of the session: $OPCLI_HOME, else $HOME/.opcli.
OPCLI_API std::string OPCLI_SessionDir();
// Whether the session folder is one opcli may keep a session in: 0 when it
// does not exist yet (it is made with mode 0700) or is a folder of the user
// running opcli that neither group nor others may write; 9 otherwise (one
// owned by another user, or writable by group or others: whoever can change
// it can replace the session or the trace). The session calls below
// refuse such a folder with 9.
OPCLI_API int OPCLI_CheckSessionDir();
// Writes `s` to the session file (creating the folder with mode 0700 and the
// key file when missing), replacing the file atomically. 6 when `s` holds no
// token or a value with a line break.
[[nodiscard]] OPCLI_API int OPCLI_SaveSession(const OPCLI_Session& s);
// Reads the session file into *s. 0, 5 (no session), 6, 8.
[[nodiscard]] OPCLI_API int OPCLI_LoadSession(OPCLI_Session* s);
// Removes the session file (the key stays for the next login). 0, 5 when
// there was no session file, 8.
OPCLI_API int OPCLI_RemoveSession();
// Removes a session file that no command can use (6 from OPCLI_LoadSession:
// e.g. one of an earlier login, which held a sealed password). 0, 8, 9.
OPCLI_API int OPCLI_RemoveOldSession();
// Whether `text` has the form of a client token: 64 hex digits.
OPCLI_API bool OPCLI_IsToken(const std::string& text);

class OPCLI_API OPCLI_Context {
public:
    OPCLI_Context();
    // Wipes the token. When this context is the active one, there is no
    // active context afterwards.
    ~OPCLI_Context();
    OPCLI_Context(const OPCLI_Context&) = delete;
    OPCLI_Context& operator=(const OPCLI_Context&) = delete;

    // Takes over a session: fills server, user, token, hub and the
    // certificate check and marks the context logged in.
    void useSession(const OPCLI_Session& s);

    // The context read by calls without a context argument; null when none.
    static OPCLI_Context* active();
    static void setActive(OPCLI_Context* ctx);

    std::string serverUrl;
    std::string user;
    std::string token;       // sent as "Authorization: Bearer" with every request; never traced
    std::string hub;
    std::string messageDir;  // folder of the message files; "" = current folder
    std::string version;     // server version last read by getVemsVersion
    std::string caFile;      // https: CA file to trust ("" the system's)
    bool insecure = false;   // https: no certificate check
    int lastTransport = 0;   // the HTTP client's result of the last request (platform/soap_client results)
    bool loggedIn = false;
    // The server answered a request carrying the token with 401: the token
    // expired or was ended. Later requests of the run are not sent.
    bool tokenRefused = false;
    // A dry run: issueSoapRequest prints the statements that would change
    // the server (INSERT, UPDATE, DELETE) to standard output instead of
    // sending them and answers them as done; reads go to the server.
    bool dryRun = false;
    // The detail line of the next message shown (setResultDetail); taken
    // by whoever shows that message.
    std::string resultDetail;
    long connectTimeoutMs = 5000;  // OPCLI_CONNECT_TIMEOUT_MS overrides
    long totalTimeoutMs = 60000;   // OPCLI_TIMEOUT_MS overrides
};
