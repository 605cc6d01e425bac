// The entry of the module tv_model.so: the driver's loader
// (algo/model/modelloader.cpp) looks it up by name once the module is
// loaded.

#include <cstring>

#include "algo/algo/algo.h"
#include "algo/model/ml/tnmodelapplyalgo.h"
#include "algo/model/modelloader.h"

namespace {

// Not registered: the driver's loader holds the names.
template <class X>
class ModuleBuilder : public AlgoBuilder {
public:
    ModuleBuilder() : AlgoBuilder("model") {}
    Algo* build(AlgoSettings* settings, int argc, char** argv) override { return new X(settings, argc, argv); }
};

}  // namespace

AlgoBuilder* tvModelAlgoBuilder(const char* name)
{
    static ModuleBuilder<TNModelApplyAlgo> tnModelApply;
    if (std::strcmp(name, "TNModelApply") == 0)
        return &tnModelApply;
    return nullptr;
}
