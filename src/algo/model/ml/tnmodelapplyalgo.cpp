#include "algo/model/ml/tnmodelapplyalgo.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include "algo/model/ml/tnmodel.h"
#include "algo/model/modelloader.h"
#include "base/env.h"
#include "base/inputfile.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

// ---- Construction ----

TNModelApplyAlgo::TNModelApplyAlgo(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    parseWords(argc, argv);
    // Every record is written: none may lie where no shard reaches.
    refuseRecordsOutsideReference(settings->ref, vcfPath, name);
    cache.reset(new VCFCache(vcfPath.c_str()));
    // A short line (a record with empty columns) was scored and written
    // back with columns it never had, and "44995x" read as POS 44995: each
    // ends the run naming the file and line, as the engines' copies read it.
    cache->requireWholeRecords();
    header.reset(new VCFHeader);
    cache->readHeader(*header);
    std::shared_ptr<TNModel> loaded(new TNModel(*header));
    loaded->loadModelFile(modelPath);
    modelSet = loaded;
    model.reset(new TNModelApply(modelSet));
}

void TNModelApplyAlgo::parseWords(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(tnModelApplyOptions);
    while (const char* option = parser.next(argc, argv)) {
        const std::string o = option;
        if (o == "model") {
            // Read once, as a stream, while the algorithm is built: a pipe
            // serves, a device would be read without end.
            refuseUnstreamableInput(optarg);
            modelPath = optarg;
            if (access(optarg, F_OK) != 0)
                throw std::invalid_argument(name + ": Cannot access the model file");
        } else if (o == "vcf") {
            refuseUnseekableInput(optarg);
            vcfPath = optarg;
            // Header contigs the reference lacks pass (a call set made
            // over a larger reference); records on them are refused when the
            // algorithm is built, as no shard would write them.
            if (!checkVcfContigs(settings->ref, optarg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
        } else {
            // The established text, misspelling included: scripts match it.
            throw std::invalid_argument(name + ": unkown option");
        }
    }
    if (optind >= argc)
        throw std::invalid_argument(name + ":missing output file");
    if (argc - optind > 1)
        throw std::invalid_argument(name + ": extra argument after output");
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    outputPath = argv[optind];
    if (vcfPath.empty())
        throw std::invalid_argument(name + ": no vcf file for analysis");
    if (modelPath.empty())
        throw std::invalid_argument(name + ": no model file is provided");
}

TNModelApplyAlgo::~TNModelApplyAlgo() {}

std::vector<std::string> TNModelApplyAlgo::inputFiles() const
{
    return {vcfPath, modelPath, envString(kEnvModelOpeningKey, "")};
}

// ---- Initialisation ----

void TNModelApplyAlgo::init()
{
    // Every job mode: --passthru writes the header alone.
    VCFHeader out;
    cache->readHeader(out);
    out.addItem("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"",
                static_cast<const char*>(nullptr));
    out.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    writer.reset(new VCFWriter(name));
    writer->options.format = "vcf";
    writer->options.partial = settings->jobMode == JOB_SHARDED_TRAVERSAL;
    writer->open(outputPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    settings->ref->getContigs(contigs, contigIndex);
    writer->index->setContigs(contigs);
    writer->writeHeader(out);
    model->reset();
}

// ---- Traversal ----

Algo::Engine* TNModelApplyAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void TNModelApplyAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    std::unique_ptr<Result> owned(r);
    struct RemovePart {
        const std::string& path;
        ~RemovePart() { unlink(path.c_str()); }
    } removePart{r->partPath};
    writer->appendTempFile(r, r->partPath.c_str());
    model->mergeResult(r->counts.get());
}

void TNModelApplyAlgo::finish()
{
    if (writer) {
        writer->close();
        writer.reset();
    }
    printf("Output File %s is produced\n", outputPath.c_str());
    fflush(stdout);
    printf("%s\n", model->summary().c_str());
    fflush(stdout);
}

TNModelApplyAlgo::Engine::Engine(EngineContext* context, TNModelApplyAlgo* algo)
    : Algo::Engine(context, algo), cache(new VCFCache(*algo->cache)), model(algo->model->clone())
{
    if (algo->writer)
        writer.reset(algo->writer->clone());
}

TNModelApplyAlgo::Engine::~Engine() {}

void TNModelApplyAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    cache->setContig(context->shard.contig);
    partPath = tempfile(owner()->outputPath, 0);
    writer->open(partPath);
    writer->beginContig(context->shard.contig);
    model->reset();
}

void TNModelApplyAlgo::Engine::exec(Locus from, Locus to)
{
    lines.clear();
    cache->advance(from, to);
    cache->fetch(from, to, lines);
    const std::vector<std::string>& samples = owner()->header->samples;
    for (const VCFLine* line : lines) {
        // A line is handled once, in the step that holds its start.
        if (line->pos < from || line->pos >= to)
            continue;
        model->apply(*line, record);
        if (!writer->writeRecord(record, samples))
            throw std::runtime_error(algo->name + ": " + writer->out->strerror());
    }
}

Algo::Result* TNModelApplyAlgo::Engine::endShard()
{
    std::unique_ptr<Result> r(new Result);
    r->partPath = partPath;
    writer->endContig(r.get());
    writer->close();
    r->counts.reset(model->makeResult());
    return r.release();
}
