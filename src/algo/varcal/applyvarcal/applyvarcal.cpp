/*
 * Rewrites a VCF by applying the scores of one or more recalibration models to its records. The
 * constructor turns the options into models, init loads and checks them and writes the merged
 * header, and then each engine works through shards with its own clones of the models and writer.
 * A shard's records go to a temporary part file, which mergeResult appends to the output while
 * adding up how many records found a recal line. finish judges those sums before it closes and
 * drops the models, so it has to come after the merges.
 */
#include "algo/varcal/applyvarcal/applyvarcal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "algo/varcal/variantdatum.h"
#include "algo/varcal/vcfinput.h"
#include "base/errfmt.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/commandlineheader.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal");

const OptionEntry applyOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char applyUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                          "         --recal recal.vcf --sensitivity 99 \\\n"
                          "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";

bool startsWith(const std::string& s, const char* prefix)
{
    // A line shorter than the prefix compares unequal, so no length test is needed.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Every header line of `path` before "#CHROM" (with its line break) to
// `take`; returns the "#CHROM" line ("" when the file has none).
template <class Take>
std::string readHeaderLines(const std::string& algo, const std::string& path, Take take)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::runtime_error(algo + ": Failed to open file " + path + ", " + strerror(errno));
    std::string line;
    for (;;) {
        const ssize_t n = readLine(*in, line);
        // At the end of a file without "#CHROM", every line of it has already gone to `take`.
        if (n == 0)
            return "";
        if (n < 0)
            throw std::runtime_error(algo + ": Failed to read from file " + path + ", " + in->strerror());
        if (startsWith(line, "#CHROM"))
            return line;
        take(line);
    }
}

}  // namespace

// Splits the text between "=<" and ">" at commas outside quotes and returns the value of the first
// field that starts with "ID=". For ##INFO=<Description="a,ID=b",ID=DP> the comma inside the
// quotes does not split, so the result is DP and not b". A line without such a field gives an
// empty string.
std::string headerLineId(const std::string& line)
{
    const size_t open = line.find("=<");
    if (open == std::string::npos)
        return "";
    std::string rest = line.substr(open + 2);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    if (!rest.empty() && rest.back() == '>')
        rest.pop_back();
    bool quoted = false;
    size_t start = 0;
    // The index runs one past the text so that the last field, which no comma ends, is tested too.
    // After a trailing comma `start` equals the size, which compare still accepts as a position.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] == '"' && (i == 0 || rest[i - 1] != '\\'))
            quoted = !quoted;
        if (i == rest.size() || (rest[i] == ',' && !quoted)) {
            if (rest.compare(start, 3, "ID=") == 0)
                return rest.substr(start + 3, i - start - 3);
            start = i + 1;
        }
    }
    return "";
}

// ---- Construction ----

ApplyVarCal::ApplyVarCal(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(applyOptions);
    if (printUsageForHelp(*this, applyUsage, &parser))
        return;
    commandLine = Algo::commandLine(settings, argc, argv);
    // Options of the single-model form are gathered under their own names, as the same kind of map
    // that takeModel parses from --vqsr_model. A repeated option keeps its last value.
    std::map<std::string, std::string> implicit;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        const std::string o = option;
        // An empty value (a file of no name) failed later, or printed a
        // blank where the value goes. The filters to ignore may hold an
        // empty name.
        if (optarg && !*optarg && o != "ignore_input_filters")
            THROW_ERROR(std::invalid_argument, "%s: --%s is empty: give a value\n", name.c_str(), option);
        if (o == "vcf") {
            inputPath = optarg;
            input = openVcfInput(settings->ref, name, optarg, true);
        } else if (o == "vqsr_model") {
            takeModel(optarg);
        } else if (o == "ignore_input_filters") {
            std::vector<std::string> pieces;
            splitString(optarg, ",", pieces);
            for (const std::string& p : pieces)
                if (p != ".")
                    ignoredFilters.insert(p);
        } else {
            implicit[o] = optarg;
        }
    }
    outputPath = outputArgument(*this, argc, argv);
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (inputPath.empty())
        throw std::invalid_argument(name + ": missing input vcf file");
    // Without --vqsr_model, the gathered options make up the one model. emplace adds SNP only when
    // --var_type was not given: --recal and --sensitivity alone yield a map of three entries, with
    // var_type SNP.
    if (models.empty()) {
        implicit.emplace("var_type", "SNP");
        std::unique_ptr<VqsrModel> m(new VqsrModel);
        m->name = name;
        if (!m->parse(implicit))
            THROW_ERROR(std::invalid_argument, "%s: Failed to parse recal model\n", name.c_str());
        models.push_back(std::move(m));
    } else if (!implicit.empty()) {
        THROW_ERROR(std::invalid_argument,
                    "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
                    "vqslod_cutoff] are exclusive\n",
                    name.c_str());
    }
    settings->ref->getContigs(refContigs, refContigIndex);
    writer.reset(new VCFWriter(name));
    writer->options.format = "vcf";
    writer->options.partial = settings->jobMode == JOB_SHARDED_TRAVERSAL;
}

