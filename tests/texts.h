// The program's texts as a UTF-8 console shows them, for expected output.
#ifndef KEPLU_TEST_TEXTS_H
#define KEPLU_TEST_TEXTS_H

#include <string>
#include <vector>

const std::string blanks(79, ' ');
const std::string press_any_key = "\n何かキーを押すと中断します\n";
const std::string name_prompt = "\nファイル名を入力して下さい:";
const std::string usage_title = std::string("keplu\tver ") + KEPLU_VERSION;
const std::string usage_text = usage_title + "\n"
                               "-a      :再帰探索しない\n"
                               "-fxx    :xx==ファイル名\n"
                               "-pxx    :xx==検索パス名\n"
                               "-sxx    :xx==MDXファイルサイズ(単位:KB)\n";

inline std::string status_line(const std::string &path)
{
    return blanks + "\r検索中…" + path + "\r";
}
inline std::string total(unsigned n)
{
    return blanks + "検索ファイル総数:" + std::to_string(n) + "\n";
}
inline std::string overwrite_question(const std::string &name)
{
    return "同名のファイル[" + name + "]があります。重ね書きしますか？\nY)es N)o A)ppend R)ename:";
}
inline std::string delete_question(const std::string &name)
{
    return "ファイル[" + name + "]を削除しますか？ Y)es N)o:";
}

// The directories of a tree of dI/eJ/... that the status lines in out show,
// in order, each once: "dI/eJ" for every one shown at or below it.
inline std::vector<std::string> directories_shown(const std::string &out, const std::string &top)
{
    std::vector<std::string> shown;
    const std::string mark = "検索中…" + top + "/";
    for (size_t p = 0; (p = out.find(mark, p)) != std::string::npos; p++) {
        size_t start = p + mark.size();
        size_t end = out.find('\r', start);
        if (end == std::string::npos)
            break; // cut off
        std::string path = out.substr(start, end - start);
        size_t first = path.find('/');
        if (first == std::string::npos)
            continue; // a dI itself
        std::string de = path.substr(0, path.find('/', first + 1));
        if (shown.empty() || shown.back() != de)
            shown.push_back(de);
    }
    return shown;
}

#endif
