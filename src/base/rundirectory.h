#ifndef BASE_RUNDIRECTORY_H
#define BASE_RUNDIRECTORY_H

// The run's private directory for temporary files. The driver makes exactly
// one per run at set-up (mkdtemp: mode 0700, a name nobody had) and removes
// it with everything in it when the run ends, whether it succeeds, fails or
// is interrupted (see runexit.h); only a hard crash leaves it, and the crash
// report names it, or SIGKILL: the driver puts its run tag (runtag.h) in
// the name and holds a lock on the folder while it lives (runtag.h), and
// removeEndedRunFolders lets a later run remove it.
// Everything else only asks the current run directory for files:
// createFile makes a fresh file exclusively inside it (never through a
// link, never a name that already existed), so nobody else can see, plant
// or replace what a run writes there. Programs without a driver run (tests,
// benchmarks) get a process-wide directory under $TMPDIR (or /tmp) on first
// use, removed when the program exits normally.
//
// The descriptors of a directory stay open until the process ends: the
// removal may run in a signal handler at any moment, and must never act on a
// descriptor number that was closed and reused (by a script of the run too:
// see heldfolder.h). A removal first stops new
// files and waits for those being created on other threads, so workers
// still writing when a run fails cannot leave the folder behind.

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/heldfolder.h"

class RunDirectory {
public:
    RunDirectory() = default;
    // Removes the directory when this object made one.
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    // Makes the directory from `pattern`, whose last six characters are
    // "XXXXXX", and makes it the process's current run directory. False with
    // errno set when it cannot be made.
    bool create(const std::string& pattern);
    const std::string& path() const { return path_; }

    // A fresh, empty file in the directory, created exclusively with mode
    // 0600 and named `name` (cut short) with "_" and six random characters
    // inserted before its last `suffixLength` characters. Returns its
    // descriptor, open for reading and writing (close-on-exec; the caller
    // closes it), and sets `path`. Throws std::runtime_error "Failed to
    // create temporary file in DIR: REASON" when the file cannot be made.
    int createFile(const std::string& name, size_t suffixLength, std::string& path);

    // Removes everything inside and the directory itself, but for what is
    // mounted inside it; it is no longer the current one.
    void remove();

    // The driver's run directory while a run has one, else the process-wide
    // fallback (made on first use; createFile reports when it could not be).
    static RunDirectory& current();
    // Removes the current directory and its content, using only
    // async-signal-safe calls: for exits that cannot unwind.
    static void removeCurrentNow();

    // The run directories that runs which have ended left (a run killed by
    // SIGKILL cannot remove its own): every folder named `prefix`'s last
    // component, a run tag (runtag.h) whose run no longer runs, "." and
    // six letters or digits, in `prefix`'s folder, whose lock no run holds,
    // removed with everything in it (never through a link, never into what
    // is mounted inside it: another file system or a bind mount). Returns
    // the folders removed, each with a '/' after it; what was left because
    // it is mounted (the mount inside, with how many more, or the folder
    // when it is itself mounted there) goes to `leftMounted`.
    static std::vector<std::string> removeEndedRunFolders(const std::string& prefix,
                                                          std::vector<std::string>& leftMounted);

private:
    enum State {
        kNone,
        kActive,
        kRemoved
    };

    void removeTree();

    std::string path_;
    HeldFolder parent_;  // held O_PATH
    HeldFolder dir_;
    char name_[256] = {0};
    int createErrno = 0;
    std::atomic<int> state{kNone};
    // Calls of createFile that may be creating a file right now.
    std::atomic<int> creating{0};
};

// Replaces the six characters of `name` at `at` with random letters and
// digits and creates that file in the folder `dirFd` (AT_FDCWD: the current
// one) exclusively: O_CREAT | O_EXCL | O_NOFOLLOW, close-on-exec, `mode`
// less the umask; new letters are drawn while the name exists. Returns the
// descriptor, open for reading and writing, or -1 with errno set.
int createUniqueFile(int dirFd, std::string& name, size_t at, mode_t mode);

// A fresh temporary file in the folder `dirFd`, named `name` cut short with
// "_" and six random characters before its last `suffixLength` characters;
// created like createUniqueFile with mode 0600. Returns the descriptor and
// sets `file` to the name made, or -1 with errno set.
int createTempFileAt(int dirFd, const std::string& name, size_t suffixLength, std::string& file);

// The id of the mount the file or folder open as `fd` lies on, as
// /proc/self/mountinfo numbers mounts: a bind mount of a folder of the same
// file system has the same device but its own id. From statx (kernel 5.8
// on), else from name_to_handle_at (2.6.39 on; that way alone when
// `byHandle`, for tests). False when neither tells it (a file system that
// gives no handles): mounts are then told by their device alone.
// Async-signal-safe.
bool mountIdOf(int fd, unsigned long long& id, bool byHandle = false);

// The text of `name` before its last `keep` characters cut to at most
// `limit` bytes, then those characters: names made from user paths stay
// within the file system's limit and keep their extension.
std::string shortName(const std::string& name, size_t keep, size_t limit);

#endif