void ApplyVarCal::takeModel(const char* value)
{
    // The value is a list such as var_type=SNP,recal=FILE,sensitivity=99, so a comma inside a path
    // would split it.
    std::map<std::string, std::string> params;
    parseKeyValueMap(value, ",", "=", params);
    std::unique_ptr<VqsrModel> m(new VqsrModel);
    if (!m->parse(params))
        THROW_ERROR(std::invalid_argument, "%s: Failed to parse recal model \"%s\"\n", name.c_str(), value);
    m->name = "vqsl_model_" + m->varTypeText;
    // Keeps the type bits of the models disjoint. Equal types share bits as well, so the duplicate
    // test has to come first to give its own message; a partial overlap, such as BOTH beside SNP,
    // falls to the second test.
    for (const auto& other : models) {
        if (other->varType == m->varType)
            THROW_ERROR(std::invalid_argument, "%s: Duplicated vqsr model for var_type %s\n", name.c_str(),
                        m->varTypeText.c_str());
        if (other->varType & m->varType)
            THROW_ERROR(std::invalid_argument,
                        "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                        name.c_str(), m->varTypeText.c_str(), other->varTypeText.c_str());
    }
    models.push_back(std::move(m));
}

std::vector<std::string> ApplyVarCal::inputFiles() const
{
    std::vector<std::string> files = {inputPath};
    for (const auto& m : models) {
        files.push_back(m->recalPath);
        files.push_back(m->tranchesPath);
    }
    return files;
}

ApplyVarCal::~ApplyVarCal() {}

// ---- Initialisation ----

void ApplyVarCal::init()
{
    if (settings->jobMode == JOB_HELP)
        return;
    // Opened and checked at set-up, unless there was no reference.
    if (!input)
        input.reset(new VCFCache(inputPath.c_str()));
    // All models are loaded and checked before the writer opens the output path, so a bad recal
    // file is refused before that path is touched.
    for (const auto& m : models) {
        if (!m->load())
            THROW_ERROR(std::invalid_argument, "%s: Failed to load vqsr model\n", m->name.c_str());
        checkRecalFile(*m);
    }
    writer->open(outputPath);
    writer->index->setContigs(refContigs);
    // Written directly through the writer's handle, hence after open.
    writeHeader();
}

// Checks that a model's recal file is whole, lies on the reference's contigs and comes from the
// same run as its tranches file. Run identities decide when both files have one; otherwise
// differing command lines refuse the pair, and an identity on one side only leads to a warning.
void ApplyVarCal::checkRecalFile(VqsrModel& m)
{
    if (!m.recal)
        return;
    requireWholeVcf(*m.recal, name);
    const std::string outside = m.recal->firstRecordOutside(refContigs, refContigIndex);
    if (!outside.empty())
        throw std::invalid_argument(name + ": recal file " + redactSecrets(m.recalPath) + ", " + outside);
    // VarCal writes its identity and its command-line item into both files:
    // two that differ come from two runs, whose scores and thresholds do
    // not go together. The command lines alone (files of an older build)
    // are the same for two runs of one command in one second.
    std::string runLine, runId;
    // The first line of each kind counts. The cut of 14 characters is the length of
    // "##VarCalRunId=".
    readHeaderLines(name, m.recalPath, [&](const std::string& line) {
        if (runLine.empty() && startsWith(line, "##TarvesimCommandLine.VarCal="))
            runLine = std::string(lineText(line).substr(2));
        if (runId.empty() && startsWith(line, "##VarCalRunId="))
            runId = std::string(lineText(line).substr(14));
    });
    // Serves the messages only. From Date="D1" it skips the six characters of Date=" and takes D1;
    // a line without a date, or an empty one, gives "?".
    auto date = [](const std::string& line) {
        const size_t at = line.find("Date=\"");
        return at == std::string::npos ? std::string("?") : line.substr(at + 6, line.find('"', at + 6) - at - 6);
    };
    // Equal identities return here, so the command lines are not compared at all once both
    // identities are present.
    if (!runId.empty() && !m.tranchesRunId.empty()) {
        if (runId == m.tranchesRunId)
            return;
        THROW_ERROR(std::invalid_argument,
                    "%s: recal file %s and tranches file %s come from different VarCal runs (run %s of %s and run %s "
                    "of %s): give the two files of one run\n",
                    name.c_str(), redactSecrets(m.recalPath).c_str(), redactSecrets(m.tranchesPath).c_str(),
                    runId.c_str(), date(runLine).c_str(), m.tranchesRunId.c_str(), date(m.tranchesRunLine).c_str());
    }
    if (!runLine.empty() && !m.tranchesRunLine.empty() && runLine != m.tranchesRunLine)
        THROW_ERROR(std::invalid_argument,
                    "%s: recal file %s and tranches file %s come from different VarCal runs (of %s and %s): give the "
                    "two files of one run\n",
                    name.c_str(), redactSecrets(m.recalPath).c_str(), redactSecrets(m.tranchesPath).c_str(),
                    date(runLine).c_str(), date(m.tranchesRunLine).c_str());
    // Files without an identity (of an older build, or of another program
    // that writes the format) are read as they are; one file with it and
    // one without cannot be told to belong together.
    if (runId.empty() != m.tranchesRunId.empty())
        fprintf(stderr,
                "Warning: %s: the %s file %s carries the identity of its VarCal run and the %s file %s none: "
                "whether they come from one run cannot be checked\n",
                name.c_str(), runId.empty() ? "tranches" : "recal",
                redactSecrets(runId.empty() ? m.tranchesPath : m.recalPath).c_str(),
                runId.empty() ? "recal" : "tranches",
                redactSecrets(runId.empty() ? m.recalPath : m.tranchesPath).c_str());
}

// Fills the maps by header ID with emplace, so the first line stored for an ID stays. writeHeader
// calls this before it reads the input, which gives the models' INFO and FILTER lines precedence
// over the input's lines of the same ID.
void ApplyVarCal::collectModelHeaders(std::map<std::string, std::string>& infos,
                                      std::map<std::string, std::string>& filters,
                                      std::vector<std::string>& commandLines)
{
    char buf[4096];
    for (const auto& m : models) {
        readHeaderLines(name, m->recalPath, [&](const std::string& line) {
            if (startsWith(line, "##INFO"))
                infos.emplace(headerLineId(line), line);
            else if (startsWith(line, "##TarvesimCommandLine"))
                commandLines.push_back(redactSecrets(line));
        });
        const auto& t = m->tranches;
        if (m->trancheMode()) {
            // Each tranche but the last gets a line running from its own minVQSLod to that of the
            // next, which relies on ascending order. Thresholds -2, 1 and 4 give [-2, 1) under the
            // first name and [1, 4) under the second. The condition k + 1 < size also holds back
            // the loop for an empty list, where size - 1 would wrap.
            for (size_t k = 0; k + 1 < t.size(); ++k) {
                snprintf(buf, sizeof buf,
                         "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f "
                         "<= x < %f\">\n",
                         t[k]->filterName.c_str(), varTypeName(t[k]->model), t[k]->minVQSLod, t[k + 1]->minVQSLod);
                filters.emplace(headerLineId(buf), buf);
            }
            // Scores below the lowest threshold get the first tranche's name with a "+"; in the
            // example above, those under -2.
            if (!t.empty()) {
                snprintf(buf, sizeof buf,
                         "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                         "%f\">\n",
                         t[0]->filterName.c_str(), varTypeName(t[0]->model), t[0]->minVQSLod);
                filters.emplace(headerLineId(buf), buf);
            }
        } else {
            snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslodCutoff);
            filters.emplace("LOW_VQSLOD", buf);
        }
        filters.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }
}

