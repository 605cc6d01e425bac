#include "base/outputstage.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "base/errfmt.h"
#include "base/heldfolder.h"
#include "base/rundirectory.h"
#include "base/runsignals.h"
#include "base/runtag.h"

namespace {

enum EntryState {
    kWriting,
    kComplete,
    kGone
};

// The run's lock file in a folder it stages outputs in (runtag.h): made
// with the first file staged there, removed once the last is put in place
// or removed, so that the run holds one descriptor per folder however many
// files it stages. Never freed, like the entries, and kept per process and
// folder: a signal handler may walk the list at any moment.
struct FolderLock {
    pid_t owner;  // the process whose tag the file bears
    HeldFolder* dir;
    dev_t dirDev;
    ino_t dirIno;
    char name[128];  // the lock file's name in `dir`
    // -1 when none could be made: the files staged there are judged by
    // their tags alone until the folder is left.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int staged = 0;                  // the owner's files staged there and not yet gone
    int failure = 0;                 // why none could be made, when one was tried
    bool told = false;               // that none could be made there was said
    std::atomic<bool> shown{false};  // the file is at its name, for the signal handler
    FolderLock* next = nullptr;
};

std::atomic<FolderLock*> lockList(nullptr);

bool isFile(const struct stat& st, dev_t dev, ino_t ino)
{
    return st.st_dev == dev && st.st_ino == ino;
}

// True while the lock file is at its name and its descriptor still open on
// it: a script of the run may have closed the descriptor (its number may
// name another file now), or someone removed the file.
bool lockStillHeld(const FolderLock* l, int dirFd)
{
    struct stat open, atName;
    return l->fd >= 0 && fstat(l->fd, &open) == 0 && isFile(open, l->dev, l->ino) &&
           fstatat(dirFd, l->name, &atName, AT_SYMLINK_NOFOLLOW) == 0 && isFile(atName, l->dev, l->ino);
}

// Removes the lock file from its folder, when it is still there, and gives
// up the lock: its name goes first, so no sweep finds it unlocked. A forked
// child only closes its copy of its parent's.
void releaseFolderLock(FolderLock* l)
{
    l->shown.store(false);
    const int dirFd = l->dir->live();
    struct stat st;
    if (l->fd >= 0 && l->owner == getpid() && dirFd >= 0 && fstatat(dirFd, l->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        isFile(st, l->dev, l->ino))
        unlinkat(dirFd, l->name, 0);
    if (l->fd >= 0 && fstat(l->fd, &st) == 0 && isFile(st, l->dev, l->ino))
        close(l->fd);
    l->fd = -1;
}

// Makes the lock file of `l` in its folder `dirFd`; a failure leaves fd -1
// and its errno in `failure` (none is tried for a run without a tag, whose
// files no sweep takes).
void makeFolderLock(FolderLock* l, int dirFd)
{
    const std::string name = runLockFileName(runTag());
    l->fd = -1;
    l->failure = 0;
    if (runTag().empty() || name.size() >= sizeof l->name)
        return;
    memcpy(l->name, name.c_str(), name.size() + 1);
    const int fd = holdRunLockFile(dirFd);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        l->failure = errno ? errno : ENOLCK;
        if (fd >= 0)
            close(fd);
        return;
    }
    l->fd = fd;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->shown.store(true);
}

// One staged file. Entries are never freed: a signal handler may walk the
// list at any moment.
struct Entry {
    pid_t owner;            // the process that staged it (forked children do not remove their parent's)
    HeldFolder* dir;        // the output's folder, open for the whole process
    char name[256];         // the staged name in that folder
    std::string finalName;  // the output's name in that folder
    std::string stagedPath;
    std::string finalPath;
    HeldFolder* finalDir;  // the folder `finalName` is in: dir but for a linked output's companions
    // Where an output's companions are put: its own folder and name, or
    // for an output staged beside the file its link names, the link's.
    HeldFolder* companionDir;
    std::string companionBase;
    Entry* data;  // the output a companion belongs to; itself for an output
    // An output written in place through a link: `name` only holds its
    // companions' names, and is removed instead of put in place.
    bool inPlace = false;
    // Renamed to `finalName`: an output of the run now, which no later
    // output's removal of old indexes may take.
    bool placed = false;
    // The lock that keeps it from the sweeps of ended runs while it is
    // staged; null once it is counted gone there.
    FolderLock* lock = nullptr;
    std::atomic<int> state{kWriting};
    Entry* next = nullptr;  // the signal handler's list, newest first
};

std::atomic<Entry*> signalList(nullptr);

// The staged file `e` is put in place or removed: its folder's lock goes
// with the last such file there.
void countGone(Entry* e)
{
    FolderLock* l = e->lock;
    e->lock = nullptr;
    if (l && --l->staged == 0)
        releaseFolderLock(l);
}

// The folders outputs are staged in, never freed either: entries point at
// them while a signal handler may walk the list.
struct FolderNode {
    HeldFolder folder;
    FolderNode* next = nullptr;
};
std::atomic<FolderNode*> folderList(nullptr);

// Staged files being made and listed right now, and whether a removal from
// a signal handler has begun: a file made but not yet listed would be left
// behind by that removal.
std::atomic<int> creating(0);
std::atomic<bool> removingNow(false);

// The making of one staged file and its listing, as one step that no
// signal cuts on this thread: one that arrives on another thread waits for
// it (removeStagedOutputsNow). Once such a removal has begun no file is
// made: the process is about to end, and this thread waits for that.
class Creation {
public:
    Creation()
    {
        creating.fetch_add(1);
        if (removingNow.load()) {
            creating.fetch_sub(1);
            for (;;)
                pause();
        }
    }
    ~Creation() { creating.fetch_sub(1); }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

private:
    RunSignalBlock block;  // first: blocked before the count is taken
};

// Set from holdOutputs until deferOutputCommits.
std::atomic<bool> outputsHeld(false);

// An output made while the driver still checks its outputs against its
// inputs could already have replaced an input: a fault of the program,
// reported as such instead of being written.
void refuseWhileHeld(const std::string& path)
{
    if (outputsHeld.load())
        throw std::logic_error(
            ERROR_TEXT("Output file %s is opened before the run's outputs were checked\n", path.c_str()));
}

struct Stage {
    std::mutex mutex;
    std::vector<Entry*> entries;                 // staging order
    std::map<std::string, HeldFolder*> folders;  // in folderList
    std::vector<FolderLock*> locks;              // in lockList
    bool deferred = false;

