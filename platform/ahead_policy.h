// How read-ahead decides (posix_readahead.cpp runs it): when it starts, how
// many workers it runs and how many descriptors they take, and when the
// walk waits, spins or wakes a worker.  Every tuning number stands here
// once, with its reason; the functions only reckon (no threads, no system
// calls).
#ifndef KEPLU_AHEAD_POLICY_H
#define KEPLU_AHEAD_POLICY_H

#include "ahead_tree.h"

enum {
    MAX_WORKERS = 64,         // requests in flight on the slowest file system
    MAX_WORKER_FDS = 160,     // descriptors of directories read ahead: in flight, parked or kept
    MIN_WORKER_FDS = 2,       // with fewer the walk needs them more: no read-ahead
    FD_SPARE = 16,            // kept back beyond the walk's levels, for the list and the rest
    FD_SHARE = 2,             // workers take one in this many of what is left
    KEPT_SHARE = 2,           // descriptors kept to open subdirectories from: at most this share of the workers'
    DEFAULT_FD_LIMIT = 1024,  // where the limit is infinite or cannot be told
    PART_AVERAGE = 16,        // a part's wall time is averaged over about this many: one slow call is no trend
    CPU_AVERAGE = 4,          // its CPU time and waits over fewer, since only one part in TIMED_EVERY gives them
    TIMED_EVERY = 8,          // asking the thread's use costs a system call: one part in this many is timed
    WAITS_TIMED_FIRST = 64,   // the walk's first directories before threads, all timed: about 5 ms of a slow one's
    SERVED_TO_MEASURE = 16,   // the walk's time per directory is believed once it took this many
    WAIT_RATIO = 5,           // a part this many times longer than its CPU time mostly waits
    CPU_GUESS_SHARE = 10,     // before one is timed, a slow part is guessed to compute a tenth of its time
    DIRS_TO_JUDGE = 3,        // on one core, directories the walk reads before their cost is believed
    WAKE_FRACTION = 8,        // stopped workers wake once this share of the window is free, not per block
    CLAIM_BLOCKS = 2,         // a part's first blocks, taken with its claim: a few dozen names need no more lock
    FAST_MAX = 32,            // directories the walk enters without the lock before it takes it to say so
    OPENS_AT_ONCE = 1,        // on a slow file system, subdirectories of one directory being opened at a time
    // Parts that only compute: beyond about this many workers the one lock
    // and the tree's nodes moving between the cores' caches cost more than
    // a worker adds.  On 15 cores, 5 did better on a deep tree than 2 to 14
    // chosen part by part from measured costs (noisy: the count kept
    // moving, and workers kept falling asleep and waking); 6 and 8 were
    // hardly faster and took a tenth and a fifth more CPU time.
    COMPUTING_WORKERS = 5,
};

// Descriptors kept to open subdirectories from stay open until the last
// of them is begun: on a slow file system, where the workers' opens in one
// directory wait for each other, the kept ones alone reached their share.
// They must leave a descriptor for every worker's part in flight.
static_assert((int)MAX_WORKER_FDS - MAX_WORKER_FDS / KEPT_SHARE >= MAX_WORKERS,
              "the descriptors kept leave one for every worker");

const long long START_AFTER_NS = 5000000; // a walk done sooner never starts threads
const long long SLOW_DIR_NS = 100000;     // opening and reading one directory took longer: a slow file system
const long long SPIN_NS = 50000;          // the walk spins this long for a part before it sleeps
const long long LOCK_SPIN_NS = 20000;     // a hold lasts about a microsecond: longer, its holder lost its core
const long long RETIRE_POLL_NS = 200000;  // retiring looks this often whether the parts in flight are in
const double DEFAULT_PART_NS = 10000;     // a part's time before the walk has timed a directory
const double DEFAULT_CONSUME_NS = 5000;   // the walk's time per directory before it is measured
// A part waits for the file system only where its thread gave up its core
// in a call (a voluntary switch) in more than this share of the parts
// timed.  A part that only waited for a core, on a busy machine or among
// too many threads, was taken off it instead: more threads would not help.
const double BLOCKED_SHARE = 0.5;
// ... and it gave up its core there (or the walk's thread in opening one
// of its own directories) at least this many times, besides its waits
// for the lock: the open and the read of a listing each wait on a slow
// file system.  One wait alone tells nothing: a page fault that waits for
// another thread's hold of the memory map, or a sanitizer's own lock, on
// a machine whose cores are all busy.
const long SLOW_WAITS = 2;

