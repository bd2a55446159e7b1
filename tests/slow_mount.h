// A file server slow to answer, for the tests: the benchmark's slow file
// system, whose program SLOWFS names where libfuse 3 was there to build it.
#ifndef KEPLU_TEST_SLOW_MOUNT_H
#define KEPLU_TEST_SLOW_MOUNT_H

#include "files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// Why no slow file system can be mounted here, or "" when one can.
inline std::string slow_mount_unavailable()
{
#ifndef SLOWFS
    return "no libfuse 3 to build the slow file system with (Debian: libfuse3-dev)";
#else
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        return "mounting a FUSE file system takes root and /dev/fuse";
    return "";
#endif
}

// Skips the test where no slow file system can be mounted, saying why.
#define NEED_SLOW_MOUNT()                                                                      \
    if (std::string why_not = slow_mount_unavailable(); !why_not.empty())                      \
    GTEST_SKIP() << why_not

// The slow file system, mounted anew over source: every lookup, open and
// directory read waits delay.
class SlowMount {
public:
    SlowMount(const std::string &source, const std::string &mnt, const std::string &delay)
        : mnt_(mnt), state_(mnt + ".state")
    {
#ifdef SLOWFS
        mkdir(mnt.c_str(), 0755);
        std::string cmd = std::string(SLOWFS) + " " + source + " " + mnt + " " + delay + " " + state_;
        mounted_ = std::system(cmd.c_str()) == 0;
#else
        (void)source, (void)delay;
#endif
    }
    ~SlowMount()
    {
        if (!mounted_)
            return;
        std::system(("umount " + mnt_).c_str());
        // The server writes its counts and ends once the mount is gone.
        long pid = atol(read_file(state_).substr(4).c_str());
        for (int i = 0; i < 500 && pid > 0 && kill((pid_t)pid, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool mounted() const { return mounted_; }

private:
    std::string mnt_, state_;
    bool mounted_ = false;
};

#endif
