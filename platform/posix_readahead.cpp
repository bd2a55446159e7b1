// Reading ahead for the POSIX directory search: the engine, with its
// threads.
//
// The walk takes a directory's entries in the order the system gives them
// and enters each subdirectory as it meets it, so what it will read next is
// known early: the subdirectories of every listing read so far, in walk
// order.  Worker threads read those listings ahead of it, nearest first,
// into a window of memory bounded in bytes; the walk takes each listing
// from there when it gets to it, or reads it itself when no worker has.
// What the walk sees does not change: every entry, in the same order,
// judged by the same code (posix_reader.h), with the sizes of the names it
// may list already fetched.
//
// Three rooms: the tree of what is known ahead, its pools and its blocks
// (ahead_tree.h); the policy, every tuning number and what it decides
// (ahead_policy.h); and this engine, which runs them: it starts workers,
// claims parts for them, reads each part and publishes it, and serves the
// walk.  A part is one read of a listing, at most PART_BLOCKS of memory; a
// directory whose listing needs more stays open ("parked") for the next.
//
// Who may touch what: the tree, the pools and the engine's shared state
// (shared, below) are guarded by its one mutex.  A part is read outside it
// by the one thread that claimed it, which alone uses the node's reader
// and error while it reads, and published under it.  A node's state and
// dropped are atomics, written under the mutex and read without it: by the
// walk spinning for a part, by the walk entering a directory whose listing
// is all read (DONE: then nothing of it changes but by the walk, which
// tells the tree at its next lock), and by the part's reader looking
// whether it is still wanted.  A parent's descriptor kept is used without
// it by the part that opens a subdirectory from it, which it stays open
// for (its users).
// What only the walk's thread touches stands apart (walk, below, and where
// the walk is in a node's listing: ahead_tree.h).
#include "posix_readahead.h"
#include "ahead_policy.h"
#include "ahead_tree.h"
#include "platform.h"
#include "posix.h"
#include "walk_rules.h"

#include <atomic>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// ---- Limits ---------------------------------------------------------------

// Readers: one for each descriptor the workers may hold, and one for each
// directory the walk is in.  Descriptors kept: at most a share of the
// workers'.
enum { READERS = 224, KEPT = MAX_WORKER_FDS / KEPT_SHARE };
static_assert((int)READERS >= MAX_WORKER_FDS + ENTERED_MAX, "a reader for every directory held open");

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t WORKER_STACK = 512 * 1024; // the sanitizers' own frames need room
#else
const size_t WORKER_STACK = 64 * 1024; // a worker's calls are shallow
#endif

// The test build's one switch: defined, read-ahead starts from the first
// subdirectory the walk enters, however small the tree and however many
// cores.  (The test build that never reads ahead links posix_noahead.cpp
// instead of this file.)
#ifdef KEPLU_TEST_READ_AHEAD
const bool eager = true;
#else
const bool eager = false;
#endif

// ---- State ----------------------------------------------------------------

// A part being read: private to the thread that claimed it until published.
struct part {
    int first, last, count; // its blocks
    int stash[STASH], stashed;
    bool window; // read ahead of the walk: within the window
    bool more;   // the directory has entries after it
    int from, from_fd; // the parent's descriptor kept that it opens from (and its slot), or NONE
    int children;      // subdirectories in it the walk will enter
    int done_fd;       // its directory's descriptor once the listing is all read, -1 when closed
    bool timed;        // its thread's waits are counted
    long lock_waits;   // ... and those it made for the lock, which are no file system's
    int found;         // the first subdirectory it found, once published (NONE when none)
};

// A descriptor of a directory whose listing is all read, kept while its
// subdirectories are opened from it: each by its one name, as the walk
// opens its own, rather than by its whole path below where read-ahead
// began.  Locked.
struct kept_dir {
    int fd;          // -1 while the slot is free
    int users;       // parts opening a subdirectory from it now
    int owner;       // its node, NONE once that went
    bool last_begun; // the last subdirectory is being opened: it goes once unused
    // Of its users, those whose open has not returned yet: raised under
    // the lock as a part is claimed, lowered without it by the part's
    // reader once it has its directory.
    std::atomic<int> opening;
};

// A worker sleeps on a condition of its own, so the walk can wake one that
// is meant to run: those numbered from the target up stay asleep.
struct worker {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool idle;
    int walk_cpu; // shared.walk_cpu as its thread was made: read by that thread alone
};

// Guarded by the mutex, which stands first, beside what it guards most
// often.  The walk's thread alone writes active and reads it without the
// mutex too; base_fd and base_len change only while no part is being read
// (working 0), so a part's reader uses them without it.
static struct alignas(CACHE_LINE) {
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP; // spins a little before it sleeps
    bool active;  // a walk is being read ahead
    bool retired; // stepped aside for want of descriptors: serves what it has, reads no more ahead
    int base_fd = -1, base_len; // where read-ahead began: opens go below it
    int working;                // parts being read
    int free_reader = NONE, reader_top;
    int free_kept = NONE, kept_top, kept_count;
    int worker_fds, fd_cap; // the workers' descriptors (readers they opened, kept ones) and their cap
    int live, idle, target; // workers: started, asleep, meant to run
    bool spawning, starved;
    int wake_fd = -1; // the walk sleeps on it for a part
    int waiting = NONE;
    int urgent = NONE; // a part the walk waits for and leaves to a worker: claimed first
    bool sleeping;
    int cpus; // set by the walk's thread before the first worker starts
    int walk_cpu = -1; // the core the walk's thread was on as read-ahead started, -1 when unknown
    bool slow; // parts mostly wait for the file system
    // Measures, in nanoseconds: a worker's part (wall and CPU time), the
    // walk's own time per directory; and the share of parts timed that
    // gave up their core in a call.
    double part_ns, part_cpu_ns, consume_ns, blocked;
    long long start_ns, waited_ns, served;
} shared;
static worker workers[MAX_WORKERS];
static dir_reader readers[READERS];
static int reader_next_free[READERS];
static kept_dir kept[KEPT];
static int kept_next_free[KEPT];

