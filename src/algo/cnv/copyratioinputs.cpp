/*
 * Answers the set-up questions about the two copy-number files with little reading: the sample
 * names come from the table's header line, and the segment file only has to yield a first line.
 * Names stay in the object until the next table load.
 */
#include "algo/cnv/copyratioinputs.h"

#include <memory>
#include <string_view>

#include "readdata/io/iohandle.h"

namespace {

// The table's header: the line whose first field is "contig"; its columns
// after contig, start, stop and name are the samples.
class HeaderOnlyCopyRatioInputs : public CopyRatioInputs {
public:
    bool loadTangentNormal(const std::string& path) override
    {
        // Cleared before the file is opened, so a failed load leaves no names of an earlier table.
        samples.clear();
        std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
        if (!in)
            return false;
        std::string line;
        for (;;) {
            const ssize_t n = readLine(*in, line);
            if (n <= 0)
                return false;
            std::string_view text = lineText(line);
            if (text.empty() || text[0] == '#')
                continue;
            if (text.substr(0, text.find('\t')) != "contig")
                return false;
            size_t at = 0;
            // With "contig, start, stop, name, S1, S2" columns 4 and 5 give S1 and S2. The test is
            // <= so that a trailing tab still counts as a last, empty column.
            for (int column = 0; at <= text.size(); ++column) {
                size_t tab = text.find('\t', at);
                if (tab == std::string_view::npos)
                    tab = text.size();
                if (column >= 4)
                    samples.emplace_back(text.substr(at, tab - at));
                at = tab + 1;
            }
            return true;
        }
    }

    const std::vector<std::string>& sampleNames() const override { return samples; }

    bool loadSegments(const std::vector<Contig>& contigs, const std::string& tumorSample,
                      const std::string& cnvPath) override
    {
        (void)contigs;
        (void)tumorSample;
        std::unique_ptr<IOHandle> in(openIOHandle(cnvPath.c_str(), "r"));
        if (!in)
            return false;
        std::string line;
        return readLine(*in, line) > 0;
    }

private:
    std::vector<std::string> samples;
};

}  // namespace

std::unique_ptr<CopyRatioInputs> makeCopyRatioInputs()
{
    return std::unique_ptr<CopyRatioInputs>(new HeaderOnlyCopyRatioInputs());
}
