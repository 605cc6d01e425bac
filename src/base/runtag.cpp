#include "base/runtag.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first bytes of a small file of /proc (at most 1023), or empty.
std::string readProcFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buf[1024];
    size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = read(fd, buf + got, sizeof buf - 1 - got)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            got = 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return std::string(buf, got);
}

// How far this process's time namespace moves the boot clock, in clock
// ticks, rounded down. /proc/PID/stat shows every start time moved by the
// reader's namespace: a run in a namespace of its own (unshare --time)
// read the start of every other run moved, and took each for an ended one
// (as they took it). 0 outside such a namespace, or when it cannot be read.
long long bootClockOffsetTicks()
{
    const std::string offsets = readProcFile("/proc/self/timens_offsets");
    const size_t at = offsets.find("boottime ");
    long long seconds = 0, nanoseconds = 0;
    if (at == std::string::npos || (at > 0 && offsets[at - 1] != '\n') ||
        sscanf(offsets.c_str() + at + 9, "%lld %lld", &seconds, &nanoseconds) != 2)
        return 0;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || seconds > 4000000000LL || seconds < -4000000000LL)
        return 0;
    const long long tick = 1000000000LL / hz, total = seconds * 1000000000LL + nanoseconds;
    return total >= 0 ? total / tick : -((-total + tick - 1) / tick);
}

// The state letter and start time of process `pid` from /proc/PID/stat, the
// start as the boot clock outside any time namespace tells it; false when
// it cannot be read. The command name in parentheses may hold any byte, so
// the fields are counted from its last ')'.
bool processStart(pid_t pid, char& state, unsigned long long& start)
{
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    // After ") ": the state is field 3, the start time field 22.
    size_t at = close + 1;
    std::string text;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        size_t end = stat.find(' ', at);
        if (end == std::string::npos || end == at)
            return false;
        if (field == 3)
            state = stat[at];
        if (field == 22)
            text = stat.substr(at, end - at);
        at = end;
    }
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long shown = std::stoll(text), offset = bootClockOffsetTicks();
    if (shown < offset)
        return false;
    start = static_cast<unsigned long long>(shown - offset);
    return true;
}

// Twelve hex digits naming this boot of this machine and this PID
// namespace; empty when either cannot be read.
std::string hostPart()
{
    std::string boot = readProcFile("/proc/sys/kernel/random/boot_id");
    char ns[128];
    ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' '))
        boot.pop_back();
    if (boot.empty() || n <= 0)
        return std::string();
    std::string key = boot + "/" + std::string(ns, static_cast<size_t>(n));
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    char hex[16];
    snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
    return hex;
}

const size_t kHostDigits = 12;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string runTagOf(pid_t pid)
{
    char state = 0;
    unsigned long long start = 0;
    std::string host = hostPart();
    if (host.empty() || !processStart(pid, state, start))
        return std::string();
    return std::to_string(pid) + "-" + std::to_string(start) + "-" + host;
}

const std::string& runTag()
{
    static std::mutex mutex;
    static std::string tag;
    static pid_t madeFor = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (madeFor != getpid()) {
        madeFor = getpid();
        tag = runTagOf(madeFor);
    }
    return tag;
}

size_t runTagLengthAt(const std::string& name, size_t at)
{
    // Digits, '-', digits, '-', twelve hex digits.
    size_t i = at;
    for (int number = 0; number < 2; ++number) {
        size_t first = i;
        while (i < name.size() && isDigit(name[i]) && i - first < 20)
            ++i;
        if (i == first || i >= name.size() || name[i] != '-')
            return 0;
        ++i;
    }
    for (size_t k = 0; k < kHostDigits; ++k, ++i)
        if (i >= name.size() || !isHex(name[i]))
            return 0;
    if (i < name.size() && isHex(name[i]))
        return 0;
    return i - at;
}

size_t taggedUniqueNameLengthAt(const std::string& name, size_t at, size_t& tagLength)
{
    tagLength = runTagLengthAt(name, at);
    const size_t random = at + tagLength + 1;
    if (tagLength == 0 || name.size() < random + 6 || name[random - 1] != '.')
        return 0;
    for (size_t i = random; i < random + 6; ++i)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return 0;
    return tagLength + 7;
}

bool runOfTagEnded(const std::string& tag)
{
    if (tag.empty() || runTagLengthAt(tag, 0) != tag.size() || tag == runTag())
        return false;
    const size_t dash = tag.find('-');
    const size_t dash2 = tag.find('-', dash + 1);
    const std::string host = hostPart();
    const std::string pidText = tag.substr(0, dash), startText = tag.substr(dash + 1, dash2 - dash - 1);
    if (host.empty() || pidText.size() > 9 || startText.size() > 19)
        return false;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    const unsigned long long tagStart = std::stoull(startText);
    // Only the tag as runTagOf writes it: "0123-..." names no run, and
    // reading it as PID 123 would judge a run by a name it never made.
    if (pid <= 0 || tag != std::to_string(pid) + "-" + std::to_string(tagStart) + "-" + host)
        return false;
    // kill tells whether the PID is in use even where /proc hides other
    // users' processes; their start time is then not judged.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    char state = 0;
    unsigned long long start = 0;
    if (!processStart(pid, state, start))
        return false;
    // A zombie does nothing more: the run was killed and not yet reaped.
    // A start read across a time namespace whose boot clock offset is no
    // whole number of ticks is one tick late for part of all processes
    // (the offset is rounded down, the moved start time too), on either
    // side: a start within one tick is the run's own. A PID is given again
    // only once the whole range of PIDs has been given out after it, which
    // takes far longer than a tick.
    return state == 'Z' || state == 'X' || start > tagStart + 1 || start + 1 < tagStart;
}