// The workers meant to run, from what a part costs: part_ns (part_cpu_ns
// of it on a core, and blocked the share of parts that gave up their core
// in a call) while the walk takes a directory in consume_ns.  Parts that
// mostly wait for the file system (*slow) gain from as many in flight as
// keep up with the walk, whatever the cores.  Parts that only compute, or
// wait only for a core, run on a core each, one left for the walk, and no
// more than COMPUTING_WORKERS: a count that does not follow each part, so
// workers neither crowd the lock nor keep falling asleep and waking.
inline int worker_target(double part_ns, double part_cpu_ns, double blocked, double consume_ns, int cpus,
                         bool *slow)
{
    bool waits = part_ns > SLOW_DIR_NS && part_ns > WAIT_RATIO * part_cpu_ns && blocked > BLOCKED_SHARE;
    *slow = waits;
    int t;
    if (waits) {
        double consume = consume_ns > 0 ? consume_ns : DEFAULT_CONSUME_NS;
        t = (int)(part_ns / consume) + 1;
    } else {
        t = cpus - 1 < COMPUTING_WORKERS ? cpus - 1 : COMPUTING_WORKERS;
    }
    return t < 1 ? 1 : t > MAX_WORKERS ? MAX_WORKERS : t;
}

// mean, moved by one sample of a running average over about over samples.
inline double averaged(double mean, long long sample, int over)
{
    return mean + (sample - mean) / over;
}

// A part's first estimates, from the walk's own seq_dirs directories,
// read in seq_ns: a slow one where the walk's thread waited in most of
// them (waited) is taken mostly to wait, any other to compute all the time.
inline double first_part_ns(long long seq_ns, int seq_dirs)
{
    return seq_dirs > 0 ? (double)seq_ns / seq_dirs : DEFAULT_PART_NS;
}
inline double first_part_cpu_ns(double part_ns, bool waited)
{
    return part_ns >= SLOW_DIR_NS && waited ? part_ns / CPU_GUESS_SHARE : part_ns;
}

// The descriptors workers may hold, where the limit is fd_limit and the
// lowest free descriptor was newest (descriptors are handed out lowest
// first, so it tells about how many are open): a share of what the walk's
// levels and the spare leave.
inline int worker_fd_cap(long fd_limit, int newest)
{
    long cap = (fd_limit - newest - ENTERED_MAX - FD_SPARE) / FD_SHARE;
    return cap < MAX_WORKER_FDS ? (int)cap : (int)MAX_WORKER_FDS;
}

// On one core: whether the walk's seq_dirs directories took long enough
// each to be a slow file system rather than a busy core.
inline bool dirs_look_slow(long long seq_ns, int seq_dirs)
{
    return seq_dirs >= DIRS_TO_JUDGE && seq_ns / seq_dirs >= SLOW_DIR_NS;
}
// Whether the walk counts its waits in the directory it opens after
// seq_dirs others, read in seq_ns: in its first few, and then only while
// directories look slow, since waits tell nothing of fast ones: in all of
// its first ones, which decide whether threads start, then in one in
// TIMED_EVERY.  Each count costs two calls, about a microsecond: 1% of a
// walk of a local tree on one core, had it counted in every eighth.
inline bool waits_timed(int seq_dirs, long long seq_ns)
{
    if (seq_dirs < DIRS_TO_JUDGE)
        return true;
    return dirs_look_slow(seq_ns, seq_dirs) && (seq_dirs < WAITS_TIMED_FIRST || seq_dirs % TIMED_EVERY == 0);
}
// Whether a part, or the walk's own opening of a directory, waited for the
// file system: it gave up its core waits times in its calls.
inline bool waited_for_files(long waits)
{
    return waits >= SLOW_WAITS;
}
// ... and whether the walk's thread waited so in most of the timed ones
// (waited of them).
inline bool waited_in_most(long waited, int timed)
{
    return waited * 2 > timed;
}

#endif
