#ifndef BASE_INPUTFILE_H
#define BASE_INPUTFILE_H

// What a run asks of the files it reads, for the driver's checks of a run's
// files (ARCHITECTURE.md, "Files of a run") and for algorithms that open an
// input while they are built. Inputs are read by seeking (indexes, several
// readers of one file, a second pass), so a pipe, a device or a socket is
// refused by name instead of blocking in open or being blamed as damaged;
// the few read once from front to back take a pipe too. One file named
// twice where each file is read once would be read twice.

#include <string>
#include <utility>
#include <vector>

// Why an input that is no regular file (a FIFO, socket or device) is refused.
constexpr char kNotSeekableInput[] = "not a regular file, inputs must be seekable";

// Throws std::invalid_argument "Failed to open PATH: not a regular file,
// inputs must be seekable" (the text of EISDIR for a folder) when `path`
// names an existing local file that is not a regular file once links are
// followed. URLs, missing files and empty names pass: their opener
// reports them. Opens nothing, so a FIFO cannot block it.
void refuseUnseekableInput(const std::string& path);

// True for a descriptor's name (/dev/stdin, /dev/fd/N, /proc/self/fd/N:
// a link that leads through /proc), which names whatever the descriptor was
// opened on, with no folder of its own to hold an index beside it.
bool isDescriptorName(const std::string& path);

// Why an input read once from front to back that is no regular file nor a
// pipe (a device, a socket) is refused.
constexpr char kNotStreamInput[] = "not a regular file or pipe";

// For an input read once from front to back, never sought, rewound or
// opened again (Algo::streamedInputFiles): a pipe or FIFO (`<(...)`) serves
// as well as a file. Throws std::invalid_argument "Failed to open PATH: not
// a regular file or pipe" for a device or socket (a device such as
// /dev/zero would be read without end), the text of EISDIR for a folder.
// URLs, missing files and empty names pass. Opens nothing.
void refuseUnstreamableInput(const std::string& path);

// The first two of `paths` that are one file (same device and inode, by
// whatever names or links), as {later, earlier}; empty strings when there
// are none. URLs, empty names and files that do not exist are skipped.
std::pair<std::string, std::string> inputGivenTwice(const std::vector<std::string>& paths);

// Throws std::invalid_argument "NAME: input file B is given more than once
// (A): give each file once" for the first pair inputGivenTwice finds in a
// list of files an algorithm reads as one set.
void checkInputsGivenOnce(const std::string& name, const std::vector<std::string>& paths);

#endif
