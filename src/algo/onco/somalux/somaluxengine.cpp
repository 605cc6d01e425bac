// Somalux at run time: one engine per worker over both detectors, the
// routing of each shard's results to their owners, finish, and the joins
// of the merge runs.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "algo/TNsv/pipeline/alignercommand.h"
#include "algo/TNsv/evidenceheader.h"
#include "algo/TNsv/pipeline/svpipeline.h"
#include "algo/onco/somalux/somalux.h"
#include "algo/onco/somalux/somaluxjoin.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfmerger.h"

namespace {

// What a part of --merge records of its run: its merged or run line, else
// its command line (`recorded` false); `named` false when it names none or
// cannot be read (the merge then says why).
struct MergePartRun {
    PartialRun run;
    bool named = false;
    bool recorded = false;
    bool content() const { return named && recorded && hasInputDigests(run); }
};

// A part that records no input's content among parts that do (one of an
// earlier release, say) is compared by name, and the joined file records
// no content: said, naming the part, since the runs that take the joined
// file then compare its inputs by name too.
void warnPartsWithoutContent(const std::string& owner, const char* runKey, const std::vector<std::string>& files,
                             const std::vector<MergePartRun>& runs)
{
    if (std::none_of(runs.begin(), runs.end(), [](const MergePartRun& r) { return r.content(); }))
        return;
    for (size_t i = 0; i < files.size() && i < runs.size(); ++i) {
        if (runs[i].content())
            continue;
        const std::string why = runs[i].recorded
                                    ? std::string(" records the inputs of its run by name only (no --input_digest)")
                                    : " has no ##" + std::string(runKey) + " line";
        fprintf(stderr,
                "Warning: %s: --merge %s%s: the parts' inputs are compared by name, and the joined file records "
                "no input's size and header digest, so a run that takes it compares them by name too\n",
                owner.c_str(), shownPath(files[i]).c_str(), why.c_str());
    }
}

}  // namespace