// What a thread does under the lock that is a system call, done once it
// unlocks, since others wait for the lock meanwhile: the descriptors it let
// go of are closed and the worker it woke is signalled.
enum { CLOSING = 4 };
static thread_local int closing[CLOSING], closings;
static thread_local int waking = NONE;
static thread_local int waking_walk = -1; // the walk's counter to raise: it waits for a part published
// Threads about to raise it: the counter is not closed under them.
static std::atomic<int> raising_walk;

// The walk's thread alone: the walk before read-ahead, and whether it may
// start at all; and the directories it left, closed at its next lock.  On
// lines of its own, so the walk's writes here never take the mutex's line
// from the workers.
static struct alignas(CACHE_LINE) {
    bool disabled; // threads or the calls read-ahead needs are not to be had: not this run
    long long walk_start_ns, first_begin_ns, seq_ns, next_look_ns;
    // The directories timed, at first all and then one in TIMED_EVERY, and
    // those of them in which the thread waited for the file system (its
    // voluntary switches): only its own directory calls tell of the file
    // system, never a write to the list.
    long seq_waited, begin_waits;
    int seq_dirs, seq_timed;
    bool timing; // the directory being opened is timed
    // Directories entered without the lock, their listings all read ahead:
    // those the walk is in still (innermost last), and all of them in the
    // order entered, told to the tree at the walk's next lock.
    int inside[FAST_MAX], insides;
    int entered[FAST_MAX], enters;
    int left[ENTERED_MAX + FAST_MAX], lefts; // innermost first
    int lefts_told; // of those, directories the tree has as entered
} walk;

static long long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// What the calling thread has used so far: its CPU time, and how often it
// gave up its core waiting in a call (a voluntary switch; being taken off
// it for another thread is not counted).  The CPU time comes from the
// thread's clock: getrusage counts it in whole ticks.
struct thread_use {
    long long cpu_ns;
    long waits;
};
static long thread_waits()
{
    struct rusage use;
    return getrusage(RUSAGE_THREAD, &use) == 0 ? use.ru_nvcsw : 0;
}
static thread_use use_of_thread()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return {t.tv_sec * 1000000000LL + t.tv_nsec, thread_waits()};
}

// The walk's thread goes first to the lock: every part is for the walk,
// and a trip of its that queues behind the workers, sleeps and waits to
// be woken costs it more than the directory it came for.  While it asks,
// workers hold back from asking.  Where parts compute every thread spins
// for the lock rather than sleep: a hold lasts about a microsecond, and a
// thread that sleeps on it costs itself a switch and its waker a call to
// wake it, more than the hold it waited for.  Spinning lasts only
// LOCK_SPIN_NS, past which the holder has lost its core and is waited for
// asleep.  On a slow file system nobody spins: the workers outnumber the
// cores, and one that spins keeps the holder from its core.
static thread_local bool walk_thread; // set by the walk's thread as read-ahead starts
static struct alignas(CACHE_LINE) {
    std::atomic<bool> asks;
    std::atomic<bool> first; // the walk goes first: parts compute (set with the target)
} walk_wants;

static void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Spins until done() holds, for at most LOCK_SPIN_NS; whether it held.
template <class Done> static bool spun_until(Done done)
{
    if (done())
        return true;
    long long since = now_ns();
    while (!done()) {
        if (now_ns() - since >= LOCK_SPIN_NS)
            return false;
        spin_pause();
    }
    return true;
}

static void lock()
{
    if (!walk_wants.first.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&shared.mutex);
    } else if (!walk_thread) {
        if (!spun_until([] {
                return !walk_wants.asks.load(std::memory_order_relaxed) && pthread_mutex_trylock(&shared.mutex) == 0;
            }))
            pthread_mutex_lock(&shared.mutex);
    } else if (pthread_mutex_trylock(&shared.mutex) != 0) {
        walk_wants.asks.store(true, std::memory_order_relaxed);
        if (!spun_until([] { return pthread_mutex_trylock(&shared.mutex) == 0; }))
            pthread_mutex_lock(&shared.mutex);
        walk_wants.asks.store(false, std::memory_order_relaxed);
    }
}

// Closes fd once the calling thread lets go of the lock (locked).
static void close_unlocked(int fd)
{
    if (closings < CLOSING)
        closing[closings++] = fd;
    else
        close(fd);
}

static bool after_unlock()
{
    return closings > 0 || waking != NONE || waking_walk >= 0;
}

static void unlock()
{
    pthread_mutex_unlock(&shared.mutex);
    if (!after_unlock())
        return;
    int saved = errno;
    while (closings > 0)
        close(closing[--closings]);
    if (waking != NONE) // it stays woken: idle was cleared under the lock
        pthread_cond_signal(&workers[waking].wake);
    waking = NONE;
    if (waking_walk >= 0) {
        uint64_t one = 1;
        if (write(waking_walk, &one, sizeof one) < 0) {
            // a counter already raised wakes the walk as well
        }
        waking_walk = -1;
        raising_walk.fetch_sub(1, std::memory_order_release);
    }
    errno = saved;
}

// A worker meant to run that is asleep, NONE when there is none (locked).
static int worker_asleep()
{
    if (shared.idle > 0)
        for (int i = 0; i < shared.live && i < shared.target; i++)
            if (workers[i].idle)
                return i;
    return NONE;
}

