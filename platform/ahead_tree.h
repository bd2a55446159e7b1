// The tree of what read-ahead knows ahead of the walk, with its pools and
// the encoding of listings in blocks (ahead_tree.cpp; what runs for every
// entry stands here, inline).  No threads and no system calls: the engine
// (posix_readahead.cpp) runs every function here under its one lock, but
// where a function says otherwise.
//
// - node: a directory the walk will probably enter.  The nodes form the
//   tree of what is known ahead, hanging from the directories the walk is
//   in (the entered stack, innermost last).
// - block: BLOCK_BYTES of listing; a listing is a chain of them, given back
//   as the walk passes them.
// - claim: the nearest part still to read in walk order: the later
//   subdirectories of the innermost entered directory, each one's subtree
//   before the next, then the rest of its own listing, then the same one
//   level up.  Cursors remember the subtrees with nothing left to claim,
//   so a claim costs about the depth of the tree.
// - the window: what is read ahead of the walk, bounded in blocks and in
//   nodes; the directories the walk is in and enters draw on the rest.
#ifndef KEPLU_AHEAD_TREE_H
#define KEPLU_AHEAD_TREE_H

#include "walk_rules.h"

#include <atomic>
#include <string.h>

enum {
    NONE = -1,
    BLOCK_BYTES = 512,          // one holds the listing of a directory of a few names
    BLOCKS = 8192,              // 4 MiB: the window and what the walk reads itself
    WINDOW_BLOCKS = 2048,       // 1 MiB of listings read ahead of the walk at most
    PART_BLOCKS = 64,           // 32 KiB: one read of a listing
    STASH = 8,                  // blocks a part takes at a time
    NODES = 8192,               // directories known ahead, with those the walk is in
    WINDOW_NODES = NODES - 128, // the rest for directories the walk enters unforeseen
    ENTERED_MAX = 64,           // the walk's searches nest no deeper (SEARCH_DEPTH)
    NODE_PATH = PATH_BUF,       // the walk's paths have at most 79 characters
    CACHE_LINE = 64,            // state threads write stands on lines of its own
    // An entry in a block: length, attributes, flags, size, child, name.
    MAX_ENTRY = 3 + 8 + 4 + 256,
};

// The pools cannot run out where the walk needs them, whatever was read
// ahead: beyond the window each directory the walk is in has a part and the
// block it is reading, and a node.
static_assert((int)BLOCKS >= WINDOW_BLOCKS + ENTERED_MAX * (PART_BLOCKS + 1),
              "the walk's own parts find blocks beyond the window");
static_assert((int)NODES - WINDOW_NODES >= ENTERED_MAX,
              "the directories the walk is in find nodes beyond the window");
static_assert((int)ENTERED_MAX >= SEARCH_DEPTH, "every directory the walk is in has its node");

struct block {
    int next; // the next block of its listing
    int used; // bytes of entries in it
    char bytes[BLOCK_BYTES - 2 * sizeof(int)];
};
static_assert(MAX_ENTRY <= sizeof(block::bytes), "an entry fits in a block");

// A node's state: WAITING for its first part, WORKING (a part is being
// read), PARKED (open, more to read), DONE (its listing is all published).
enum : unsigned char { WAITING, WORKING, PARKED, DONE };

// The fields stand in the order the claims and the walk read them; who may
// touch each is said beside it.
struct node {
    // Under the lock.
    int parent, first_child, last_child, prev, next;
    int seq;      // rises along its parent's children
    int cursor;   // its first child whose subtree may hold a part to claim
    // Written under the lock; read without it by the thread reading a part
    // of the node (dropped) and by the walk waiting for one (state).
    std::atomic<unsigned char> state;
    std::atomic<bool> dropped; // no longer wanted: whoever reads it frees it
    // Under the lock.  While the node is WORKING, the thread that claimed it
    // alone uses reader and error, without the lock.
    bool live;      // taken from the pool
    bool entered;   // the walk is in it
    bool main_only; // a worker found no descriptor to open it: the walk opens it
    bool opened;    // its first part has been read
    bool counted;   // its reader counts against the workers' descriptors
    int reader;     // its open directory (the engine's), NONE when there is none
    int kept;       // its descriptor kept to open its subdirectories from (the engine's), or NONE
    int error;      // errno of a failed open
    int first_block, last_block; // its listing as published so far
    unsigned parts;              // parts published
    // The walk's thread alone: where it is in the listing (the next entry,
    // and the end of what it has seen published).
    int at_block, at_off, end_block, end_off;
    bool complete; // the walk has seen all of its listing published
    int pending;   // the child of the entry the walk was given last, until it enters it
    // Set when the node is taken, and only read after.
    int path_len;
    char path[NODE_PATH];
};

// The tree's counts and the walk's stack, under the lock.
struct tree_counts {
    int blocks_used, nodes_used;
    int entered[ENTERED_MAX], depth; // the directories the walk is in, innermost last
};

extern block blocks[BLOCKS];
extern node nodes[NODES];
extern tree_counts tree;

