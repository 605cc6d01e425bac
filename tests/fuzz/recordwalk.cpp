// Walks a decoded alignment record the way the readers' callers do.

#include "fuzz/recordwalk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/bam/bamrecord.h"

void walkRecord(BamRecord& record, const BamHeader* header)
{
    // A nonzero result means the record is refused; the calls below run only on records that
    // passed.
    if (record.validate())
        return;
    static std::vector<char> text;
    static std::vector<uint8_t*> fields;
    // Without a header there are no names to measure, so longest stays 0 and toSamText gets a null
    // table.
    const int nNames = header ? header->nTargets : 0;
    size_t longest = 0;
    for (int i = 0; i < nNames; ++i)
        longest = std::max(longest, strlen(header->targetName[i]));
    // Must come before toSamText, which is not told the buffer's size; the bound allows for the
    // longest contig name.
    text.resize(static_cast<size_t>(record.samTextBound(longest)));
    record.toSamText(text.data(), 0, header ? header->targetName : nullptr, nNames);
    record.toSamText(text.data(), 1, header ? header->targetName : nullptr, nNames);
    record.decodeSeq(text.data(), 1);
    record.endOrNext();
    record.queryLength(record.cigar());
    record.referenceLength(record.cigar());
    record.listAux(fields);
    char value[512];
    for (uint8_t* f : fields)
        formatAux(value, sizeof value, f);
    record.findAux("RG");
    // The copy is released through freeBamRecord at the end of the scope.
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> copy(record.dup(), freeBamRecord);
}
