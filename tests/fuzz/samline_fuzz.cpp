// SAM text: the header block and every alignment line.

#include <stdexcept>

#include "fuzz/fuzztarget.h"
#include "fuzz/recordwalk.h"
#include "readdata/bam/samhandle.h"

TV_FUZZ_TARGET(samline)
{
    std::string path = fuzzInputFile("in.sam", data, size);
    BamRecord* record = nullptr;
    try {
        SAMHandle sam(path.c_str());
        sam.open("r");
        sam.readHeader();
        // A parse error (-2) is printed and reading goes on with the next line.
        for (int r; (r = sam.readRecord(record)) != -1;) {
            if (r == 1)
                walkRecord(*record, sam.bamHeader());
        }
    } catch (const std::runtime_error&) {
        // Bad headers are refused with an exception the driver reports.
    } catch (const std::invalid_argument&) {
    }
    freeBamRecord(record);
    return 0;
}
