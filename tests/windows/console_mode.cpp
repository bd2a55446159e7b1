// console_mode.exe REPORT PROGRAM [WORD...]: a test helper that stands in
// for the shell keplu.exe shares its console with.  It runs PROGRAM with
// the words in the same console, watches the console input's mode while it
// runs, survives the Ctrl-C that ends it, and writes to the file REPORT
// the mode before, the modes seen during the run, the mode after, and the
// program's exit status:
//   before=1f7 during=1f1,1f7 after=1f7 status=0
// Each mode seen is also added to REPORT.live as it is seen, a line each,
// so a test can wait for the mode a prompt sets before it types.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Ctrl-C and Ctrl-Break reach every process of the console; the shell stays.
static BOOL WINAPI stay(DWORD)
{
    return TRUE;
}

// The words as one command line, each quoted when it holds a blank.
static std::wstring command_line(int argc, wchar_t **argv, int first)
{
    std::wstring line;
    for (int i = first; i < argc; i++) {
        std::wstring word = argv[i];
        if (!line.empty())
            line += L' ';
        line += word.find_first_of(L" \t") == std::wstring::npos ? word : L"\"" + word + L"\"";
    }
    return line;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0, mode = 0, after = 0;
    GetConsoleMode(in, &before);
    SetConsoleCtrlHandler(stay, TRUE);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    std::wstring line = command_line(argc, argv, 2);
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return 3;
    std::vector<DWORD> seen;
    FILE *live = _wfopen((std::wstring(argv[1]) + L".live").c_str(), L"wb");
    do {
        if (GetConsoleMode(in, &mode) && (seen.empty() || seen.back() != mode)) {
            seen.push_back(mode);
            if (live) {
                std::fprintf(live, "%lx\n", mode);
                std::fflush(live);
            }
        }
    } while (WaitForSingleObject(pi.hProcess, 2) == WAIT_TIMEOUT);
    if (live)
        std::fclose(live);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    GetConsoleMode(in, &after);

    FILE *report = _wfopen(argv[1], L"wb");
    if (!report)
        return 4;
    std::fprintf(report, "before=%lx during=", before);
    for (size_t i = 0; i < seen.size(); i++)
        std::fprintf(report, i ? ",%lx" : "%lx", seen[i]);
    std::fprintf(report, " after=%lx status=%lu\n", after, status);
    std::fclose(report);
    return 0;
}
