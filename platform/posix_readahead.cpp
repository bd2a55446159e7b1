// Reading ahead for the POSIX directory search.
//
// The walk takes a directory's entries in the order the system gives them
// and enters each subdirectory as it meets it, so what it will read next is
// known early: the subdirectories of every listing read so far, in walk
// order.  Worker threads read those listings ahead of it, nearest first,
// into a window of memory bounded in bytes; the walk takes each listing
// from there when it gets to it, or reads it itself when no worker has.
// What the walk sees does not change: every entry, in the same order,
// judged by the same code (posix_reader.h), with the sizes of the names it may
// list already fetched.
//
// - node: a directory the walk will probably enter.  The nodes form the
//   tree of what is known ahead, hanging from the directories the walk is
//   in (the entered stack, innermost last).
// - part: one read of a listing, at most PART_BLOCKS of memory.  A
//   directory whose listing needs more stays open ("parked") for the next.
// - block: BLOCK_BYTES of listing; a listing is a chain of them, given back
//   as the walk passes them.
// - claim: the nearest part still to read in walk order: the later
//   subdirectories of the innermost entered directory, each one's subtree
//   before the next, then the rest of its own listing, then the same one
//   level up.  Cursors remember the subtrees with nothing left to claim,
//   so a claim costs about the depth of the tree.
//
// Every shared field is guarded by one mutex; a part is read outside it by
// the one thread that claimed it and published under it.
#include "posix_readahead.h"
#include "ahead_tree.h"
#include "platform.h"
#include "posix.h"
#include "walk_rules.h"

#if defined(__linux__)
#define READ_AHEAD 1
#else
#define READ_AHEAD 0
#endif

#if !READ_AHEAD

