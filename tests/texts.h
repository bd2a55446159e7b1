// The program's texts as a UTF-8 console shows them, for expected output.
#ifndef KEPLU_TEST_TEXTS_H
#define KEPLU_TEST_TEXTS_H

#include <string>

const std::string blanks(79, ' ');
const std::string press_any_key = "\n何かキーを押すと中断します\n";
const std::string name_prompt = "\nファイル名を入力して下さい:";
const std::string usage_text = "keplu\tver 0.53\n"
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

#endif
