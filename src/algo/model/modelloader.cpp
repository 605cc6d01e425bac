#include "algo/model/modelloader.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "algo/algo/algo.h"
#include "base/errfmt.h"
#include "base/programpath.h"

const OptionEntry tnModelApplyOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "input vcf file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

const OptionEntry tnModelTrainOptions[] = {
    {"param", 1, 'p', "Model Parameter File"},
    {"seed", 1, 's', "RandomTrees Seed"},
    {nullptr, 0, 0, nullptr},
};

namespace {

// The module's own error formats: the catalogue (--query_error_format)
// lists the driver's, so they are entered here too. One variable each, as
// ERROR_FORMAT makes them.
#define MODULE_ERROR_FORMAT(n, text)                                                                                   \
    const char* const modelModuleErrorFormat##n __attribute__((used, section("err_fmt"))) = text
MODULE_ERROR_FORMAT(1, "%s: Failed to write to file %s: %s\n");
MODULE_ERROR_FORMAT(2, "%s: Failed to open file %s: %s\n");
MODULE_ERROR_FORMAT(3, "%s: no training records of class %s\n");
MODULE_ERROR_FORMAT(4, "%s: every training record of class %s has label %d: a forest needs both\n");
#undef MODULE_ERROR_FORMAT

const char tnModelTrainUsage[] = "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n"
                                 "        --algo %s [algo_options]  \\\n"
                                 "        --param/-p modelParam.json \n\n";

const char tnModelApplyUsage[] = "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n"
                                 "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
                                 "        --model/-m model.file output.vcf \n\n";

// Help mode only prints the usage: the module is not needed for it.
class ModelUsage : public Algo {
public:
    ModelUsage(AlgoSettings* settings, char** argv, const char* usage, const OptionEntry* options)
        : Algo(settings, argv[0])
    {
        OptionParser parser;
        parser.addTable(options);
        printUsageForHelp(*this, usage, &parser);
    }
    void mergeResult(const Shard&, Result*) override {}
    Engine* createEngine(EngineContext*) override { return nullptr; }
};

class ModelLoader : public AlgoBuilder {
public:
    ModelLoader(const char* name, const char* usage, const OptionEntry* options, const char* file, const char* entry)
        : AlgoBuilder("model"), usage(usage), options(options), file(file), entryName(entry)
    {
        AlgoRegistry::add(name, this);
    }

    Algo* build(AlgoSettings* settings, int argc, char** argv) override
    {
        if (settings->jobMode == JOB_HELP)
            return new ModelUsage(settings, argv, usage, options);
        return module(argv[0])->build(settings, argc, argv);
    }

private:
    // Loads the module on the first call (main thread, while the algorithms
    // are built).
    AlgoBuilder* module(const char* name)
    {
        if (!entry) {
            // OpenCV brings OpenBLAS, which starts a thread per processor
            // as it is loaded; they spin before they sleep, taking
            // processors from the pool's workers, and no model step calls
            // BLAS. One thread, unless the user chose a number. Set before
            // any pool thread exists: the algorithms are built first.
            setenv("OPENBLAS_NUM_THREADS", "1", 0);
            std::string where, why;
            entry = moduleEntry(file, entryName, where, why);
            if (!entry)
                THROW_ERROR(std::runtime_error, "Failed to load the model module %s: %s\n", where.c_str(), why.c_str());
        }
        AlgoBuilder* builder = reinterpret_cast<AlgoBuilder* (*)(const char*)>(entry)(name);
        if (!builder)
            THROW_ERROR(std::runtime_error, "The model module has no algorithm %s\n", name);
        return builder;
    }

    const char* usage;
    const OptionEntry* options;
    const char* file;
    const char* entryName;
    void* entry = nullptr;
};

ModelLoader tnModelApplyLoader("TNModelApply", tnModelApplyUsage, tnModelApplyOptions, "tv_model.so",
                               "tvModelAlgoBuilder");
ModelLoader tnModelTrainLoader("TNModelTrain", tnModelTrainUsage, tnModelTrainOptions, "tv_modelforest.so",
                               "tvModelForestAlgoBuilder");

}  // namespace
