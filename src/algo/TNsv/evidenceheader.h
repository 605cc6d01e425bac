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
// ... --shard S ... --algo NAME", as PartialRun reads them; the thread
// count and other settings left out, so the file is the same for any of
// them), whose --shard values say which part of the genome a sharded run
// covered; a merge of parts names every part's shards. A file of the other
// kind, with sample columns or other contigs, of other samples or another
// run, a part given twice or missing, and a file that is no evidence at all
// (a VCF given by mistake) are refused before anything is merged or
// called. A file without the added lines is taken in the header form
// alone: the checks that need them are left out, and one warning says
// which.

#include <string>
#include <utility>
#include <vector>

class VCFHeader;
struct PartialRun;

struct EvidenceHeader {
    std::string kind;  // "data", "mate"; empty when the header has no TNsvEvidence line
    std::string tumor, normal;
    std::string commandLine;  // TNsvRun
    // What the header form itself holds, and the first record.
    std::vector<std::string> samples;                   // the columns after INFO
    std::vector<std::pair<std::string, long>> contigs;  // ##contig lines: name, length (-1 without)
    std::string recordKind;                             // "data", "mate", "other"; empty without records

    bool hasRunLines() const { return !kind.empty(); }
};

// The header lines of an evidence file of `kind` ("data" or "mate").
void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine);

// The TNsvRun text of a run: "driver -r REF -i IN ... --shard S ...
// [--interval given] --algo ALGORITHM".
std::string evidenceRunText(const PartialRun& run);

// Reads the header and the first record; std::runtime_error when the file
// cannot be read.
EvidenceHeader readEvidenceHeader(const std::string& path);

// What the checks of one run left out for files without the TNsv lines;
// warn() prints them in one warning.
struct EvidenceChecksLeftOut {
    std::vector<std::string> withoutRunLines;  // files that lack them
    std::vector<std::string> withoutKind;      // of those, files with no record either
    void warn(const std::string& owner, const std::string& checks) const;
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
// the first part's contigs, and, when every part carries the TNsv lines, of
// the first part's samples and run (reference, inputs), the parts' shards
// in reference order, none given twice and, for runs over whole contigs,
// none missing (a NO_COOR shard holds no evidence and goes anywhere).
// std::invalid_argument naming the part otherwise. Returns the TNsvRun
// text of the merged file (every part's shards), empty when some part
// lacks the TNsv lines: the merged file then has none of them.
std::string requireEvidenceParts(const std::string& owner, const char* kind, const std::vector<std::string>& parts);

// The solver run's evidence against its own run (`ownRun`, its driver
// words, and the reference's contigs): contig lines of the reference with
// its lengths, the inputs of the run by file name (in any order), and
// shards that cover the run unless the run was over intervals, when the
// file says so. std::invalid_argument naming the file otherwise.
void requireSolverEvidence(const std::string& owner, const char* option, const std::string& path,
                           const EvidenceHeader& header, const PartialRun& ownRun,
                           const std::vector<std::pair<std::string, long>>& referenceContigs);

#endif
