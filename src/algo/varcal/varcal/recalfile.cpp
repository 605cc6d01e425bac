// The recalibration VCF: one record per scored site with its VQSLOD, its
// culprit annotation and its training flags, indexed.

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <string>
#include <vector>

#include "algo/varcal/varcal/varcal.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/commandlineheader.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"
#include "base/errfmt.h"
#include "base/md5.h"

const char* guessAssembly(const char* path)
{
    if (strstr(path, "hg18"))
        return "hg18";
    if (strstr(path, "hg19"))
        return "hg19";
    if (strstr(path, "b36"))
        return "b36";
    if (strstr(path, "b37") || strstr(path, "v37"))
        return "b37";
    if (strstr(path, "hg38"))
        return "hg38";
    return "hg19";
}

namespace {

void buildRecalHeader(VCFHeader& header, const VarCal& algo)
{
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    addCommandLineHeader(header, algo.name, algo.commandLineText);
    const std::string refPath = algo.settings->ref ? algo.settings->ref->path() : std::string();
    const char* assembly = guessAssembly(refPath.c_str());
    for (const Contig& c : algo.refContigs) {
        const std::string length = std::to_string(c.length);
        header.addItem("contig", c.name, "length", length.c_str(), "assembly", assembly,
                       static_cast<const char*>(nullptr));
    }
    header.addMeta("reference", ("file://" + refPath).c_str());
    // After the lines above: ApplyVarCal compares it with the tranches
    // file's "# VarCalRunId=" line.
    header.addMeta("VarCalRunId", algo.runId.c_str());
}

// The run's identity: a digest of its command line, its time, its seed and
// every scored site with its score. Two runs of one command line in one
// second (a folder per sample) differ in their sites or scores; two runs
// that agree in all of them wrote files that go together either way.
std::string runIdentity(const VarCal& algo, const std::vector<VariantDatum*>& scored)
{
    Md5 md5;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    md5.update(algo.commandLineText.data(), algo.commandLineText.size());
    md5.update(&now, sizeof now);
    md5.update(&algo.seed, sizeof algo.seed);
    struct Site {
        int32_t contig;
        uint32_t pos;
        double lod;
    };
    Site sites[256];
    size_t held = 0;
    for (const VariantDatum* d : scored) {
        sites[held++] = Site{d->contig, d->pos, d->lod};
        if (held == 256) {
            md5.update(sites, sizeof sites);
            held = 0;
        }
    }
    md5.update(sites, held * sizeof(Site));
    return md5.finishHex();
}

}  // namespace

void VarCal::writeRecalFile(const std::vector<VariantDatum*>& scored)
{
    VCFWriter writer(name);
    writer.options.format = "vcf";
    writer.open(outputPath);
    runId = runIdentity(*this, scored);
    VCFHeader header;
    buildRecalHeader(header, *this);
    // The tranches file carries the same command-line item, which tells
    // ApplyVarCal the two files come from one run.
    const std::string text = header.toString();
    const size_t at = text.find("\n##TarvesimCommandLine.");
    if (at != std::string::npos)
        runLine = text.substr(at + 3, text.find('\n', at + 1) - at - 3);
    writer.index->setContigs(refContigs);
    writer.writeHeader(header);
    int contig = -1;
    std::string line;
    char buf[256];
    for (const VariantDatum* d : scored) {
        if (d->contig < 0)
            continue;
        if (d->contig != contig) {
            if (contig >= 0)
                writer.index->addContigIndex(writer.endContig(nullptr));
            contig = d->contig;
            writer.beginContig(refContigs[static_cast<size_t>(contig)].name);
        }
        snprintf(buf, sizeof buf, "%s\t%u\t.\tN\t<VQSR>\t.\t.\tEND=%u", refContigs[static_cast<size_t>(contig)].name,
                 d->pos + 1, d->pos + static_cast<uint32_t>(d->refLength));
        line = buf;
        if (d->bad)
            line += ";NEGATIVE_TRAIN_SITE";
        if (d->training)
            line += ";POSITIVE_TRAIN_SITE";
        snprintf(buf, sizeof buf, ";VQSLOD=%.4f;culprit=", d->lod);
        line += buf;
        line += d->culprit >= 0 ? annotationNames[static_cast<size_t>(d->culprit)] : std::string("NULL");
        line += '\n';
        if (!writer.writeLine(line, d->pos, d->pos + static_cast<uint32_t>(d->refLength)))
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s, %s\n", name.c_str(), outputPath.c_str(),
                        writer.out->strerror());
    }
    if (contig >= 0)
        writer.index->addContigIndex(writer.endContig(nullptr));
    writer.close();
}