void Somalux::mergePartialFiles(const std::vector<std::string>& files)
{
    // Where every part records each input's size and header digest, the
    // parts are compared by that alone, below: the same BAM through a link
    // or under another name is the same input. Otherwise the small-variant
    // caller compares their inputs by name.
    std::vector<MergePartRun> runs(files.size());
    bool contentEverywhere = true;
    for (size_t i = 0; i < files.size(); ++i) {
        VCFHeader header;
        try {
            readVcfHeaderFile(files[i].c_str(), header);
        } catch (const std::exception&) {
            contentEverywhere = false;  // the caller's merge names the part
            break;
        }
        runs[i].named = smallVariantRun(header, name, runs[i].run, runs[i].recorded);
        contentEverywhere = contentEverywhere && runs[i].content();
    }
    // The small-variant caller's own merge: it checks the parts' order and
    // samples now and writes the joined VCF at finish, once the driver has
    // checked the output against the inputs.
    std::vector<std::string> words = {name, "--merge", outputPath};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    mergeJoin_.reset(new RAzizazuvizu(settings, static_cast<int>(words.size()), argv.data(), !contentEverywhere));
    // The joined file names every part's shards, so that the solver run can
    // tell the merge of every part from one that lost some, and their
    // inputs' content and intervals, so that it can tell the calls of its
    // inputs from those of a subsample of the same name; a part of a run
    // over other inputs or intervals than the first part's would be joined
    // as one of its shards. Parts that do not name their run leave the
    // joined file without the line; parts that name their inputs by name
    // only (no run line), without their content. The parts' own run lines
    // name one part's shards and are left out.
    mergeJoin_->mergeDropMeta = {kRunKey};
    PartialRun merged;
    std::string firstPart;
    bool named = true;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        VCFHeader header;
        readVcfHeaderFile(file.c_str(), header);
        PartialRun run;
        bool recorded = false;
        if (!smallVariantRun(header, name, run, recorded)) {
            named = false;
            continue;
        }
        if (firstPart.empty()) {
            firstPart = file;
            merged = run;
            merged.shards.clear();
        }
        const std::string other = otherRunContent(run, merged);
        if (!other.empty())
            throw std::invalid_argument(name + ": --merge " + file + " holds the calls of a run " + other + " (" +
                                        firstPart + "): give the parts of runs over the same inputs and intervals");
        merged.shards.insert(merged.shards.end(), run.shards.begin(), run.shards.end());
    }
    if (!named)
        return;
    if (!contentEverywhere) {
        warnPartsWithoutContent(name, kRunKey, files, runs);
        merged.inputDigests.clear();
        merged.intervalDigest.clear();
    }
    mergeJoin_->mergeMeta = {{kMergedRunKey, evidenceRunText(merged)}};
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
    // Parts of the other kind, of other samples or runs, or given twice or
    // not at all would be joined without a word and lose calls.
    const MergedEvidenceLines lines = requireEvidenceParts(name, run.mergeMode == 2 ? "data" : "mate", files);
    // The joined file says which shards it holds, so that the solver run can
    // tell it from one part; what some part could not say, it says not.
    header.removeMeta("TNsvRun");
    if (!lines.run.empty())
        header.addMeta("TNsvRun", lines.run.c_str());
    if (!lines.kind)
        header.removeMeta("TNsvEvidence");
    if (!lines.samples) {
        header.removeMeta("TNsvTumorSample");
        header.removeMeta("TNsvNormalSample");
    }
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
    TNsv::OncoSVAlgoParam detectorParam = svParam;
    int tumorSampleId = -1;
    bool pipelineDue = false;
    if (svDetector) {
        detectorParam = svDetector->param;
        tumorSampleId = svDetector->tumor_index;
        {
            static NamedTimer* timer = findNamedTimer("SomaluxSvFinish");
            TimerScope t(timer);
            svDetector->finish();
        }
        svDataFile = svDetector->data_tmp_output;
        svMateFile = svDetector->mate_tmp_output;
        svDetector.reset();
        pipelineDue = true;
    } else if (run.svSolver) {
        // Built now only for its checks of the inputs and samples and for
        // the tumor's sample id. Its init is not run: it would set up
        // sorters writing over the given evidence files this run reads.
        TNsv late(settings, name.c_str(), svParam, svNames);
        detectorParam = late.param;
        tumorSampleId = late.tumor_index;
        pipelineDue = true;
    }
    if (novoDetector) {
        static NamedTimer* timer = findNamedTimer("SomaluxSmallFinish");
        TimerScope t(timer);
        novoDetector->finish();
        smallVariantVcf = novoDetector->outputPath;
        novoDetector.reset();
    }
    // A sharded run leaves its partial VCF and evidence files for the merge
    // runs; with the structural-variant detector disabled the small-variant
    // detector wrote the output itself.
    if (state == STATE_SHARDED || run.svDisabled)
        return;
    if (pipelineDue) {
        static NamedTimer* timer = findNamedTimer("SomaluxSvPipeline");
        TimerScope t(timer);
        runSvPipeline(tumorSampleId, detectorParam);
    }
    static NamedTimer* joinTimer = findNamedTimer("SomaluxJoin");
    TimerScope t(joinTimer);
    joinCalls();
}

std::vector<std::string> Somalux::referenceContigs() const
{
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    if (settings->ref)
        settings->ref->getContigs(contigs, index);
    std::vector<std::string> names;
    for (const Contig& c : contigs)
        names.push_back(c.name);
    return names;
}

void Somalux::runSvPipeline(int tumorSampleId, const TNsv::OncoSVAlgoParam& detectorParam)
{
    if (run.svDisabled)
        return;
    std::vector<std::string> pileups;
    if (run.outputSvPileup)
        pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    svVcf =
        run.keepTmpOutput ? outputPath + "_sv.vcf.gz" : Algo::tempfile(settings->tempDir, outputPath + "_sv.vcf.gz", 7);
    // The aligner's scratch files are always the run directory's.
    const std::string scratch = Algo::tempfile(settings->tempDir, svVcf + "_map_tmp", 0);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    if (settings->ref)
        settings->ref->getContigs(contigs, index);
    // The evidence files were made earlier in this run: until it ends they
    // are read under their staged names (given files of a solver run are
    // read where they are).
    const std::string data = stagedPathFor(svDataFile), mate = stagedPathFor(svMateFile);
    tnsv::DetectStructuralVariants(name, settings->pool, data.c_str(), mate.c_str(), svVcf.c_str(), svParam, svNames,
                                   run.svMapCmd, settings->ref ? settings->ref->path().c_str() : nullptr,
                                   scratch.c_str(), pileups, contigs, run.svDebug, settings->ref, settings->reads,
                                   tumorSampleId, detectorParam, settings->tempDir, &realignReport_);
}

