// BGZF: block headers, inflation, the CRC and size trailer, and seeks back
// to an offset that was handed out.

#include <vector>

#include "fuzz/fuzztarget.h"
#include "readdata/io/bgzfhandle.h"

TV_FUZZ_TARGET(bgzf)
{
    std::string path = fuzzInputFile("in.gz", data, size);
    BGZFHandle in;
    if (in.open(path.c_str(), "r") != 0)
        return 0;
    in.hasEofMarker();
    static std::vector<char> buf(70000);
    int64 second = -1;
    for (int lines = 0;; ++lines) {
        if (lines == 1)
            second = in.seek(0, SEEK_CUR);
        ssize_t got = in.read_until(buf.data(), buf.size(), '\n');
        if (got <= 0)
            break;
    }
    if (second >= 0 && in.error() == 0 && in.seek(second, SEEK_SET) == 0) {
        bool failed = false;
        while (const uint8* v = in.view(100, failed))
            in.consume(v[0] % 100 + 1);
        while (in.read(buf.data(), 1000) > 0) {
        }
    }
    in.close();
    return 0;
}
