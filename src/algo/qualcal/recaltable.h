#ifndef ALGO_QUALCAL_RECALTABLE_H
#define ALGO_QUALCAL_RECALTABLE_H

// The two file forms of counting tables: the text recalibration table that
// later runs apply (five tables: arguments, quantization map, and counts by
// read group, by quality, and by context and cycle), and the binary partial
// form that sharded runs write and a merge run adds up.

#include <string>
#include <utility>
#include <vector>

class AlignQualBase;

// What a partial table says of the run that wrote it, after its cells: the
// run's command line and contigs (name, length), so that a merge can refuse
// a part of another run and name the regions no part covers. Empty in
// parts written before runs were named in them.
struct PartialTableRun {
    std::string commandLine;
    std::vector<std::pair<std::string, long>> contigs;
};

// Writes `tables` to `path` (nothing for an empty path), as a partial when
// `partial` is set, else as text. The file is staged and appears only when
// the run succeeds. Throws std::runtime_error "Failed to open file ..." or
// "Failed to write to file ...".
void writeRecalTable(AlignQualBase& tables, const std::string& path, bool partial,
                     const PartialTableRun& run = PartialTableRun());

// Adds one partial file into `tables`: its read-group keys, aliases and
// cells; with `first` set the tables take its arguments and read-group
// list first, otherwise the file must have been written with the same
// arguments (hence cell layout) and read-group list, each read group under
// the same key. Every count in the file is checked against the bytes left
// before anything is made. Throws std::invalid_argument naming the file
// when it cannot be opened, is cut short, is malformed or does not match.
// `run` (when given) gets what the file says of its run.
void readPartialTable(AlignQualBase& tables, const std::string& path, bool first, PartialTableRun* run = nullptr);

#endif
