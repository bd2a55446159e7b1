// What the POSIX layer's files share beyond platform.h: its start-up, the
// last error for report_error, and the retry of interrupted calls.
#ifndef KEPLU_POSIX_H
#define KEPLU_POSIX_H

#include <errno.h>

// Sets up the console and the keyboard; called once, before keplu_main.
void posix_start();

// errno of the last failed service, for report_error.
extern int last_error;

// Calls call() again for as long as a signal interrupts it (-1 and EINTR):
// a handler that restores the terminal must not end a read or a write.
template <class Call> static inline auto retry(Call call) -> decltype(call())
{
    decltype(call()) r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

#endif