// Empties the tree and the pools: every node and block free, never used.
void reset_tree();
// Called for a node given back that holds a directory (its reader, or its
// descriptor kept): the engine closes it.  Null where nodes never hold one
// (the unit tests).
extern void (*release_reader)(node &n);

// ---- The pools ---------------------------------------------------------------

// A block, NONE when the pool is used up; within the window where window
// says so.  What was given back is handed out first, then what was never
// used, so memory never touched stays out of the resident set.
int take_block(bool window);
// Gives back first and the blocks chained behind it.
void give_blocks(int first);
// A node for the directory at path (len bytes) below parent, WAITING, not
// yet in the tree; NONE when the pool (or the window) is used up.
int take_node(bool window, int parent, const char *path, int len);
// Frees a node no thread is reading, with its listing and its directory.
void give_node(int i);
// True when a part read ahead would find no stash of blocks or no node
// within the window.
bool window_full();
// True when a fraction (1/fraction) of the window is free, in blocks and
// in nodes.
bool window_has_room(int fraction);

// ---- The tree ----------------------------------------------------------------

void append_child(int parent, int child);
void prepend_child(int parent, int child);
void unlink_child(int child);
// Something in the subtree of x, x included, may be claimed now: no
// ancestor's cursor may stay past it.  x's own cursor is the caller's
// (adopt_children sets it to the first child it makes).
void reopen_cursors(int x);
// The walk will not enter x: x and everything below it go.  A node a
// thread is reading is only marked: that thread frees it.
void drop_subtree(int x);
// The nearest part to claim in walk order (see the top), NONE when there is
// none.  Where busy is given, the subdirectories not yet read of a
// directory for which it holds are left for a later claim, which looks
// further on; *held (where given) tells whether any was.
int nearest_work(bool (*busy)(const node &) = nullptr, bool *held = nullptr);
// The walk enters node n: innermost now.  The walk leaves node n.
void enter(int n);
void leave(int n);
// The innermost directory the walk is in, NONE when it is in none.
int innermost();

// ---- Listings in blocks --------------------------------------------------------

enum { HAS_SIZE = 1, HAS_CHILD = 2 };
struct entry_view {
    const char *name;
    int attrib;
    long long size; // -1 when not known
    char *child;    // where its child's node is kept, null when it has none
    int length;     // of the whole entry
};
// Appends an entry to b, which has room for MAX_ENTRY more bytes.  A child
// entry (one the walk will enter) gets room for its node, NONE for now.
// The thread reading the part, without the lock.
inline void put_entry(block *b, const char *name, int attrib, long long size, bool child)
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
// The entry that starts at e.
inline entry_view view_entry(char *e)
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
// Chains a part's blocks, first to last, behind n's listing.
void append_listing(node &n, int first, int last);
// Makes nodes, in the window, for the child entries of the blocks from
// first on (just published in w's listing); a child that finds no node is
// left for the walk to read itself.  How many it made.
int adopt_children(int w, int first);
// Gives back the blocks the walk has passed in n (from the first block of
// its listing, once it begins there).
void give_passed_blocks(node &n);
// The walk has seen n's listing published up to its end so far.
void see_published(node &n);
// True while n has entries seen published that the walk has not taken.
inline bool unseen_left(const node &n)
{
    return n.at_block != NONE && (n.at_block != n.end_block || n.at_off != n.end_off);
}
// The walk's next entry of n among what it has seen published, false when
// it has taken all of that.  The walk's thread, without the lock.
inline bool next_seen_entry(node &n, entry_view *v)
{
    while (unseen_left(n)) {
        if (n.at_off == blocks[n.at_block].used) {
            n.at_block = blocks[n.at_block].next;
            n.at_off = 0;
            continue;
        }
        *v = view_entry(blocks[n.at_block].bytes + n.at_off);
        n.at_off += v->length;
        return true;
    }
    return false;
}

// ---- The walk's rules, guessed ----------------------------------------------------

// The length of the path the walk gives the entry name of the directory at
// dir (dir_len bytes): a separator between, unless dir ends in one (the
// root).
inline int child_path_length(const char *dir, int dir_len, const char *name)
{
    bool separator = dir_len > 0 && dir[dir_len - 1] != platform_paths.separator;
    return dir_len + (separator ? 1 : 0) + text_length(name);
}
// Whether the walk, in the directory at dir, will enter its entry name of
// attributes attrib, by the walk's own rules (walk_rules.h).  These run
// without the lock.
inline bool ahead_will_enter(const char *dir, int dir_len, const char *name, int attrib)
{
    return enters_entry(name, attrib) && could_hold_a_line(child_path_length(dir, dir_len, name));
}
// Whether the walk may ask the size of the file name: read-ahead fetches
// it with the listing.
inline bool ahead_may_be_listed(const char *name)
{
    return is_mdx_name(name, (int)strlen(name));
}
// Whether dir is a subdirectory of parent, as the walk spells it.
bool is_child(const char *parent, const char *dir);

#endif
