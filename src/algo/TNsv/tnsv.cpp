#include "algo/TNsv/tnsv.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unistd.h>

#include "algo/TNsv/evidenceheader.h"
#include "algo/algo/optionparser.h"
#include "algo/algo/partialrun.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "base/errfmt.h"
#include "readdata/reads/inputset.h"
#include "readdata/vcf/vcfsorter.h"
#include "readdata/window/readcache.h"

namespace {

// Long options only, each with a value; no help texts.
// clang-format off
const OptionEntry tnsvOptions[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"data_tmp_output", 1, 0, nullptr},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// clang-format on

// The evidence files' sorters: chunks of this many lines, this many parts.
const int kTnsvSorterChunkLines = 1000000;
const int kTnsvSorterParts = 256;

}  // namespace

static TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "__INTERNAL__");

TNsv::TNsv(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    standalone = true;
    // No usage text of its own: the algorithm is internal. Its parser is
    // made all the same, as every algorithm's is in help mode, so that the
    // driver learns the options it takes (one given before --algo TNsv).
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << JOB_HELP;
        OptionParser parser;
        parser.addTable(tnsvOptions);
        return;
    }
    parseOptions(argc, argv);
    output = outputArgument(*this, argc, argv);
    // The output is a prefix the evidence names extend: "dir/", "." or
    // "dir/.." would make them hidden files inside the folder.
    const std::string last = output.substr(output.rfind('/') + 1);
    if (output.back() == '/')
        THROW_ERROR(std::invalid_argument,
                    "%s: output prefix %s ends in \"/\": name the files' prefix, not a folder (dir/NAME)\n",
                    name.c_str(), output.c_str());
    if (last == "." || last == "..")
        THROW_ERROR(std::invalid_argument,
                    "%s: output prefix %s names a folder: name the files' prefix, not a folder (dir/NAME)\n",
                    name.c_str(), output.c_str());
    bindSamples();
}

TNsv::TNsv(AlgoSettings* settings, const char* name, const OncoSVAlgoParam& block, const std::string names[5])
    : Algo(settings, name)
{
    param = block;
    normal_sample = names[0];
    tumor_sample = names[1];
    output = names[2];
    data_tmp_output = names[3];
    mate_tmp_output = names[4];
    bindSamples();
}

TNsv::~TNsv() {}

void TNsv::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(tnsvOptions);
    // A repeated option keeps its last value; they apply in name order.
    std::map<std::string, std::string> given;
    for (;;) {
        int longIndex = -1;
        const int c = parser.parse(argc, argv, &longIndex);
        if (c == -1)
            break;
        if (c != 0 || longIndex < 0) {
            char text[32];
            snprintf(text, sizeof text, "option %c", c);
            perror(text);
            throw std::invalid_argument(name + ": unknown option ");
        }
        given[parser.entry(longIndex).name] = optarg ? optarg : "";
    }
    for (const auto& option : given)
        applyOption(option.first, option.second.c_str());
}

void TNsv::applyOption(const std::string& option, const char* value)
{
    const char* o = option.c_str();
    // Counts and lengths are never negative: "-1" is refused, not read as
    // "none" or "all".
    if (option == "normal_sample")
        normal_sample = value;
    else if (option == "tumor_sample")
        tumor_sample = value;
    else if (option == "max_locus_gap")
        param.max_locus_gap = optionInteger(name, o, value, 0);
    else if (option == "min_read_support")
        param.min_read_support = optionInteger(name, o, value, 0);
    else if (option == "max_seq_padding")
        param.max_seq_padding = optionInteger(name, o, value, 0);
    else if (option == "min_mut_len")
        param.min_mut_len = optionInteger(name, o, value, 0);
    else if (option == "init_min_read_support")
        param.init_min_read_support = optionInteger(name, o, value, 0);
    else if (option == "min_maq_sv") {
        // Compared with 8-bit mapping qualities: 300 would act as 44.
        int v = optionInteger(name, o, value);
        if (v < 0 || v > 255)
            THROW_ERROR(std::invalid_argument, "%s: %s val %s is out of range\n", name.c_str(), o, value);
        param.min_maq_sv = v;
    } else if (option == "data_tmp_output")
        data_tmp_output = value;
    else if (option == "mate_tmp_output")
        mate_tmp_output = value;
    // bam_tmp_output: accepted and ignored.
}