    // Outputs of a program without a driver run that were never completed.
    ~Stage()
    {
        for (Entry* e : entries)
            if (e->owner == getpid() && e->state.exchange(kGone) != kGone)
                unlinkat(e->dir->live(), e->name, 0);
        for (FolderLock* l : locks)
            if (l->owner == getpid() && l->staged > 0)
                releaseFolderLock(l);
    }
};

Stage& stage()
{
    static Stage s;
    return s;
}

bool endsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

const char* const kIndexSuffixes[] = {".bai", ".csi", ".tbi", ".idx", ".crai"};

bool isIndexName(const std::string& name)
{
    for (const char* s : kIndexSuffixes)
        if (endsWith(name, s))
            return true;
    return false;
}

// The index files a previous file named `name` may have beside it.
std::vector<std::string> indexNamesOf(const std::string& name)
{
    std::vector<std::string> names;
    if (isIndexName(name))
        return names;
    for (const char* s : kIndexSuffixes)
        names.push_back(name + s);
    if (endsWith(name, ".bam"))
        names.push_back(name.substr(0, name.size() - 4) + ".bai");
    if (endsWith(name, ".cram"))
        names.push_back(name.substr(0, name.size() - 5) + ".crai");
    return names;
}

[[noreturn]] void failOpen(const std::string& path, int err)
{
    throw OutputStageError(ERROR_TEXT("Failed to open file %s, %s\n", path.c_str(), strerror(err)), err);
}

// 0, or the errno of opening an existing `name` for writing.
int writableOrAbsent(int dirFd, const std::string& name)
{
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (S_ISREG(st.st_mode) && faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder held open for `folder`, or null with errno set.
HeldFolder* folderOpen(Stage& s, const std::string& folder)
{
    auto it = s.folders.find(folder);
    if (it != s.folders.end())
        return it->second;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FolderNode* node = new FolderNode;
    if (!node->folder.hold(fd, folder.c_str())) {
        int err = errno;
        close(fd);
        delete node;
        errno = err;
        return nullptr;
    }
    node->next = folderList.load();
    folderList.store(node);
    s.folders[folder] = &node->folder;
    return &node->folder;
}

// The lock of this process in the folder `dir`, its file made (again)
// when the process has no file staged there yet, or lost it meanwhile.
// Called before a file is staged there (within its Creation, so that a
// signal's removal waits for it); null when the folder cannot be examined.
FolderLock* folderLock(Stage& s, HeldFolder* dir)
{
    const int dirFd = dir->live();
    struct stat st;
    if (dirFd < 0 || fstat(dirFd, &st) != 0)
        return nullptr;
    const pid_t self = getpid();
    FolderLock* lock = nullptr;
    for (FolderLock* l : s.locks)
        if (l->owner == self && isFile(st, l->dirDev, l->dirIno))
            lock = l;
    if (lock && lock->staged > 0 && (lock->fd < 0 || lockStillHeld(lock, dirFd)))
        return lock;
    if (!lock) {
        lock = new FolderLock;
        lock->owner = self;
        lock->dirDev = st.st_dev;
        lock->dirIno = st.st_ino;
        lock->next = lockList.load();
        lockList.store(lock);
        s.locks.push_back(lock);
    } else if (lock->fd >= 0) {
        releaseFolderLock(lock);
    }
    lock->dir = dir;
    makeFolderLock(lock, dirFd);
    return lock;
}

// A lock taken for a file that could not be staged after all.
void dropUnusedLock(FolderLock* l)
{
    if (l && l->staged == 0)
        releaseFolderLock(l);
}

// Says once per folder, when a file is staged there without a lock file
// (a folder that takes no file at all fails the staging instead), that the
// run's files there are judged by their tags alone.
void tellNoLockFile(FolderLock* l)
{
    if (!l || l->fd >= 0 || l->failure == 0 || l->told)
        return;
    l->told = true;
    fprintf(stderr,
            "Warning: no lock file can be made in %s (%s: %s), so runs there are judged by their run tags alone\n",
            l->dir->path, l->name, strerror(l->failure));
}

Entry* addEntry(Stage& s, HeldFolder* dir, const std::string& name, const std::string& finalName,
                const std::string& stagedPath, const std::string& finalPath, Entry* data, FolderLock* lock)
{
    tellNoLockFile(lock);
    Entry* e = new Entry;
    e->owner = getpid();
    e->lock = lock;
    if (lock)
        ++lock->staged;
    e->dir = dir;
    memcpy(e->name, name.c_str(), name.size() + 1);
    e->finalName = finalName;
    e->stagedPath = stagedPath;
    e->finalPath = finalPath;
    e->finalDir = dir;
    e->companionDir = dir;
    e->companionBase = finalName;
    e->data = data ? data : e;
    e->next = signalList.load();
    signalList.store(e);
    s.entries.push_back(e);
    return e;
}

// A staged file's end, under the stage's lock: removed by its name, then
// counted gone from its folder's lock.
void removeStaged(Entry* e)
{
    if (e->state.exchange(kGone) != kGone)
        unlinkat(e->dir->live(), e->name, 0);
    countGone(e);
}

Entry* findOutput(Stage& s, const std::string& name)
{
    for (Entry* e : s.entries)
        if (e->data == e && e->stagedPath == name && e->state != kGone)
            return e;
    for (Entry* e : s.entries)
        if (e->data == e && e->finalPath == name && e->state == kWriting)
            return e;
    return nullptr;
}

void removeGroup(Stage& s, Entry* data)
{
    for (Entry* e : s.entries)
        if (e->data == data)
            removeStaged(e);
}

void markGroup(Stage& s, Entry* data, int state)
{
    for (Entry* e : s.entries)
        if (e->data == data && e->state != kGone)
            e->state = state;
}

void lockFolder(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Why the set of `data` (the data and the companions it writes) cannot
// all be put at their names, "" when it can: a name longer than its folder
// takes would fail only after the data is in place, which would then stand
// without its index. A companion left empty is removed, not put in place.
std::string setCannotFollow(Stage& s, Entry* data)
{
    for (Entry* e : s.entries) {
        if (e->data != data || e->state == kGone || e->inPlace)
            continue;
        struct stat st;
        if (e != data && fstatat(e->dir->live(), e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size == 0)
            continue;
        const long longest = fpathconf(e->finalDir->live(), _PC_NAME_MAX);
        if (e->finalName.size() > static_cast<size_t>(longest > 0 ? longest : NAME_MAX))
            return ERROR_TEXT("Failed to rename file %s to %s, %s\n", e->stagedPath.c_str(), e->finalPath.c_str(),
                              strerror(ENAMETOOLONG));
    }
    return std::string();
}

// Stale indexes, then the data, then its companions, under the folder lock
// (taken here unless the caller holds it: `locked`). Nothing is put in
// place when one of them could not follow (setCannotFollow).
void commitGroup(Stage& s, Entry* data, bool locked = false)
{
    int fd = data->dir->live();
    if (!locked)
        lockFolder(fd);
    std::string failure = setCannotFollow(s, data);
    // The old indexes of the file replaced, and of the link to it; not one
    // the run has put there itself (the BAM's "-.bai" beside a VCF written
    // to the file "-").
    auto removeStale = [&failure, &s](HeldFolder* dir, const std::string& name, const std::string& folder) {
        const int dirFd = dir->live();
        for (const std::string& stale : indexNamesOf(name)) {
            bool ours = false;
            for (const Entry* e : s.entries)
                ours = ours || (e->placed && e->finalDir->ino == dir->ino && e->finalDir->dev == dir->dev &&
                                e->finalName == stale);
            // A name too long for any file is no old index to remove.
            if (failure.empty() && !ours && unlinkat(dirFd, stale.c_str(), 0) != 0 && errno != ENOENT &&
                errno != ENAMETOOLONG)
                failure = ERROR_TEXT("Failed to remove old index file %s, %s\n", (folder + "/" + stale).c_str(),
                                     strerror(errno));
        }
    };
    removeStale(data->dir, data->finalName, folderOf(data->stagedPath));
    if (data->companionDir != data->dir || data->companionBase != data->finalName)
        removeStale(data->companionDir, data->companionBase, folderOf(data->finalPath));
    for (Entry* e : s.entries) {
        if (!failure.empty())
            break;
        if (e->data != data || e->state == kGone)
            continue;
        if (e->inPlace) {
            removeStaged(e);
            continue;
        }
        struct stat st;
        if (e != data && fstatat(e->dir->live(), e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size == 0) {
            // An index its writer never wrote (it skipped it) is not put in
            // place: the data stands without one.
            removeStaged(e);
            continue;
        }
        if (renameat(e->dir->live(), e->name, e->finalDir->live(), e->finalName.c_str()) != 0) {
            failure = ERROR_TEXT("Failed to rename file %s to %s, %s\n", e->stagedPath.c_str(), e->finalPath.c_str(),
                                 strerror(errno));
            break;
        }
        e->placed = true;
        e->state = kGone;
        countGone(e);
    }
    if (!locked)
        flock(fd, LOCK_UN);
    if (!failure.empty()) {
        removeGroup(s, data);
        throw std::runtime_error(failure);
    }
}

// The name a chain of links from `path` ends at (`path` itself when it is
// no link). Empty when a link on the way lies in /proc (a descriptor's
// name: /dev/stdout, /dev/fd/N, which stands for whatever the descriptor
// was opened on) or cannot be followed.
std::string linkEnd(const std::string& path)
{
    struct stat st;
    std::string link = path;
    char buf[PATH_MAX];
    for (int hops = 0; lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        std::string folder = folderOf(link);
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        char real[PATH_MAX];
        if (hops == 40 || n <= 0 || !realpath(folder.c_str(), real) || strncmp(real, "/proc/", 6) == 0)
            return std::string();
        buf[n] = 0;
        link = buf[0] == '/' ? std::string(buf) : folder + "/" + buf;
    }
    return link;
}

// A link that is a descriptor's name, never a name of its own to put
// files beside.
bool descriptorName(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && linkEnd(path).empty();
}

// The file an output named by a link leads to, when the output can be
// staged beside that file and renamed onto it like any other: a regular
// file, or none yet (a link made ahead of the run), whose folder and the
// link's both take new files and lie on one file system (the index, staged
// beside the file, goes beside the link, where readers look for it). Empty
// for any other name.
std::string linkedFile(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::string();
    std::string end = linkEnd(path);
    size_t slash = end.rfind('/');
    std::string base = slash == std::string::npos ? end : end.substr(slash + 1);
    if (base.empty() || base == "." || base == ".." ||
        (stat(end.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT))
        return std::string();
    char buf[PATH_MAX];
    if (!realpath(folderOf(end).c_str(), buf))
        return std::string();
    std::string target = std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + base;
    struct stat linkFolder, targetFolder;
    if (stat(folderOf(path).c_str(), &linkFolder) != 0 || stat(buf, &targetFolder) != 0 ||
        linkFolder.st_dev != targetFolder.st_dev || access(folderOf(path).c_str(), W_OK | X_OK) != 0 ||
        access(buf, W_OK | X_OK) != 0)
        return std::string();
    return target;
}

}  // namespace

bool writtenInPlace(const std::string& path)
{
    if (path.empty() || path == "-" || path.find("://") != std::string::npos)
        return true;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && linkedFile(path).empty();
}

bool isStreamOutput(const std::string& path)
{
    if (path == "-" || descriptorName(path))
        return true;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool isStandardOutput(const std::string& path)
{
    if (path == "-")
        return true;
    // A device (a terminal, /dev/null) keeps nothing that two writers
    // could damage.
    struct stat st, out;
    return stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode) && fstat(STDOUT_FILENO, &out) == 0 &&
           st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

std::string fileNamed(const std::string& path)
{
    return path == "-" ? std::string("./-") : path;
}

std::string diskName(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf))
        return buf;
    // A link to no file yet: the file is made where its chain of links
    // ends, as it is for a link to a file, never at the link's own name.
    std::string end = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string chainEnd = linkEnd(path);
        if (!chainEnd.empty())
            end = chainEnd;
    }
    size_t slash = end.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : end.substr(0, slash));
    std::string base = slash == std::string::npos ? end : end.substr(slash + 1);
    if (realpath(dir.c_str(), buf))
        return std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + base;
    return end;
}

std::vector<std::string> indexFilesBeside(const std::string& path)
{
    return indexNamesOf(path);
}

bool sameOutputFile(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && !isStreamOutput(a) && diskName(a) == diskName(b);
}

void checkPartsGivenOnce(const std::string& name, const std::vector<std::string>& parts)
{
    std::map<std::string, const std::string*> seen;
    for (const std::string& part : parts) {
        auto first = seen.emplace(diskName(part), &part);
        if (!first.second)
            throw std::invalid_argument(name + ": partial file " + part + " is given more than once (" +
                                        *first.first->second + "): give each partial file once");
    }
}

namespace {

// What a staged name begins with: ".tmp." and the run's tag with a dot
// after it (no tag where /proc cannot tell one), so that a run killed
// before it could remove its staged files is known by their names.
std::string stagedNameHead()
{
    const std::string& tag = runTag();
    return tag.empty() ? std::string(".tmp.") : ".tmp." + tag + ".";
}

// The index files an output named `base` gets in `folder` (open as `fd`)
// must be ours to replace, or the run would fail only at its end.
void checkIndexNames(int fd, const std::string& folder, const std::string& base)
{
    for (const std::string& index : indexNamesOf(base))
        if (int err = writableOrAbsent(fd, index))
            failOpen(folder + "/" + index, err);
}

// Creates a fresh, empty staging file for `base` in the folder open as `fd`,
// after the run's lock there (`lock`, from folderLock), and returns its
// name; a failure is reported against `named`.
std::string createStagedFile(int fd, FolderLock* lock, const std::string& base, const std::string& named)
{
    std::string head = stagedNameHead();
    std::string name = head + "XXXXXX." + shortName(base, 200, 0);
    const int file = createUniqueFile(fd, name, head.size(), 0666);
    if (file < 0) {
        const int err = errno;
        dropUnusedLock(lock);
        failOpen(named, err);
    }
    close(file);
    return name;
}

// A fresh name in the output's folder for `path`, registered as an output.
std::string stageName(const std::string& path, bool inPlace)
{
    std::string folder = folderOf(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        failOpen(path, EISDIR);
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    HeldFolder* dir = folderOpen(s, folder);
    int fd = dir ? dir->live() : -1;
    if (fd < 0)
        failOpen(path, dir ? EBADF : errno);
    if (int err = writableOrAbsent(fd, base))
        failOpen(path, err);
    checkIndexNames(fd, folder, base);
    Creation creation;
    FolderLock* folderLocked = folderLock(s, dir);
    std::string name = createStagedFile(fd, folderLocked, base, path);
    std::string staged = slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
    addEntry(s, dir, name, base, staged, path, nullptr, folderLocked)->inPlace = inPlace;
    return staged;
}

// For an output named by a link to `target` (linkedFile): a fresh name
// beside the target, put in place by renaming it onto the target (the link
// stays); its companions are staged there too and renamed beside the link.
std::string stageBesideLinkedFile(const std::string& path, const std::string& target)
{
    std::string folder = folderOf(target);
    std::string base = target.substr(target.rfind('/') + 1);
    size_t slash = path.rfind('/');
    std::string linkFolder = folderOf(path);
    std::string linkBase = slash == std::string::npos ? path : path.substr(slash + 1);
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    HeldFolder* dir = folderOpen(s, folder);
    HeldFolder* linkDir = dir ? folderOpen(s, linkFolder) : nullptr;
    int fd = linkDir ? dir->live() : -1;
    int linkFd = linkDir ? linkDir->live() : -1;
    if (fd < 0 || linkFd < 0)
        failOpen(path, linkDir ? EBADF : errno);
    if (int err = writableOrAbsent(fd, base))
        failOpen(path, err);
    checkIndexNames(fd, folder, base);
    checkIndexNames(linkFd, linkFolder, linkBase);
    // Named after the link, not the file: writers take the compression
    // (and anything else an extension tells) from the staged name, and the
    // output is what the name it was given says, as written in place.
    Creation creation;
    FolderLock* folderLocked = folderLock(s, dir);
    std::string name = createStagedFile(fd, folderLocked, linkBase, target);
    Entry* e = addEntry(s, dir, name, base, folder + "/" + name, path, nullptr, folderLocked);
    e->companionDir = linkDir;
    e->companionBase = linkBase;
    return e->stagedPath;
}

}  // namespace

std::string stageOutput(const std::string& path)
{
    refuseWhileHeld(path);
    if (writtenInPlace(path))
        return path;
    std::string target = linkedFile(path);
    return target.empty() ? stageName(path, false) : stageBesideLinkedFile(path, target);
}

std::string outputOfStaged(const std::string& path)
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Entry* e : s.entries)
        if (e->stagedPath == path && e->state != kGone)
            return e->finalPath;
    return path;
}

std::string stagedPathFor(const std::string& path)
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
        const Entry* e = *it;
        if (e->data == e && !e->inPlace && e->finalPath == path && e->state != kGone)
            return e->stagedPath;
    }
    return path;
}

