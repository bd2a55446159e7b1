// The text helpers every platform and the core share: the core's stand-in
// for the C library (text.cpp).  They need no system header.
#ifndef KEPLU_TEXT_H
#define KEPLU_TEXT_H

// The key code in upper case (a to z only).
int upper_key(int c);
// true for a key that read_key_echo shows: printable ASCII; control keys
// and bytes of multibyte characters would garble the console.
inline bool is_echoed(int c)
{
    return c >= 0x20 && c < 0x7F;
}
// Decimal text to a signed 32-bit number: leading blanks, optional sign,
// digits; no digits give 0; values beyond the range saturate.
int parse_decimal(const char *text);
// true when parse_decimal finds a digit in text, after its blanks and sign.
bool has_number(const char *text);
int text_length(const char *text);
// true for a byte that begins a double-byte Shift-JIS character.
inline bool is_sjis_lead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
// Copies text into buf of size bytes.  0 when it fit, nonzero (buf left
// unchanged) when it did not.
int copy_text(char *buf, int size, const char *text);
bool same_text(const char *a, const char *b);

// An output buffer for formatted text; the formatter never writes past it.
struct text_sink {
    char *buf;
    int size; // bytes of buf
    int len;  // bytes used
};
void sink_put(text_sink *sink, const char *bytes, int n);
// How a formatter puts bytes into a sink: a run of program text, or the
// bytes a %s inserts.
typedef void (*sink_writer)(text_sink *sink, const char *bytes, int n);
// Formats fmt ("%s", "%u", "%*s", "%%") into sink.  Runs of the format's
// own text go through put_text, what %s inserts through put_name, so a
// platform can show each as its console needs; digits go in as they are.
void format_text(text_sink *sink, sink_writer put_text, sink_writer put_name, const char *fmt,
                 __builtin_va_list args);

#endif
