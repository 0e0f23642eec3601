// kuiexport: the exportsit command, the counterpart of createsit -i. It
// reads situations from the hub through the support library's SOAP queries
// and writes each as an export file (kuiexpfile.h) that createsit -i
// creates again, on this hub or another.
//
//   opcli exportsit -s NAME [-o FILE]          one situation: to FILE, or to
//                                              standard output
//   opcli exportsit -s NAME [-s NAME ...] -d DIR   one file per situation in DIR
//   opcli exportsit --all -d DIR               every situation of the hub
//
// NAME is a situation's short name or its long name. A name the hub does
// not know is reported and nothing is written for it; the others still are.
// The result is a coded message of kuiexportsitErr.xml (numbers 101 to 108);
// with several situations each one's outcome is shown first (displayMsg).
#pragma once

#include "kuicreatesit.h"  // KUI_EXPORT

extern "C" {

// The command entry; the same conventions as createsit (kuicreatesit.h):
// options start at argv[2], msgBuf (KUI_MSGBUF_SIZE bytes) is scratch space
// for the statements and finally holds the coded result message, done is
// set to 'Y', serverCtx goes unchanged to the support library. Returns 0
// when every situation named was exported.
KUI_EXPORT int exportsit(int argc, char** argv, char* msgBuf, char** respSlot, int a5, void* a6, char* done, void* a8,
                         void* serverCtx);

}  // extern "C"
