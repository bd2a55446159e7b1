// References the fuzz targets check the real code against, written
// without looking at it.
#ifndef KEPLU_FUZZ_REFERENCE_H
#define KEPLU_FUZZ_REFERENCE_H

#include <string>

// Decimal text as a C library would read it (leading blanks, a sign,
// digits), held at the ends of the signed 32-bit range.
inline long long reference_decimal(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13)))
        i++;
    bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        i++;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        v = v > 10000000000LL ? v : v * 10 + (s[i] - '0');
    v = minus ? -v : v;
    return v > 2147483647LL ? 2147483647LL : v < -2147483648LL ? -2147483648LL : v;
}

// true when that reading finds a digit at all, past the blanks and sign.
inline bool reference_has_digit(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13)))
        i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        i++;
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

#endif
