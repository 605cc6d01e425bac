#ifndef ALGO_METRICS_REFSEQGENELIST_H
#define ALGO_METRICS_REFSEQGENELIST_H

// The genes and coding transcripts of a RefSeq gene table (the 16-column
// refGene layout), loaded once for the coverage metrics and then only
// queried: which transcripts, and so which genes, have an exon overlapping a
// span. Only transcripts whose coding ends are "incmpl" or "cmpl" and whose
// coding region is not empty enter the list; genes are numbered in the order
// they first receive such a transcript.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"

struct RefSeqGene;

struct RefSeqTranscript {
    std::string name;
    std::string contig;
    int32 txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
    std::vector<int32> exonStarts, exonEnds, exonFrames;
    int cdsStartStat = 0, cdsEndStat = 0;
    RefSeqGene* gene = nullptr;
};

struct RefSeqGene {
    int32 index = -1;
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;
};

// A comma list of decimal numbers, every piece read (an empty one as 0);
// cuts `text` in place. The number of values.
int parseIntList(char* text, std::vector<int32>& out);

class RefSeqGeneList {
public:
    // Reads the table; false after printing the problem on standard error.
    // With `contigs` (the reference's lengths, by name) a transcript on
    // another contig, or reaching past its contig's end, is refused.
    bool load(const std::string& path, const std::map<std::string, uint32>* contigs = nullptr);
    // The transcripts of `contig` with an exon overlapping [start, end), in
    // file order.
    bool findTranscripts(const std::string& contig, int64 start, int64 end,
                         std::vector<const RefSeqTranscript*>& out) const;
    // Their genes, each once, or once per transcript with `countMultiple`.
    bool geneIntervals(const std::string& contig, int64 start, int64 end, std::vector<const RefSeqGene*>& out,
                       bool countMultiple) const;

    size_t geneCount() const { return geneTable.size(); }
    const RefSeqGene& gene(size_t index) const { return *geneTable[index]; }

private:
    std::map<std::string, std::vector<std::unique_ptr<RefSeqTranscript>>> byContig;
    std::map<std::string, std::unique_ptr<RefSeqGene>> genes;
    std::vector<RefSeqGene*> geneTable;
};

#endif
