// Wine for the tests of keplu.exe: the loader and server found where
// Debian keeps them, the environment of a Japanese or a Western Windows,
// and one prefix and one wineserver for the whole run.  Wine runs in a
// UTF-8 locale: ja_JP.UTF-8 gives the code pages of a Japanese Windows
// (932), en_US.UTF-8 those of a Western one (1252, and 437 for the
// console), zh_TW.UTF-8 those of a Taiwanese one (950).
#ifndef KEPLU_TEST_WINE_H
#define KEPLU_TEST_WINE_H

#include "files.h"
#include "run_program.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline const std::string prefix = KEPLU_WINE_PREFIX;
inline const char *const japanese = "ja_JP.UTF-8";
inline const char *const western = "en_US.UTF-8";
inline const char *const taiwanese = "zh_TW.UTF-8"; // code page 950, Big5

inline bool executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// The first of names found on PATH (or a full path that exists); "" if none.
inline std::string find_program(std::vector<std::string> names)
{
    const char *path = std::getenv("PATH");
    for (const std::string &name : names) {
        if (name[0] == '/') {
            if (executable(name))
                return name;
            continue;
        }
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (size_t p = 0, e; p <= dirs.size(); p = e + 1) {
            e = dirs.find(':', p);
            if (e == std::string::npos)
                e = dirs.size();
            std::string candidate = dirs.substr(p, e - p) + "/" + name;
            if (executable(candidate))
                return candidate;
        }
    }
    return "";
}

// Debian's wine64 comes without wine's preloader, which would hold the
// addresses Windows programs expect from the start.  The loader sits at
// 7D000000h, and the kernel puts its heap anywhere in the gigabyte behind
// it; now and then the heap covers 7FFE0000h, the page of the shared user
// data, and that wine process fails to start ("failed to map the shared
// user data"), about one start in a thousand.  Without randomized
// addresses the heap begins right behind the loader.  Every process this
// one starts from now on inherits it: keplu.exe's addresses are Windows's
// to place, not Linux's.
inline void keep_wine_addresses_clear()
{
    int now = personality(0xffffffff);
    if (now != -1)
        personality((unsigned long)now | ADDR_NO_RANDOMIZE);
}

// The 64-bit loader: Debian keeps it out of PATH, behind a "wine" script.
inline const std::string &wine_loader()
{
    static const std::string loader = find_program({"wine64", "/usr/lib/wine/wine64", "wine"});
    return loader;
}

inline const std::string &wine_server()
{
    static const std::string server = find_program({"wineserver", "/usr/lib/wine/wineserver64"});
    return server;
}

inline bool have_locale(const char *name)
{
    locale_t l = newlocale(LC_ALL_MASK, name, (locale_t)0);
    if (!l)
        return false;
    freelocale(l);
    return true;
}

// The environment of one locale's Windows; debug, wine's channels
// (WINEDEBUG): by default none, so that wine writes nothing of its own.
inline std::vector<std::string> wine_environment(const std::string &locale,
                                                 const std::string &debug = "-all")
{
    std::vector<std::string> env = {"WINEPREFIX=" + prefix, "WINEDEBUG=" + debug,
                                    // No Mono or Gecko: nothing here needs them.
                                    "WINEDLLOVERRIDES=mscoree,mshtml=", "LANG=" + locale,
                                    "LC_ALL=" + locale};
    for (const char *name : {"PATH", "HOME", "USER"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// The exit status as wine reports a Windows one (its low byte), 128 + a
// signal, or -1 when it did not end in time and was killed.
inline int wait_status(pid_t pid, std::chrono::steady_clock::time_point end)
{
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return exit_code(status);
}

inline int run_quietly(std::vector<std::string> argv, const std::string &locale = "C.UTF-8")
{
    int null = open("/dev/null", O_RDWR);
    pid_t pid = spawn(argv, wine_environment(locale), "/", null, null, null);
    close(null);
    return wait_status(pid, std::chrono::steady_clock::now() + std::chrono::minutes(3));
}

// The process id of the prefix's wineserver, 0 when none runs: the
// holder of the lock in its folder, which Debian's wine names in the
// prefix's file "wineserver" (a folder in /tmp) and the prefix's device
// and inode.  A run that fails with a server other than the one it began
// with lost its server: the failure is wine's.
inline long wineserver_pid()
{
    struct stat st;
    std::string dir = read_file(prefix + "/wineserver");
    while (!dir.empty() && dir.back() == '\n')
        dir.pop_back();
    if (dir.empty() || stat(prefix.c_str(), &st) != 0)
        return 0;
    char name[64];
    snprintf(name, sizeof name, "/server-%llx-%llx/lock", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino);
    int fd = open(("/tmp/" + dir + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    long pid = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? lock.l_pid : 0;
    close(fd);
    return pid;
}

// Makes the prefix (once: the first start takes several seconds) and
// starts the run's wineserver, which stays a minute after its last client
// so that later starts take a fraction of a second.  Other test processes
// wait on the lock meanwhile.
inline bool start_wine()
{
    if (wine_loader().empty())
        return false;
    int lock = open((prefix + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    flock(lock, LOCK_EX);
    mkdir(prefix.c_str(), 0755);
    bool had_server = wineserver_pid() != 0;
    if (!wine_server().empty())
        run_quietly({wine_server(), "-p60"});
    // The server writes the registry out only when it ends: a mark of our
    // own says the prefix is made.
    const std::string made = prefix + "/keplu-prefix-made";
    bool ready = access(made.c_str(), F_OK) == 0;
    if (!ready && run_quietly({wine_loader(), "wineboot.exe", "-i"}) == 0) {
        write_file(made, "");
        ready = true;
    } else if (ready && !had_server) {
        // A new server for a prefix made before has no Windows services
        // yet: the first program started brings them up, and they keep
        // its standard output and error open as long as the server runs,
        // so a test reading that program's pipes to their end would wait
        // in vain.  A program of no consequence starts them here instead.
        run_quietly({wine_loader(), "cmd.exe", "/c", "exit"});
    }
    flock(lock, LOCK_UN);
    close(lock);
    return ready;
}

inline void stop_wine()
{
    if (!wine_server().empty())
        run_quietly({wine_server(), "-k"});
    std::system(("rm -rf '" + prefix + "' '" + prefix + ".lock'").c_str());
}

// A folder as Windows programs under wine see it, through drive Z:.
inline std::string windows_path(const std::string &path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

#endif