// Builds the whole header in memory: the input's other lines in their order, then the FILTER and
// INFO lines, each sorted by ID through the maps, then the "#CHROM" line.
void ApplyVarCal::writeHeader()
{
    std::map<std::string, std::string> infos, filters;
    std::vector<std::string> commandLines;
    collectModelHeaders(infos, filters, commandLines);
    std::string text;
    bool seen = false, written = false;
    auto commandLinesText = [&]() {
        for (const std::string& l : commandLines)
            text += l;
        text += commandLineHeaderLine(name, quotedHeaderValue(commandLine));
        written = true;
    };
    // The new command lines go in behind the input's first run of "CommandLine." lines: `seen`
    // marks that run, and the next line of another kind triggers the insertion before it is
    // handled itself. `written` keeps this to one time.
    const std::string chrom = readHeaderLines(name, inputPath, [&](const std::string& line) {
        if (line.find("CommandLine.") != std::string::npos)
            seen = true;
        else if (seen && !written)
            commandLinesText();
        if (startsWith(line, "##INFO"))
            infos.emplace(headerLineId(line), line);
        else if (startsWith(line, "##FILTER"))
            filters.emplace(headerLineId(line), line);
        else
            text += line;
    });
    for (const auto& f : filters)
        text += f.second;
    for (const auto& i : infos)
        text += i.second;
    // Reached with nothing inserted when the input has no command lines or when they are the last
    // lines before "#CHROM".
    if (!written)
        commandLinesText();
    text += chrom;
    writer->out->write(text.data(), text.size());
    if (writer->out->error())
        throw std::runtime_error(name + ": " + writer->out->strerror());
}

