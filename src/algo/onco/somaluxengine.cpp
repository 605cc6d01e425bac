// Somalux at run time: one engine per worker over both detectors, the
// routing of each shard's results to their owners, finish, and the joins
// of the merge runs.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "algo/onco/somalux.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfmerger.h"

void Somalux::mergePartialFiles(const std::vector<std::string>& files)
{
    // The small-variant caller's own merge: it checks the parts' order and
    // samples now and writes the joined VCF at finish, once the driver has
    // checked the output against the inputs.
    std::vector<std::string> words = {name, "--merge", outputPath};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    mergeJoin_.reset(new RAzizazuvizu(settings, static_cast<int>(words.size()), argv.data()));
}

void Somalux::mergeEvidenceFiles(const std::vector<std::string>& files)
{
    const std::string& first = files[0];
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(first.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", redactSecrets(first).c_str(),
                    errorText(errno ? errno : ENOENT));
    VCFHeader header;
    header.parse(in.get());
    if (in->error())
        THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", redactSecrets(first).c_str(), in->strerror());
    evidenceHeader_ = header;
    evidenceParts_ = files;
}

// Written at finish, when the driver has checked the output's name.
void Somalux::writeMergedEvidence()
{
    std::map<std::string, std::vector<Contig>> groups = evidenceHeader_.getContigs();
    std::vector<Contig> contigs;
    if (!groups.empty())
        contigs = groups.begin()->second;
    fprintf(stderr, "hdr contig set size %d\n", static_cast<int>(contigs.size()));
    VcfFileMerger::merge(name, contigs, evidenceParts_, outputPath.c_str(), &evidenceHeader_);
}

void Somalux::init()
{
    if (settings->jobMode == JOB_NON_TRAVERSAL || settings->jobMode == JOB_HELP)
        return;
    if (novoDetector)
        novoDetector->init();
    if (svDetector)
        svDetector->init();
}

void Somalux::finish()
{
    if (settings->jobMode == JOB_HELP)
        return;
    if (state == STATE_MERGE) {
        if (mergeJoin_)
            mergeJoin_->finish();
        else if (!evidenceParts_.empty())
            writeMergedEvidence();
        return;
    }
    if (svDetector) {
        svDetector->finish();
        svDataFile = svDetector->data_tmp_output;
        svMateFile = svDetector->mate_tmp_output;
        svDetector.reset();
    }
    if (novoDetector) {
        novoDetector->finish();
        smallVariantVcf = novoDetector->outputPath;
        novoDetector.reset();
    }
    // With the structural-variant detector disabled the small-variant
    // detector wrote the output itself: nothing is left to join.
}

void Somalux::mergeResult(const Shard& shard, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    if (r->small && novoDetector) {
        RAzizazuvizu::Result* part = r->small;
        r->small = nullptr;
        novoDetector->mergeResult(shard, part);
    }
    if (r->sv && svDetector) {
        TNsv::Result* part = r->sv;
        r->sv = nullptr;
        svDetector->mergeResult(shard, part);
    }
}

Algo::Engine* Somalux::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void Somalux::addStats(StatsMap& stats)
{
    stats["output file size"].push_back(std::to_string(static_cast<long>(fileSize(outputPath.c_str()))));
}

std::vector<std::string> Somalux::outputFiles() const
{
    std::vector<std::string> files;
    if (settings->jobMode == JOB_HELP || outputPath.empty())
        return files;
    files.push_back(outputPath);
    if (state == STATE_MERGE)
        return files;
    if (!smallVariantNames.areaInfoPath.empty())
        files.push_back(smallVariantNames.areaInfoPath);
    if (state == STATE_SHARDED && !run.svDisabled) {
        files.push_back(svNames[3]);
        files.push_back(svNames[4]);
    }
    return files;
}

// A part not handed to its detector (a failed run) is deleted here.
Somalux::Result::~Result()
{
    delete small;
    delete sv;
}

Somalux::Engine::Engine(EngineContext* context, Somalux* algo) : Algo::Engine(context, algo), run(algo->run)
{
    if (run.svSolver)
        return;
    if (algo->novoDetector && !run.snvIndelDisabled)
        novoEngine.reset(new RAzizazuvizuNovo::Engine(context, algo->novoDetector.get()));
    if (algo->svDetector)
        svEngine.reset(new TNsv::Engine(context, algo->svDetector.get()));
}

Somalux::Engine::~Engine() {}

// The walker fetches reads over the union of the two detectors' spans.
void Somalux::Engine::beginShard()
{
    if (run.svSolver) {
        Algo::Engine::beginShard();
        return;
    }
    spanStart = 4294967295u;
    spanEnd = 0;
    for (Algo::Engine* child :
         {static_cast<Algo::Engine*>(novoEngine.get()), static_cast<Algo::Engine*>(svEngine.get())}) {
        if (!child)
            continue;
        child->beginShard();
        spanStart = std::min(spanStart, child->spanStart);
        spanEnd = std::max(spanEnd, child->spanEnd);
    }
}

// Reads are kept from the smallest start either detector still needs.
void Somalux::Engine::exec(Locus from, Locus to)
{
    if (run.svSolver) {
        spanStart = from;
        return;
    }
    spanStart = to;
    for (Algo::Engine* child :
         {static_cast<Algo::Engine*>(novoEngine.get()), static_cast<Algo::Engine*>(svEngine.get())}) {
        if (!child)
            continue;
        child->exec(from, to);
        spanStart = std::min(spanStart, child->spanStart);
    }
}

Algo::Result* Somalux::Engine::endShard()
{
    std::unique_ptr<Result> result(new Result);
    if (run.svSolver)
        return result.release();
    if (novoEngine) {
        Algo::Result* part = novoEngine->endShard();
        result->small = dynamic_cast<RAzizazuvizu::Result*>(part);
        if (part && !result->small) {
            delete part;
            throw std::logic_error("Somalux: unexpected small-variant shard result");
        }
    }
    if (svEngine) {
        Algo::Result* part = svEngine->endShard();
        result->sv = dynamic_cast<TNsv::Result*>(part);
        if (part && !result->sv) {
            delete part;
            throw std::logic_error("Somalux: unexpected structural-variant shard result");
        }
    }
    return result.release();
}
