#ifndef BASE_HELDFOLDER_H
#define BASE_HELDFOLDER_H

// A folder the process keeps open by descriptor for the whole run (the run
// directory, the folders outputs are staged in), with what the descriptor
// was opened on: its device and inode and its absolute path. Code the run
// hosts (a Python script) runs with the process's rights and may close any
// descriptor, or put another file under its number; the removal of a failed
// run's files through the bare number then left them behind, or acted in a
// folder it never made. live() checks the number still names the folder and
// otherwise opens the folder again by its path, only when that still leads
// to the same folder. Every call is async-signal-safe: a signal handler may
// remove the run's files at any moment.

#include <sys/types.h>

#include <climits>

struct HeldFolder {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[PATH_MAX] = {0};

    // Records the open folder `folderFd` and its absolute path (the path is
    // resolved here; a later change of the working folder does not move
    // it). False (errno set) when the descriptor cannot be examined.
    bool hold(int folderFd, const char* folderPath);
    // A descriptor of the held folder: the one held while it still names
    // the folder, else a new one opened by path (kept for later calls; the
    // old number is left alone, it may be someone else's now); -1 when the
    // folder cannot be reached any more.
    int live();
};

#endif
