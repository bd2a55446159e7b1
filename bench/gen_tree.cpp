// Makes the benchmark's trees, each from a fixed seed, so every run and
// every machine gets the same names and sizes.  MDX files are sparse
// files of 0 to 100,000 bytes, their extension .MDX or .mdx by a coin, so
// the trees are cheap to make; the other files are empty.  No name starts
// with a dot and there are no links, so a plain find names what keplu
// lists.
//
//   gen_tree ROOT SCALE   about 200,000 files in about 6,000 directories
//                         times SCALE, up to 6 levels deep; 3% MDX files
//   gen_tree ROOT deep    20,000 directories in 2,000 chains of 10
//                         (ROOT/c17/a/b/.../i), 2 files in each; a
//                         quarter of the files are MDX files
//   gen_tree ROOT wide    200,000 files in 20 directories (ROOT/w0 to
//                         ROOT/w19); 3% MDX files
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x6b65706c75ULL; // the fixed seed of the scaled trees

uint64_t next_random()
{
    // xorshift64*: small, fast and the same everywhere
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

uint64_t below(uint64_t n)
{
    return next_random() % n;
}

struct dir {
    std::string path;
    int depth;
    int children = 0;
    int files = 0;
};

struct totals {
    long dirs = 0, files = 0, mdx = 0;
    size_t longest = 0; // the longest MDX path
};

const char *const other[] = {".txt", ".dat", ".pdx", ".mid", ".bin", ".zip"};

bool make_dir(const std::string &path, totals &t)
{
    if (mkdir(path.c_str(), 0755) != 0) {
        std::perror(path.c_str());
        return false;
    }
    t.dirs++;
    return true;
}

// One file in d: an MDX file with a chance of mdx_percent in 100.
bool make_file(dir &d, int mdx_percent, totals &t)
{
    std::string name = "f" + std::to_string(d.files++);
    bool is_mdx = below(100) < (uint64_t)mdx_percent;
    off_t size = 0;
    if (is_mdx) {
        name += below(2) ? ".MDX" : ".mdx";
        size = (off_t)below(100001);
        t.mdx++;
    } else {
        name += other[below(6)];
    }
    std::string path = d.path + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || (size && ftruncate(fd, size) != 0)) {
        std::perror(path.c_str());
        return false;
    }
    close(fd);
    t.files++;
    if (is_mdx && path.size() > t.longest)
        t.longest = path.size();
    return true;
}

// Directories hung below random earlier ones, then files dropped into
// random directories.
bool make_scaled(const std::string &root, long scale, totals &t)
{
    const long dir_count = 6000 * scale, file_count = 200000 * scale;
    std::vector<dir> dirs = {{root, 0}};
    while ((long)dirs.size() < dir_count + 1) {
        size_t parent = below(dirs.size());
        if (dirs[parent].depth >= 6)
            continue;
        dir d{dirs[parent].path + "/d" + std::to_string(dirs[parent].children++),
              dirs[parent].depth + 1};
        if (!make_dir(d.path, t))
            return false;
        dirs.push_back(d);
    }
    for (long i = 0; i < file_count; i++)
        if (!make_file(dirs[below(dirs.size())], 3, t))
            return false;
    return true;
}

bool make_deep(const std::string &root, totals &t)
{
    state = 0x6465657021ULL;
    for (int chain = 0; chain < 2000; chain++) {
        dir d{root + "/c" + std::to_string(chain), 1};
        for (int level = 1;; level++) {
            if (!make_dir(d.path, t) || !make_file(d, 25, t) || !make_file(d, 25, t))
                return false;
            if (level == 10)
                break;
            d = dir{d.path + "/" + (char)('a' + level - 1), level + 1};
        }
    }
    return true;
}

bool make_wide(const std::string &root, totals &t)
{
    state = 0x7769646521ULL;
    std::vector<dir> dirs;
    for (int i = 0; i < 20; i++) {
        dirs.push_back(dir{root + "/w" + std::to_string(i), 1});
        if (!make_dir(dirs.back().path, t))
            return false;
    }
    for (long i = 0; i < 200000; i++)
        if (!make_file(dirs[below(dirs.size())], 3, t))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_tree ROOT SCALE|deep|wide\n");
        return 2;
    }
    std::string root = argv[1];
    totals t;
    if (mkdir(root.c_str(), 0755) != 0) {
        std::perror(root.c_str());
        return 1;
    }
    bool made;
    if (std::strcmp(argv[2], "deep") == 0)
        made = make_deep(root, t);
    else if (std::strcmp(argv[2], "wide") == 0)
        made = make_wide(root, t);
    else
        made = make_scaled(root, std::atol(argv[2]), t);
    if (!made)
        return 1;
    std::printf("%ld directories, %ld files (%ld MDX), longest MDX path %zu characters\n", t.dirs,
                t.files, t.mdx, t.longest);
    if (t.longest >= 78) {
        std::fprintf(stderr, "%s is too long a folder: some paths could not be listed\n",
                     root.c_str());
        return 1;
    }
    return 0;
}