// Elsewhere every search reads its directory itself.
int ahead_first(const char *, open_search *, int, int *)
{
    return AHEAD_NO;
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

#else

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

enum {
    NONE = -1,
    BLOCK_BYTES = 512,     // one holds the listing of a directory of a few names
    BLOCKS = 8192,         // 4 MiB: the window and what the walk reads itself
    WINDOW_BLOCKS = 2048,  // 1 MiB of listings read ahead of the walk at most
    PART_BLOCKS = 64,      // 32 KiB: one read of a listing
    STASH = 8,             // blocks a part takes at a time
    NODES = 8192,          // directories known ahead, with those the walk is in
    WINDOW_NODES = NODES - 128, // the rest for directories the walk enters unforeseen
    ENTERED_MAX = 64,      // the walk's searches nest no deeper (SEARCH_DEPTH)
    MAX_WORKERS = 64,      // requests in flight on the slowest file system
    MAX_WORKER_FDS = 96,   // descriptors of directories read ahead: in flight or parked
    READERS = MAX_WORKER_FDS + ENTERED_MAX,
    NODE_PATH = PATH_BUF,  // the walk's paths have at most 79 characters
    // An entry in a block: length, attributes, flags, size, child, name.
    MAX_ENTRY = 3 + 8 + 4 + 256,
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t WORKER_STACK = 512 * 1024; // the sanitizers' own frames need room
#else
const size_t WORKER_STACK = 64 * 1024; // a worker's calls are shallow
#endif

const long long START_AFTER_NS = 5000000; // a walk done sooner never starts threads
const long long SLOW_DIR_NS = 100000;     // opening and reading one directory took longer: a slow file system
const long long SPIN_NS = 50000;          // the walk spins this long for a part before it sleeps

// The test build's one switch: 0 never reads ahead (the walk one directory
// at a time), 1 reads ahead from the first subdirectory the walk enters,
// however small the tree and however many cores.
#ifdef KEPLU_TEST_READ_AHEAD
const int forced = KEPLU_TEST_READ_AHEAD;
#else
const int forced = -1;
#endif

// ---- The pools --------------------------------------------------------------

struct block {
    int next; // the next block of its listing
    int used; // bytes of entries in it
    char bytes[BLOCK_BYTES - 2 * sizeof(int)];
};
static_assert(MAX_ENTRY <= sizeof(block::bytes), "an entry fits in a block");
static_assert((int)ENTERED_MAX >= (int)SEARCH_DEPTH, "every directory the walk is in has its node");

enum : unsigned char { WAITING, WORKING, PARKED, DONE };
enum { HAS_SIZE = 1, HAS_CHILD = 2 };

struct node {
    int parent, first_child, last_child, prev, next;
    int seq;      // rises along its parent's children
    int cursor;   // its first child whose subtree may hold a part to claim
    std::atomic<unsigned char> state; // WAITING for its first part ... DONE
    std::atomic<bool> dropped;        // no longer wanted: whoever reads it frees it
    bool live;      // taken from the pool
    bool entered;   // the walk is in it
    bool main_only; // a worker found no descriptor to open it: the walk opens it
    bool opened;    // its first part has been read
    bool counted;   // its reader counts against the workers' descriptors
    int reader;     // its open directory, NONE when there is none
    int error;      // errno of a failed open
    int first_block, last_block; // its listing as published so far
    unsigned parts;              // parts published
    // Where the walk is in it: the next entry, and the end of what it has seen published.
    int at_block, at_off, end_block, end_off;
    bool complete; // the walk has seen all of its listing published
    int pending;   // the child of the entry the walk was given last, until it enters it
    int path_len;
    char path[NODE_PATH];
};

// A part being read: private to the thread that claimed it until published.
struct part {
    int first, last, count; // its blocks
    int stash[STASH], stashed;
    bool window; // read ahead of the walk: within the window
    bool more;   // the directory has entries after it
};

// A worker sleeps on a condition of its own, so the walk can wake one that
// is meant to run: those numbered from the target up stay asleep.
struct worker {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool idle;
};

static block blocks[BLOCKS];
static worker workers[MAX_WORKERS];
static node nodes[NODES];
static dir_reader readers[READERS];
static int reader_next_free[READERS];

static struct {
    pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP; // spins a little before it sleeps
    bool active;   // a walk is being read ahead
    bool disabled; // threads or the calls read-ahead needs are not to be had: not this run
    bool retired;  // stepped aside for want of descriptors: serves what it has, reads no more ahead
    int entered[ENTERED_MAX], depth;
    int base_fd = -1, base_len; // where read-ahead began: opens go below it
    int working;                // parts being read
    int free_block = NONE, block_top, blocks_used;
    int free_node = NONE, node_top, nodes_used;
    int free_reader = NONE, reader_top;
    int worker_fds, fd_cap;
    int live, idle, target; // workers: started, asleep, meant to run
    bool spawning, starved;
    int wake_fd = -1; // the walk sleeps on it for a part
    int waiting = NONE;
    int urgent = NONE; // a part the walk waits for and leaves to a worker: claimed first
    bool sleeping;
    int cpus;
    bool slow; // parts mostly wait for the file system
    // Measures, in nanoseconds: a worker's part (wall and CPU time), the
    // walk's own time per directory.
    double part_ns, part_cpu_ns, consume_ns;
    long long start_ns, waited_ns, served;
    // The walk before read-ahead: the thread that runs it alone reads and
    // writes these, so they need no lock.
    long long walk_start_ns, first_begin_ns, seq_ns, next_look_ns;
    long walk_start_waits; // the thread's waits (voluntary switches) when the walk began
    int seq_dirs;
} ra;

static long long clock_ns(clockid_t id)
{
    struct timespec t;
    clock_gettime(id, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long now_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

static void lock()
{
    pthread_mutex_lock(&ra.lock);
}

static void unlock()
{
    pthread_mutex_unlock(&ra.lock);
}

// Wakes a worker meant to run, if one is asleep (locked).
static void wake_worker()
{
    if (ra.idle == 0)
        return;
    for (int i = 0; i < ra.live && i < ra.target; i++)
        if (workers[i].idle) {
            workers[i].idle = false;
            ra.idle--;
            pthread_cond_signal(&workers[i].wake);
            return;
        }
}

// The pools hand out what was given back first, then what was never used,
// so memory never touched stays out of the resident set.
static int take_block(bool window)
{
    if (ra.blocks_used >= (window ? WINDOW_BLOCKS : BLOCKS))
        return NONE;
    int b = ra.free_block;
    if (b != NONE)
        ra.free_block = blocks[b].next;
    else if (ra.block_top < BLOCKS)
        b = ra.block_top++;
    else
        return NONE;
    ra.blocks_used++;
    blocks[b].next = NONE;
    blocks[b].used = 0;
    return b;
}

static void give_blocks(int b)
{
    while (b != NONE) {
        int next = blocks[b].next;
        blocks[b].next = ra.free_block;
        ra.free_block = b;
        ra.blocks_used--;
        b = next;
    }
}

static int take_reader()
{
    int r = ra.free_reader;
    if (r != NONE)
        ra.free_reader = reader_next_free[r];
    else if (ra.reader_top < READERS)
        r = ra.reader_top++;
    else
        return NONE;
    readers[r].fd = -1;
    return r;
}

static bool reader_available()
{
    return ra.free_reader != NONE || ra.reader_top < READERS;
}

static void give_reader(node &n)
{
    if (n.reader == NONE)
        return;
    if (readers[n.reader].fd >= 0)
        close_reader(&readers[n.reader]);
    reader_next_free[n.reader] = ra.free_reader;
    ra.free_reader = n.reader;
    n.reader = NONE;
    if (n.counted)
        ra.worker_fds--;
    n.counted = false;
}

static int take_node(bool window, int parent, const char *path, int len)
{
    if (ra.nodes_used >= (window ? WINDOW_NODES : NODES))
        return NONE;
    int i = ra.free_node;
    if (i != NONE)
        ra.free_node = nodes[i].next;
    else if (ra.node_top < NODES)
        i = ra.node_top++;
    else
        return NONE;
    ra.nodes_used++;
    node &n = nodes[i];
    n.parent = parent;
    n.first_child = n.last_child = n.prev = n.next = n.cursor = NONE;
    n.seq = 0;
    n.state.store(WAITING, std::memory_order_relaxed);
    n.dropped.store(false, std::memory_order_relaxed);
    n.live = true;
    n.entered = n.main_only = n.opened = n.counted = false;
    n.reader = NONE;
    n.error = 0;
    n.first_block = n.last_block = n.at_block = n.end_block = NONE;
    n.parts = 0;
    n.at_off = n.end_off = 0;
    n.pending = NONE;
    n.complete = false;
    n.path_len = len;
    memcpy(n.path, path, (size_t)len);
    n.path[len] = '\0';
    return i;
}

// Frees a node no thread is reading, with its listing and its directory.
static void give_node(int i)
{
    node &n = nodes[i];
    give_blocks(n.first_block);
    n.first_block = n.last_block = NONE;
    give_reader(n);
    n.live = false;
    n.next = ra.free_node;
    ra.free_node = i;
    ra.nodes_used--;
}

// ---- The tree ---------------------------------------------------------------

static void append_child(int p, int c)
{
    node &P = nodes[p], &C = nodes[c];
    C.parent = p;
    C.prev = P.last_child;
    C.next = NONE;
    C.seq = P.last_child == NONE ? 0 : nodes[P.last_child].seq + 1;
    if (P.last_child == NONE)
        P.first_child = c;
    else
        nodes[P.last_child].next = c;
    P.last_child = c;
}

static void prepend_child(int p, int c)
{
    node &P = nodes[p], &C = nodes[c];
    C.parent = p;
    C.prev = NONE;
    C.next = P.first_child;
    C.seq = P.first_child == NONE ? 0 : nodes[P.first_child].seq - 1;
    if (P.first_child == NONE)
        P.last_child = c;
    else
        nodes[P.first_child].prev = c;
    P.first_child = c;
}

static void unlink_child(int c)
{
    node &C = nodes[c];
    if (C.parent == NONE)
        return;
    node &P = nodes[C.parent];
    if (P.cursor == c)
        P.cursor = C.next;
    if (P.pending == c)
        P.pending = NONE;
    (C.prev == NONE ? P.first_child : nodes[C.prev].next) = C.next;
    (C.next == NONE ? P.last_child : nodes[C.next].prev) = C.prev;
    C.parent = C.prev = C.next = NONE;
}

// Something in the subtree of x, x included, may be claimed now: no
// ancestor's cursor may stay past it.
static void reopen_cursors(int x)
{
    for (int p = nodes[x].parent; p != NONE; x = p, p = nodes[p].parent) {
        node &P = nodes[p];
        if (P.cursor == NONE || nodes[P.cursor].seq > nodes[x].seq)
            P.cursor = x;
    }
}

// The walk will not enter x: x and everything below it go.  A node a
// thread is reading is only marked: that thread frees it.
static void drop_subtree(int x)
{
    node &X = nodes[x];
    while (X.first_child != NONE)
        drop_subtree(X.first_child);
    unlink_child(x);
    if (X.state.load(std::memory_order_relaxed) == WORKING)
        X.dropped.store(true, std::memory_order_relaxed);
    else
        give_node(x);
}

// The nearest part to claim in the subtree of n: its children's subtrees in
// order, then the rest of n's own listing.  Children the walk is in are
// passed over: the walk's stack is searched from its innermost end.
static int work_below(int n)
{
    node &N = nodes[n];
    for (int c = N.cursor; c != NONE; c = nodes[c].next, N.cursor = c) {
        node &C = nodes[c];
        if (C.entered)
            continue;
        if (C.state.load(std::memory_order_relaxed) == WAITING) {
            if (!C.main_only)
                return c;
            continue;
        }
        int w = work_below(c);
        if (w != NONE)
            return w;
    }
    return N.state.load(std::memory_order_relaxed) == PARKED ? n : NONE;
}

static int nearest_work()
{
    for (int d = ra.depth - 1; d >= 0; d--) {
        int w = work_below(ra.entered[d]);
        if (w != NONE)
            return w;
    }
    return NONE;
}

// The nearest part a worker may read now, NONE when there is none or the
// window or the descriptors are used up (then the walk wakes a worker as
// it gives them back).
static int work_for_worker()
{
    if (!ra.active || ra.retired)
        return NONE;
    int u = ra.urgent;
    if (u != NONE) {
        unsigned char state = nodes[u].state.load(std::memory_order_relaxed);
        if (state == PARKED || (state == WAITING && !nodes[u].main_only))
            return u; // a directory the walk is in: no window, a reader of its own
        ra.urgent = NONE;
    }
    int w = nearest_work();
    if (w == NONE)
        return NONE;
    bool opens = !nodes[w].opened;
    if (!nodes[w].entered && (ra.blocks_used + STASH > WINDOW_BLOCKS || ra.nodes_used >= WINDOW_NODES ||
                              (opens && (ra.worker_fds >= ra.fd_cap || !reader_available())))) {
        ra.starved = true;
        return NONE;
    }
    return w;
}

// ---- Reading a part -----------------------------------------------------------

static bool is_child(const char *parent, const char *dir)
{
    size_t n = strlen(parent);
    if (n == 0 || strncmp(parent, dir, n) != 0)
        return false;
    const char *name = dir + n;
    if (parent[n - 1] != '/' && *name++ != '/')
        return false;
    return *name && !strchr(name, '/');
}

// The path the walk gives a subdirectory (ahead_tree.h), -1 when it would
// not fit.
static int child_path(const node &n, const char *name, char *out)
{
    int len = child_path_length(n.path, n.path_len, name);
    if (len >= NODE_PATH)
        return -1;
    size_t name_len = strlen(name);
    int at = len - (int)name_len;
    memcpy(out, n.path, (size_t)n.path_len);
    if (at > n.path_len)
        out[n.path_len] = '/';
    memcpy(out + at, name, name_len + 1);
    return len;
}

// Opens the directory at path below the directory read-ahead began in,
// following no link on the way, as the walk follows none.  Once read-ahead
// has given that directory back, only the walk opens, by the whole path as
// its own searches reopen theirs, taking back descriptors as they do.
static int open_below_base(const char *path)
{
    if (ra.base_fd < 0)
        return open_dir_by_path(path, false);
    const char *rel = path + ra.base_len;
    if (*rel == '/')
        rel++;
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    slow_call c;
    return (int)retry([&] { return syscall(SYS_openat2, ra.base_fd, rel, &how, sizeof how); });
}


static block *next_block(part *p)
{
    if (p->count >= PART_BLOCKS)
        return nullptr;
    if (p->stashed == 0) {
        lock();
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

static void put_entry(block *b, const char *name, int attrib, long long size, bool child)
{
    size_t len = strlen(name);
    char *e = b->bytes + b->used;
    e[0] = (char)len;
    e[1] = (char)attrib;
    e[2] = (char)((size >= 0 ? HAS_SIZE : 0) | (child ? HAS_CHILD : 0));
    int at = 3;
    if (size >= 0) {
        memcpy(e + at, &size, sizeof size);
        at += (int)sizeof size;
    }
    if (child) {
        int none = NONE;
        memcpy(e + at, &none, sizeof none);
        at += (int)sizeof none;
    }
    memcpy(e + at, name, len + 1);
    b->used += at + (int)len + 1;
}

struct entry_view {
    const char *name;
    int attrib;
    long long size;
    char *child; // where its child's index is kept, null when it has none
    int length;  // of the whole entry
};

static entry_view view_entry(char *e)
{
    entry_view v;
    int len = (unsigned char)e[0], flags = e[2], at = 3;
    v.attrib = (unsigned char)e[1];
    v.size = -1;
    v.child = nullptr;
    if (flags & HAS_SIZE) {
        memcpy(&v.size, e + at, sizeof v.size);
        at += (int)sizeof v.size;
    }
    if (flags & HAS_CHILD) {
        v.child = e + at;
        at += (int)sizeof(int);
    }
    v.name = e + at;
    v.length = at + len + 1;
    return v;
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
        int fd = open_below_base(n.path);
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
        put_entry(b, name, attrib, size, ahead_will_enter(n.path, n.path_len, name, attrib));
        entries++;
    }
    if (!p->more)
        close_reader(r);
}

// Makes a part read by w's reader visible: its blocks join the listing, its
// subdirectories become nodes to read, and whoever waits for it is woken.
static void publish(int w, part *p, bool by_worker)
{
    node &n = nodes[w];
    ra.working--;
    while (p->stashed > 0) {
        int b = p->stash[--p->stashed];
        blocks[b].next = NONE;
        give_blocks(b);
    }
    if (n.dropped.load(std::memory_order_relaxed)) {
        give_blocks(p->first);
        give_node(w);
    } else if (by_worker && !n.opened && short_of_descriptors(n.error)) {
        // The walk opens it when it gets there, by its own rules; workers
        // open no more than they now hold.
        give_blocks(p->first);
        give_reader(n);
        ra.fd_cap = ra.worker_fds;
        n.error = 0;
        n.main_only = true;
        n.state.store(WAITING, std::memory_order_release);
        reopen_cursors(w);
    } else {
        n.opened = true;
        if (p->first != NONE) {
            if (n.last_block == NONE)
                n.first_block = p->first;
            else
                blocks[n.last_block].next = p->first;
            n.last_block = p->last;
        }
        int made = 0;
        for (int b = p->first; b != NONE; b = blocks[b].next) {
            for (int off = 0; off < blocks[b].used;) {
                entry_view v = view_entry(blocks[b].bytes + off);
                off += v.length;
                if (!v.child)
                    continue;
                char path[NODE_PATH];
                int len = child_path(n, v.name, path);
                int c = len < 0 ? NONE : take_node(true, w, path, len);
                if (c == NONE)
                    continue; // the walk reads it itself
                append_child(w, c);
                memcpy(v.child, &c, sizeof c);
                if (n.cursor == NONE)
                    n.cursor = c;
                made++;
            }
        }
        bool more = p->more && n.error == 0;
        if (!more)
            give_reader(n);
        n.parts++;
        n.state.store(more ? PARKED : DONE, std::memory_order_release);
        if (made || more) {
            reopen_cursors(w);
            if (made + more > 1) // one is for the publisher
                wake_worker();
        }
    }
    if (ra.waiting == w && ra.sleeping) {
        ra.sleeping = false;
        uint64_t one = 1;
        if (write(ra.wake_fd, &one, sizeof one) < 0) {
            // a counter already raised wakes the walk as well
        }
    }
    if (!ra.active && ra.working == 0 && ra.base_fd >= 0) {
        close(ra.base_fd);
        ra.base_fd = -1;
    }
}

static void begin_part(int w, part *p, bool by_worker)
{
    node &n = nodes[w];
    n.state.store(WORKING, std::memory_order_relaxed);
    ra.working++;
    if (!n.opened) {
        n.reader = take_reader();
        n.counted = by_worker && !n.entered;
        if (n.counted)
            ra.worker_fds++;
    }
    p->first = p->last = NONE;
    p->count = p->stashed = 0;
    p->window = by_worker && !n.entered;
    p->more = false;
    // The first block comes with the claim: most listings need no other.
    int b = take_block(p->window);
    if (b != NONE)
        p->stash[p->stashed++] = b;
}

// ---- The workers --------------------------------------------------------------

static void update_target()
{
    bool waits = ra.part_ns > SLOW_DIR_NS && ra.part_ns > 5 * ra.part_cpu_ns;
    ra.slow = waits;
    double consume = ra.consume_ns > 0 ? ra.consume_ns : 5000;
    int t = (int)((waits ? ra.part_ns : ra.part_cpu_ns) / consume) + 1;
    // Parts that mostly wait for the file system gain from more in flight
    // whatever the cores; parts that only compute, from a core each.
    if (!waits && t > ra.cpus - 1)
        t = ra.cpus - 1;
    ra.target = t < 1 ? 1 : t > MAX_WORKERS ? MAX_WORKERS : t;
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
    if (ra.spawning || ra.live >= ra.target)
        return;
    for (int i = 0; i < ra.live; i++)
        if (workers[i].idle)
            return;
    ra.spawning = true;
    int id = ra.live++;
    unlock();
    bool ok = start_thread(id);
    lock();
    ra.spawning = false;
    if (!ok) {
        ra.live--;
        ra.target = ra.live; // no more tries this run
    }
}

// Reads part w, just claimed (locked on entry and return): a worker's, or
// one the walk reads ahead itself while it waits.
static void read_ahead(int w, bool by_walk)
{
    part p;
    begin_part(w, &p, true);
    if (!by_walk) {
        if (ra.idle > 0 && work_for_worker() != NONE)
            wake_worker();
        add_worker();
    }
    unlock();
    // The CPU clock costs a system call: one part in eight is timed.
    static thread_local unsigned parts;
    bool timed = parts++ % 8 == 0;
    long long wall = now_ns(), cpu = timed ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : 0;
    read_part(w, &p, by_walk);
    wall = now_ns() - wall;
    if (timed)
        cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu;
    lock();
    ra.part_ns += (wall - ra.part_ns) / 16;
    if (timed)
        ra.part_cpu_ns += (cpu - ra.part_cpu_ns) / 4;
    update_target();
    publish(w, &p, true);
}

static void *worker_main(void *arg)
{
    int id = (int)(long)arg;
    pthread_setname_np(pthread_self(), "keplu ahead"); // for ps, top and the tests
    lock();
    for (;;) {
        int w = id < ra.target ? work_for_worker() : NONE;
        if (w == NONE) {
            workers[id].idle = true;
            ra.idle++;
            while (workers[id].idle)
                pthread_cond_wait(&workers[id].wake, &ra.lock);
            continue;
        }
        read_ahead(w, false);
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

// How often the calling thread has waited (given up its core) so far.
static long thread_waits()
{
    struct rusage use;
    return getrusage(RUSAGE_THREAD, &use) == 0 ? use.ru_nvcsw : 0;
}

// Whether read-ahead would pay from the walk's entering dir on: it is in
// a subdirectory (so not searching its start alone), and it has run long
// enough for threads to pay, on cores to run them or on a file system
// whose calls wait.  Slow directories alone do not tell a file system that
// waits from one core that is busy; the walk's thread having waited in
// most of them does (looked at every START_AFTER_NS, for a system call).
static bool worth_starting(const char *dir, const open_search *open, int count, long long now)
{
    if (ra.disabled || count == 0 || !is_child(open[count - 1].path, dir))
        return false;
    if (ra.cpus == 0)
        ra.cpus = count_cpus();
    if (forced >= 0)
        return forced == 1;
    if (now - ra.walk_start_ns < START_AFTER_NS)
        return false;
    if (ra.cpus >= 2)
        return true;
    if (now < ra.next_look_ns || ra.seq_dirs < 3 || ra.seq_ns / ra.seq_dirs < SLOW_DIR_NS)
        return false;
    ra.next_look_ns = now + START_AFTER_NS;
    return (thread_waits() - ra.walk_start_waits) * 2 > ra.seq_dirs;
}

static bool give_back();

// Takes over the searches the walk is in (the innermost of open that nest),
// outermost first, and starts the first worker; false (everything as it
// was) when read-ahead cannot start.
static bool start(open_search *open, int count)
{
    if (ra.base_fd >= 0)
        return false; // parts of the last walk still being read
    int top = count - 1, lo = top;
    while (lo > 0 && is_child(open[lo - 1].path, open[lo].path))
        lo--;
    if (strlen(open[top].path) >= NODE_PATH || top - lo + 1 > ENTERED_MAX / 2)
        return false;
    for (int i = lo; i <= top; i++)
        if (open[i].reader->fd < 0)
            return false; // given back for want of descriptors: no time to take more
    ra.base_fd = fcntl(open[lo].reader->fd, F_DUPFD_CLOEXEC, 0);
    if (ra.base_fd < 0)
        return false;
    // Descriptors are handed out lowest first: the new one tells about how
    // many are open.  Workers get half of what the walk's levels and a
    // spare leave.
    struct rlimit lim;
    long fds = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? (long)lim.rlim_cur
                   : 1024;
    long cap = (fds - ra.base_fd - ENTERED_MAX - 16) / 2;
    ra.fd_cap = cap < MAX_WORKER_FDS ? (int)cap : (int)MAX_WORKER_FDS;
    if (ra.fd_cap < 2) { // few descriptors: the walk needs them more
        close(ra.base_fd);
        ra.base_fd = -1;
        return false;
    }
    // openat2 is asked about without touching the file system: below no
    // directory at all, it answers EBADF where it is there.
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    if (syscall(SYS_openat2, -1, "x", &how, sizeof how) >= 0 || errno != EBADF)
        ra.disabled = true; // no openat2 here (an old kernel, a filter)
    if (ra.wake_fd < 0)
        ra.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ra.disabled || ra.wake_fd < 0) {
        close(ra.base_fd);
        ra.base_fd = -1;
        return false;
    }
    ra.base_len = (int)strlen(open[lo].path);
    ra.part_ns = ra.seq_dirs > 0 ? (double)ra.seq_ns / ra.seq_dirs : 10000;
    ra.part_cpu_ns = ra.part_ns < SLOW_DIR_NS ? ra.part_ns : ra.part_ns / 10;
    update_target();
    if (ra.live == 0) {
        ra.live = 1;
        if (!start_thread(0)) {
            ra.live = 0;
            ra.disabled = true; // the walk goes on one directory at a time
            close(ra.base_fd);
            ra.base_fd = -1;
            return false;
        }
    }
    int parent = NONE;
    for (int i = lo; i <= top; i++) {
        open_search &s = open[i];
        int n = take_node(false, parent, s.path, (int)strlen(s.path));
        int r = take_reader();
        if (n == NONE || r == NONE) // the last walk gave everything back: cannot happen
            break;
        if (parent != NONE)
            append_child(parent, n);
        node &N = nodes[n];
        readers[r] = *s.reader;
        N.reader = r;
        N.opened = N.entered = true;
        N.state.store(PARKED, std::memory_order_relaxed);
        ra.entered[ra.depth++] = n;
        s.handle = n;
        parent = n;
    }
    hold_descriptors(HOLDER_AHEAD, give_back);
    ra.active = true;
    ra.starved = false;
    ra.start_ns = now_ns();
    ra.waited_ns = ra.served = 0;
    wake_worker();
    return true;
}

// ---- The walk's side -----------------------------------------------------------

// Workers that stopped for want of room start again once an eighth of the
// window is free, not for every block the walk gives back: a wake-up per
// directory would cost the walk more than the reading it saves.
static void wake_starved()
{
    if (ra.starved && ra.idle > 0 && ra.blocks_used + WINDOW_BLOCKS / 8 <= WINDOW_BLOCKS &&
        ra.nodes_used + WINDOW_NODES / 8 <= WINDOW_NODES) {
        ra.starved = false;
        wake_worker();
    }
}

// Whether the walk still waits on w, which had published seen parts: no
// new part, not done, and not handed back for the walk to read itself.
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
    ra.waiting = w;
    add_worker();
    // Rather than wait, read ahead: the part read is one the walk needs
    // soon.  Not where calls are slow: a key would wait for them.
    int h;
    while (!ra.slow && nodes[w].state.load(std::memory_order_relaxed) == WORKING &&
           (h = work_for_worker()) != NONE) {
        read_ahead(h, true);
        unlock();
        bool key = key_waiting();
        lock();
        if (key) {
            ra.waiting = NONE;
            return false;
        }
    }
    if (ra.cpus > 1 && !ra.slow) {
        unlock();
        while (nodes[w].state.load(std::memory_order_acquire) == WORKING &&
               now_ns() - start < SPIN_NS) {
        }
        lock();
    }
    bool key = false;
    while (!key && still_waiting(w, seen)) {
        ra.sleeping = true;
        unlock();
        key = wait_for_key_or(ra.wake_fd);
        uint64_t count;
        if (read(ra.wake_fd, &count, sizeof count) < 0) {
            // nothing was written: a key, or a wake-up already taken
        }
        lock();
        ra.sleeping = false;
    }
    ra.waiting = NONE;
    if (ra.urgent == w)
        ra.urgent = NONE;
    ra.waited_ns += now_ns() - start;
    return !key;
}

// Gives back the blocks the walk has passed in n (locked).
static void give_passed_blocks(node &n)
{
    while (n.first_block != NONE && n.first_block != n.at_block) {
        int b = n.first_block;
        n.first_block = blocks[b].next;
        blocks[b].next = NONE;
        give_blocks(b);
    }
    if (n.first_block == NONE)
        n.last_block = NONE;
    wake_starved();
}

// True once the walk has an entry of h to take, or h has none left; false
// when a key came first.  Reads the part itself when no worker has it.
// Locked on entry and return.
static bool await_entries(int h)
{
    for (;;) {
        node &n = nodes[h];
        if (n.at_block == NONE)
            n.at_block = n.first_block;
        give_passed_blocks(n);
        if (n.last_block != NONE) {
            n.end_block = n.last_block;
            n.end_off = blocks[n.last_block].used;
        }
        unsigned char state = n.state.load(std::memory_order_relaxed);
        n.complete = state == DONE; // then nothing more will be published
        if (n.complete || (n.at_block != NONE && (n.at_block != n.end_block || n.at_off != n.end_off)))
            return true;
        // Where calls are slow the walk reads nothing itself, so a key
        // never waits for a call: a worker reads the part first.
        if (state == WORKING || (ra.slow && !n.main_only)) {
            if (state != WORKING) {
                ra.urgent = h;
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
            return true; // cannot happen: the walk nests no deeper than the pool allows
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
        if (n.at_block != NONE && (n.at_block != n.end_block || n.at_off != n.end_off)) {
            if (n.at_off == blocks[n.at_block].used) {
                n.at_block = blocks[n.at_block].next;
                n.at_off = 0;
                continue;
            }
            *v = view_entry(blocks[n.at_block].bytes + n.at_off);
            n.at_off += v->length;
            return true;
        }
        if (n.complete)
            return false;
        lock();
        bool more = await_entries(h);
        more = more && n.at_block != NONE && (n.at_block != n.end_block || n.at_off != n.end_off);
        unlock();
        if (!more)
            return false;
    }
}

static void leave(int h)
{
    for (int d = ra.depth - 1; d >= 0; d--)
        if (ra.entered[d] == h) {
            memmove(ra.entered + d, ra.entered + d + 1, sizeof(int) * (size_t)(ra.depth - d - 1));
            ra.depth--;
            break;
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
    if (ra.depth == 0) {
        ra.active = false;
        if (ra.working == 0 && ra.base_fd >= 0) {
            close(ra.base_fd);
            ra.base_fd = -1;
        }
    }
}

int ahead_first(const char *dir, open_search *open, int count, int *error)
{
    long long t = now_ns();
    ra.first_begin_ns = t;
    if (!ra.active) {
        if (count == 0) { // a new walk
            ra.walk_start_ns = t;
            ra.walk_start_waits = thread_waits();
        }
        if (!worth_starting(dir, open, count, t))
            return AHEAD_NO;
        lock();
        if (!start(open, count)) {
            unlock();
            return AHEAD_NO;
        }
    } else {
        lock();
        if (ra.retired) { // the walk's own searches read what it enters now
            unlock();
            return AHEAD_NO;
        }
    }
    int top = ra.depth > 0 ? ra.entered[ra.depth - 1] : NONE;
    if (top == NONE || ra.depth >= ENTERED_MAX || !is_child(nodes[top].path, dir)) {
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
    n.entered = true;
    if (n.counted) {
        n.counted = false;
        ra.worker_fds--;
    }
    ra.entered[ra.depth++] = c;
    // The walk's own time per directory, its waits left out.
    if (++ra.served >= 16)
        ra.consume_ns = (double)(t - ra.start_ns - ra.waited_ns) / (double)ra.served;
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

void ahead_opened()
{
    long long took = now_ns() - ra.first_begin_ns;
    ra.seq_ns += took;
    ra.seq_dirs++;
}

bool ahead_next(int h, const char **name, int *attrib, long long *size)
{
    node &n = nodes[h];
    if (n.pending != NONE) {
        lock();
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
    give_reader(n);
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
    ra.retired = ra.disabled = true;
    ra.fd_cap = 0;
    ra.urgent = NONE;
    while (ra.working > 0) {
        unlock();
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
        lock();
    }
    for (int d = 0; d < ra.depth; d++) {
        node &n = nodes[ra.entered[d]];
        n.main_only = true;
        for (int c = n.first_child; c != NONE; c = nodes[c].next)
            if (!nodes[c].entered)
                forget_listing(c);
    }
    close(ra.base_fd);
    ra.base_fd = -1;
    if (ra.wake_fd >= 0)
        close(ra.wake_fd);
    ra.wake_fd = -1;
}

// Read-ahead as a holder of descriptors (posix_reader.h), asked after the
// walk's own searches: it first retires, then gives back the directories
// the walk is in.  false when it has none to give.
static bool give_back()
{
    lock();
    bool gave = false;
    if (ra.active && !ra.retired) {
        retire();
        gave = true;
    } else if (ra.active) {
        // Then the directories the walk is in, outermost first, as its
        // own searches give theirs back.
        for (int d = 0; d < ra.depth && !gave; d++) {
            node &n = nodes[ra.entered[d]];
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
    if (h >= 0) {
        lock();
        close_node(h);
        unlock();
    }
}

#endif
