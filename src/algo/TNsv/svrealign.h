#ifndef ALGO_TNSV_SVREALIGN_H
#define ALGO_TNSV_SVREALIGN_H

// The external aligner of the structural-variant pipeline. The user's
// command is run by /bin/sh as a script of its own, never pasted together
// with our paths: the reference path is the script's first argument ("$1",
// added after the command unless the command places "$1" itself), the
// FASTQ is its standard input and the SAM its standard output, both opened
// by us. A command that cannot start, exits non-zero or dies by a signal is
// an error that names the command, the status and the last lines of what
// the aligner wrote to its standard error.

#include <string>

namespace tnsv {

// The script /bin/sh runs for `command`.
std::string alignerScript(const std::string& command);

// Runs the aligner and waits for it. errPath empty: its standard error is
// ours; else it goes to that file. Throws std::runtime_error "Error in
// realigning: " + command + status (+ the tail of errPath) on failure.
void runAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, const std::string& errPath);

// The last `lines` lines of a file, at most 4096 bytes of it.
std::string fileTail(const std::string& path, int lines);

}  // namespace tnsv

#endif
