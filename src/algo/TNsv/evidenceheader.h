#ifndef ALGO_TNSV_EVIDENCEHEADER_H
#define ALGO_TNSV_EVIDENCEHEADER_H

// What an evidence file of TNsv says about itself, for the runs that take
// evidence files by name (Somalux's --merge_sv_data, --merge_sv_mate and
// --sv_solver): besides the contig lines, the header holds
// "##TNsvEvidence=data" or "=mate", "##TNsvTumorSample=NAME",
// "##TNsvNormalSample=NAME" (when there is a normal) and "##TNsvRun=" the
// run's reference, inputs and shards as driver words ("driver -r REF -i IN
// ... --shard S ... --algo NAME", as PartialRun reads them; the thread count
// and other settings left out, so the file is the same for any of them),
// whose --shard values say which part of the genome a sharded run covered. A file
// of the other kind, of other samples, a part given twice or missing, and a
// file that is no evidence at all (a VCF given by mistake) are refused
// before anything is merged or called.

#include <string>
#include <vector>

class VCFHeader;

struct EvidenceHeader {
    std::string kind;  // "data", "mate"; empty when the header has no TNsvEvidence line
    std::string tumor, normal;
    std::string commandLine;
};

// The header lines of an evidence file of `kind` ("data" or "mate").
void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine);

// Reads them back; std::runtime_error when the file cannot be read.
EvidenceHeader readEvidenceHeader(const std::string& path);

// std::invalid_argument "OWNER: OPTION PATH is not ... evidence ..." unless
// the header is of `kind` and, when `tumor` is not null, of these samples.
void requireEvidenceFile(const std::string& owner, const char* option, const std::string& path,
                         const EvidenceHeader& header, const char* kind, const std::string* tumor,
                         const std::string* normal);

// The evidence parts of a merge, in the order given: each of `kind`, of the
// first part's samples and run (reference, inputs), and the parts' shards
// in reference order, none given twice, none missing (contigs: the first
// part's contig lines). std::invalid_argument naming the part otherwise.
void requireEvidenceParts(const std::string& owner, const char* kind, const std::vector<std::string>& parts,
                          const VCFHeader& firstHeader);

#endif
