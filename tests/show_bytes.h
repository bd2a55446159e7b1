// Console and list bytes in a form a failed comparison can be read in:
// printable ASCII as it is, everything else as \xNN (\r, \n and \t by name).
#ifndef KEPLU_SHOW_BYTES_H
#define KEPLU_SHOW_BYTES_H

#include <string>

inline std::string show_bytes(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n"; // a line break too, so long texts read as lines
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += (char)c;
        else
            out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

#endif
