#ifndef READDATA_VCFSPLITWRITER_H
#define READDATA_VCFSPLITWRITER_H

// A multi-sample call set written as one sites-only main file plus one file
// ("child") per group of samples, linked by a record number. The main file
// has the site columns of every record with "RECID=n;" put in front of INFO;
// each child has CHROM, POS, five full stops, "RECID=n" as its only INFO,
// FORMAT and the sample columns of its group. Shards are appended as by the
// GVCFWriter; only the copy of a part is split. Clones are plain GVCFWriters,
// since shards write unsplit parts.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/gvcfwriter.h"

class VCFSplitWriter : public GVCFWriter {
public:
    explicit VCFSplitWriter(const std::string& name) : GVCFWriter(name) {}
    ~VCFSplitWriter() override;

    using GVCFWriter::open;
    // Opens the main output with its index, then one child per group (map
    // order) on the group's key with its own index. Every sample position
    // belongs to at most one group.
    void open(const std::string& path, const std::map<std::string, std::vector<int>>& groups);
    // Main: the header without samples; each child: its group's samples in
    // header order.
    void writeHeader(VCFHeader& header) override;
    void copy(IOHandle* part, GenomeIndex::ContigIndex* ci) override;
    void close() override;

    std::vector<std::string> groupPaths;
    // Per header sample: the child's index, -1 for none, kLastInGroup on the
    // highest sample position of each group.
    std::vector<int32_t> sampleToChild;
    std::vector<VCFWriter*> children;
    int32_t recordId = 0;

    static constexpr int32_t kLastInGroup = 1 << 30;

private:
    void followContig(GenomeIndex::ContigIndex* ci);
    int64_t recordPos(const char* text, size_t n) const;
    int64_t splitRecord(const char* text, size_t n, size_t& refLen);
    bool writeSplit(int64_t start, int64_t end);

    std::string line_;
    std::string main_;
    std::vector<std::string> childLines_;
};

#endif
