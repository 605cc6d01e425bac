#ifndef ALGO_CNV_TEXTOUTPUT_H
#define ALGO_CNV_TEXTOUTPUT_H

// The text outputs of the copy-number code (read-count tables, segment
// files, matrix and list dumps, .het files, TNcnv's result tables): each
// is written under a staged name (base/outputstage.h) and appears only when
// whole, and a failure is reported with the error that caused it (a full
// disk, not whatever a later call left in errno).

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/outputstage.h"

// Flushes and closes `f`: 0, or the error number of the failure (a write
// the stream had buffered fails again at the flush and names its cause; a
// stream whose error flag an earlier write set without one reads EIO).
int closeWrittenStream(FILE* f);

// Throws std::runtime_error "CNV: Failed to open file PATH: REASON" (or
// "close") with the text of `err`.
[[noreturn]] void failTextOutput(const std::string& path, bool opening, int err);

// Writes the output `path` by `write(FILE*)`, staged, and completes it;
// throws std::runtime_error "CNV: Failed to open file PATH: REASON" or
// "CNV: Failed to close file PATH: REASON" (the file removed), and lets
// what `write` throws through after removing the file.
template <class Write>
void writeTextOutput(const std::string& path, Write write)
{
    FILE* f = openStagedFile(path);
    if (!f)
        failTextOutput(path, true, errno);
    try {
        write(f);
    } catch (...) {
        fclose(f);
        discardOutput(path);
        throw;
    }
    const int err = closeWrittenStream(f);
    if (err != 0) {
        discardOutput(path);
        failTextOutput(path, false, err);
    }
    completeOutput(path);
}

#endif
