// The tree of what read-ahead knows ahead of the walk: see ahead_tree.h.
#include "ahead_tree.h"

#include <string.h>

block blocks[BLOCKS];
node nodes[NODES];
alignas(CACHE_LINE) tree_counts tree;
void (*release_reader)(node &n);

// The free lists and how far each pool was ever used.
static struct alignas(CACHE_LINE) {
    int free_block = NONE, block_top;
    int free_node = NONE, node_top;
} pools;

void reset_tree()
{
    pools.free_block = pools.free_node = NONE;
    pools.block_top = pools.node_top = 0;
    tree.blocks_used = tree.nodes_used = tree.depth = 0;
}

// ---- The pools ---------------------------------------------------------------

// One of pool's size items, NONE when none is left: what was given back
// first (free, chained through next), then what was never used (from top).
template <class Item> static int take_from(Item *pool, int size, int &free, int &top)
{
    int i = free;
    if (i != NONE)
        free = pool[i].next;
    else if (top < size)
        i = top++;
    return i;
}

int take_block(bool window)
{
    if (tree.blocks_used >= (window ? WINDOW_BLOCKS : BLOCKS))
        return NONE;
    int b = take_from(blocks, BLOCKS, pools.free_block, pools.block_top);
    if (b == NONE)
        return NONE;
    tree.blocks_used++;
    blocks[b].next = NONE;
    blocks[b].used = 0;
    return b;
}

void give_blocks(int b)
{
    while (b != NONE) {
        int next = blocks[b].next;
        blocks[b].next = pools.free_block;
        pools.free_block = b;
        tree.blocks_used--;
        b = next;
    }
}

