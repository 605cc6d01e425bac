// The .fai loader, then fetches at both ends of every contig it lists from
// a small FASTA whose lines the index may describe wrongly.

#include <algorithm>
#include <stdexcept>

#include "fuzz/fuzztarget.h"
#include "readdata/reference/fahandle.h"

namespace {

const char kFasta[] = ">chr1 first\nACGTACGTAC\nGTACGTACGT\nAC\n"
                      ">chr2\r\nacgtnnnnAC\r\nGT\r\n"
                      ">chr3\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\nA\n";

}  // namespace

TV_FUZZ_TARGET(fai)
{
    static const std::string fasta =
        fuzzInputFile("ref.fa", reinterpret_cast<const uint8_t*>(kFasta), sizeof kFasta - 1);
    fuzzInputFile("ref.fa.fai", data, size);
    try {
        FAHandle ref(fasta.c_str());
        FAHandle copy(ref);
        char buf[1100];
        for (const std::string& name : ref.table()->names) {
            const FaiEntry* e = ref.entry(name.c_str());
            if (!e)
                continue;
            uint32_t len = e->length;
            ref.fetch(name.c_str(), 0, std::min<uint32_t>(len, 1000), buf);
            ref.fetch(name.c_str(), len > 1000 ? len - 1000 : 0, len, buf);
            copy.fetch(name.c_str(), len, len + 10, buf);
            copy.fetch(name.c_str(), len / 2, len / 2 + 7, buf);
        }
    } catch (const std::invalid_argument&) {
        // "Invalid input file ...": a refused index ends the run with that message.
    }
    return 0;
}