std::string stageInPlaceCompanions(const std::string& path)
{
    refuseWhileHeld(path);
    struct stat st;
    if (!writtenInPlace(path) || path.find("://") != std::string::npos || isStreamOutput(path) ||
        stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return stageName(path, true);
}

std::string stageCompanion(const std::string& staged, const std::string& suffix)
{
    refuseWhileHeld(staged + suffix);
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    Entry* data = findOutput(s, staged);
    if (!data)
        return staged + suffix;
    std::string name = std::string(data->name) + suffix;
    std::string finalName = data->companionBase + suffix;
    std::string finalPath = data->finalPath + suffix;
    if (int err = writableOrAbsent(data->companionDir->live(), finalName))
        failOpen(finalPath, err);
    // The data's name is ours and random: a file already at this name was
    // put there by someone else, and is not written through.
    Creation creation;
    FolderLock* folderLocked = folderLock(s, data->dir);
    int file = name.size() < sizeof data->name
                   ? openat(data->dir->live(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                   : (errno = ENAMETOOLONG, -1);
    if (file < 0) {
        const int err = errno;
        dropUnusedLock(folderLocked);
        failOpen(finalPath, err);
    }
    close(file);
    addEntry(s, data->dir, name, finalName, staged + suffix, finalPath, data, folderLocked)->finalDir =
        data->companionDir;
    return staged + suffix;
}

int openForWriting(const std::string& path)
{
    refuseWhileHeld(path);
    bool staged = false;
    {
        Stage& s = stage();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const Entry* e : s.entries)
            if (e->state != kGone && e->stagedPath == path) {
                staged = true;
                break;
            }
    }
    // Truncated only when it holds bytes: truncating an empty file (a staged
    // name or a shard's part, made empty just before) makes ext4 write its
    // data out when it is closed (its guard for files rewritten in place),
    // and a part removed soon after then frees blocks (a discard on mounts
    // that ask for it): 100,000 parts of a draft assembly's contigs took
    // seconds of system time and minutes of wall.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (staged ? O_NOFOLLOW : O_CREAT), 0666);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

FILE* openOutputStream(const std::string& path, const char* mode)
{
    if (path == "-")
        return stdout;
    int fd = openForWriting(path);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, mode);
    if (!f && fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

int closeOutputStream(FILE* f)
{
    return f == stdout ? fflush(f) : fclose(f);
}

FILE* openStagedFile(const std::string& path, const char* mode)
{
    std::string staged;
    try {
        staged = stageOutput(path);
    } catch (const OutputStageError& e) {
        errno = e.code;
        return nullptr;
    }
    int fd = openForWriting(staged);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, mode);
    if (!f) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        discardOutput(staged);
        errno = err;
    }
    return f;
}

void completeOutput(const std::string& staged)
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    Entry* data = findOutput(s, staged);
    if (!data)
        return;
    markGroup(s, data, kComplete);
    if (!s.deferred)
        commitGroup(s, data);
}

void discardOutput(const std::string& staged)
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (Entry* data = findOutput(s, staged))
        removeGroup(s, data);
}

