// kshxslt: the stylesheet transformer that does not transform (see special/xslt.h).
#include "special/xslt.h"

#include "trace/ras1.h"

RAS1_UNIT("kshxslt");

int WSQL_XSLT::initOnce() {
    int ras = RAS1_Sync(RAS1_THIS);
    if (ras & RAS1_STATE) RAS1_Printf(RAS1_THIS, __LINE__, "No stylesheet engine: transforms report failure");
    return 0;
}

// Traces only the stylesheet name (an empty name when it is null) and the length, then returns
// WSQL_XSLT_FAILED; input, output and outputLength are never read or written, so whatever *output
// held before the call is still there.
int WSQL_XSLT::transformObject(const char* input, uint32_t length, const char* stylesheet, char** output,
                               uint32_t* outputLength) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    (void)input;
    (void)output;
    (void)outputLength;
    if (ras & RAS1_STATE)
        RAS1_Printf(RAS1_THIS, __LINE__, "Stylesheet \"%s\" not applied to %u bytes", stylesheet ? stylesheet : "",
                    length);
    return flow.rc(WSQL_XSLT_FAILED);
}
