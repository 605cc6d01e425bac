/*
 * Turns the command line into a ready-to-run caller and hands engines to the framework. The
 * constructor reads the options into param and a few inherited settings, then builds the pair-HMM
 * model and the likelihood tables from the final values. Each engine copies param when it is
 * created, pointers included, so engines share one model and one set of tables that this object
 * owns. Those pointers stay null when construction ends early, for help or after the output
 * arguments are taken.
 */
#include "algo/vcall/genotyper/genotyper.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <thread>

#include "algo/algo/optionparser.h"
#include "algo/pairhmm/pairhmm.h"
#include "base/parsers.h"
#include "base/timer.h"

namespace {

// A name added here also needs a branch in the constructor's chain, or using it ends in the
// "unknown option" error.
const OptionEntry genotyperOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Tables above this are refused: the ploidy that needs them is a typo.
constexpr double kMaxTableBytes = 1024.0 * 1024 * 1024;

// A whole decimal integer (a leading zero is not octal); false otherwise.
bool parseDecimal(const char* text, long& value)
{
    if (!text || !*text)
        return false;
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    value = std::strtol(text, &end, 10);
    // Trailing characters fail the parse: "17x" stops at the x.
    return *end == '\0' && errno == 0;
}

// Appends copies of the fields to out, so a repeated option accumulates. Empty fields are kept:
// "a,,b" gives "a", "" and "b", and an empty text gives one empty string.
void split(const char* text, char sep, std::vector<std::string>& out)
{
    const char* p = text;
    for (;;) {
        const char* q = std::strchr(p, sep);
        out.emplace_back(p, q ? static_cast<size_t>(q - p) : std::strlen(p));
        if (!q)
            return;
        p = q + 1;
    }
}

}  // namespace

Genotyper::Genotyper(AlgoSettings* settings, int argc, char** argv) : VariantCallAlgo(settings, argv[0])
{
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.addTable(genotyperOptions);
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << 31;
        printUsage(parser);
        return;
    }
    std::vector<std::string> annotations;
    std::string givenPath;
    bool merge = false;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "annotation"))
            split(optarg, ',', annotations);
        else if (!strcmp(option, "dbsnp"))
            dbsnpPath = optarg;
        else if (!strcmp(option, "var_type")) {
            // The types are bits of a mask because the engine tests SNP and indel separately.
            if (!strcasecmp(optarg, "snp"))
                param.varType = VARIANT_SNP;
            else if (!strcasecmp(optarg, "indel"))
                param.varType = VARIANT_INDEL;
            else if (!strcasecmp(optarg, "both") || !strcasecmp(optarg, "all"))
                param.varType = VARIANT_SNP | VARIANT_INDEL;
            else
                throw std::invalid_argument(name + ": unknown variant type " + optarg + "\n" +
                                            valuesLine("var_type", {"snp", "indel", "both", "all"}));
        } else if (!strcmp(option, "call_conf"))
            callConf = parseConfidenceOption("call_conf", optarg);
        else if (!strcmp(option, "emit_conf"))
            emitConf = parseConfidenceOption("emit_conf", optarg);
        else if (!strcmp(option, "emit_mode")) {
            int mode = parseEmitMode(optarg);
            // The Genotyper writes no reference blocks.
            if (mode < 0 || mode == EMIT_GVCF)
                throw std::invalid_argument(name + ": unknown emit mode " + optarg + "\n" +
                                            valuesLine("emit_mode", {"variant", "confident", "all"}));
            emitMode = mode;
        } else if (!strcmp(option, "min_base_qual")) {
            // The engine compares this with the smaller of MAPQ and base quality: at 17, a base of
            // quality 30 in a read of MAPQ 10 counts as 10 and adds no row.
            long v = 0;
            if (!parseDecimal(optarg, v) || v < 0 || v > 255)
                throw std::invalid_argument(name + ": invalid min_base_qual " + optarg);
            param.minBaseQual = static_cast<int>(v);
        } else if (!strcmp(option, "ploidy")) {
            // The size check caps the value before narrowing it to int; otherwise 4294967298 could
            // wrap to 2 and pass. The cap of 100000 is itself far over the table limit, so any
            // larger ploidy is refused too.
            long v = 0;
            if (!parseDecimal(optarg, v) || v < 1 ||
                GenotypeLookup::tableBytes(static_cast<int>(std::min(v, 100000L))) > kMaxTableBytes)
                throw std::invalid_argument(name + ": invalid ploidy " + optarg);
            param.ploidy = static_cast<int>(v);
        } else if (!strcmp(option, "given"))
            givenPath = optarg;
        else if (!strcmp(option, "merge"))
            merge = true;
        else
            throw std::invalid_argument(name + ": unknown option");
    }
    if (takeOutputArguments(argc, argv, merge))
        return;
    if (!givenPath.empty())
        openGivenAlleles(givenPath.c_str());
    if (!annotations.empty())
        parseAnnotations(annotations);
    // Must follow the option loop, since the tables depend on the final ploidy and minimum
    // quality.
    param.pairHmm = new PairHMM(45, 10);
    initLookup();
    variantTypes = param.varType;
}

Genotyper::~Genotyper()
{
    // Engines hold plain copies of this pointer and of the lookup's address, so none may be used
    // after this. After an early return the pointer is null and delete does nothing.
    delete param.pairHmm;
    lookup.release();
}

void Genotyper::initLookup()
{
    static NamedTimer* timer = findNamedTimer("init_lookup");
    TimerScope scope(timer);
    lookup.init(param.ploidy, param.minBaseQual, static_cast<int>(std::thread::hardware_concurrency()));
    // Points into this object, and has to be set before the first engine copies param.
    param.lookup = &lookup;
}

Algo::Engine* Genotyper::createEngine(EngineContext* context)
{
    // Later changes to param do not reach an engine already created.
    return new Engine(context, this);
}

static TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper");