// Wakes a worker meant to run, if one is asleep (locked).
static void wake_worker()
{
    int i = worker_asleep();
    if (i == NONE)
        return;
    workers[i].idle = false;
    shared.idle--;
    if (waking != NONE)
        pthread_cond_signal(&workers[waking].wake);
    waking = i;
}

// ---- Readers ----------------------------------------------------------------
//
// The open directories of nodes (locked), handed out as the tree's pools
// hand out theirs.

static int take_reader()
{
    int r = shared.free_reader;
    if (r != NONE)
        shared.free_reader = reader_next_free[r];
    else if (shared.reader_top < READERS)
        r = shared.reader_top++;
    else
        return NONE;
    readers[r].fd = -1;
    return r;
}

static bool reader_available()
{
    return shared.free_reader != NONE || shared.reader_top < READERS;
}

// Closes n's directory and gives its reader back.
static void give_reader(node &n)
{
    if (n.reader == NONE)
        return;
    if (readers[n.reader].fd >= 0)
        close_reader(&readers[n.reader]);
    reader_next_free[n.reader] = shared.free_reader;
    shared.free_reader = n.reader;
    n.reader = NONE;
    if (n.counted)
        shared.worker_fds--;
    n.counted = false;
}

// ---- Descriptors kept -------------------------------------------------------------
//
// (locked)

// Keeps fd, the descriptor of n, whose listing is all read and names
// subdirectories to enter; false (fd not taken) where the share of the
// workers' descriptors kept is used up.
static bool keep_descriptor(node &n, int fd)
{
    if (shared.kept_count >= shared.fd_cap / KEPT_SHARE || shared.worker_fds >= shared.fd_cap)
        return false;
    int k = shared.free_kept;
    if (k != NONE)
        shared.free_kept = kept_next_free[k];
    else if (shared.kept_top < KEPT)
        k = shared.kept_top++;
    else
        return false;
    kept_dir &d = kept[k];
    d.fd = fd;
    d.users = 0;
    d.owner = (int)(&n - nodes);
    d.last_begun = false;
    d.opening.store(0, std::memory_order_relaxed);
    n.kept = k;
    shared.kept_count++;
    shared.worker_fds++;
    return true;
}

// Closes kept descriptor k where no part opens from it and it is of no
// more use: its node went, or its last subdirectory was begun.
static void release_kept(int k)
{
    kept_dir &d = kept[k];
    if (d.users > 0 || (d.owner != NONE && !d.last_begun))
        return;
    if (d.owner != NONE)
        nodes[d.owner].kept = NONE;
    close_unlocked(d.fd);
    d.fd = -1;
    kept_next_free[k] = shared.free_kept;
    shared.free_kept = k;
    shared.kept_count--;
    shared.worker_fds--;
}

// n opens no more subdirectories from its descriptor kept: it goes once
// no part opens from it.
static void give_kept(node &n)
{
    if (n.kept == NONE)
        return;
    int k = n.kept;
    kept[k].owner = NONE;
    n.kept = NONE;
    release_kept(k);
}

// The tree calls it for every node it frees.
static void give_dirs(node &n)
{
    give_reader(n);
    give_kept(n);
}

// ---- Claiming a part ------------------------------------------------------------

// On a slow file system the lookups of names in one directory wait for
// each other: a worker opening a subdirectory where another's open has
// not returned would wait behind it, while it could be waiting for a call
// in another directory.  Claims there leave the subdirectories of a
// directory with OPENS_AT_ONCE opens out for later (locked).
static bool opens_pending(const node &n)
{
    return n.kept != NONE && kept[n.kept].opening.load(std::memory_order_relaxed) >= OPENS_AT_ONCE;
}

// Set where a claim found nothing but what waits for an open: the next
// open to return wakes a worker for it.
static std::atomic<bool> opens_held;

// An open from kept descriptor k has returned (unlocked); errno stays the
// open's.
static void opened_from_kept(int k)
{
    kept[k].opening.fetch_sub(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst); // see work_for_worker
    if (opens_held.load(std::memory_order_relaxed) && opens_held.exchange(false, std::memory_order_relaxed)) {
        int saved = errno;
        lock();
        wake_worker();
        unlock();
        errno = saved;
    }
}

// The nearest part a worker may read now, NONE when there is none or the
// window or the descriptors are used up (then the walk wakes a worker as
// it gives them back).  Where parts compute, a worker that has just
// published a part goes on with the first subdirectory that part found
// (found) where it still waits to be read: the nearest part below the one
// just read, its node still in the worker's cache, and no search of the
// tree.  On a slow file system the walk waits for the nearest part in
// walk order, and workers claim in that order, but for the subdirectories
// of a directory where an open is out (opens_pending).  Locked.
static int work_for_worker(int found = NONE)
{
    if (!shared.active || shared.retired)
        return NONE;
    int u = shared.urgent;
    if (u != NONE) {
        unsigned char state = nodes[u].state.load(std::memory_order_relaxed);
        if (state == PARKED || (state == WAITING && !nodes[u].main_only))
            return u; // a directory the walk is in: no window, a reader of its own
        shared.urgent = NONE;
    }
    // found was made in this hold of the lock: no other thread has claimed
    // it, and the walk has not entered it.
    bool goes_on = !shared.slow && found != NONE && nodes[found].state.load(std::memory_order_relaxed) == WAITING;
    bool held = false;
    int w = goes_on ? found : nearest_work(shared.slow ? opens_pending : nullptr, &held);
    if (w == NONE && held) {
        // Once the flag is up, either the next open to return sees it, or
        // this second search sees that open's count lowered.
        opens_held.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        w = nearest_work(opens_pending);
    }
    if (w == NONE)
        return NONE;
    bool opens = !nodes[w].opened;
    if (!nodes[w].entered &&
        (window_full() || (opens && (shared.worker_fds >= shared.fd_cap || !reader_available())))) {
        shared.starved = true;
        return NONE;
    }
    return w;
}

