// Standard input as one-key answers and bounded lines.
#include "input.h"
#include "platform.h"

bool input_ready(input_source *in, bool wait)
{
    if (in->pos < in->len)
        return true;
    if (in->ended)
        return false;
    int n = in->fill(in->buf, (int)sizeof in->buf, wait);
    if (n < 0)
        return false;
    if (n == 0) {
        in->ended = true;
        return false;
    }
    in->pos = 0;
    in->len = n;
    return true;
}

int input_byte(input_source *in)
{
    return input_ready(in, true) ? (int)in->buf[in->pos++] : (int)KEY_END;
}

// Takes c if it is the next byte and already there.
static bool take_if(input_source *in, unsigned char c)
{
    if (!input_ready(in, false) || in->buf[in->pos] != c)
        return false;
    in->pos++;
    return true;
}

// The byte at in->pos + i if it is there already, -1 if not: what is
// buffered is moved to the front to make room for more.
static int peek(input_source *in, int i)
{
    while (in->pos + i >= in->len && !in->ended) {
        if (in->pos > 0) {
            for (int k = in->pos; k < in->len; k++)
                in->buf[k - in->pos] = in->buf[k];
            in->len -= in->pos;
            in->pos = 0;
        }
        if (in->len == (int)sizeof in->buf)
            return -1;
        int n = in->fill(in->buf + in->len, (int)sizeof in->buf - in->len, false);
        if (n < 0)
            return -1;
        if (n == 0)
            in->ended = true;
        in->len += n;
    }
    return in->pos + i < in->len ? in->buf[in->pos + i] : -1;
}

void input_skip_line_end(input_source *in)
{
    // "echo y | keplu" from cmd sends "y \r\n": the blanks before a line
    // end are the answer's too.
    int blanks = 0;
    while (peek(in, blanks) == ' ' || peek(in, blanks) == '\t')
        blanks++;
    int c = peek(in, blanks);
    if (c != '\r' && c != '\n')
        return;
    in->pos += blanks;
    if (!take_if(in, '\n') && take_if(in, '\r'))
        take_if(in, '\n');
}

int input_line(input_source *in, char *buf, int size)
{
    int n = 0;
    bool too_long = false;
    for (;;) {
        int c = input_byte(in);
        // Input that ends before the line does is no answer: a name cut
        // short must not become a file.
        if (c == KEY_END) {
            buf[n] = '\0';
            return LINE_END;
        }
        if (c == '\n')
            break;
        if (c == '\r') {
            take_if(in, '\n');
            break;
        }
        if (n < size - 1)
            buf[n++] = (char)c;
        else
            too_long = true;
    }
    buf[n] = '\0';
    return too_long ? LINE_TOO_LONG : n;
}

bool input_answer_line_end(int c, bool *open, bool *cr)
{
    if (c == '\r' && !*cr) {
        *cr = true;
        return true;
    }
    *open = false;
    return c == '\n';
}

int input_key_after_answer(input_source *in, bool (*ends_answer)(int c))
{
    if (!input_ready(in, false))
        return 0;
    if (ends_answer(in->buf[in->pos])) {
        in->pos++;
        return 0;
    }
    return 1;
}
