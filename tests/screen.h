// A terminal's screen as a terminal emulator builds it from the bytes a
// program writes (libvterm): rows of characters, wide ones taking two
// columns, lines that wrap at the right margin, and rows that scroll off
// the top.  Built without libvterm, available() is false and the tests
// that need a screen are skipped.
#ifndef KEPLU_TEST_SCREEN_H
#define KEPLU_TEST_SCREEN_H

#include <cstdint>
#include <functional>
#include <string>

#ifndef KEPLU_HAVE_VTERM
#define KEPLU_HAVE_VTERM 0
#endif
#if KEPLU_HAVE_VTERM
#include <vterm.h>
#endif

class Screen {
public:
    Screen(int rows, int cols) : rows_(rows), cols_(cols)
    {
#if KEPLU_HAVE_VTERM
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        static const VTermScreenCallbacks callbacks = {
            nullptr, nullptr, nullptr, on_property, nullptr, nullptr, on_push_line, nullptr};
        vterm_screen_set_callbacks(screen_, &callbacks, this);
        vterm_screen_reset(screen_, 1);
#endif
    }
    ~Screen()
    {
#if KEPLU_HAVE_VTERM
        vterm_free(vt_);
#endif
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    static bool available() { return KEPLU_HAVE_VTERM; }

    // The bytes as the terminal receives them; on_return is called after
    // each carriage return, when the screen shows what came before it.  A
    // character the pseudo-terminal delivered split over two reads is held
    // until it is whole: libvterm 0.1 shows each part as a character of its
    // own, and the last one somewhere later.
    void feed(const char *bytes, size_t n)
    {
#if KEPLU_HAVE_VTERM
        std::string all = held_ + std::string(bytes, n);
        size_t whole = all.size() - unended_utf8(all);
        held_ = all.substr(whole);
        size_t start = 0;
        for (size_t i = 0; i < whole; i++) {
            if (all[i] != '\r')
                continue;
            vterm_input_write(vt_, all.data() + start, i + 1 - start);
            start = i + 1;
            if (on_return)
                on_return();
        }
        vterm_input_write(vt_, all.data() + start, whole - start);
#else
        (void)bytes, (void)n;
#endif
    }
    void resize(int rows, int cols)
    {
        rows_ = rows, cols_ = cols;
#if KEPLU_HAVE_VTERM
        vterm_set_size(vt_, rows, cols);
#endif
    }

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // The characters of row r, in UTF-8, without the blanks at its end.
    std::string row(int r) const
    {
        std::string text;
#if KEPLU_HAVE_VTERM
        for (int c = 0; c < cols_; c++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
            if (cell.chars[0] == (uint32_t)-1)
                continue; // the right half of a wide character
            if (cell.chars[0] == 0)
                text += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; i++)
                put_utf8(text, cell.chars[i]);
        }
#else
        (void)r;
#endif
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
    // The first row that holds text, from row from on; -1 when none does.
    int find_row(const std::string &text, int from = 0) const
    {
        for (int r = from; r < rows_; r++)
            if (row(r).find(text) != std::string::npos)
                return r;
        return -1;
    }
    bool cell_blank(int r, int c) const
    {
#if KEPLU_HAVE_VTERM
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        return cell.chars[0] == 0 || cell.chars[0] == ' ';
#else
        (void)r, (void)c;
        return true;
#endif
    }
    int cursor_row() const { return cursor().first; }
    int cursor_col() const { return cursor().second; }
    int scrolled() const { return scrolled_; } // rows pushed off the top
    bool title_set() const { return title_set_; }
    // Every row, numbered, for a failure's message.
    std::string dump() const
    {
        std::string out;
        for (int r = 0; r < rows_; r++)
            out += std::to_string(r) + "|" + row(r) + "\n";
        out += "cursor " + std::to_string(cursor_row()) + "," + std::to_string(cursor_col()) +
               ", scrolled " + std::to_string(scrolled_) + "\n";
        return out;
    }

    std::function<void()> on_return;

private:
    // The bytes at the end of s that begin a UTF-8 character not yet whole.
    static size_t unended_utf8(const std::string &s)
    {
        for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
            unsigned char c = (unsigned char)s[s.size() - back];
            if ((c & 0xC0) == 0x80)
                continue; // a continuation byte: its lead is further back
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return need > back ? back : 0;
        }
        return 0;
    }
    std::pair<int, int> cursor() const
    {
#if KEPLU_HAVE_VTERM
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return {pos.row, pos.col};
#else
        return {0, 0};
#endif
    }
    static void put_utf8(std::string &out, uint32_t c)
    {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6), out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | c >> 12), out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | c >> 18), out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F)), out += (char)(0x80 | (c & 0x3F));
        }
    }
#if KEPLU_HAVE_VTERM
    static int on_push_line(int, const VTermScreenCell *, void *user)
    {
        static_cast<Screen *>(user)->scrolled_++;
        return 1;
    }
    static int on_property(VTermProp prop, VTermValue *, void *user)
    {
        if (prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME)
            static_cast<Screen *>(user)->title_set_ = true;
        return 1;
    }
    VTerm *vt_;
    VTermScreen *screen_;
    std::string held_; // the first bytes of a character yet to be whole
#endif
    int rows_, cols_;
    int scrolled_ = 0;
    bool title_set_ = false;
};

#endif
