// The stages of the program that app/ holds, beside the settings they share
// with the search.
#ifndef KEPLU_KEPLU_H
#define KEPLU_KEPLU_H

#include "../search/settings.h"

// app/options.cpp: applies argv[1..argc-1] to the settings; a word it
// rejects ends the process through usage().
void get_options(int argc, char **argv);
[[noreturn]] void usage();

#endif
