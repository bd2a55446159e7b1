// What each platform gives the one print of console.cpp: how program texts
// and names look on its console, and where the formatted bytes go.
#ifndef KEPLU_CONSOLE_H
#define KEPLU_CONSOLE_H

#include "text.h"

// A run of program text (UTF-8 in the source; Shift-JIS in the DOS build)
// into sink, in the console's form.
void console_text(text_sink *sink, const char *text, int n);
// The bytes of a name or a path that %s inserts, as the console shows them.
void console_name(text_sink *sink, const char *bytes, int n);
// Writes one formatted text to standard output.
void console_write(const char *bytes, int n);
// A question, as console_write was given it, also shown where the user
// who answers it looks: the terminal (the console) the keys come from,
// when standard output is not it.  Nothing elsewhere.
void console_question(const char *bytes, int n);

#endif
