#include "base/rundirectory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "base/crash.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/runtag.h"

namespace {

std::atomic<RunDirectory*> currentDirectory(nullptr);

// The record getdents64 fills; not in the C library's headers.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// The file system and mount a folder lies on: a removal stays on its
// folder's, as `rm -r --one-file-system` does, and a bind mount of a folder
// of the same file system differs by its mount alone.
struct FolderMount {
    dev_t dev = 0;
    unsigned long long id = 0;
    bool hasId = false;
};

// Async-signal-safe; false when `fd` cannot be examined.
bool mountOf(int fd, FolderMount& m)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    m.dev = st.st_dev;
    m.hasId = mountIdOf(fd, m.id);
    return true;
}

bool sameMount(const FolderMount& a, const FolderMount& b)
{
    return a.dev == b.dev && (!a.hasId || !b.hasId || a.id == b.id);
}

// What an emptying left because it is mounted there (another file system,
// or a bind mount): how many (each once, however often the passes meet
// it), and the first one's path below the folder emptied. `at` is the path
// of the folder being emptied below that one.
struct LeftMounted {
    int count = 0;
    char first[PATH_MAX] = {0};
    char at[PATH_MAX] = {0};
    std::pair<dev_t, ino_t> seen[64];
};

void noteMounted(LeftMounted* left, int dirFd, const char* name)
{
    struct stat st;
    if (!left || fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    const int known = left->count < 64 ? left->count : 64;
    for (int k = 0; k < known; ++k)
        if (left->seen[k] == id)
            return;
    if (left->count < 64)
        left->seen[left->count] = id;
    if (left->count++ != 0)
        return;
    const size_t n = strlen(left->at), m = strlen(name);
    if (n + m + 1 < sizeof left->first) {
        memcpy(left->first, left->at, n);
        memcpy(left->first + n, name, m + 1);
    }
}

// Unlinks everything below the open folder `fd`, descending into folders
// (never through links, never onto another mount than `top`'s: what is
// mounted there is someone's data, not the run's) up to a fixed depth.
// Async-signal-safe: system calls and buffers of the caller only. Passes
// repeat while they still remove something, so files made during the
// removal go too.
void emptyFolder(int fd, int depth, const FolderMount& top, LeftMounted* left)
{
    alignas(8) char buf[4096];
    for (int pass = 0; pass < 16; ++pass) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            return;
        bool removed = false;
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                const LinuxDirent64* e = reinterpret_cast<const LinuxDirent64*>(buf + at);
                at += e->d_reclen;
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                const int err = errno;
                if (err == EBUSY)
                    noteMounted(left, fd, name);  // a file mounted over one of the folder's
                if (err != EISDIR || depth >= 8)
                    continue;
                int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0)
                    continue;
                FolderMount mount;
                if (!mountOf(sub, mount) || !sameMount(mount, top)) {
                    noteMounted(left, fd, name);
                    close(sub);
                    continue;
                }
                const size_t atLength = left ? strlen(left->at) : 0, nameLength = strlen(name);
                const bool deeper = left && atLength + nameLength + 2 < sizeof left->at;
                if (deeper) {
                    memcpy(left->at + atLength, name, nameLength);
                    memcpy(left->at + atLength + nameLength, "/", 2);
                }
                emptyFolder(sub, depth + 1, top, deeper ? left : nullptr);
                if (deeper)
                    left->at[atLength] = '\0';
                close(sub);
                if (unlinkat(fd, name, AT_REMOVEDIR) == 0)
                    removed = true;
            }
        }
        if (!removed)
            return;
    }
}

// emptyFolder of a folder's whole tree, on its own mount.
void emptyTree(int fd, LeftMounted* left)
{
    FolderMount top;
    if (mountOf(fd, top))
        emptyFolder(fd, 0, top, left);
}

const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void randomLetters(char* out)
{
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never expected; the exclusive creation keeps even a poor name safe.
        static std::atomic<unsigned long> counter(0);
        unsigned long v = static_cast<unsigned long>(getpid()) * 2654435761u + counter++;
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005ul + 1442695040888963407ul;
        }
    }
    for (int i = 0; i < 6; ++i)
        out[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
}

}  // namespace

bool mountIdOf(int fd, unsigned long long& id, bool byHandle)
{
#ifdef STATX_MNT_ID
    struct statx sx;
    if (!byHandle && syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID)) {
        id = sx.stx_mnt_id;
        return true;
    }
#endif
    // Before statx told it (kernel 5.8), name_to_handle_at did: the same
    // number, given even when the handle itself does not fit (EOVERFLOW).
    struct {
        struct file_handle head;
        unsigned char bytes[MAX_HANDLE_SZ];
    } handle;
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    const int saved = errno;
    const bool told =
        syscall(SYS_name_to_handle_at, fd, "", &handle.head, &mountId, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW;
    errno = saved;
    if (told)
        id = static_cast<unsigned long long>(mountId);
    return told;
}

int createUniqueFile(int dirFd, std::string& name, size_t at, mode_t mode)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        randomLetters(&name[at]);
        int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int createTempFileAt(int dirFd, const std::string& name, size_t suffixLength, std::string& file)
{
    // The text before the suffix is cut so the name stays short whatever
    // the output path it was made from.
    size_t keep = std::min(suffixLength, name.size());
    file = shortName(name.substr(0, name.size() - keep), 0, 64) + "_XXXXXX" + name.substr(name.size() - keep);
    return createUniqueFile(dirFd, file, file.size() - keep - 6, 0600);
}

