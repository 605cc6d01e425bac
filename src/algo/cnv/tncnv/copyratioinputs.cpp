#include "algo/cnv/tncnv/copyratioinputs.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/cnv/segmentfile.h"
#include "base/redact.h"

std::vector<const IntervalEntry*> orderTargetsByContigs(const std::vector<const IntervalEntry*>& records,
                                                        const std::vector<Contig>& contigs)
{
    // The first record of each contig's first run: a contig met again after
    // another keeps its first index.
    std::map<std::string, size_t> firstIndex;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i == 0 || strcmp(records[i]->contig, records[i - 1]->contig) != 0)
            firstIndex.emplace(records[i]->contig, i);
    }
    std::vector<const IntervalEntry*> list;
    list.reserve(records.size());
    for (const Contig& c : contigs) {
        auto found = firstIndex.find(c.name);
        if (found == firstIndex.end())
            continue;
        for (size_t i = found->second; i < records.size() && strcmp(records[i]->contig, c.name) == 0; ++i)
            list.push_back(records[i]);
    }
    return list;
}

namespace {

class TableCopyRatioInputs : public CopyRatioInputs {
public:
    void loadTangentNormal(const std::string& path) override
    {
        try {
            matrix = readTargetCountFile(path, true);
        } catch (const std::invalid_argument& e) {
            // The reader's own texts name no file; a missing file reads as
            // an empty table.
            matrix.reset();
            throw std::invalid_argument("Failed to load tangent normal input file. " + redactSecrets(path) + ": " +
                                        e.what());
        }
        if (!matrix)
            throw std::invalid_argument("Failed to load tangent normal input file. " + redactSecrets(path));
        kept.clear();
        values.clear();
        segmentation.reset();
    }

    bool loaded() const override { return matrix != nullptr; }

    const std::vector<std::string>& sampleNames() const override
    {
        static const std::vector<std::string> none;
        return matrix ? matrix->sampleNames : none;
    }

    bool selectTargets(const std::vector<Contig>& contigs, const std::string& tumorSample) override
    {
        int column = -1;
        const std::vector<std::string>& names = sampleNames();
        for (size_t j = 0; j < names.size(); ++j) {
            if (names[j] == tumorSample)
                column = static_cast<int>(j);
        }
        if (column < 0)
            return false;
        kept = orderTargetsByContigs(matrix->targets, contigs);
        matrix->selectTargets(kept);
        std::unique_ptr<double[]> tumor = matrix->column(column);
        values.assign(tumor.get(), tumor.get() + kept.size());
        return true;
    }

    bool loadSegments(const std::string& tumorSample, const std::string& cnvPath) override
    {
        // A file that cannot be opened gives no segments; a malformed row,
        // another sample's rows or rows off the targets throw the reader's
        // own texts.
        try {
            segmentation = readSegmentFile(tumorSample, cnvPath, kept, values.data());
        } catch (const std::invalid_argument&) {
            segmentation.reset();
        }
        return segmentation != nullptr;
    }

    const std::vector<const IntervalEntry*>& targets() const override { return kept; }
    const std::vector<double>& tumorValues() const override { return values; }
    Segments* segments() override { return segmentation.get(); }

private:
    std::unique_ptr<TargetWeightMatrix> matrix;
    std::vector<const IntervalEntry*> kept;
    std::vector<double> values;
    std::unique_ptr<Segments> segmentation;
};

}  // namespace

std::unique_ptr<CopyRatioInputs> makeCopyRatioInputs()
{
    return std::unique_ptr<CopyRatioInputs>(new TableCopyRatioInputs());
}
