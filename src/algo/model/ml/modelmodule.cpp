// The entry of the module tv_model.so: the driver's loader
// (algo/model/modelloader.cpp) looks it up by name once the module is
// loaded.

#include <cstring>

#include "algo/algo/algo.h"
#include "algo/model/ml/tnmodelapplyalgo.h"
#include "algo/model/modelloader.h"

AlgoBuilder* tvModelAlgoBuilder(const char* name)
{
    // Not registered: the driver's loader holds the names.
    struct Builder : public AlgoBuilder {
        Builder() : AlgoBuilder("model") {}
        Algo* build(AlgoSettings* settings, int argc, char** argv) override
        {
            return new TNModelApplyAlgo(settings, argc, argv);
        }
    };
    static Builder tnModelApply;
    if (std::strcmp(name, "TNModelApply") == 0)
        return &tnModelApply;
    return nullptr;
}