// ---- Traversal ----

Algo::Engine* ApplyVarCal::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void ApplyVarCal::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    // Takes over the result that endShard released, so it is freed on each way out from here.
    std::unique_ptr<Result> owned(r);
    // Removes the part file when the function is left, also when appending throws. It holds a
    // reference to the path inside the result, so it must be declared after `owned`: locals are
    // destroyed in reverse order, and the path has to outlive the unlink.
    struct RemovePart {
        const std::string& path;
        ~RemovePart() { unlink(path.c_str()); }
    } removePart{r->partPath};
    // Entry k belongs to model k, because the engines clone the models in this order and report
    // their counts in it.
    for (size_t k = 0; k < r->joins.size() && k < models.size(); ++k) {
        models[k]->joined += r->joins[k].first;
        models[k]->unjoined += r->joins[k].second;
    }
    writer->appendTempFile(r, r->partPath.c_str());
}

// Judges the sums that mergeResult built up. With 500 records of a model's type, 500 unjoined is
// an error, 3 unjoined is a warning with both numbers, and 0 passes silently, as does an input
// without scored records of that type.
void ApplyVarCal::checkJoins() const
{
    // A recal file of another call set, class or run joined few records or
    // none, and those left kept their FILTER without a word.
    for (const auto& m : models) {
        const uint64_t all = m->joined + m->unjoined;
        if (m->unjoined == 0)
            continue;
        const char* kind = m->varType == kVarTypeBoth ? "SNP and INDEL" : varTypeName(m->varType);
        if (m->joined == 0)
            THROW_ERROR(std::runtime_error,
                        "%s: none of the %llu %s records of %s has a line in the recal file %s: it belongs to another "
                        "call set or variant type\n",
                        name.c_str(), static_cast<unsigned long long>(all), kind, redactSecrets(inputPath).c_str(),
                        redactSecrets(m->recalPath).c_str());
        fprintf(stderr,
                "Warning: %s: %llu of the %llu %s records of %s have no line in the recal file %s and are not "
                "recalibrated by it\n",
                name.c_str(), static_cast<unsigned long long>(m->unjoined), static_cast<unsigned long long>(all), kind,
                redactSecrets(inputPath).c_str(), redactSecrets(m->recalPath).c_str());
    }
}

