// VCF text: the header lines, then each data line split into its columns
// and its INFO and per-sample FORMAT fields walked.

#include <cstring>
#include <vector>

#include "fuzz/fuzztarget.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

// Takes the offset returned by the header parse as the start of the data lines. Each line that
// parse() accepts is walked with field iterators until their index turns negative, while one that
// it refuses is skipped.
TV_FUZZ_TARGET(vcf)
{
    VCFHeader header;
    size_t at = header.parse(reinterpret_cast<const char*>(data), size);
    header.getContigs();
    header.uniquifySamples();
    const char *number, *type, *description;
    header.getInfo("DP", number, type, description);
    header.getFormat("GT", number, type, description);
    header.toString();

    static std::vector<char> line;
    const int samples = static_cast<int>(std::min<size_t>(header.samples.size(), 8));
    while (at < size) {
        const char* begin = reinterpret_cast<const char*>(data) + at;
        const char* nl = static_cast<const char*>(memchr(begin, '\n', size - at));
        size_t len = nl ? static_cast<size_t>(nl - begin) + 1 : size - at;
        at += len;
        // The input is const and its last line may lack a newline, so each line is copied to
        // writable memory and closed with a NUL.
        line.assign(begin, begin + len);
        line.push_back('\0');
        VCFLine v;
        if (v.parse(line.data()) != 0)
            continue;
        size_t sum = v.hasFixedColumns() + v.posIsWholeNumber();
        for (VCFFieldIterator it(&v, -1); it.index >= 0; it.next())
            sum += static_cast<size_t>(it.keyLength + it.valueLength);
        // The bound is inclusive: two header samples give indexes 0, 1 and 2, and ten give 0 to 8
        // through the cap.
        for (int s = 0; s <= samples; ++s) {
            for (VCFFieldIterator it(&v, s); it.index >= 0; it.next())
                sum += static_cast<size_t>(it.keyLength + it.valueLength);
        }
        (void)sum;
    }
    return 0;
}