// ---- Reading a part -----------------------------------------------------------

// Opens the directory at path below the directory read-ahead began in,
// following no link on the way, as the walk follows none.  Once read-ahead
// has given that directory back, only the walk opens, by the whole path as
// its own searches reopen theirs, taking back descriptors as they do.
static int open_below_base(const char *path)
{
    if (shared.base_fd < 0)
        return open_dir_by_path(path, false);
    const char *rel = path + shared.base_len;
    if (*rel == '/')
        rel++;
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    slow_call c;
    return (int)retry([&] { return syscall(SYS_openat2, shared.base_fd, rel, &how, sizeof how); });
}


// The next block of part p, taken from its stash or, locked for the
// moment, from the pool; null when the part has its fill or none is left.
static block *next_block(part *p)
{
    if (p->count >= PART_BLOCKS)
        return nullptr;
    if (p->stashed == 0) {
        long before = p->timed ? thread_waits() : 0;
        lock();
        if (p->timed)
            p->lock_waits += thread_waits() - before;
        while (p->stashed < STASH) {
            int b = take_block(p->window);
            if (b == NONE)
                break;
            p->stash[p->stashed++] = b;
        }
        unlock();
        if (p->stashed == 0)
            return nullptr;
    }
    int b = p->stash[--p->stashed];
    if (p->last == NONE)
        p->first = b;
    else
        blocks[p->last].next = b;
    p->last = b;
    p->count++;
    return &blocks[b];
}

// Reads the next part of node w's listing (opening it first if it is not
// open yet): every entry shown, judged as the search judges it, the sizes
// of the names that may be listed fetched.  The walk's own reads stop early
// for a waiting key once they have an entry to give.
static void read_part(int w, part *p, bool by_walk)
{
    node &n = nodes[w];
    dir_reader *r = &readers[n.reader];
    if (!n.opened) {
        // From the parent's descriptor kept, by its name: one component
        // to look up, no link followed, as the walk opens its own.
        int fd = p->from != NONE ? open_dir_at(p->from_fd, strrchr(n.path, '/') + 1, false)
                                 : open_below_base(n.path);
        if (p->from != NONE)
            opened_from_kept(p->from);
        if (fd < 0 || !start_reader(r, fd)) {
            n.error = errno;
            r->fd = -1;
            return;
        }
    } else if (r->fd < 0 && !reopen_reader(r, n.path, false)) {
        return; // given back, and gone since or replaced: no more entries
    }
    block *b = nullptr;
    int entries = 0;
    for (;;) {
        if (n.dropped.load(std::memory_order_relaxed) || (by_walk && entries > 0 && key_waiting())) {
            p->more = true;
            break;
        }
        if (!b || b->used + MAX_ENTRY > (int)sizeof b->bytes) {
            b = next_block(p);
            if (!b) {
                p->more = true;
                break;
            }
        }
        const char *name;
        unsigned char type;
        if (!read_entry(r, &name, &type))
            break;
        long long size;
        int attrib = attributes_at(r->fd, name, type, &size);
        if (attrib < 0)
            continue;
        if (!(attrib & FA_DIREC) && size < 0 && ahead_may_be_listed(name))
            size = size_at(r->fd, name);
        bool child = ahead_will_enter(n.path, n.path_len, name, attrib);
        put_entry(b, name, attrib, size, child);
        p->children += child;
        entries++;
    }
    if (!p->more && p->children > 0) { // their opens may start from it
        p->done_fd = r->fd;
        forget_reader(r);
    } else if (!p->more) {
        close_reader(r);
    }
}

