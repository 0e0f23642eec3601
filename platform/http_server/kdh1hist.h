// kdh1hist: how long a request ran the last time it came, for the services
// whose requests may be answered on the network thread when they proved
// short (KDH1_QUICK_IF_SHORT, see kdh1.h).
//
// A request is known by its fingerprint: a keyed hash of its method, target
// and body (the key is drawn at start, so bodies holding passwords leave no
// guessable trace). The table keeps one verdict per slot, short or long, of
// the last run of a request with that fingerprint; a slot holds the latest
// request hashed to it, so a request pushed out is simply not known.
// Lock-free: each slot is one atomic word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdh1 {

// A run counts as short when its callback returned within this many
// microseconds of wall time (KDH1_SHORT_RUN_MICROS in the environment
// replaces it: under an instruction-level profiler everything runs some
// fifty times slower) and answered at most kShortAnswerBytes. Wall time, not
// the thread's CPU time: a wait (for the store, a lock) holds the network
// thread as long as work does, and reading a thread's CPU clock is a system
// call. Generous against preemption on a busy machine.
constexpr long long kShortRunMicros = 5000;
long long shortRunMicros();
constexpr uint64_t kShortAnswerBytes = 64 * 1024;

// The fingerprint of a request (never 0).
uint64_t fingerprint(const char* method, const char* target, const char* body, size_t bodyLength);
// True when the last run of the request with this fingerprint was short.
bool provedShort(uint64_t print);
// Records a run: its wall time, the body bytes it answered and whether it
// was cancelled (cancelled runs count as long).
void recordRun(uint64_t print, long long wallMicros, uint64_t answered, bool cancelled);

}  // namespace kdh1
