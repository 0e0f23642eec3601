// The anchor record of the installed header (createsit/createsit.h) is the
// gateway's WSQL_Anchor seen from a host that has none of the platform's
// types: the two must agree field by field. Nothing here runs.
#include <cstddef>

#include "createsit/createsit.h"
#include "core/anchor.h"

// The macro fails the build, naming the field, when a field sits at a different offset in the
// header's record than in the platform's. Field sizes are checked only through the record-size
// assertions.
#define CSIT_SAME_FIELD(pub, own, field) \
    static_assert(offsetof(pub, field) == offsetof(own, field), #field " is where the header says")

// Sizes must match as well as offsets, because the anchor embeds this record as localServer: a
// longer or shorter one would move every anchor field after it.
static_assert(sizeof(csit_local_server) == sizeof(WSQL_LocalServer), "local server record size");
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, aliasLength);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, hubNodeRef);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, alias);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, lmsName);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, version);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, build);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, options);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, numNames);
CSIT_SAME_FIELD(csit_local_server, WSQL_LocalServer, names);

static_assert(sizeof(csit_anchor_event) == sizeof(WSQL_AnchorEvent), "event size");
CSIT_SAME_FIELD(csit_anchor_event, WSQL_AnchorEvent, cond);
CSIT_SAME_FIELD(csit_anchor_event, WSQL_AnchorEvent, mutex);
CSIT_SAME_FIELD(csit_anchor_event, WSQL_AnchorEvent, value);
CSIT_SAME_FIELD(csit_anchor_event, WSQL_AnchorEvent, posted);
// The header's event record cannot name the platform's condition and mutex types, so these
// assertions tie those types to the pthread sizes.
static_assert(sizeof(BSS1_Condition) == sizeof(pthread_cond_t), "a condition is a pthread condition");
static_assert(sizeof(BSS1_Mutex) == sizeof(pthread_mutex_t), "a mutex is a pthread mutex");

// Every anchor field that gateway.cpp reads or writes is checked below, including the host's
// serverInfo and configCompare callbacks.
static_assert(sizeof(csit_anchor) == sizeof(WSQL_Anchor), "anchor size");
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, flags);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, parmPresent);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, startParm);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, hostField);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, localServer);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, completion);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, ready);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, threadStackSize);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, serverInfo);
CSIT_SAME_FIELD(csit_anchor, WSQL_Anchor, configCompare);

// The host sets and reads flags with the header's constants, while prepareEmbedded and
// finishMainRoutine test the platform's, so the bit values must be equal.
static_assert(CSIT_ANCHOR_EMBEDDED == WSQL_ANCHOR_EMBEDDED && CSIT_ANCHOR_VALIDATE == WSQL_ANCHOR_VALIDATE &&
                  CSIT_ANCHOR_LOCALHUB == WSQL_ANCHOR_LOCALHUB && CSIT_LOCAL_NLS == WSQL_LOCAL_NLS,
              "flag bits");
