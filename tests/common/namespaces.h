#ifndef TESTS_COMMON_NAMESPACES_H
#define TESTS_COMMON_NAMESPACES_H

// What tests of runs sharing folders set up as root: a process in a time
// namespace of its own (as `unshare --fork --time --boottime N` starts one),
// a bind mount and a file system that makes no hard links and folds case
// (exFAT, FAT32), each kept for the life of an object. Each says why it
// could not be made (no root, a kernel without it), for the test to skip
// with.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/scratchdir.h"
#include "common/shell.h"

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

// Makes the children this process forks from now on start in a new time
// namespace whose boot clock is `bootSeconds` and `nanoseconds` ahead (an
// offset of no whole number of clock ticks moves some start times a tick
// more than others). Empty, or why not.
inline std::string enterTimeNamespaceForChildren(long long bootSeconds, long nanoseconds = 0)
{
    if (unshare(CLONE_NEWTIME) != 0)
        return std::string("unshare(CLONE_NEWTIME): ") + strerror(errno);
    const std::string line = "boottime " + std::to_string(bootSeconds) + " " + std::to_string(nanoseconds) + "\n";
    const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int err = errno;
    if (fd >= 0)
        close(fd);
    return written ? std::string() : std::string("/proc/self/timens_offsets: ") + strerror(err);
}

// Why a time namespace cannot be had here; empty when it can. Tried in a
// child, which leaves this process as it was.
inline std::string timeNamespaceRefused()
{
    int fds[2];
    if (pipe(fds) != 0)
        return strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string why = enterTimeNamespaceForChildren(100000);
        if (write(fds[1], why.data(), why.size()) < 0)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return pid < 0 ? std::string("fork failed") : why;
}

// The rest of the calling process's work goes on in a child started in a
// new time namespace `bootSeconds` ahead; the caller's process waits for it
// and exits with its status (128 and the signal when a signal ended it),
// or with 96 when no namespace could be made. For a forked child only.
inline void continueInNewTimeNamespace(long long bootSeconds, long nanoseconds = 0)
{
    if (!enterTimeNamespaceForChildren(bootSeconds, nanoseconds).empty())
        _exit(96);
    const pid_t pid = fork();
    if (pid == 0)
        return;
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(pid < 0 ? 96 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// A bind mount of `source` at `target` while the object lives; unmounted
// (detached, so a file still open there does not keep it) when it goes.
// Declare it after the scratch folders it uses, so it goes before them.
class BindMount {
public:
    BindMount(const std::string& source, const std::string& target) : target_(target)
    {
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            why_ = "mount --bind " + source + " " + target + ": " + strerror(errno);
    }
    ~BindMount() { unmount(); }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    // Empty when the mount was made.
    const std::string& why() const { return why_; }
    void unmount()
    {
        if (why_.empty() && !unmounted_)
            unmounted_ = umount2(target_.c_str(), MNT_DETACH) == 0;
    }

private:
    std::string target_, why_;
    bool unmounted_ = false;
};

// A FAT32 or exFAT file system (each makes no hard links, like some network
// shares, and folds case, giving each spelling of a name its own inode) in
// the image file `image`, made here, mounted at the empty folder `at`
// through FUSE while the object lives. Needs root and /dev/fuse; exFAT a
// free loop device, mkfs.exfat and mount.exfat-fuse (the packages
// exfatprogs and exfat-fuse), FAT32 mkfs.vfat and fusefat (dosfstools and
// fusefat); the test checks for those programs first. Declare it after the
// scratch folders it uses, so it goes before them.
class FuseImageMount {
public:
    enum Kind {
        kExfat,
        kFat32,
    };

    FuseImageMount(Kind kind, const std::string& image, const std::string& at) : at_(at)
    {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = std::string("/dev/fuse: ") + strerror(errno);
            return;
        }
        const std::string img = shellQuote(image);
        if (kind == kFat32) {
            // fusefat reads the image itself, and says what it found on
            // its standard output.
            ChildResult mounted =
                runShell("truncate -s 64M " + img + " && mkfs.vfat -F 32 " + img + " >/dev/null && fusefat -o rw+ " +
                         img + " " + shellQuote(at) + " </dev/null >/dev/null");
            if (mounted.status != 0)
                why_ = "fusefat " + image + " " + at + ": " + mounted.err;
            return;
        }
        ChildResult made =
            runShell("truncate -s 16M " + img + " && mkfs.exfat " + img + " >/dev/null && losetup -f --show " + img);
        std::string loop = made.out;
        while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
            loop.pop_back();
        if (made.status != 0 || loop.empty()) {
            why_ = "no loop device for an exFAT image: " + made.err;
            return;
        }
        // The FUSE daemon keeps the device open; detached now, the device
        // is freed when it ends, however the test ends.
        ChildResult mounted = runShell("mount.exfat-fuse " + shellQuote(loop) + " " + shellQuote(at) + " </dev/null");
        runShell("losetup -d " + shellQuote(loop));
        if (mounted.status != 0)
            why_ = "mount.exfat-fuse " + loop + " " + at + ": " + mounted.err;
    }
    ~FuseImageMount()
    {
        if (why_.empty() && umount2(at_.c_str(), 0) != 0)
            umount2(at_.c_str(), MNT_DETACH);
    }
    FuseImageMount(const FuseImageMount&) = delete;
    FuseImageMount& operator=(const FuseImageMount&) = delete;

    // Empty when the file system is mounted.
    const std::string& why() const { return why_; }

private:
    std::string at_, why_;
};

// The exFAT image of FuseImageMount.
class ExfatMount : public FuseImageMount {
public:
    ExfatMount(const std::string& image, const std::string& at) : FuseImageMount(kExfat, image, at) {}
};

// The file systems of FuseImageMount with the programs that make and mount
// each, for a test that runs on each in turn.
struct FuseImageKind {
    FuseImageMount::Kind kind;
    const char* name;
    const char* mkfs;
    const char* mount;
};

inline std::vector<FuseImageKind> fuseImageKinds()
{
    return {{FuseImageMount::kExfat, "exfat", "mkfs.exfat", "mount.exfat-fuse"},
            {FuseImageMount::kFat32, "fat32", "mkfs.vfat", "fusefat"}};
}

// A scratch folder (named with `tag`) with an image of `kind` mounted at
// its folder "mnt", at(), while the object lives; why() as for
// FuseImageMount.
class ScratchImageMount {
public:
    ScratchImageMount(FuseImageMount::Kind kind, const std::string& tag)
        : scratch_(tag), at_(made(scratch_.path("mnt"))), mount_(kind, scratch_.path("image"), at_)
    {}

    const std::string& at() const { return at_; }
    const std::string& why() const { return mount_.why(); }
    // A name in the scratch folder beside the mount.
    std::string beside(const std::string& name) const { return scratch_.path(name); }

private:
    static std::string made(const std::string& folder)
    {
        mkdir(folder.c_str(), 0755);
        return folder;
    }

    ScratchDir scratch_;
    std::string at_;
    FuseImageMount mount_;
};

#endif
