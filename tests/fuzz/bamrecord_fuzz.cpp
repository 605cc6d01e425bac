// BAM: the binary header and each record decoded, validated and walked. The
// input is the uncompressed stream; the target wraps it in BGZF blocks so
// the fuzzer mutates the records, not the compression.

#include <stdexcept>

#include "fuzz/fuzztarget.h"
#include "fuzz/recordwalk.h"
#include "readdata/bam/bamhandle.h"

TV_FUZZ_TARGET(bamrecord)
{
    std::string path = fuzzBgzfFile("in.bam", data, size);
    BamRecord* record = nullptr;
    try {
        BAMImpl bam(path);
        if (bam.open("r") == 0) {
            bam.readHeader();
            while (bam.readRecord(&record) > 0)
                walkRecord(*record, bam.header);
        }
    } catch (const std::runtime_error&) {
        // Damaged files end the read with the catalogue's message.
    }
    freeBamRecord(record);
    return 0;
}
