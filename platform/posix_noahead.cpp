// The read-ahead hooks of posix_readahead.h where there is no read-ahead
// (systems without Linux's openat2 and eventfd, and the test build of the
// walk one directory at a time): every search reads its directory itself.
#include "posix_readahead.h"

int ahead_first(const char *, open_search *, int, int *)
{
    return AHEAD_NO;
}

bool ahead_may_start()
{
    return false;
}

void ahead_opened() {}

bool ahead_next(int, const char **, int *, long long *)
{
    return false;
}

void ahead_close(int *handle)
{
    *handle = -1;
}
