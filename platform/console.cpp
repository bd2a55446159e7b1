// print and ask, once for every platform: the shared formatter over the
// platform's own console hooks.
#include "console.h"
#include "platform.h"

// The longest text, a status line with a 79-character path, is 172 bytes
// in UTF-8: room for a name shown wider than its bytes too.
struct console_line {
    char buf[400];
    int len;
};

static void format_line(console_line *line, const char *fmt, __builtin_va_list args)
{
    text_sink sink = {line->buf, sizeof line->buf, 0};
    format_text(&sink, console_text, console_name, fmt, args);
    line->len = sink.len;
}

void print(const char *fmt, ...)
{
    console_line line;
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    format_line(&line, fmt, args);
    __builtin_va_end(args);
    console_write(line.buf, line.len);
}

void ask(const char *fmt, ...)
{
    console_line line;
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    format_line(&line, fmt, args);
    __builtin_va_end(args);
    console_write(line.buf, line.len);
    console_question(line.buf, line.len);
}