void TNsv::bindSamples()
{
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    const InputSet& inputs = *settings->reads->inputSet;
    const TumorNormalMatch match = matchTumorNormal(inputs, tumor_sample, normal_sample, false);
    // The short texts stay; a second line says which option and name.
    const std::string detail = "\n" + name + ": " + tumorNormalMismatch(inputs, match, tumor_sample, normal_sample);
    if (match.unmatched)
        throw std::invalid_argument(name + ": unmatched sample name" + detail);
    tumor_index = match.tumorIndex;
    normal_index = match.normalIndex;
    if (tumor_index < 0)
        throw std::invalid_argument(name + ": tumor sample id not initialized" + detail);
    if (!normal_sample.empty() && normal_index < 0)
        throw std::invalid_argument(name + ": normal sample id not initialized" + detail);
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
}

std::string TNsv::evidenceName(const std::string& given, const char* suffix) const
{
    if (!given.empty())
        return given;
    // Run by name, the evidence files are the outputs, beside OUTPUT; the
    // run directory is removed when the run ends.
    if (standalone)
        return output + suffix;
    return Algo::tempfile(settings->tempDir, output + suffix, 7);
}

VCFHeader TNsv::evidenceHeader(const std::vector<Contig>& contigs, const char* kind) const
{
    VCFHeader header;
    for (const Contig& c : contigs) {
        const std::string length = std::to_string(static_cast<int>(c.length));
        header.addItem("contig", c.name, "length", length.c_str(), "assembly", "unknown", (const char*)nullptr);
    }
    // What the runs that take evidence by name check: its kind, its
    // samples and the run (reference, inputs and their content, shards,
    // intervals) it came from.
    addEvidenceHeaderLines(header, kind, tumor_sample, normal_sample, evidenceRunText(describedRun(*settings, name)));
    return header;
}

void TNsv::init()
{
    Algo::init();
    if (output.empty())
        return;
    const std::vector<Contig>* contigs = &settings->reads->inputSet->contigs;
    data_tmp_output = evidenceName(data_tmp_output, ".data.vcf.gz");
    data_sorter.reset(new VcfSorter(name, contigs, data_tmp_output, kTnsvSorterChunkLines, kTnsvSorterParts));
    data_sorter->pool = settings->pool;
    data_sorter->setHeader(evidenceHeader(*contigs, "data"));
    mate_tmp_output = evidenceName(mate_tmp_output, ".mat.vcf.gz");
    mate_sorter.reset(new VcfSorter(name, contigs, mate_tmp_output, kTnsvSorterChunkLines, kTnsvSorterParts));
    mate_sorter->pool = settings->pool;
    mate_sorter->setHeader(evidenceHeader(*contigs, "mate"));
}

std::vector<std::string> TNsv::outputFiles() const
{
    std::vector<std::string> files;
    for (const std::string* named : {&data_tmp_output, &mate_tmp_output})
        if (standalone && !output.empty() && !named->empty())
            files.push_back(*named);
    return files;
}

std::vector<std::string> TNsv::derivedOutputFiles() const
{
    std::vector<std::string> files;
    if (!standalone || output.empty())
        return files;
    if (data_tmp_output.empty())
        files.push_back(output + ".data.vcf.gz");
    if (mate_tmp_output.empty())
        files.push_back(output + ".mat.vcf.gz");
    return files;
}

void TNsv::feedPart(VcfSorter* sorter, const std::string& part)
{
    if (part.empty() || !sorter)
        return;
    FILE* in = fopen(part.c_str(), "r");
    if (!in)
        throw std::invalid_argument(name + ": cannot open file " + part + ", " + strerror(errno));
    try {
        sorter->addLines(in);
    } catch (...) {
        fclose(in);
        throw;
    }
    fclose(in);
    unlink(part.c_str());
}

void TNsv::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    feedPart(data_sorter.get(), r->data_part);
    feedPart(mate_sorter.get(), r->mate_part);
}

void TNsv::finish()
{
    for (std::unique_ptr<VcfSorter>* sorter : {&data_sorter, &mate_sorter}) {
        if (!*sorter)
            continue;
        (*sorter)->pool = settings->pool;
        (*sorter)->close();
        sorter->reset();
    }
}

Algo::Engine* TNsv::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}
