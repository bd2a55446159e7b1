// Makes the trees the terminal tests share, before the first of them runs
// (a ctest fixture).
#include "trees.h"

#include <cstdio>

int main()
{
    int status = 0;
    for (const grid &g : shared_grids)
        if (shared_grid(g).empty()) {
            std::fprintf(stderr, "could not make %s\n",
                         shared_grid_path(g).c_str());
            status = 1;
        }
    return status;
}
