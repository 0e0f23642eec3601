// The installed header's declarations of the command's entries are the
// ones the module defines: a C function declared twice with different
// parameters does not compile. Nothing here runs.
#include "createsit/createsit.h"
#include "kuicreatesit.h"
#include "kuiexport.h"
#include "kuisupport.h"

static_assert(CSIT_MSGBUF_SIZE == KUI_MSGBUF_SIZE, "the header's message buffer size");
