// VarCal's tranches file as ApplyVarCal reads it, and every line of the
// input as an annotation value of a site: any text, any line length.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/tranche.h"
#include "algo/varcal/variantdatum.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(tranches)
{
    const std::string path = fuzzInputFile("in.tranches", data, size);
    try {
        std::string runLine;
        std::vector<Tranche*> list = readTranches(path, &runLine);
        std::vector<std::unique_ptr<Tranche>> owned(list.begin(), list.end());
        tranchesText(list);
    } catch (const std::invalid_argument&) {
        // The reader's texts, with the file and line: ApplyVarCal reports
        // them.
    }
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size;) {
        const char* nl = static_cast<const char*>(memchr(text + at, '\n', size - at));
        const size_t len = nl ? static_cast<size_t>(nl - (text + at)) : size - at;
        // A value ends at ';' or the end of the line: a copy with its end.
        const std::string value(text + at, len);
        double v = 0;
        annotationValue(value.c_str(), static_cast<int>(value.size()), v);
        at += len + 1;
    }
    return 0;
}
