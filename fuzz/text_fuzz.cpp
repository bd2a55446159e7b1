// The DOS wildcard matcher of the POSIX layer and the saturating decimal
// conversion, each against a reference written here.  The first byte picks
// which.
#include "../platform/platform.h"
#include "../platform/wildcard.h"
#include "reference.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Whole-string glob by dynamic programming: "?" one character, "*" any run.
bool glob(const std::string &p, const std::string &s)
{
    // m[i][j] is nonzero when the first i characters of p match the first j of s; row and column 0
    // stand for the empty prefixes.
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(s.size() + 1, 0));
    m[0][0] = 1;
    // Only a leading run of "*" matches an empty string: for "**a", rows 1 and 2 are set here and
    // row 3 is not.
    for (size_t i = 1; i <= p.size(); i++)
        m[i][0] = p[i - 1] == '*' && m[i - 1][0];
    for (size_t i = 1; i <= p.size(); i++)
        for (size_t j = 1; j <= s.size(); j++)
            m[i][j] = p[i - 1] == '*' ? (m[i - 1][j] || m[i][j - 1])
                                      : ((p[i - 1] == '?' || p[i - 1] == s[j - 1]) && m[i - 1][j - 1]);
    return m[p.size()][s.size()];
}

bool dos_match(const std::string &p, const std::string &s)
{
    if (glob(p, s))
        return true;
    // A name without a dot may also match with the final ".*" taken off: "READ*.*" accepts
    // "README" through "READ*".
    return p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 &&
           s.find('.') == std::string::npos && glob(p.substr(0, p.size() - 2), s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string rest((const char *)data + 1, size - 1);
    if (data[0] & 1) {
        // Cut at the first NUL, so that the reference reads no further than the C string does.
        std::string text = rest.substr(0, rest.find('\0'));
        if (parse_decimal(text.c_str()) != reference_decimal(text))
            abort();
        return 0;
    }
    size_t cut = rest.find('\0');
    // With both lengths capped, glob's table has at most 201 by 256 cells.
    std::string pattern = rest.substr(0, cut).substr(0, 200);
    std::string name = cut == std::string::npos ? "" : rest.substr(cut + 1);
    name = name.substr(0, name.find('\0')).substr(0, 255);
    if (match_wildcard(pattern.c_str(), name.c_str()) != dos_match(pattern, name))
        abort();
    return 0;
}