void Somalux::joinCalls()
{
    if (run.svDisabled)
        return;
    SvJoinFiles files;
    files.smallVcf = stagedPathFor(smallVariantVcf);
    files.svVcf = stagedPathFor(svVcf);
    files.output = outputPath;
    files.contigs = referenceContigs();
    files.ext = run.svMaskExt;
    // The pre-output's run line is that of the small-variant calls; the
    // output's command line says the run.
    files.dropMeta = {kRunKey};
    joinSvCallFiles(name, files);
    if (run.keepTmpOutput)
        return;
    // Intermediates the user named are outputs of their own and stay.
    if (!preOutputGiven_ && !smallVariantVcf.empty())
        removeOutputFiles(smallVariantVcf);
    removeOutputFiles(svVcf);
    if (!svDataGiven_ && !svDataFile.empty())
        removeOutputFiles(svDataFile);
    if (!svMateGiven_ && !svMateFile.empty())
        removeOutputFiles(svMateFile);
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
    if (!realignReport_.empty())
        stats["sv realignment"].push_back(realignReport_);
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
    if (run.svDisabled)
        return files;
    if (state == STATE_SHARDED) {
        files.push_back(svNames[3]);
        files.push_back(svNames[4]);
        return files;
    }
    // A normal run publishes the intermediates named by the user; a solver
    // run reads them.
    if (state == STATE_NORMAL) {
        if (preOutputGiven_)
            files.push_back(smallVariantNames.outputPath);
        if (svDataGiven_)
            files.push_back(svNames[3]);
        if (svMateGiven_)
            files.push_back(svNames[4]);
    }
    return files;
}

std::vector<std::string> Somalux::derivedOutputFiles() const
{
    std::vector<std::string> files;
    if (settings->jobMode == JOB_HELP || outputPath.empty() || state == STATE_MERGE || state == STATE_SHARDED ||
        run.svDisabled || !run.keepTmpOutput)
        return files;
    if (state == STATE_NORMAL) {
        if (!preOutputGiven_)
            files.push_back(smallVariantNames.outputPath);
        if (!svDataGiven_)
            files.push_back(svNames[3]);
        if (!svMateGiven_)
            files.push_back(svNames[4]);
    }
    files.push_back(outputPath + "_sv.vcf.gz");
    return files;
}

std::vector<std::string> Somalux::inputFiles() const
{
    std::vector<std::string> files = {smallVariantNames.dbsnpPath, smallVariantNames.givenPath};
    files.insert(files.end(), smallVariantNames.cosmicPaths.begin(), smallVariantNames.cosmicPaths.end());
    files.insert(files.end(), smallVariantNames.ponPaths.begin(), smallVariantNames.ponPaths.end());
    if (state == STATE_SOLVER)
        files.insert(files.end(), {smallVariantVcf, svDataFile, svMateFile});
    files.insert(files.end(), evidenceParts_.begin(), evidenceParts_.end());
    // Every file the aligner's command names (its script, a filter after a
    // pipe, an awk program, a file it reads): an output of that name would
    // replace it.
    if (run.svMapCmd)
        for (const std::string& word : tnsv::commandFileWords(run.svMapCmd)) {
            struct stat st;
            if (stat(word.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(word);
        }
    return files;
}

int64_t Somalux::Result::memoryFootprint() const
{
    int64_t bytes = (small ? small->memoryFootprint() : 0) + (sv ? sv->memoryFootprint() : 0);
    return std::max<int64_t>(bytes, 1024);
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

// The walker fetches reads over the union of the two detectors' spans. A
// solver run has no detector engine: its span stays empty, so the walker
// decodes no read for it.
void Somalux::Engine::beginShard()
{
    spanStart = 4294967295u;
    spanEnd = 0;
    if (run.svSolver)
        return;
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
    spanStart = to;
    if (run.svSolver)
        return;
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
