#ifndef ALGO_ALGO_PARTIALRUN_H
#define ALGO_ALGO_PARTIALRUN_H

// What a partial file of a `--shard` run says about the run that wrote it,
// for the `--merge` runs that join such files: the command line its header
// keeps (Algo::commandLine: the driver's words, then "--algo NAME" and the
// algorithm's words) read back into the algorithm, the reference, the
// inputs, the shards and the emit mode. PartialRunSet checks a set of parts
// against its first: a part of another algorithm, reference, input set or
// emit mode is refused, and the regions no part covers are reported in one
// warning (the parts cannot say how many there were: a shard left out on
// purpose looks the same as a part lost).
//
// The words are split at blanks; a name holding a blank is one word in
// double quotes, each '"' and '\' of it behind a backslash (as a header's
// CommandLine value is quoted), where a line records the run itself
// (evidenceRunText); a header's command line keeps the words as given.

#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/interval.h"

struct PartialRun {
    std::string algorithm;            // the word after "--algo"; empty when no command line was found
    std::string reference;            // -r / --reference
    std::vector<std::string> inputs;  // -i / --input, by file name (folders may differ between machines)
    std::vector<std::string> shards;  // --shard values
    bool intervals = false;           // --interval given: the parts cover the intervals, not the contigs
    std::string intervalName;         // its value ("given" where it was not recorded)
    std::string emitMode;             // --emit_mode, "" when not given
    // What the evidence files of TNsv add to the words (--input_digest after
    // each -i, --interval_digest): each input's size and the MD5 of its
    // header text as "SIZE:HEX" (SIZE -1 when unknown), and the MD5 of the
    // run's intervals as it used them. Empty when not recorded.
    std::vector<std::string> inputDigests;
    std::string intervalDigest;
    // The inputs as the words of the run's command line name them, where
    // that differs from `inputs` (a name holding a blank is cut at it, as
    // the run lines of earlier releases recorded it); empty otherwise.
    std::vector<std::string> wordInputs;

    // Reads a command line as Algo::commandLine writes it; false when it
    // holds no "--algo".
    bool parse(const std::string& commandLine);
};

class PartialRunSet {
public:
    // `caller` names the merging algorithm in messages ("Genotyper").
    // Without `inputsByName` the parts' inputs are not compared here: the
    // caller compares them by content (every part records each input's size
    // and header digest, so the same file through a link or under another
    // name is the same input).
    explicit PartialRunSet(const std::string& caller, bool inputsByName = true)
        : caller(caller), inputsByName(inputsByName)
    {}

    // Adds the part at `path`, whose header kept `run`; throws
    // std::invalid_argument "CALLER: partial file P ... : give the partial
    // files of ..." when it was written by another algorithm or by a run
    // over another reference, other inputs or with another emit mode than
    // the first part (the inputs by name, unless the caller compares them).
    void add(const std::string& path, const PartialRun& run);

    // The regions of `contigs` (name, length) that no part's shards cover,
    // as "chr1:6001-12000" texts; none when a part came from a run without
    // --shard or with --interval (its extent is not in its header).
    std::vector<std::string> gaps(const std::vector<std::pair<std::string, long>>& contigs) const;

    // Prints one warning naming the first gaps, when there are any.
    void warnGaps(const std::vector<std::pair<std::string, long>>& contigs) const;

private:
    [[noreturn]] void refuse(const std::string& path, const std::string& what, const std::string& sameWhat) const;

    std::string caller;
    bool inputsByName;
    std::string firstPath;
    PartialRun first;
    bool any = false;
    bool wholeExtent = false;  // some part's extent is unknown
    RegionMap covered;
};

#endif
