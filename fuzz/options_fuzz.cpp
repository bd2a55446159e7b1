// The command line: random argument vectors through get_options, the end
// of the process caught.  Every setting must stay within its buffer, and
// the outcome must match a short statement of the rules written here.
#include "../app/keplu.h"
#include "../platform/fake.h"
#include "reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct outcome {
    bool usage = false;
    std::string list = "KEPLU.KPL", path = "A:\\";
    long long size = 65536;
    unsigned flags = 0;
};

long long clamp32(long long v)
{
    return v > 2147483647LL ? 2147483647LL : v < -2147483648LL ? -2147483648LL : v;
}

// slash: "/" begins an option as "-" does (DOS), or a path (POSIX).
outcome expected(const std::vector<std::string> &words, bool slash)
{
    outcome o;
    for (const std::string &w : words) {
        if (w.empty() || (w[0] != '-' && !(w[0] == '/' && slash)) || w.size() < 2) {
            o.usage = true;
            return o;
        }
        std::string value = w.substr(2);
        switch (w[1] | 0x20) {
        case 'a':
            o.flags |= NO_DESCENT;
            break;
        case 'f':
        case 'p':
            if (value.size() > 79) {
                o.usage = true;
                return o;
            }
            ((w[1] | 0x20) == 'f' ? o.list : o.path) = value;
            break;
        case 's':
            if (!reference_has_digit(value)) { // a size with no number in it
                o.usage = true;
                return o;
            }
            o.size = clamp32(reference_decimal(value) * 1024);
            break;
        default:
            o.usage = true;
            return o;
        }
    }
    return o;
}

void apply(void *arg)
{
    auto *argv = static_cast<std::vector<char *> *>(arg);
    get_options((int)argv->size(), argv->data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Words are separated by NUL bytes; at most 16.
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 16; i++) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += (char)data[i];
    }
    fake::reset();
    platform_paths.slash_options = size & 1; // both rules, from any input
    copy_text(list_name, PATH_BUF, "KEPLU.KPL");
    copy_text(search_path, PATH_BUF, "A:\\");
    max_size = 65536;
    opt_flags = 0;
    std::vector<char *> argv = {const_cast<char *>("KEPLU")};
    for (std::string &w : words)
        argv.push_back(&w[0]);
    int status = fake::catch_exit(apply, &argv);

    if (memchr(list_name, 0, PATH_BUF) == nullptr || memchr(search_path, 0, PATH_BUF) == nullptr)
        abort(); // a setting ran past its buffer
    outcome want = expected(words, platform_paths.slash_options);
    if (want.usage != (status == 1) || (!want.usage && status != -1))
        abort();
    if (!want.usage && (want.list != list_name || want.path != search_path ||
                        want.size != max_size || want.flags != opt_flags))
        abort();
    return 0;
}