void ApplyVarCal::finish()
{
    // Has to run before the models are cleared below, since their counters and paths are what it
    // reads.
    if (settings->jobMode != JOB_HELP)
        checkJoins();
    input.reset();
    for (auto& m : models)
        m->close();
    models.clear();
    // There is no writer when the constructor returned early for the usage text.
    if (writer) {
        writer->close();
        writer.reset();
    }
}

void ApplyVarCal::addStats(StatsMap& stats)
{
    char size[32];
    snprintf(size, sizeof size, "%ld", static_cast<long>(fileSize(outputPath.c_str())));
    stats["output file size"].push_back(size);
}

// Gives the engine its own writer, input cache and models, because exec moves their positions and
// raises the join counters without a lock. The order of the clones must stay that of the algo's
// models for mergeResult to add the counts to the right ones.
ApplyVarCal::Engine::Engine(EngineContext* context, ApplyVarCal* algo) : Algo::Engine(context, algo)
{
    if (algo->writer)
        writer.reset(algo->writer->clone());
    if (algo->input)
        input.reset(new VCFCache(*algo->input));
    for (const auto& m : algo->models)
        models.push_back(m->clone());
}

ApplyVarCal::Engine::~Engine() {}

void ApplyVarCal::Engine::beginShard()
{
    Algo::Engine::beginShard();
    // Each shard writes a part file of its own, whose path travels in the result to mergeResult
    // for appending and removal.
    partPath = tempfile(owner()->outputPath, 0);
    writer->open(partPath);
    writer->beginContig(context->shard.contig);
    input->setContig(context->shard.contig);
}

void ApplyVarCal::Engine::exec(Locus from, Locus to)
{
    stepTimer.step();
    for (auto& m : models)
        m->fetch(context->shard.contig, from, to);
    lines.clear();
    input->advance(from, to);
    input->fetch(from, to, lines);
    for (const VCFLine* line : lines) {
        // Keeps only records that start inside the step, so a record reaching over a boundary is
        // not written twice. For the step [100, 200), one at 95 that extends to 105 is left to the
        // step that holds 95.
        if (line->pos < from || line->pos >= to)
            continue;
        edited.parse(line);
        // A record without class bits is skipped entirely: it is not printed either.
        if (edited.classBits == 0)
            continue;
        // One indel allele makes the whole record an indel, so a record with a SNP and an indel
        // allele goes to the INDEL model and not to a SNP one.
        const int mask = (edited.classBits & kAlleleIndel) ? kVarTypeIndel : kVarTypeSnp;
        // Records VarCal leaves out (for their FILTER, or an ALT ".") have
        // no recal line to find: only the others count, and only they take
        // the lines of a site in turn.
        bool scored = false, tested = false;
        for (auto& m : models) {
            if (!(m->varType & mask))
                continue;
            // Worked out at most once per record, and only when a model covers its type.
            if (!tested) {
                const char* alt = line->getAlt();
                scored = !(alt[0] == '.' && alt[1] == 0) && filtersPass(line->getFilter(), owner()->ignoredFilters);
                tested = true;
            }
            // Called for unscored records too, with `scored` telling the model so; they just do
            // not enter the counts.
            const bool found = m->apply(edited, *input, scored);
            if (scored)
                ++(found ? m->joined : m->unjoined);
        }
        // Printed whether or not a model covered it, so records of a type without a model still
        // reach the output.
        edited.print(text);
        if (!writer->writeLine(text, line->pos, line->end))
            throw std::runtime_error(algo->name + ": " + writer->out->strerror());
    }
}

Algo::Result* ApplyVarCal::Engine::endShard()
{
    stepTimer.endShard();
    for (auto& m : models)
        m->closeSite();
    std::unique_ptr<Result> r(new Result);
    r->partPath = partPath;
    // The counters move into the result and restart at zero. Without the reset, shards with 40 and
    // then 10 joined records would report 40 and 50, and mergeResult would add up 90 instead of
    // 50.
    for (auto& m : models) {
        r->joins.emplace_back(m->joined, m->unjoined);
        m->joined = m->unjoined = 0;
    }
    // endContig gets the result that appendTempFile later takes together with the part file, and
    // it runs while the writer is still open.
    writer->endContig(r.get());
    writer->close();
    return r.release();
}
