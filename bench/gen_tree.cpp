// Makes the benchmark's tree: a fixed seed, so every run and every machine
// gets the same names and sizes.  scale 1 gives about 200,000 files in
// about 6,000 directories, up to 6 levels deep; 3% of the files are MDX
// files of 0 to 100,000 bytes (sparse, so the tree is cheap to make).
//
//   gen_tree ROOT SCALE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x6b65706c75ULL; // the fixed seed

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_tree ROOT SCALE\n");
        return 2;
    }
    std::string root = argv[1];
    long scale = std::atol(argv[2]);
    const long dir_count = 6000 * scale, file_count = 200000 * scale;
    const char *other[] = {".txt", ".dat", ".pdx", ".mid", ".bin", ".zip"};

    if (mkdir(root.c_str(), 0755) != 0) {
        std::perror(root.c_str());
        return 1;
    }
    std::vector<dir> dirs = {{root, 0}};
    while ((long)dirs.size() < dir_count + 1) {
        size_t parent = below(dirs.size());
        if (dirs[parent].depth >= 6)
            continue;
        dir d{dirs[parent].path + "/d" + std::to_string(dirs[parent].children++),
              dirs[parent].depth + 1};
        if (mkdir(d.path.c_str(), 0755) != 0) {
            std::perror(d.path.c_str());
            return 1;
        }
        dirs.push_back(d);
    }
    size_t longest = 0;
    long mdx = 0;
    for (long i = 0; i < file_count; i++) {
        dir &d = dirs[below(dirs.size())];
        std::string name = "f" + std::to_string(d.files++);
        bool is_mdx = below(100) < 3;
        off_t size = 0;
        if (is_mdx) {
            name += below(2) ? ".MDX" : ".mdx";
            size = (off_t)below(100001);
            mdx++;
        } else {
            name += other[below(6)];
        }
        std::string path = d.path + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || (size && ftruncate(fd, size) != 0)) {
            std::perror(path.c_str());
            return 1;
        }
        close(fd);
        if (is_mdx && path.size() > longest)
            longest = path.size();
    }
    std::printf("%ld directories, %ld files (%ld MDX), longest MDX path %zu characters\n",
                dir_count, file_count, mdx, longest);
    if (longest >= 78) {
        std::fprintf(stderr, "%s is too long a folder: some paths could not be listed\n",
                     root.c_str());
        return 1;
    }
    return 0;
}
