// Text helpers that every platform shares: they need no C library, so the
// DOS program carries them as they are and the Linux build uses the same.
#include "text.h"

int upper_key(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Where the digits of a decimal text begin: past its blanks and sign.
static const char *number_start(const char *text, bool *negative)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    *negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    return p;
}

bool has_number(const char *text)
{
    bool negative;
    const char *p = number_start(text, &negative);
    return *p >= '0' && *p <= '9';
}

int parse_decimal(const char *text)
{
    bool negative;
    const char *p = number_start(text, &negative);
    // Accumulate the magnitude towards its limit, so no step overflows.
    unsigned limit = negative ? 2147483648u : 2147483647u;
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (!negative)
        return (int)value;
    return value == 2147483648u ? (int)(-2147483647 - 1) : -(int)value;
}

int text_length(const char *text)
{
    int n = 0;
    while (text[n])
        n++;
    return n;
}

int copy_text(char *buf, int size, const char *text)
{
    int n = text_length(text);
    if (n >= size)
        return 1;
    for (int i = 0; i <= n; i++)
        buf[i] = text[i];
    return 0;
}

bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Takes up to *n bytes of the sink's room, *n cut to what there is: where
// they begin.  Its callers copy a run rather than a byte at a time, since
// a status line puts a row of blanks and a path for every directory.
static char *take_room(text_sink *sink, int *n)
{
    int room = sink->size - sink->len;
    if (*n > room)
        *n = room;
    if (*n < 0)
        *n = 0;
    char *out = sink->buf + sink->len;
    sink->len += *n;
    return out;
}

void sink_put(text_sink *sink, const char *bytes, int n)
{
    char *out = take_room(sink, &n);
    for (int i = 0; i < n; i++)
        out[i] = bytes[i];
}

static void put_padding(text_sink *sink, int n)
{
    char *out = take_room(sink, &n);
    for (int i = 0; i < n; i++)
        out[i] = ' ';
}

static void put_unsigned(text_sink *sink, unsigned value)
{
    char digits[10]; // 4294967295 has ten
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0)
        sink_put(sink, &digits[--n], 1);
}

void format_text(text_sink *sink, sink_writer put_text, sink_writer put_name, const char *fmt,
                 __builtin_va_list args)
{
    const char *run = fmt;
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            p++;
            continue;
        }
        put_text(sink, run, (int)(p - run));
        p++;
        int width = 0;
        if (*p == '*') {
            width = __builtin_va_arg(args, int);
            p++;
        }
        if (*p == 's') {
            const char *s = __builtin_va_arg(args, const char *);
            int n = text_length(s);
            put_padding(sink, width - n);
            put_name(sink, s, n);
        } else if (*p == 'u') {
            put_unsigned(sink, __builtin_va_arg(args, unsigned));
        } else if (*p == '%') {
            sink_put(sink, "%", 1);
        } else {
            break; // not a conversion this program uses: stop here
        }
        p++;
        run = p;
    }
    put_text(sink, run, (int)(p - run));
}