namespace {

// The run's lock is one byte far past any data a file holds, locked per
// open (an open file description lock): a flock of the whole file, which
// writers such as the HDF5 library take on the file they write, or a
// POSIX lock on a range of its data never meets it, and closing another
// descriptor of the file does not give it up. It is taken on the run's own
// lock files and run folder, which no writer opens.
void lockByte(struct flock& lock, short type)
{
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = INT64_MAX - 1;
    lock.l_len = 1;
}

}  // namespace

bool holdRunLock(int fd)
{
    // A write lock needs the file open for writing; a folder takes a read
    // lock, which a sweep's test meets all the same.
    for (short type : {F_WRLCK, F_RDLCK}) {
        struct flock lock;
        lockByte(lock, type);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return true;
    }
    return false;
}

bool runLockHeld(int fd)
{
    struct flock lock;
    lockByte(lock, F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

namespace {

const char kLockFileTail[] = ".lock";
const char kNewLockFileTail[] = ".lock.new";

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `dirFd` is the file open as `fd`.
bool nameIsFile(int dirFd, const std::string& name, int fd)
{
    struct stat atName, open;
    return fstatat(dirFd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           sameFile(atName, open);
}

// How one try of holdRunLockFile ended when it made no lock file.
enum LockFileTry {
    kNoLockFile,   // errno tells why
    kTryAgain,     // a sweep took the new file away before it was in place
    kLinkRefused,  // locked, but the folder took no link to it
};

// One try of holdRunLockFile: the descriptor, or -1 with errno and `why`.
int tryHoldRunLockFile(int dirFd, const std::string& name, const std::string& made, LockFileTry& why)
{
    why = kNoLockFile;
    const int fd = openat(dirFd, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int err = 0;
    bool locked = holdRunLock(fd), linked = false;
    if (!locked)
        err = errno ? errno : ENOLCK;
    else if (linkat(dirFd, made.c_str(), dirFd, name.c_str(), 0) != 0)
        err = errno;
    else if (!nameIsFile(dirFd, name, fd))
        err = EEXIST;
    else
        linked = true;
    // The name it was made under goes either way, when it is still its.
    if (nameIsFile(dirFd, made, fd))
        unlinkat(dirFd, made.c_str(), 0);
    if (linked)
        return fd;
    close(fd);
    // A sweep that judged the run ended by its tag alone removed the new
    // file before it was locked: made again, it is locked before it shows.
    if (err == ENOENT)
        why = kTryAgain;
    else if (locked && err != EEXIST)
        why = kLinkRefused;
    errno = err;
    return -1;
}

// The lock file made at its own name, for a folder whose file system makes
// no hard links (exFAT, FAT and some network shares refuse them): created
// exclusively and locked at once. It shows unlocked for that moment, so it
// is looked for at its name once locked; `why` is kTryAgain when a sweep
// took it meanwhile.
int holdRunLockFileAtItsName(int dirFd, const std::string& name, LockFileTry& why)
{
    why = kNoLockFile;
    const int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (holdRunLock(fd) && nameIsFile(dirFd, name, fd))
        return fd;
    int err = errno ? errno : ENOLCK;
    if (nameIsFile(dirFd, name, fd)) {
        unlinkat(dirFd, name.c_str(), 0);
    } else {
        why = kTryAgain;
        err = ENOENT;
    }
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

std::string runLockFileName(const std::string& tag)
{
    return ".tmp." + tag + kLockFileTail;
}

std::string tagOfRunLockFile(const std::string& name)
{
    const size_t length = name.compare(0, 5, ".tmp.") == 0 ? runTagLengthAt(name, 5) : 0;
    if (length == 0)
        return std::string();
    const std::string tail = name.substr(5 + length);
    return tail == kLockFileTail || tail == kNewLockFileTail ? name.substr(5, length) : std::string();
}

int holdRunLockFile(int dirFd)
{
    const std::string& tag = runTag();
    if (tag.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string name = runLockFileName(tag), made = name.substr(0, name.size() - 5) + kNewLockFileTail;
    LockFileTry why = kTryAgain;
    bool linksRefused = false;
    int fd = -1;
    for (int attempt = 0; fd < 0 && why != kNoLockFile && attempt < 4; ++attempt) {
        if (!linksRefused) {
            fd = tryHoldRunLockFile(dirFd, name, made, why);
            linksRefused = why == kLinkRefused;
        }
        if (linksRefused)
            fd = holdRunLockFileAtItsName(dirFd, name, why);
    }
    return fd;
}

bool runLockFileHeld(int dirFd, const std::string& tag)
{
    const int fd =
        openat(dirFd, runLockFileName(tag).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // One there that cannot be tested (another user's, unreadable) may be
    // held: what it keeps stays.
    if (fd < 0)
        return errno != ENOENT && errno != ELOOP;
    struct stat st;
    const bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && runLockHeld(fd);
    close(fd);
    return held;
}
