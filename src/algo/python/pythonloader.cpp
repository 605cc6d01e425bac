#include "algo/python/pythonloader.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "base/errfmt.h"
#include "base/programpath.h"

namespace {

// The module's own error texts: the catalogue (--query_error_format) lists
// the driver's, so these are entered here too (tests/algo/python checks
// that every text of the module is). One variable each, as ERROR_FORMAT
// makes them: the section is read as an array of pointers, and an array
// here could be aligned apart from its neighbours.
#define MODULE_ERROR_FORMAT(n, text)                                                                                   \
    const char* const moduleErrorFormat##n __attribute__((used, section("err_fmt"))) = text
MODULE_ERROR_FORMAT(1, "%s: python execution error\n");
MODULE_ERROR_FORMAT(2, "Failed to start the Python interpreter: %s\n");
MODULE_ERROR_FORMAT(3, "%s: Error loading script file\n");
MODULE_ERROR_FORMAT(4, "%s: Failed to open script file %s, %s\n");
MODULE_ERROR_FORMAT(5, "%s: %s is not callable\n");
MODULE_ERROR_FORMAT(6, "%s: script %s called %s, which would end the driver's process\n");
MODULE_ERROR_FORMAT(7, "%s: script %s left %d thread(s) running after close(): join them before it returns\n");
#undef MODULE_ERROR_FORMAT

// Help mode only prints the usage: no interpreter is needed for it.
class PythonUsage : public Algo {
public:
    PythonUsage(AlgoSettings* settings, char** argv) : Algo(settings, argv[0])
    {
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s script.py "
                "[class [args]]\n",
                name.c_str(), name.c_str());
        fprintf(stderr, "Options for %s:\n", name.c_str());
        modeMask |= 1u << 31;
    }
    void mergeResult(const Shard&, Result*) override {}
    Engine* createEngine(EngineContext*) override { return nullptr; }
};

class PythonLoader : public AlgoBuilder {
public:
    PythonLoader() : AlgoBuilder("Python") { AlgoRegistry::add("Python", this); }

    Algo* build(AlgoSettings* settings, int argc, char** argv) override
    {
        if (settings->jobMode == JOB_HELP)
            return new PythonUsage(settings, argv);
        pythonScriptWord(argc, argv);
        return module()->build(settings, argc, argv);
    }

    void endOfRun() override
    {
        if (loaded)
            loaded->endOfRun();
    }

private:
    // Loads the module on the first call (main thread, while the
    // algorithms are built).
    AlgoBuilder* module()
    {
        if (loaded)
            return loaded;
        std::string where, why;
        void* entry = moduleEntry("tv_python.so", "tvPythonAlgoBuilder", where, why);
        if (!entry)
            THROW_ERROR(std::runtime_error, "Failed to load the Python module %s: %s\n", where.c_str(), why.c_str());
        loaded = reinterpret_cast<AlgoBuilder* (*)()>(entry)();
        return loaded;
    }

    AlgoBuilder* loaded = nullptr;
};

PythonLoader pythonLoader;

}  // namespace

int pythonScriptWord(int argc, char** argv)
{
    OptionParser parser;
    int longIndex = 0;
    if (parser.parse(argc, argv, &longIndex) != -1)
        THROW_ERROR(std::invalid_argument, "%s: unknown option\n", argv[0]);
    if (optind >= argc)
        THROW_ERROR(std::invalid_argument, "%s: missing script file\n", argv[0]);
    return optind;
}
