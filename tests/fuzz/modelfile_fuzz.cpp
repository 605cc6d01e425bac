// Model files (made elsewhere, handed to TNModelApply): the reader layer
// (text form with "#" lines, or raw) and the opening of the envelope with
// the default key. Failures are std::runtime_error with the opening texts;
// anything else is a finding, as is a read outside the blob.

#include <stdexcept>
#include <string>

#include "algo/model/ml/sealedmodel.h"
#include "fuzz/fuzztarget.h"

TV_FUZZ_TARGET(modelfile)
{
    try {
        std::string blob = modelFileEnvelope(std::string(reinterpret_cast<const char*>(data), size));
        openSealedModel(blob);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
