#include "algo/qualcal/qualcal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/qualcal/recaltable.h"

namespace {

const OptionEntry qualCalOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"cycle_val_max", 1, 0, "maximum value allowed for cycle"},
    {nullptr, 0, 0, nullptr},
};

// Cycle cells of one read group must stay countable in the partial form's
// 32-bit cell count.
constexpr long kMaxCycleLimit = 3000000;

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

}  // namespace

QualCal::QualCal(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    modeMask = 1u << JOB_TRAVERSAL;
    OptionParser parser;
    parser.addTable(qualCalOptions);
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << JOB_HELP;
        fprintf(stderr,
                "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                "  driver --algo %s --plot [plot_options] plot.txt\n\n",
                name.c_str(), name.c_str(), name.c_str());
        fprintf(stderr, "Options for %s:\n", name.c_str());
        parser.print(stderr);
        return;
    }
    int longIndex = 0, c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        const char* option = c == 'k' ? "known_sites" : c == 0 ? parser.entry(longIndex).name : nullptr;
        if (!option)
            throw std::invalid_argument("QualCal: unknown option");
        if (!strcmp(option, "known_sites")) {
            knownSites.push_back(optarg);
        } else if (!strcmp(option, "merge")) {
            merge = true;
        } else if (!strcmp(option, "cycle_val_max")) {
            char* end;
            errno = 0;
            long v = strtol(optarg, &end, 10);
            if (end == optarg || *end || errno || v < 1 || v > kMaxCycleLimit)
                throw std::invalid_argument(std::string("QualCal: invalid cycle_val_max ") + optarg);
            tables.setMaxCycle(static_cast<int>(v));
        }
    }
    if (optind >= argc)
        throw std::invalid_argument("QualCal: missing output file");
    if (optind + 1 < argc && !merge)
        throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL | 1u << JOB_NON_TRAVERSAL;
    if (settings->jobMode == JOB_NON_TRAVERSAL) {
        if (!merge)
            throw std::invalid_argument(
                "QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        std::vector<std::string> partials(argv + optind + 1, argv + argc);
        if (partials.empty())
            throw std::invalid_argument("QualCal: no partial files for merge");
        mergePartials(partials);
        return;
    }
    if (merge)
        throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
    // Counting is not built yet: the framework refuses the traversal modes.
    modeMask = 1u << JOB_NON_TRAVERSAL;
}

QualCal::~QualCal() {}

void QualCal::mergePartials(const std::vector<std::string>& paths)
{
    for (size_t i = 0; i < paths.size(); ++i)
        readPartialTable(tables, paths[i], i == 0);
}

std::vector<std::string> QualCal::outputFiles() const
{
    return {outputPath};
}

void QualCal::finish()
{
    writeRecalTable(tables, outputPath, settings->jobMode == JOB_SHARDED_TRAVERSAL);
}

void QualCal::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    delete result;
}

Algo::Engine* QualCal::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void QualCal::destroyEngine(Algo::Engine* engine)
{
    std::lock_guard<std::mutex> lock(mutex);
    delete engine;
}

void QualCal::Engine::exec(Locus from, Locus to)
{
    (void)from;
    spanStart = to;
}

Algo::Result* QualCal::Engine::endShard()
{
    return new Result;
}
