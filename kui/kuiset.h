// kuiset: creating situations from a set of export files in one run:
// createsit -i FILE FILE ... or -i DIR (every *.xml in it, in name order),
// with one login and one version query for the whole set.
//
// Each file is created as createsit -i would create it alone: all of its
// rows or none. Its outcome is shown at once, one line (the situation's
// message, or the refusal with a detail line naming the file and what is
// wrong in it). With --atomic the set is created whole or not at all: the
// first file that fails ends the set, and every situation the run created
// before it is removed again. The run's result is a summary message
// (setResult): 045I all created, 046E some not, 047E --atomic removed what
// the run had created, 048E --atomic could not remove everything, 050E a
// folder with no export file.
#pragma once

// True when the -i arguments make a set: more than one, a folder, or
// --atomic.
bool kuiIsSet();

// The run of a set; 0 when every file gave a situation, else 1 with
// setResult holding the summary.
[[nodiscard]] int createFromFileSet(void* ctx, char* msgBuf, char** respSlot);
