// print, once for every platform: the shared formatter over the platform's
// own console hooks.
#include "console.h"
#include "platform.h"

void print(const char *fmt, ...)
{
    // The longest text, a status line with a 79-character path, is 172 bytes
    // in UTF-8: room for a name shown wider than its bytes too.
    char buf[400];
    text_sink sink = {buf, sizeof buf, 0};
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    format_text(&sink, console_text, console_name, fmt, args);
    __builtin_va_end(args);
    console_write(buf, sink.len);
}
