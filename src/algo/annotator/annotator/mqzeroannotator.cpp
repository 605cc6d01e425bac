/*
 * Counts the reads of mapping quality 0 at a site. Reads come from the pileup when typeMask is 0
 * or 1 and there is one, otherwise from the read clips with their likelihood rows; with neither
 * source nothing is written.
 */
#include "algo/annotator/annotator/mqzeroannotator.h"

#include <cmath>

#include "algo/annotator/annotator/rawdata.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef MQZeroAnnotator::keyTable[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void MQZeroAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    int total = 0, count = 0;
    uint32_t pos = static_cast<uint32_t>(site.pos);
    if ((site.typeMask == 0 || site.typeMask == 1) && site.pileup) {
        for (const Read* read : *site.pileup) {
            // Stopping here relies on a pileup sorted by start. The end is exclusive: a read from
            // 100 to 110 does not cover 110.
            if (read->pos > pos)
                break;
            if (read->end <= pos)
                continue;
            uint32_t start = read->pos, end = read->end;
            clipToFragment(read, &start, &end);
            // Trimming to the fragment can take the position out of the read, so coverage is
            // tested again.
            if (pos < start || pos >= end)
                continue;
            ++total;
            if (read->mapq == 0)
                ++count;
        }
    } else if (site.readClips) {
        for (size_t j = 0; j < site.readClips->size(); ++j) {
            // A positive NaN marks a read left out of the likelihoods.
            double first = site.likelihoodRow(j)[0];
            if (std::isnan(first) && !std::signbit(first))
                continue;
            ++total;
            if (site.readClips->read(j)->mapq == 0)
                ++count;
        }
    } else {
        return;
    }
    // Without reads the key is absent; MQ0=0 means reads were seen.
    if (total == 0)
        return;
    addInfo(record, "MQ0", "%d", count);
}

Annotator::RawData* MQZeroAnnotator::createRawData(const char* key)
{
    return new SumRawData(key);
}
