// What the POSIX layer's files share beyond platform.h: its start-up, the
// last error for report_error, and the retry of interrupted calls.
#ifndef KEPLU_POSIX_H
#define KEPLU_POSIX_H

#include <errno.h>

// Sets up the console and the keyboard; called once, before keplu_main.
void posix_start();

// Waits until a key is waiting (true: it stays waiting, as key_waiting
// reports it) or fd can be read (false).  Input that has ended is no key.
bool wait_for_key_or(int fd);

// Bracket a call of the walk's that a slow file system may hold up (an
// open, a directory read, a stat), so that a key while it lasts stops the
// walk there (run_search).  slow_call_end never returns once it has; errno
// passes through both.  Calls on other threads are not bracketed.
void slow_call_begin();
void slow_call_end();
struct slow_call {
    slow_call() { slow_call_begin(); }
    ~slow_call() { slow_call_end(); }
};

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