std::string shortName(const std::string& name, size_t keep, size_t limit)
{
    keep = std::min(keep, name.size());
    size_t head = name.size() - keep;
    return name.substr(0, std::min(head, limit)) + name.substr(head);
}

RunDirectory::~RunDirectory()
{
    remove();
}

bool RunDirectory::create(const std::string& pattern)
{
    std::string made = pattern;
    if (!mkdtemp(&made[0]))
        return false;
    size_t slash = made.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : made.substr(0, slash));
    std::string base = slash == std::string::npos ? made : made.substr(slash + 1);
    int pfd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dfd = pfd < 0 ? -1 : openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0 || base.size() >= sizeof name_) {
        int err = dfd < 0 ? errno : ENAMETOOLONG;
        if (dfd >= 0)
            close(dfd);
        if (pfd >= 0)
            close(pfd);
        rmdir(made.c_str());
        errno = err;
        return false;
    }
    // Held as long as the process lives: a sweep of ended runs' folders
    // leaves a folder whose lock is held, whatever its name's tag says.
    holdRunLock(dfd);
    remove();
    path_ = made;
    parent_.hold(pfd, parent.c_str());
    dir_.hold(dfd, made.c_str());
    memcpy(name_, base.c_str(), base.size() + 1);
    state = kActive;
    currentDirectory = this;
    setCrashNote(("Temporary files of the run are left in " + path_ + "\n").c_str());
    return true;
}

int RunDirectory::createFile(const std::string& name, size_t suffixLength, std::string& path)
{
    int err = createErrno ? createErrno : ENOENT;
    // Counted before the state is read: a removal that has begun is seen
    // here, or it waits for this file and removes it.
    creating.fetch_add(1);
    if (state == kActive) {
        std::string file;
        int fd = createTempFileAt(dir_.live(), name, suffixLength, file);
        err = errno;
        creating.fetch_sub(1);
        if (fd >= 0) {
            path = path_ + "/" + file;
            return fd;
        }
    } else {
        creating.fetch_sub(1);
    }
    THROW_ERROR(std::runtime_error, "Failed to create temporary file in %s: %s\n", path_.c_str(), strerror(err));
}

void RunDirectory::removeTree()
{
    // No file is begun once the state left kActive; those under way are
    // waited for, up to a second: a signal handler may have stopped one on
    // its own thread, which then never creates it.
    for (int i = 0; i < 1000 && creating.load() != 0; ++i) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // Through descriptors checked to still name the folders: a script of
    // the run may have closed or replaced them.
    const int dirFd = dir_.live(), parentFd = parent_.live();
    if (dirFd < 0)
        return;
    emptyTree(dirFd, nullptr);
    // Whatever else wrote into the folder by its path meanwhile goes too.
    for (int i = 0; i < 4 && unlinkat(parentFd, name_, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY; ++i)
        emptyTree(dirFd, nullptr);
}

void RunDirectory::remove()
{
    int expected = kActive;
    if (!state.compare_exchange_strong(expected, kRemoved))
        return;
    removeTree();
    RunDirectory* self = this;
    if (currentDirectory.compare_exchange_strong(self, nullptr))
        setCrashNote(nullptr);
}

RunDirectory& RunDirectory::current()
{
    if (RunDirectory* d = currentDirectory.load())
        return *d;
    static std::mutex mutex;
    static RunDirectory fallback;
    std::lock_guard<std::mutex> lock(mutex);
    if (RunDirectory* d = currentDirectory.load())
        return *d;
    if (fallback.state == kNone) {
        std::string parent = envString(kEnvTmpDir, "/tmp");
        fallback.path_ = parent;
        if (!fallback.create(parent + "/tarvesim.XXXXXX"))
            fallback.createErrno = errno;
    }
    return fallback;
}

void RunDirectory::removeCurrentNow()
{
    RunDirectory* d = currentDirectory.load();
    if (!d)
        return;
    int expected = kActive;
    d->state.compare_exchange_strong(expected, kRemoved);
    if (d->state.load() != kNone)
        d->removeTree();
}

std::vector<std::string> RunDirectory::removeEndedRunFolders(const std::string& prefix,
                                                             std::vector<std::string>& leftMounted)
{
    size_t slash = prefix.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
    std::string head = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::string> removed;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return removed;
    FolderMount parent;
    const bool parentKnown = mountOf(dirfd(d), parent);
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, head.size(), head) != 0)
            continue;
        size_t tagLength = 0;
        const size_t length = taggedUniqueNameLengthAt(name, head.size(), tagLength);
        if (length == 0 || name.size() != head.size() + length || !runOfTagEnded(name.substr(head.size(), tagLength)))
            continue;
        int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string path = slash == std::string::npos ? name : folder + "/" + name;
        // A run that still runs holds its folder's lock; a folder mounted
        // at the name is not one a run made.
        FolderMount mount;
        if (runLockHeld(fd) || !parentKnown || !mountOf(fd, mount)) {
            close(fd);
            continue;
        }
        if (!sameMount(mount, parent)) {
            leftMounted.push_back(path);
            close(fd);
            continue;
        }
        std::unique_ptr<LeftMounted> left(new LeftMounted);
        emptyFolder(fd, 0, mount, left.get());
        close(fd);
        if (left->count > 0)
            leftMounted.push_back(path + (left->first[0] ? "/" + std::string(left->first) : std::string()) +
                                  (left->count > 1 ? " (and " + std::to_string(left->count - 1) + " more)" : ""));
        if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) == 0)
            removed.push_back(path + "/");
    }
    closedir(d);
    return removed;
}
