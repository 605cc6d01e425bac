#ifndef BASE_RUNTAG_H
#define BASE_RUNTAG_H

// Which process made a file, told by its name alone. A run killed with
// SIGKILL (or by a machine's end) leaves its hidden staged outputs and its
// run directory behind, since no handler of its own runs; the names of
// both carry this process's run tag, so a later run writing the same
// outputs can tell the leftovers of an ended run from the files of one
// that still runs, and remove only those (outputstage.h, rundirectory.h).
//
// The tag is "PID-START-HOST": the process id, the process's start time
// (clock ticks after boot, /proc/PID/stat, as the boot clock outside any
// time namespace counts them) and twelve hex digits of a hash
// of the machine's boot id and the process's PID namespace. The start time
// tells a process that reused the PID from the run; the host part keeps a
// run on another machine sharing the folder (NFS) or in another container
// from being judged by PIDs that mean something else there. Nothing is
// judged when any of it cannot be read: such a run gets an empty tag, and
// a tag of another host or namespace is never taken for an ended run.
//
// A name alone can mislead (a start time read wrong, a tag copied), so a
// run also holds a lock while it lives: on its run directory, and in each
// folder it stages outputs in, on one empty lock file of its own there
// (".tmp.TAG.lock", holdRunLockFile), for as long as it has files staged
// in that folder. A run so holds one descriptor per folder, however many
// outputs it stages. The lock goes with the process, however it ends. A
// sweep takes what it finds for an ended run's only when its tag says so
// and nothing holds the lock that keeps it (runLockHeld,
// runLockFileHeld); a lock file of an ended run goes like its other
// leftovers.

#include <string>
#include <sys/types.h>

// This process's tag, made once per process (a forked child makes its
// own); empty when /proc does not tell the start time, boot id or PID
// namespace.
const std::string& runTag();

// The length of the run tag that `name` holds at `at`, or 0 when there is
// none there.
size_t runTagLengthAt(const std::string& name, size_t at);

// The length of "TAG.XXXXXX" at `at` of `name`: a run tag, a dot and the
// six letters or digits mkstemp and mkdtemp put in a unique name, as the
// staged outputs and run directories of a run are named; 0 when that is
// not there. The tag's own length goes to `tagLength`.
size_t taggedUniqueNameLengthAt(const std::string& name, size_t at, size_t& tagLength);

// True only when the run of `tag` (a tag made on this host and PID
// namespace) has ended: no process has its PID, the process that has it
// is a zombie, or it started more than one clock tick before or after the
// tag's start (a reused PID; a start read across a time namespace may be
// one tick off, and is the run's own). False for
// this process, for a run that may still run, for another host's tag and
// for what is no tag, or not one written as runTagOf writes it (a number
// with a leading zero).
bool runOfTagEnded(const std::string& tag);

// Takes the run's lock on the file or folder open as `fd`, without
// waiting: an open file description lock (fcntl F_OFD_SETLK) on one byte
// far past any data, a write lock where `fd` is open for writing, else a
// read lock. It lasts while the descriptor (or a copy of it) is open, and
// leaves the file's data ranges and its flock to whoever writes it. False
// when none can be had (the sweeps then judge by the tag alone).
bool holdRunLock(int fd);

// True when another open of the file or folder `fd` is open on holds the
// run's lock on it: a run that still runs, whatever its name's tag says.
// Tested without waiting or taking it. False when nothing holds it, or no
// lock can be tested here.
bool runLockHeld(int fd);

// The name of the lock file the run of `tag` keeps in a folder it stages
// outputs in: ".tmp.TAG.lock". No staged output's name has this form (its
// tag is followed by six letters or digits and a dot).
std::string runLockFileName(const std::string& tag);

// The tag of a lock file's name (runLockFileName), or of the name such a
// file is made under before it is put in place (that name and ".new");
// empty for any other name.
std::string tagOfRunLockFile(const std::string& name);

// Makes this run's lock file in the folder open as `dirFd` and holds its
// lock (holdRunLock): the file appears at its name already locked, made
// under another name and linked into place, so that no sweep ever finds it
// there unlocked while the run lives. Where the folder takes no hard link
// (exFAT, FAT, some network shares) it is created exclusively at its name
// and locked at once. Returns its descriptor (close-on-exec), or -1 with
// errno when none can be made: the folder takes no new file, the file
// system has no such locks, or a file is already at the name (never this
// run's: it is left as it is, EEXIST). The sweeps then judge the run's
// files by their tags alone.
int holdRunLockFile(int dirFd);

// True when the lock file of the run `tag` in the folder `dirFd` is there
// and its lock held: the run still runs and keeps what it staged there.
// True also for one there that cannot be opened to be tested.
bool runLockFileHeld(int dirFd, const std::string& tag);

// The tag of the process `pid` as it would make it, for tests; empty when
// its start time cannot be read.
std::string runTagOf(pid_t pid);

#endif
