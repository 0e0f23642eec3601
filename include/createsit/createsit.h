/*
 * createsit.h: the entries libcreatesit.so exports (C linkage) and the
 * anchor record a host hands to the gateway. Link with -lcreatesit
 * (pkg-config createsit).
 *
 *   createsit   the createsit command, called by a command-line framework
 *   exportsit   the exportsit command (situations as export files), likewise
 *   cnt1entd    hands the module's contents descriptor to the inventory
 *   kshstart    runs the SOAP gateway; returns when it has ended
 *   kshstop     stops a gateway started with the same anchor
 *
 * The record below has the layout the library reads; the library checks it
 * against its own definition when it is built.
 */
#ifndef CREATESIT_CREATESIT_H
#define CREATESIT_CREATESIT_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Anchor flag bits (set by the gateway). */
#define CSIT_ANCHOR_EMBEDDED 0x10000000u /* runs embedded in the monitoring server (START mode) */
#define CSIT_ANCHOR_VALIDATE 0x08000000u /* user validation requested */
#define CSIT_ANCHOR_LOCALHUB 0x02000000u /* the hub list file names the local hub */

/* Option bit of the local server record. */
#define CSIT_LOCAL_NLS 0x1u /* the local server takes national-language text */

/* The local server, as the host describes it in START mode. */
typedef struct csit_local_server {
    int32_t aliasLength;  /* characters of alias in use */
    int32_t hubNodeRef;   /* not negative: the hub's own node is written by its node id */
    char alias[33];       /* the local server's node name */
    char lmsName[256];    /* the local server's LMS name */
    int32_t version;      /* server version VVRR, e.g. 630 for 06.30 */
    int32_t build;        /* server build */
    uint32_t options;     /* CSIT_LOCAL_* bits */
    int32_t numNames;     /* entries of names */
    char (*names)[33];    /* counted list of names (history export) */
} csit_local_server;

/* An event the gateway posts: value and posted are read and written with
 * mutex held; cond is signalled when posted becomes non-zero. */
typedef struct csit_anchor_event {
    pthread_cond_t cond;
    pthread_mutex_t mutex; /* a plain (non-recursive) mutex */
    uint32_t value;
    uint32_t posted;
} csit_anchor_event;

/* The anchor record. The host owns it; it must stay valid until kshstop has
 * returned. Start from a record whose events are initialised
 * (PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER) and whose other
 * fields are zero, then set startParm and the host's calls. */
typedef struct csit_anchor {
    uint32_t flags;                    /* CSIT_ANCHOR_* bits */
    uint32_t parmPresent;              /* non-zero when startParm is given */
    const char* startParm;             /* "test", or "START" (embedded: serverInfo is required) */
    void* hostField;                   /* handed, by address, to serverInfo */
    csit_local_server* localServer;    /* set by serverInfo; the record stays the host's */
    csit_anchor_event completion;      /* posted (1) when the gateway's main routine ends */
    csit_anchor_event ready;           /* posted once every hub's service exists (1), or with 0
                                          when the gateway serves nothing */
    uint32_t threadStackSize;          /* bytes, for every thread the gateway creates (set by it) */
    /* START mode: fills *localServer; 0 on success. */
    int (*serverInfo)(void** hostField, csit_local_server** localServer);
    /* 0 when the host's configuration variable name has the value value
     * (asked for "VALIDATE" with "YES" and "NO"). */
    int (*configCompare)(const char* name, const char* value);
} csit_anchor;

/* Runs the gateway on the calling thread until kshstop; 0. anchor may be
 * null (plain mode, no host). */
int kshstart(csit_anchor* anchor, ...);
/* Stops the gateway started with anchor and waits (at most 120 seconds) for
 * its end; 0. */
int kshstop(csit_anchor* anchor, ...);

/* Bytes of the createsit command's message buffer. */
#define CSIT_MSGBUF_SIZE 131072

/* The createsit command. argv[0] and argv[1] are the framework's and the
 * command's names, options start at argv[2] (the value of -s is trimmed in
 * place). msgBuf (CSIT_MSGBUF_SIZE bytes) is the scratch space of every
 * statement the command composes and finally receives the coded result message, e.g. "005I@S@2@NEWSIT@HP".
 * respSlot, a5, a6 and a8 are the framework's; done is set to 'Y' when the
 * run ends; serverCtx is the framework's server context, handed to the
 * support library unchanged. 0 when the situation was created. */
int createsit(int argc, char** argv, char* msgBuf, char** respSlot, int a5, void* a6, char* done, void* a8,
              void* serverCtx);

/* The exportsit command: the same conventions as createsit; writes
 * situations of the hub as export files that createsit -i reads. 0 when
 * every situation named was exported. */
int exportsit(int argc, char** argv, char* msgBuf, char** respSlot, int a5, void* a6, char* done, void* a8,
              void* serverCtx);

/* Hands the module's contents descriptor ("createsit") to the component
 * inventory; the inventory's result. */
int cnt1entd(void);

#ifdef __cplusplus
}
#endif

#endif /* CREATESIT_CREATESIT_H */
