#include "algo/cnv/cnvnative.h"

#include <stdexcept>

#include "base/errfmt.h"
#include "base/programpath.h"

namespace {

// The module's error formats: the catalogue (--query_error_format) lists
// the driver's, so they are entered here too. One variable each, as
// ERROR_FORMAT makes them.
#define MODULE_ERROR_FORMAT(n, text)                                                                                   \
    const char* const cnvModuleErrorFormat##n __attribute__((used, section("err_fmt"))) = text
MODULE_ERROR_FORMAT(1, "%s: Failed to load file %s: %s\n");
MODULE_ERROR_FORMAT(2, "%s: Failed to write to file %s: %s\n");
#undef MODULE_ERROR_FORMAT

}  // namespace

const CnvNative& cnvNative()
{
    // The static's initialisation is the lock; a failure is thrown again on
    // the next call, which tries again.
    static const CnvNative* loaded = [] {
        std::string where, why;
        void* entry = moduleEntry("tv_cnv.so", "tvCnvNative", where, why);
        if (!entry)
            THROW_ERROR(std::runtime_error, "Failed to load the copy-number module %s: %s\n", where.c_str(),
                        why.c_str());
        return reinterpret_cast<const CnvNative* (*)()>(entry)();
    }();
    return *loaded;
}