void holdOutputs()
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deferred = true;
    outputsHeld = true;
}

void deferOutputCommits()
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deferred = true;
    outputsHeld = false;
}

namespace {

// The folders the completed outputs (and their companions) go into, one
// descriptor per folder whatever the names it was reached by (a process's
// two locks on one folder would wait for each other), in the order of
// their device and inode numbers: the order every run takes their locks
// in, so two runs never wait for each other crosswise.
std::vector<int> commitFolders(Stage& s)
{
    std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
    for (Entry* e : s.entries) {
        if (e->data->state != kComplete || e->state == kGone)
            continue;
        for (HeldFolder* folder : {e->dir, e->finalDir, e->companionDir}) {
            const int fd = folder->live();
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0)
                continue;
            std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
            bool known = false;
            for (const auto& f : folders)
                known = known || f.first == id;
            if (!known)
                folders.emplace_back(id, fd);
        }
    }
    std::sort(folders.begin(), folders.end());
    std::vector<int> fds;
    for (const auto& f : folders)
        fds.push_back(f.second);
    return fds;
}

}  // namespace

void commitOutputs()
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Every folder stays locked while the whole set is put in place: a run
    // writing the same outputs at the same time puts its set in place
    // wholly before or wholly after, so the files of one run appear
    // together and the last run's set wins for every file.
    std::vector<int> folders = commitFolders(s);
    for (int fd : folders)
        lockFolder(fd);
    try {
        // A set that cannot be put in place fails the run before any file
        // of it is: none appears, rather than some.
        for (Entry* e : s.entries)
            if (e->data == e && e->state == kComplete) {
                const std::string failure = setCannotFollow(s, e);
                if (!failure.empty())
                    throw std::runtime_error(failure);
            }
        for (Entry* e : s.entries) {
            if (e->data != e || e->state == kGone)
                continue;
            if (e->state == kComplete)
                commitGroup(s, e, true);
            else
                removeGroup(s, e);
        }
    } catch (...) {
        for (Entry* e : s.entries)
            removeStaged(e);
        for (int fd : folders)
            flock(fd, LOCK_UN);
        throw;
    }
    for (int fd : folders)
        flock(fd, LOCK_UN);
}