int take_node(bool window, int parent, const char *path, int len)
{
    if (tree.nodes_used >= (window ? WINDOW_NODES : NODES))
        return NONE;
    int i = take_from(nodes, NODES, pools.free_node, pools.node_top);
    if (i == NONE)
        return NONE;
    tree.nodes_used++;
    node &n = nodes[i];
    n.parent = parent;
    n.first_child = n.last_child = n.prev = n.next = n.cursor = NONE;
    n.seq = 0;
    n.state.store(WAITING, std::memory_order_relaxed);
    n.dropped.store(false, std::memory_order_relaxed);
    n.live = true;
    n.entered = n.main_only = n.opened = n.counted = false;
    n.reader = n.kept = NONE;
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

void give_node(int i)
{
    node &n = nodes[i];
    give_blocks(n.first_block);
    n.first_block = n.last_block = NONE;
    if ((n.reader != NONE || n.kept != NONE) && release_reader)
        release_reader(n);
    n.live = false;
    n.next = pools.free_node;
    pools.free_node = i;
    tree.nodes_used--;
}

bool window_full()
{
    return tree.blocks_used + STASH > WINDOW_BLOCKS || tree.nodes_used >= WINDOW_NODES;
}

bool window_has_room(int fraction)
{
    return tree.blocks_used + WINDOW_BLOCKS / fraction <= WINDOW_BLOCKS &&
           tree.nodes_used + WINDOW_NODES / fraction <= WINDOW_NODES;
}

// ---- The tree ----------------------------------------------------------------

void append_child(int p, int c)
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

void prepend_child(int p, int c)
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

void unlink_child(int c)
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

// A claim moves a cursor past a child only once that child's own cursor
// has run out (or the walk is in it, and claims search from there): so a
// cursor already at or before x's branch has every cursor above it at or
// before theirs, and the climb stops there.  Without the stop it would
// climb the whole depth of the tree for every part published, through
// nodes the other threads write.
void reopen_cursors(int x)
{
    for (int p = nodes[x].parent; p != NONE; x = p, p = nodes[p].parent) {
        node &P = nodes[p];
        if (P.cursor != NONE && nodes[P.cursor].seq <= nodes[x].seq)
            return;
        P.cursor = x;
    }
}

void drop_subtree(int x)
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

// How a claim searches: which directories' subdirectories wait (busy, or
// null), and how many of them it passed over (held).
struct claim_search {
    bool (*busy)(const node &);
    int held;
};

// The nearest part to claim in the subtree of n: its children's subtrees in
// order, then the rest of n's own listing.  Children the walk is in are
// passed over: the walk's stack is searched from its innermost end.  Where
// n is busy, its children still to be read wait; the cursor stays before
// the first child that waits or has a subtree where one does (s.held has
// grown since the search came to n).
static int work_below(int n, claim_search &s)
{
    node &N = nodes[n];
    bool wait = s.busy && s.busy(N);
    int held_before = s.held;
    for (int c = N.cursor; c != NONE; c = nodes[c].next) {
        if (s.held == held_before)
            N.cursor = c;
        node &C = nodes[c];
        if (C.entered)
            continue;
        if (C.state.load(std::memory_order_relaxed) == WAITING) {
            if (C.main_only)
                continue;
            if (!wait)
                return c;
            s.held++;
            continue;
        }
        int w = work_below(c, s);
        if (w != NONE)
            return w;
    }
    if (s.held == held_before)
        N.cursor = NONE;
    return N.state.load(std::memory_order_relaxed) == PARKED ? n : NONE;
}

int nearest_work(bool (*busy)(const node &), bool *held)
{
    claim_search s = {busy, 0};
    int w = NONE;
    for (int d = tree.depth - 1; d >= 0 && w == NONE; d--)
        w = work_below(tree.entered[d], s);
    if (held)
        *held = s.held > 0;
    return w;
}

void enter(int n)
{
    tree.entered[tree.depth++] = n;
}

void leave(int h)
{
    for (int d = tree.depth - 1; d >= 0; d--)
        if (tree.entered[d] == h) {
            memmove(tree.entered + d, tree.entered + d + 1,
                    sizeof(int) * (size_t)(tree.depth - d - 1));
            tree.depth--;
            break;
        }
}

int innermost()
{
    return tree.depth > 0 ? tree.entered[tree.depth - 1] : NONE;
}

// ---- Listings in blocks --------------------------------------------------------

// The path the walk gives the subdirectory name of n, -1 when it would not
// fit.
static int child_path(const node &n, const char *name, char *out)
{
    int len = child_path_length(n.path, n.path_len, name);
    if (len >= NODE_PATH)
        return -1;
    size_t name_len = strlen(name);
    int at = len - (int)name_len;
    memcpy(out, n.path, (size_t)n.path_len);
    if (at > n.path_len)
        out[n.path_len] = platform_paths.separator;
    memcpy(out + at, name, name_len + 1);
    return len;
}

void append_listing(node &n, int first, int last)
{
    if (first == NONE)
        return;
    if (n.last_block == NONE)
        n.first_block = first;
    else
        blocks[n.last_block].next = first;
    n.last_block = last;
}

int adopt_children(int w, int first)
{
    node &n = nodes[w];
    int made = 0;
    for (int b = first; b != NONE; b = blocks[b].next) {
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
    return made;
}

void give_passed_blocks(node &n)
{
    if (n.at_block == NONE)
        n.at_block = n.first_block;
    while (n.first_block != NONE && n.first_block != n.at_block) {
        int b = n.first_block;
        n.first_block = blocks[b].next;
        blocks[b].next = NONE;
        give_blocks(b);
    }
    if (n.first_block == NONE)
        n.last_block = NONE;
}

void see_published(node &n)
{
    if (n.last_block != NONE) {
        n.end_block = n.last_block;
        n.end_off = blocks[n.last_block].used;
    }
}

// ---- The walk's rules, guessed ----------------------------------------------------

bool is_child(const char *parent, const char *dir)
{
    size_t n = strlen(parent);
    if (n == 0 || strncmp(parent, dir, n) != 0)
        return false;
    const char *name = dir + n;
    if (parent[n - 1] != '/' && *name++ != '/')
        return false;
    return *name && !strchr(name, '/');
}
