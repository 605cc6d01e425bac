#ifndef ALGO_TNSV_EVIDENCEHEADER_H
#define ALGO_TNSV_EVIDENCEHEADER_H

// What an evidence file of TNsv says about itself, for the runs that take
// evidence files by name (Somalux's --merge_sv_data, --merge_sv_mate and
// --sv_solver). Its own header form holds the contig lines and a column
// line without sample columns, and its lines tell data evidence (rct=,
// type=) from mate evidence (AR=, aprpos=). The files this system writes
// add "##TNsvEvidence=data" or "=mate", "##TNsvTumorSample=NAME",
// "##TNsvNormalSample=NAME" (when there is a normal) and "##TNsvRun=" the
// run's reference, inputs and shards as driver words ("driver -r REF -i IN
// --input_digest SIZE:MD5 ... --shard S ... [--interval NAME
// --interval_digest MD5] --algo NAME", as PartialRun reads them; the thread
// count and other settings left out, so the file is the same for any of
// them): each input's size and the digest of its header tell a file from
// another of its name, the intervals' digest the intervals the run used
// (after --interval_padding), and the --shard values which part of the
// genome or of the intervals a sharded run covered; a merge of parts names
// every part's shards. A file of the other kind, with sample columns or
// other contigs, of other samples or another run, a part given twice or
// missing, and a file that is no evidence at all (a VCF given by mistake)
// are refused before anything is merged or called. Each of the added lines
// that a file has is checked; a file without some of them is taken with
// one warning naming the lines it lacks and the checks left out (a file
// without any is taken in the header form alone).

#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/interval.h"

class VCFHeader;
struct AlgoSettings;
struct PartialRun;

struct EvidenceHeader {
    std::string kind;  // "data", "mate"; empty when the header has no TNsvEvidence line
    std::string tumor, normal;
    std::string commandLine;  // TNsvRun
    // What the header form itself holds, and the first record.
    std::vector<std::string> samples;                   // the columns after INFO
    std::vector<std::pair<std::string, long>> contigs;  // ##contig lines: name, length (-1 without)
    std::string recordKind;                             // "data", "mate", "other"; empty without records

    bool hasKindLine() const { return !kind.empty(); }
    bool hasSampleLines() const { return !tumor.empty() || !normal.empty(); }
    bool hasRunLine() const { return !commandLine.empty(); }
    bool hasAnyLine() const { return hasKindLine() || hasSampleLines() || hasRunLine(); }
    // The added lines a file that has some of them lacks (TNsvNormalSample
    // only when TNsvTumorSample is missing too: a tumor-only run writes no
    // normal line).
    std::vector<std::string> missingLines() const;
};

// The header lines of an evidence file of `kind` ("data" or "mate").
void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine);

// The TNsvRun text of a run: "driver -r REF -i IN ... --shard S ...
// [--interval given] --algo ALGORITHM".
std::string evidenceRunText(const PartialRun& run);

// The content `run` (parsed from the run's own words) cannot show: each
// input's size and header digest, and the name and digest of the
// intervals of `settings`.
void describeRunContent(PartialRun& run, const AlgoSettings& settings);
// This run of `algorithm` as its TNsvRun line describes it: its driver
// words read back, with describeRunContent.
PartialRun describedRun(const AlgoSettings& settings, const std::string& algorithm);

// Whether the words of `run` record each input's size and header digest.
bool hasInputDigests(const PartialRun& run);

// Whether `theirs` names the inputs of `ours` (by file name, in any
// order); a line of an earlier release may name them as the words of the
// command line cut them (`ours.wordInputs`: a name holding a blank cut at
// it).
bool namesTheInputs(const PartialRun& theirs, const PartialRun& ours);

// Why `theirs` is a run over other inputs or intervals than `ours` ("over
// other inputs: its input tumor.bam (123 bytes, header MD5 ...) is none of
// ...", "over the intervals sv.bed (MD5 ...), not the whole genome"); empty
// when it is not. Inputs are compared by size and header digest when both
// record them (in any order; their names may differ), intervals by digest
// when both record it; what the words cannot tell passes.
std::string otherRunContent(const PartialRun& theirs, const PartialRun& ours);

// Reads the header and the first record; std::runtime_error when the file
// cannot be read.
EvidenceHeader readEvidenceHeader(const std::string& path);

// What the checks of one run left out for files without some or all of
// the TNsv lines; warn() prints them, the files without any in one warning
// (`checks` says what is left out for them), each other file in one of its
// own naming the lines it lacks (`runChecks` says what a missing TNsvRun
// leaves out).
struct EvidenceChecksLeftOut {
    std::vector<std::string> withoutRunLines;  // files without any of them
    std::vector<std::string> withoutKind;      // of those, files with no record either
    struct Partial {
        std::string path;
        std::vector<std::string> missing;
        bool noRecord;
        bool normalLine;  // it has TNsvNormalSample (and no tumor line)
    };
    std::vector<Partial> partial;
    void warn(const std::string& owner, const std::string& checks, const std::string& runChecks) const;
};

// std::invalid_argument "OWNER: OPTION PATH is not ... evidence ..." unless
// the file is evidence of `kind` (its TNsvEvidence line, or its first
// record's keys) with no sample columns and, when `tumor` is not null and
// both files say so, of these samples. What the file cannot show is noted
// in `leftOut`.
void requireEvidenceFile(const std::string& owner, const char* option, const std::string& path,
                         const EvidenceHeader& header, const char* kind, const std::string* tumor,
                         const std::string* normal, EvidenceChecksLeftOut& leftOut);

// The evidence parts of a merge, in the order given: each of `kind` and of
// the first part's contigs, and, as far as the parts carry the TNsv lines,
// of the first part's samples and run (reference, inputs by content where
// every part records it and else by name and content, intervals), the
// parts' shards in reference order, none given
// twice and, for runs over whole contigs, none missing (a NO_COOR shard
// holds no evidence and goes anywhere). std::invalid_argument naming the
// part otherwise. Returns which lines the merged file keeps: the TNsvRun
// text (every part's shards; empty when some part lacks the line), and
// whether every part has the kind line and the sample lines.
struct MergedEvidenceLines {
    std::string run;
    bool kind = false;
    bool samples = false;
};
MergedEvidenceLines requireEvidenceParts(const std::string& owner, const char* kind,
                                         const std::vector<std::string>& parts);

// The parts of the run's extent that `run`'s shards leave uncovered: of
// `intervals` (not null for a run over intervals) or of the contigs, as
// "chr1:1001-2000" texts; none for a run without --shard.
std::vector<std::string> uncoveredByShards(const PartialRun& run, const RegionMap* intervals,
                                           const std::vector<std::pair<std::string, long>>& contigs);

// "chr1:1-100 (and 3 more)".
std::string gapsText(const std::vector<std::string>& gaps);

// The solver run's evidence against its own run (`ownRun`, its driver
// words with describeRunContent, its intervals, null without, and the
// reference's contigs): contig lines of the reference with its lengths,
// the inputs of the run (by size and header digest where the file records
// them, else by file name; in any order), the same intervals (by digest),
// and shards that cover the run: the whole genome, or every interval of a
// run over intervals. std::invalid_argument naming the file otherwise.
void requireSolverEvidence(const std::string& owner, const char* option, const std::string& path,
                           const EvidenceHeader& header, const PartialRun& ownRun, const RegionMap* ownIntervals,
                           const std::vector<std::pair<std::string, long>>& referenceContigs);

#endif
