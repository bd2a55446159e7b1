// Path building: join_path (and so the search pattern, path joined with
// "*.*") over random paths and names in Shift-JIS and UTF-8 bytes, against
// a statement of the rule written here, in a buffer of exactly 80 bytes.
#include "../app/keplu.h"
#include "../search/search.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool lead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// The last character of path is the separator, read as whole characters
// when paths are Shift-JIS.
bool ends_in_sep(const std::string &path, char sep, bool sjis)
{
    if (path.empty())
        return false;
    if (!sjis)
        return path.back() == sep;
    size_t last = 0; // where the last character starts
    for (size_t i = 0; i < path.size(); i += (lead((unsigned char)path[i]) && i + 1 < path.size()) ? 2 : 1)
        last = i;
    return last == path.size() - 1 && path[last] == sep;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    platform_paths.lead_byte = data[0] & 1 ? is_sjis_lead : nullptr;
    platform_paths.separator = data[0] & 2 ? '/' : '\\';
    platform_paths.fold_mdx_case = data[0] & 4;
    std::string rest((const char *)data + 1, size - 1);
    size_t cut = rest.find('\0');
    std::string path = rest.substr(0, cut);
    std::string name = cut == std::string::npos ? "*.*" : rest.substr(cut + 1);
    name = name.substr(0, name.find('\0'));

    std::string want = path;
    if (!path.empty() && !ends_in_sep(path, platform_paths.separator, platform_paths.lead_byte != nullptr))
        want += platform_paths.separator;
    want += name;

    std::unique_ptr<char[]> buf(new char[PATH_BUF]); // exactly 80 bytes: any overrun is caught
    int rc = join_path(buf.get(), path.c_str(), name.c_str());
    if ((rc == 0) != (want.size() <= PATH_BUF - 1))
        abort();
    if (rc == 0 && want != buf.get())
        abort();
    if (ends_in_separator(path.c_str()) != ends_in_sep(path, platform_paths.separator, platform_paths.lead_byte != nullptr))
        abort();

    // The suffix test: four characters at least, ".MDX" at the end.
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    if (platform_paths.fold_mdx_case)
        for (char &c : tail)
            c = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    if (is_mdx_name(name.c_str()) != (tail == ".MDX"))
        abort();
    return 0;
}