void discardOutputs()
{
    Stage& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Entry* e : s.entries)
        removeStaged(e);
}

void removeStagedOutputsForExit()
{
    // The lock is never given back: the process is about to end.
    stage().mutex.lock();
    removeStagedOutputsNow();
}

void removeStagedOutputsNow()
{
    // Files being made on other threads are waited for, up to a second (a
    // thread stopped in a debugger must not hold the end for ever).
    removingNow.store(true);
    for (int i = 0; i < 1000 && creating.load() != 0; ++i) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    pid_t self = getpid();
    for (Entry* e = signalList.load(); e; e = e->next)
        if (e->owner == self && e->state.load() != kGone)
            unlinkat(e->dir->live(), e->name, 0);
    // The lock files last, once nothing they keep is left; the process ends
    // and gives up their locks.
    for (FolderLock* l = lockList.load(); l; l = l->next) {
        struct stat st;
        const int dirFd = l->owner == self && l->shown.load() ? l->dir->live() : -1;
        if (dirFd >= 0 && fstatat(dirFd, l->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && isFile(st, l->dev, l->ino))
            unlinkat(dirFd, l->name, 0);
    }
}

std::string partOfOutput(const std::string& output, const std::string& part)
{
    return part == output ? output : output + " (its part " + part + ")";
}

namespace {

// The output name a staged name of the form ".tmp.TAG.XXXXXX.NAME" stands
// for (NAME), with TAG; false for any other name.
bool splitTaggedStagedName(const std::string& name, std::string& tag, std::string& output)
{
    const size_t at = 5;
    size_t tagLength = 0;
    const size_t length = name.compare(0, at, ".tmp.") == 0 ? taggedUniqueNameLengthAt(name, at, tagLength) : 0;
    if (length == 0 || name.size() <= at + length + 1 || name[at + length] != '.')
        return false;
    tag = name.substr(at, tagLength);
    output = name.substr(at + length + 1);
    return true;
}

// True when `output` (the NAME of a staged name) is one of `bases` (the
// staged forms of the outputs' names) or one of them with an index
// suffix: a companion is named after its data's staged name.
bool namesOneOf(const std::string& output, const std::vector<std::string>& bases)
{
    for (const std::string& base : bases) {
        if (output == base)
            return true;
        if (output.size() > base.size() && output.compare(0, base.size(), base) == 0)
            for (const char* s : kIndexSuffixes)
                if (output.compare(base.size(), std::string::npos, s) == 0)
                    return true;
    }
    return false;
}

// Removes `name` in the folder `dirFd` when it is a regular file, never a
// link or folder someone put at such a name (and an empty one, for a lock
// file: `empty`), and no run holds a lock on it: a run that still runs
// keeps its lock file, and a staged file a run of an earlier release held
// locked itself, whatever its tag told.
bool removeUnlockedFile(int dirFd, const std::string& name, bool empty)
{
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool removed = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!empty || st.st_size == 0) &&
                         !runLockHeld(fd) && unlinkat(dirFd, name.c_str(), 0) == 0;
    close(fd);
    return removed;
}

}  // namespace

