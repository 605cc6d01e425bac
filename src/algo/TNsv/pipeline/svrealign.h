#ifndef ALGO_TNSV_PIPELINE_SVREALIGN_H
#define ALGO_TNSV_PIPELINE_SVREALIGN_H

// The external aligner of the structural-variant pipeline. The user's
// command is run by /bin/sh as a script of its own, never pasted together
// with our paths: the reference path is the script's first argument ("$1",
// added after the command unless the command places "$1" itself), the
// FASTQ is its standard input and the SAM its standard output, both opened
// by us. A command that cannot start, exits non-zero or dies by a signal is
// an error that names the command, the status and the last lines of what
// the aligner wrote to its standard error. Its output must be SAM on the
// reference's contigs: anything else ends the run naming the command and
// the line.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tnsv {

// Whether the command is empty or blanks only: such a command is refused
// ("--sv_map_cmd is empty"), since the script would run the reference.
bool blankCommand(const std::string& command);

// The most SAM text the aligner may write for a FASTQ of fastqBytes over a
// reference of `contigs` contigs: 16 MiB, 64 bytes per FASTQ byte (every
// read with its name, bases and qualities, many times over for secondary
// and supplementary lines) and 1 KiB per contig (its @SQ line). An aligner
// writing without end is stopped there.
inline uint64_t alignerOutputBound(uint64_t fastqBytes, size_t contigs)
{
    return (uint64_t(16) << 20) + 64 * fastqBytes + 1024 * uint64_t(contigs);
}

// Runs the aligner and waits for it, in a process group of its own that
// is killed when the call returns or throws, and by the run's end
// (childgroups.h). Its standard output is copied into samPath, at most
// maxSamBytes of it, until the shell has ended (a job the script left in
// the background, holding the output open, is killed with the group, never
// waited for). errPath empty: its standard error is ours; else it
// goes to that file. Throws std::runtime_error "Error in realigning" and,
// on the next line, command + status (+ the tail of errPath) on failure, also when the
// output passes the bound; std::invalid_argument for a blank command and
// for one whose program is the reference (commandRunsReference).
void runAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, const std::string& errPath, uint64_t maxSamBytes = UINT64_MAX);

// The realignment's line in the run's report: "1 sequence sent, 1 returned
// unmapped", "5 sequences sent, 3 mapped, 2 returned unmapped", "4
// sequences sent, none returned".
std::string realignReportText(size_t sent, size_t mapped, size_t unmapped);

// The last `lines` lines of a file, at most 4096 bytes of it.
std::string fileTail(const std::string& path, int lines);

}  // namespace tnsv

#endif
