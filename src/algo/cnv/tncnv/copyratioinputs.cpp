/*
 * Loads a table of copy ratios, narrows it to the targets on the given contigs, and reads a
 * segmentation over them. The calls build on each other: loadTangentNormal fills the matrix,
 * selectTargets derives the kept targets, their line numbers and the tumor values from it, and
 * loadSegments reads against those three lists. Loading another table clears all that was derived
 * from the old one.
 */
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
    // Only the start of a run is offered to the map, and emplace leaves an existing entry alone.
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
        // Stops at the first record on another contig. Records on chr2, chr1, chr1, chr2 with
        // contigs chr1, chr2 give the records at indexes 1, 2, 0, and the last one is left out.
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
            matrix = readTargetCountFile(path, true, TableValues::CopyRatios, &rowLines);
        } catch (const std::invalid_argument& e) {
            // After this failure loaded() is false, even when an earlier table had been read.
            matrix.reset();
            throw std::invalid_argument(std::string("Failed to load tangent normal input file.\n") + e.what());
        }
        tablePath = path;
        kept.clear();
        keptLines.clear();
        values.clear();
        segmentation.reset();
    }

    bool loaded() const override { return matrix != nullptr; }

    const std::vector<std::string>& sampleNames() const override
    {
        // Lets the method return a reference before a table is loaded.
        static const std::vector<std::string> none;
        return matrix ? matrix->sampleNames : none;
    }

    bool selectTargets(const std::vector<Contig>& contigs, const std::string& tumorSample) override
    {
        int column = -1;
        const std::vector<std::string>& names = sampleNames();
        for (size_t j = 0; j < names.size(); ++j) {
            // The scan runs to the end, so the last column wins if a name is repeated.
            if (names[j] == tumorSample)
                column = static_cast<int>(j);
        }
        // This also covers the case of no table, as sampleNames is then empty, so the matrix is
        // not null below. Nothing has been changed yet at this point.
        if (column < 0)
            return false;
        // Line numbers are keyed by target pointer because ordering by contig changes the
        // positions.
        std::map<const IntervalEntry*, int> lineOf;
        for (size_t i = 0; i < matrix->targets.size() && i < rowLines.size(); ++i)
            lineOf.emplace(matrix->targets[i], rowLines[i]);
        kept = orderTargetsByContigs(matrix->targets, contigs);
        std::map<std::string, uint32_t> lengths;
        for (const Contig& c : contigs)
            lengths.emplace(c.name, c.length);
        keptLines.clear();
        for (const IntervalEntry* t : kept) {
            keptLines.push_back(lineOf[t]);
            // The lookup finds an entry for each kept target, as only targets on these contigs are
            // kept. A target may end exactly at the contig's length: with 1000 bases, an end of
            // 1000 passes and 1001 throws.
            const uint32_t length = lengths[t->contig];
            // A table of another build of the reference: its segments would
            // reach past the contig.
            if (t->end > length)
                throw std::invalid_argument("Failed to load tangent normal input file.\n" + redactSecrets(tablePath) +
                                            " at line " + std::to_string(keptLines.back()) + ": target " + t->name +
                                            " (" + t->contig + ":" + std::to_string(t->start + 1ull) + "-" +
                                            std::to_string(t->end) + ") lies past the end of contig " + t->contig +
                                            " (" + std::to_string(length) + " bases)");
        }
        // The rows must be reordered before the column is taken, so that values[i] belongs to
        // kept[i].
        matrix->selectTargets(kept);
        std::unique_ptr<double[]> tumor = matrix->column(column);
        values.assign(tumor.get(), tumor.get() + kept.size());
        return true;
    }

    void loadSegments(const std::string& tumorSample, const std::string& cnvPath) override
    {
        // Dropped before reading, so segments() returns null after a failed read.
        segmentation.reset();
        SegmentTargetsSource source;
        source.path = tablePath;
        source.lines = &keptLines;
        try {
            segmentation = readSegmentFile(tumorSample, cnvPath, kept, values.data(), source);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("Failed to load CNV variant call input file.\n") + e.what());
        }
    }

    const std::vector<const IntervalEntry*>& targets() const override { return kept; }
    const std::vector<double>& tumorValues() const override { return values; }
    // Ownership stays here; the pointer is good until the next loadSegments or successful
    // loadTangentNormal, and null before any segments are read.
    Segments* segments() override { return segmentation.get(); }

private:
    std::unique_ptr<TargetWeightMatrix> matrix;
    std::string tablePath;
    // The table's line of each of its rows, and of each kept target.
    std::vector<int> rowLines;
    // Runs parallel to kept and values, and lets the segment reader name a target's line in the
    // table.
    std::vector<int> keptLines;
    std::vector<const IntervalEntry*> kept;
    std::vector<double> values;
    std::unique_ptr<Segments> segmentation;
};

}  // namespace

std::unique_ptr<CopyRatioInputs> makeCopyRatioInputs()
{
    return std::unique_ptr<CopyRatioInputs>(new TableCopyRatioInputs());
}