// Makes a part read by w's reader visible: its blocks join the listing, its
// subdirectories become nodes to read, and whoever waits for it is woken.
// Locked.
static void publish(int w, part *p, bool by_worker)
{
    node &n = nodes[w];
    shared.working--;
    while (p->stashed > 0) {
        int b = p->stash[--p->stashed];
        blocks[b].next = NONE;
        give_blocks(b);
    }
    if (p->from != NONE) {
        kept[p->from].users--;
        release_kept(p->from);
    }
    if (n.dropped.load(std::memory_order_relaxed)) {
        give_blocks(p->first);
        give_node(w);
    } else if (by_worker && !n.opened && short_of_descriptors(n.error)) {
        // The walk opens it when it gets there, by its own rules; workers
        // open no more than they now hold.
        give_blocks(p->first);
        give_reader(n);
        shared.fd_cap = shared.worker_fds;
        n.error = 0;
        n.main_only = true;
        n.state.store(WAITING, std::memory_order_release);
        reopen_cursors(w);
    } else {
        n.opened = true;
        append_listing(n, p->first, p->last);
        int before = n.last_child;
        int made = adopt_children(w, p->first);
        if (made)
            p->found = before == NONE ? n.first_child : nodes[before].next;
        bool more = p->more && n.error == 0;
        if (!more) {
            give_reader(n);
            if (p->done_fd >= 0 && keep_descriptor(n, p->done_fd))
                p->done_fd = -1;
        }
        n.parts++;
        n.state.store(more ? PARKED : DONE, std::memory_order_release);
        if (made || more) {
            reopen_cursors(w);
            if (made + more > 1) // one is for the publisher
                wake_worker();
        }
    }
    if (shared.waiting == w && shared.sleeping) {
        shared.sleeping = false;
        if (waking_walk < 0) {
            waking_walk = shared.wake_fd;
            raising_walk.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (p->done_fd >= 0)
        close_unlocked(p->done_fd);
    if (!shared.active && shared.working == 0 && shared.base_fd >= 0) {
        close(shared.base_fd);
        shared.base_fd = -1;
    }
}

// Claims part w for the calling thread (locked).
static void begin_part(int w, part *p, bool by_worker)
{
    node &n = nodes[w];
    n.state.store(WORKING, std::memory_order_relaxed);
    shared.working++;
    p->from = NONE;
    if (!n.opened) {
        n.reader = take_reader();
        n.counted = by_worker && !n.entered;
        if (n.counted)
            shared.worker_fds++;
        int k = n.parent != NONE ? nodes[n.parent].kept : NONE;
        if (k != NONE) {
            p->from = k;
            p->from_fd = kept[k].fd;
            kept[k].users++;
            kept[k].opening.fetch_add(1, std::memory_order_relaxed);
            kept[k].last_begun |= n.next == NONE; // subdirectories are opened in their order
        }
    }
    p->first = p->last = NONE;
    p->count = p->stashed = 0;
    p->window = by_worker && !n.entered;
    p->more = false;
    p->children = 0;
    p->done_fd = -1;
    p->timed = false;
    p->lock_waits = 0;
    p->found = NONE;
    // The first blocks come with the claim: most listings need no others.
    for (int b; p->stashed < CLAIM_BLOCKS && (b = take_block(p->window)) != NONE;)
        p->stash[p->stashed++] = b;
}

// ---- The workers --------------------------------------------------------------

// The workers meant to run, from what parts cost now (locked).
static void update_target()
{
    shared.target = worker_target(shared.part_ns, shared.part_cpu_ns, shared.blocked, shared.consume_ns,
                                  shared.cpus, &shared.slow);
    if (walk_wants.first.load(std::memory_order_relaxed) == shared.slow)
        walk_wants.first.store(!shared.slow, std::memory_order_relaxed);
}

static void *worker_main(void *);

static bool start_thread(int id)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, WORKER_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals stay with the thread that runs the program: its handlers
    // restore the terminal and write out the list.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    bool ok = pthread_create(&thread, &attr, worker_main, (void *)(long)id) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

// One more worker, when all are busy and the target allows (locked; the
// lock is let go while the thread starts).
static void add_worker()
{
    if (shared.spawning || shared.live >= shared.target)
        return;
    for (int i = 0; i < shared.live; i++)
        if (workers[i].idle)
            return;
    shared.spawning = true;
    int id = shared.live++;
    workers[id].walk_cpu = shared.walk_cpu;
    unlock();
    bool ok = start_thread(id);
    lock();
    shared.spawning = false;
    if (!ok) {
        shared.live--;
        shared.target = shared.live; // no more tries this run
    }
}

// Reads part w, just claimed (locked on entry and return): a worker's, or
// one the walk reads ahead itself while it waits.  The first subdirectory
// it found, NONE when none.
static int read_ahead(int w, bool by_walk)
{
    part p;
    begin_part(w, &p, true);
    if (!by_walk) {
        // Workers beyond the target sleep on: only one that may run is
        // worth a second claim's search.
        if (worker_asleep() != NONE && work_for_worker() != NONE)
            wake_worker();
        add_worker();
    }
    unlock();
    static thread_local unsigned parts;
    bool timed = parts++ % TIMED_EVERY == 0;
    p.timed = timed;
    thread_use before = timed ? use_of_thread() : thread_use{0, 0};
    long long wall = now_ns();
    read_part(w, &p, by_walk);
    wall = now_ns() - wall;
    thread_use after = timed ? use_of_thread() : thread_use{0, 0};
    lock();
    shared.part_ns = averaged(shared.part_ns, wall, PART_AVERAGE);
    if (timed) {
        shared.part_cpu_ns = averaged(shared.part_cpu_ns, after.cpu_ns - before.cpu_ns, CPU_AVERAGE);
        bool waited = waited_for_files(after.waits - before.waits - p.lock_waits);
        shared.blocked = averaged(shared.blocked, waited, CPU_AVERAGE);
    }
    update_target();
    publish(w, &p, true);
    return p.found;
}

// Moves a new worker off the walk's core, where it started.  Some kernels
// start a thread on the core of the thread that made it and leave it there
// a while: on a 15-core virtual machine two busy threads shared one core
// for 10 to 35 ms, up to two fifths of a search on two cores.  The worker
// leaves the walk's core by narrowing the cores it may use for a moment:
// it is given back the program's set at once, to be moved later as the
// kernel sees fit.
static void move_off_walk_core(int walk_cpu)
{
    cpu_set_t allowed;
    if (walk_cpu < 0 || walk_cpu >= CPU_SETSIZE || sched_getcpu() != walk_cpu ||
        sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2 ||
        !CPU_ISSET(walk_cpu, &allowed))
        return;
    cpu_set_t others = allowed;
    CPU_CLR(walk_cpu, &others);
    if (sched_setaffinity(0, sizeof others, &others) == 0)
        sched_setaffinity(0, sizeof allowed, &allowed);
}

static void *worker_main(void *arg)
{
    int id = (int)(long)arg;
    pthread_setname_np(pthread_self(), "keplu ahead"); // for ps, top and the tests
    move_off_walk_core(workers[id].walk_cpu);
    lock();
    int found = NONE; // by the part this worker read last, in this hold of the lock
    for (;;) {
        int w = id < shared.target ? work_for_worker(found) : NONE;
        found = NONE;
        if (w == NONE && after_unlock()) { // done before it sleeps
            unlock();
            lock();
            continue;
        }
        if (w == NONE) {
            workers[id].idle = true;
            shared.idle++;
            while (workers[id].idle)
                pthread_cond_wait(&workers[id].wake, &shared.mutex);
            continue;
        }
        found = read_ahead(w, false);
    }
}

// ---- Starting ---------------------------------------------------------------------

static int count_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}


// Whether read-ahead would pay from the walk's entering dir on: it is in
// a subdirectory (so not searching its start alone), and it has run long
// enough for threads to pay, on cores to run them or on a file system
// whose calls wait.  Slow directories alone do not tell a file system that
// waits from one core that is busy; the walk's thread having waited in
// most of them does (looked at every START_AFTER_NS).
static bool worth_starting(const char *dir, const open_search *open, int count, long long now)
{
    if (walk.disabled || count == 0 || !is_child(open[count - 1].path, dir))
        return false;
    if (shared.cpus == 0)
        shared.cpus = count_cpus(); // no worker runs yet: no lock needed
    if (eager)
        return true;
    if (now - walk.walk_start_ns < START_AFTER_NS)
        return false;
    if (shared.cpus >= 2)
        return true;
    if (now < walk.next_look_ns || !dirs_look_slow(walk.seq_ns, walk.seq_dirs))
        return false;
    walk.next_look_ns = now + START_AFTER_NS;
    return waited_in_most(walk.seq_waited, walk.seq_timed);
}

static bool give_back();

// Takes over the searches the walk is in (the innermost of open that nest),
// outermost first, and starts the first worker; false (everything as it
// was) when read-ahead cannot start.
static bool start(open_search *open, int count)
{
    if (shared.base_fd >= 0)
        return false; // parts of the last walk still being read
    int top = count - 1, lo = top;
    while (lo > 0 && is_child(open[lo - 1].path, open[lo].path))
        lo--;
    if (strlen(open[top].path) >= NODE_PATH || top - lo + 1 > ENTERED_MAX / 2)
        return false;
    for (int i = lo; i <= top; i++)
        if (open[i].reader->fd < 0)
            return false; // given back for want of descriptors: no time to take more
    shared.base_fd = fcntl(open[lo].reader->fd, F_DUPFD_CLOEXEC, 0);
    if (shared.base_fd < 0)
        return false;
    // The new descriptor tells about how many are open (ahead_policy.h).
    struct rlimit lim;
    long fds = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? (long)lim.rlim_cur
                   : (long)DEFAULT_FD_LIMIT;
    shared.fd_cap = worker_fd_cap(fds, shared.base_fd);
    if (shared.fd_cap < MIN_WORKER_FDS) {
        close(shared.base_fd);
        shared.base_fd = -1;
        return false;
    }
    // openat2 is asked about without touching the file system: below no
    // directory at all, it answers EBADF where it is there.
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    if (syscall(SYS_openat2, -1, "x", &how, sizeof how) >= 0 || errno != EBADF)
        walk.disabled = true; // no openat2 here (an old kernel, a filter)
    if (shared.wake_fd < 0)
        shared.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (walk.disabled || shared.wake_fd < 0) {
        close(shared.base_fd);
        shared.base_fd = -1;
        return false;
    }
    shared.base_len = (int)strlen(open[lo].path);
    bool waited = waited_in_most(walk.seq_waited, walk.seq_timed);
    shared.blocked = waited ? 1 : 0;
    shared.part_ns = first_part_ns(walk.seq_ns, walk.seq_dirs);
    shared.part_cpu_ns = first_part_cpu_ns(shared.part_ns, waited);
    update_target();
    shared.walk_cpu = sched_getcpu();
    if (shared.live == 0) {
        shared.live = 1;
        workers[0].walk_cpu = shared.walk_cpu;
        if (!start_thread(0)) {
            shared.live = 0;
            walk.disabled = true; // the walk goes on one directory at a time
            close(shared.base_fd);
            shared.base_fd = -1;
            return false;
        }
    }
    int parent = NONE;
    for (int i = lo; i <= top; i++) {
        open_search &s = open[i];
        int n = take_node(false, parent, s.path, (int)strlen(s.path));
        int r = take_reader();
        // The last walk gave everything back, and the pools keep a node and
        // a reader for each level the walk is in (the static_asserts).
        if (n == NONE || r == NONE)
            break;
        if (parent != NONE)
            append_child(parent, n);
        node &N = nodes[n];
        readers[r] = *s.reader;
        N.reader = r;
        N.opened = N.entered = true;
        N.state.store(PARKED, std::memory_order_relaxed);
        enter(n);
        s.handle = n;
        parent = n;
    }
    release_reader = give_dirs;
    hold_descriptors(HOLDER_AHEAD, give_back);
    shared.active = true;
    shared.starved = false;
    shared.start_ns = now_ns();
    shared.waited_ns = shared.served = 0;
    walk_thread = true;
    wake_worker();
    return true;
}

// ---- The walk's side -----------------------------------------------------------

static void close_node(int h);

// The tree learns that the walk entered c: its descriptor is the walk's
// now, no more the workers' (locked).
static void tell_entered(int c)
{
    node &n = nodes[c];
    n.entered = true;
    if (n.counted) {
        n.counted = false;
        shared.worker_fds--;
    }
    enter(c);
}

// The walk's thread takes the lock, and closes the directories it left
// since it last held it: a lock for each directory the walk leaves would
// cost as much as the one for each it enters.
static void lock_for_walk()
{
    lock();
    for (int i = 0; i < walk.enters; i++)
        tell_entered(walk.entered[i]);
    shared.served += walk.enters;
    walk.enters = walk.insides = 0;
    for (int i = 0; i < walk.lefts; i++)
        close_node(walk.left[i]);
    walk.lefts = walk.lefts_told = 0;
}

// The innermost directory the walk is in, those entered without the lock
// among them (the walk's thread, unlocked).
static int walk_innermost()
{
    return walk.insides > 0 ? walk.inside[walk.insides - 1] : innermost();
}

// Enters dir without the lock where the walk was given it as the child of
// the innermost directory it is in and its listing is all read: nothing in
// it changes any more but by the walk, and the lock would cost more than
// the rest of the directory.  NONE where the lock is needed.
static int enter_read_ahead(const char *dir)
{
    // A directory left that the tree has as entered may be the innermost
    // it knows: only the lock tells the tree it went.
    if (shared.retired || walk.lefts_told > 0 || walk.enters == FAST_MAX ||
        tree.depth + walk.insides >= ENTERED_MAX)
        return NONE;
    int top = walk_innermost();
    int c = top != NONE ? nodes[top].pending : NONE;
    if (c == NONE || strcmp(nodes[c].path, dir) != 0)
        return NONE;
    node &n = nodes[c];
    // Its listing, blocks and error are written before it is DONE (release).
    if (n.state.load(std::memory_order_acquire) != DONE || n.error)
        return NONE;
    nodes[top].pending = NONE;
    n.at_block = n.first_block;
    n.at_off = 0;
    see_published(n);
    n.complete = true;
    walk.inside[walk.insides++] = c;
    walk.entered[walk.enters++] = c;
    return c;
}

// Workers that stopped for want of room start again once a share of the
// window is free, not for every block the walk gives back: a wake-up per
// directory would cost the walk more than the reading it saves.  Locked.
static void wake_starved()
{
    if (shared.starved && shared.idle > 0 && window_has_room(WAKE_FRACTION)) {
        shared.starved = false;
        wake_worker();
    }
}

// Whether the walk still waits on w, which had published seen parts: no
// new part, not done, and not handed back for the walk to read itself.
// Locked.
static bool still_waiting(int w, unsigned seen)
{
    node &n = nodes[w];
    unsigned char state = n.state.load(std::memory_order_acquire);
    return n.parts == seen && state != DONE && !(state == WAITING && n.main_only);
}

// Sleeps until node w, being read or left to a worker, has a new part,
// or a key comes (false); locked on entry and return.
static bool wait_for_part(int w)
{
    long long start = now_ns();
    unsigned seen = nodes[w].parts;
    shared.waiting = w;
    add_worker();
    // Rather than wait, read ahead: the part read is one the walk needs
    // soon.  Not where calls are slow: a key would wait for them.
    int h;
    while (!shared.slow && nodes[w].state.load(std::memory_order_relaxed) == WORKING &&
           (h = work_for_worker()) != NONE) {
        read_ahead(h, true);
        unlock();
        bool key = key_waiting();
        lock();
        if (key) {
            shared.waiting = NONE;
            return false;
        }
    }
    if (shared.cpus > 1 && !shared.slow) {
        unlock();
        while (nodes[w].state.load(std::memory_order_acquire) == WORKING &&
               now_ns() - start < SPIN_NS) {
        }
        lock();
    }
    bool key = false;
    while (!key && still_waiting(w, seen)) {
        shared.sleeping = true;
        unlock();
        key = wait_for_key_or(shared.wake_fd);
        uint64_t count;
        if (read(shared.wake_fd, &count, sizeof count) < 0) {
            // nothing was written: a key, or a wake-up already taken
        }
        lock();
        shared.sleeping = false;
    }
    shared.waiting = NONE;
    if (shared.urgent == w)
        shared.urgent = NONE;
    shared.waited_ns += now_ns() - start;
    return !key;
}

// True once the walk has an entry of h to take, or h has none left; false
// when a key came first.  Reads the part itself when no worker has it.
// Locked on entry and return.
static bool await_entries(int h)
{
    for (;;) {
        node &n = nodes[h];
        give_passed_blocks(n);
        wake_starved();
        see_published(n);
        unsigned char state = n.state.load(std::memory_order_relaxed);
        n.complete = state == DONE; // then nothing more will be published
        if (n.complete || unseen_left(n))
            return true;
        // Where calls are slow the walk reads nothing itself, so a key
        // never waits for a call: a worker reads the part first.
        if (state == WORKING || (shared.slow && !n.main_only)) {
            if (state != WORKING) {
                shared.urgent = h;
                wake_worker();
            }
            if (!wait_for_part(h))
                return false;
            continue;
        }
        // Looked at with the lock held: let go, a worker could claim the part.
        if (key_waiting())
            return false;
        if (!n.opened && !reader_available())
            return true; // never: a reader for each level the walk is in (READERS)
        part p;
        begin_part(h, &p, false);
        unlock();
        read_part(h, &p, true);
        lock();
        publish(h, &p, false);
    }
}

// The entry of h the walk takes next, false at the end (unlocked).
static bool take_entry(int h, entry_view *v)
{
    node &n = nodes[h];
    for (;;) {
        if (next_seen_entry(n, v))
            return true;
        if (n.complete)
            return false;
        lock_for_walk();
        bool more = await_entries(h) && unseen_left(n);
        unlock();
        if (!more)
            return false;
    }
}

// The walk leaves node h: it goes with whatever is still known below it.
static void close_node(int h)
{
    node &n = nodes[h];
    while (n.first_child != NONE)
        drop_subtree(n.first_child);
    leave(h);
    n.entered = false;
    unlink_child(h);
    if (n.state.load(std::memory_order_relaxed) == WORKING)
        n.dropped.store(true, std::memory_order_relaxed);
    else
        give_node(h);
    wake_starved();
    if (tree.depth == 0) {
        shared.active = false;
        if (shared.working == 0 && shared.base_fd >= 0) {
            close(shared.base_fd);
            shared.base_fd = -1;
        }
    }
}

int ahead_first(const char *dir, open_search *open, int count, int *error)
{
    long long t = now_ns();
    walk.first_begin_ns = t;
    walk.timing = false;
    if (!shared.active) {
        if (count == 0) { // a new walk
            walk.walk_start_ns = t;
            walk.seq_ns = walk.seq_waited = 0;
            walk.seq_dirs = walk.seq_timed = 0;
        }
        if (!worth_starting(dir, open, count, t)) {
            walk.timing = waits_timed(walk.seq_dirs, walk.seq_ns);
            if (walk.timing)
                walk.begin_waits = thread_waits();
            return AHEAD_NO;
        }
        lock_for_walk();
        if (!start(open, count)) {
            unlock();
            return AHEAD_NO;
        }
    } else {
        int c = enter_read_ahead(dir);
        if (c != NONE)
            return c;
        lock_for_walk();
        if (shared.retired) { // the walk's own searches read what it enters now
            unlock();
            return AHEAD_NO;
        }
    }
    int top = innermost();
    if (top == NONE || tree.depth >= ENTERED_MAX || !is_child(nodes[top].path, dir)) {
        unlock();
        return AHEAD_NO;
    }
    int c = nodes[top].pending;
    nodes[top].pending = NONE;
    if (c != NONE && strcmp(nodes[c].path, dir) != 0) {
        drop_subtree(c);
        c = NONE;
    }
    if (c == NONE) {
        size_t len = strlen(dir);
        c = len < NODE_PATH ? take_node(false, top, dir, (int)len) : NONE;
        if (c == NONE) {
            unlock();
            return AHEAD_NO;
        }
        prepend_child(top, c);
    }
    node &n = nodes[c];
    tell_entered(c);
    // The walk's own time per directory, its waits left out.
    if (++shared.served >= SERVED_TO_MEASURE)
        shared.consume_ns = (double)(t - shared.start_ns - shared.waited_ns) / (double)shared.served;
    int answer = c;
    if (!await_entries(c)) {
        *error = 0;
        answer = AHEAD_EMPTY;
    } else if (n.error) {
        *error = n.error;
        answer = short_of_descriptors(n.error) ? AHEAD_NO : AHEAD_EMPTY;
    }
    if (answer != c)
        close_node(c);
    unlock();
    return answer;
}

bool ahead_may_start()
{
    return !shared.active && !walk.disabled;
}

void ahead_opened()
{
    long long took = now_ns() - walk.first_begin_ns;
    walk.seq_ns += took;
    walk.seq_dirs++;
    if (walk.timing) {
        walk.seq_waited += waited_for_files(thread_waits() - walk.begin_waits);
        walk.seq_timed++;
        walk.timing = false;
    }
}

bool ahead_next(int h, const char **name, int *attrib, long long *size)
{
    node &n = nodes[h];
    if (n.pending != NONE) {
        lock_for_walk();
        if (n.pending != NONE) // the walk did not enter it
            drop_subtree(n.pending);
        unlock();
    }
    entry_view v;
    if (!take_entry(h, &v))
        return false;
    *name = v.name;
    *attrib = v.attrib;
    *size = v.size;
    if (v.child)
        memcpy(&n.pending, v.child, sizeof n.pending);
    return true;
}

// A node read ahead, not entered, goes back to waiting: its listing and
// what hangs below it go, its directory is closed, and the walk reads it
// itself if it gets there (locked).
static void forget_listing(int i)
{
    node &n = nodes[i];
    while (n.first_child != NONE)
        drop_subtree(n.first_child);
    give_blocks(n.first_block);
    n.first_block = n.last_block = NONE;
    give_dirs(n);
    n.opened = false;
    n.main_only = true;
    n.state.store(WAITING, std::memory_order_relaxed);
}

// Read-ahead steps aside for the rest of the walk (locked): once the parts
// being read are in, everything read ahead of the walk goes, with its
// directories, and so do the directory opens start from and the walk's
// wake-up counter.  The directories the walk is in stay, with their
// listings; the walk reads what is left of them itself.
static void retire()
{
    shared.retired = walk.disabled = true;
    shared.fd_cap = 0;
    shared.urgent = NONE;
    while (shared.working > 0 || raising_walk.load(std::memory_order_acquire) > 0) {
        unlock();
        struct timespec pause = {0, RETIRE_POLL_NS};
        nanosleep(&pause, nullptr);
        lock();
    }
    for (int d = 0; d < tree.depth; d++) {
        node &n = nodes[tree.entered[d]];
        n.main_only = true;
        for (int c = n.first_child; c != NONE; c = nodes[c].next)
            if (!nodes[c].entered)
                forget_listing(c);
        give_kept(n);
    }
    close(shared.base_fd);
    shared.base_fd = -1;
    if (shared.wake_fd >= 0)
        close(shared.wake_fd);
    shared.wake_fd = -1;
}

// Read-ahead as a holder of descriptors (posix_reader.h), asked after the
// walk's own searches: it first retires, then gives back the directories
// the walk is in.  false when it has none to give.
static bool give_back()
{
    lock_for_walk();
    bool gave = false;
    if (shared.active && !shared.retired) {
        retire();
        gave = true;
    } else if (shared.active) {
        // Then the directories the walk is in, outermost first, as its
        // own searches give theirs back.
        for (int d = 0; d < tree.depth && !gave; d++) {
            node &n = nodes[tree.entered[d]];
            if (n.reader != NONE && readers[n.reader].fd >= 0) {
                give_back_reader(&readers[n.reader]);
                gave = true;
            }
        }
    }
    unlock();
    return gave;
}

void ahead_close(int *handle)
{
    int h = *handle;
    *handle = -1;
    if (h < 0)
        return;
    if (walk.insides > 0 && walk.inside[walk.insides - 1] == h) {
        walk.insides--; // entered without the lock: closed at the next
        walk.left[walk.lefts++] = h;
        return;
    }
    if (tree.depth > 1 && tree.entered[0] != h && walk.lefts < ENTERED_MAX) { // closed at the walk's next lock
        walk.left[walk.lefts++] = h;
        walk.lefts_told++;
        return;
    }
    lock_for_walk();
    close_node(h);
    unlock();
}