std::vector<std::string> removeStagedFilesOfEndedRuns(const std::vector<std::string>& outputs)
{
    // Folder to the staged forms of the output names in it; an output
    // named by a link is staged beside the file it names, under the link's
    // name.
    std::map<std::string, std::vector<std::string>> folders;
    for (const std::string& path : outputs) {
        if (path.empty() || writtenInPlace(path))
            continue;
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string target = linkedFile(path);
        folders[folderOf(target.empty() ? path : target)].push_back(shortName(base, 200, 0));
    }
    std::vector<std::string> removed;
    std::map<std::string, bool> ended;  // by tag
    auto endedRun = [&ended](const std::string& tag) {
        auto known = ended.find(tag);
        if (known == ended.end())
            known = ended.emplace(tag, runOfTagEnded(tag)).first;
        return known->second;
    };
    for (const auto& folder : folders) {
        DIR* d = opendir(folder.first.c_str());
        if (!d)
            continue;
        const std::string at = folder.first == "." ? std::string() : folder.first + "/";
        // Tags whose lock file here is held. One found free is tested again
        // for each file: a file listed later may be staged after the test.
        std::set<std::string> lockHeld;
        std::set<std::string> tagsLeft;                              // of staged files that stay here
        std::vector<std::pair<std::string, std::string>> lockFiles;  // name, tag
        while (const dirent* e = readdir(d)) {
            std::string name = e->d_name, tag, output;
            if (!splitTaggedStagedName(name, tag, output)) {
                tag = tagOfRunLockFile(name);
                if (!tag.empty())
                    lockFiles.emplace_back(name, tag);
                continue;
            }
            // A run that still runs holds its lock file in the folder of
            // what it staged, whatever its tag tells.
            bool gone = false;
            if (namesOneOf(output, folder.second) && endedRun(tag)) {
                const bool held = lockHeld.count(tag) || runLockFileHeld(dirfd(d), tag);
                if (held)
                    lockHeld.insert(tag);
                gone = !held && removeUnlockedFile(dirfd(d), name, false);
            }
            if (gone)
                removed.push_back(at + name);
            else
                tagsLeft.insert(tag);
        }
        // An ended run's lock file goes with the last of its files here.
        for (const auto& lock : lockFiles)
            if (!tagsLeft.count(lock.second) && endedRun(lock.second) && removeUnlockedFile(dirfd(d), lock.first, true))
                removed.push_back(at + lock.first);
        closedir(d);
    }
    return removed;
}
