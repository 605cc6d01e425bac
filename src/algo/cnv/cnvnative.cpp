#include "algo/cnv/cnvnative.h"

#include <stdexcept>

#include "base/errfmt.h"
#include "base/programpath.h"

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
