// Fuzz target: a whole CRAM file decoded to BAM records (file definition,
// SAM header, containers, compression headers, slices, read features,
// tags and mates), without a reference: the seeds store their bases or
// embed their reference. The first byte sets the switches: bit 0 checks
// CRC-32s, bit 1 generates MD and NM. Failures end the stream with the
// file object's error flags set.

#include <cstdint>
#include <cstdio>

#include "fuzz/fuzztarget.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"

TV_FUZZ_TARGET(cramdecode)
{
    if (size < 2)
        return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (!fp)
        return 0;
    cram_fd* fd = cram_open_stream(fp, "fuzz.cram", "rb");
    if (!fd) {
        fclose(fp);
        return 0;
    }
    cram_set_option(fd, CRAM_OPT_IGNORE_CRC32, !(data[0] & 1));
    cram_set_option(fd, CRAM_OPT_DECODE_MD, (data[0] >> 1) & 1);
    BamRecord* b = nullptr;
    for (int n = 0; n < 1000000 && cram_next_bam_record(fd, &b) >= 0; n++) {
    }
    freeBamRecord(b);
    cram_close(fd);
    return 0;
}
