// The TNsnv engine: one worker's shard parts of the seven outputs.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "algo/onco/tnsnv.h"
#include "readdata/vcf/vcfcache.h"

// Gives the engine its own writer clone and VCFCache copies, which the destructor deletes. The
// names in row only point into the algo's strings, so those must outlive the engine and stay
// unchanged.
TNsnv::Engine::Engine(EngineContext* context, TNsnv* algo) : Algo::Engine(context, algo), owner(algo)
{
    if (algo->writer)
        writer = algo->writer->clone();
    if (algo->dbsnp)
        dbsnp = new VCFCache(*algo->dbsnp);
    for (VCFCache* c : algo->cosmic)
        cosmic.push_back(new VCFCache(*c));
    for (VCFCache* c : algo->pon)
        pon.push_back(new VCFCache(*c));
    row.tumorName = algo->tumorSample.c_str();
    row.normalName = algo->normalSample.c_str();
    row.contaminationFrac = algo->contamination_frac;
}

// closeParts clears each entry it closes, so a file still open here belongs to a shard that did
// not reach its end, for instance after an exception.
TNsnv::Engine::~Engine()
{
    for (FILE*& f : files_)
        if (f) {
            fclose(f);
            f = nullptr;
        }
    delete writer;
    delete dbsnp;
    for (VCFCache* c : cosmic)
        delete c;
    for (VCFCache* c : pon)
        delete c;
}

// Resets the per-shard state and opens a temporary part for each requested output. An output that
// was not requested keeps an empty part name, which endShard relies on.
void TNsnv::Engine::beginShard()
{
    Algo::Engine::beginShard();
    firstLocusPending_ = true;
    expectedNext_ = firstPos_ = lastNext_ = 0;
    row.contig = context->shard.contig;
    for (int i = 0; i < OUT_COUNT; ++i) {
        parts_[i].clear();
        if (owner->outputs[i].empty())
            continue;
        // The VCF part is written through writer and not through files_, so requesting this output
        // requires a writer.
        if (i == OUT_VCF) {
            parts_[i] = tempfile(owner->outputs[i], 0);
            writer->open(parts_[i]);
            writer->beginContig(context->shard.contig);
            continue;
        }
        int fd = -1;
        parts_[i] = tempfile(owner->outputs[i], 0, &fd);
        files_[i] = fdopen(fd, "w");
        if (!files_[i]) {
            // close may change errno, so the reason for the fdopen failure is saved for perror.
            // After a successful fdopen the descriptor belongs to the stream.
            int e = errno;
            close(fd);
            errno = e;
            perror(parts_[i].c_str());
            throw std::runtime_error(owner->name + ": failed to open output file");
        }
    }
    if (dbsnp)
        dbsnp->setContig(context->shard.contig);
    for (VCFCache* c : cosmic)
        c->setContig(context->shard.contig);
    for (VCFCache* c : pon)
        c->setContig(context->shard.contig);
}

void TNsnv::Engine::exec(Locus from, Locus to)
{
    (void)from;
    (void)to;
}

// Closes every part even after a failure and throws only then, reporting the first one that
// failed.
void TNsnv::Engine::closeParts()
{
    bool failed = false;
    std::string failedPart;
    for (int i = 0; i < OUT_COUNT; ++i) {
        FILE* f = files_[i];
        if (!f)
            continue;
        files_[i] = nullptr;
        // ferror shows earlier failed writes, while fclose can still fail on flushing the last
        // buffered data, so both are checked.
        bool bad = ferror(f) != 0;
        if (fclose(f) != 0)
            bad = true;
        if (bad && !failed) {
            failed = true;
            failedPart = parts_[i];
            perror(failedPart.c_str());
        }
    }
    if (failed)
        throw std::runtime_error(owner->name + ": failed to close tmp file");
}

// Packs the part names and the covered range into a result that the caller owns. Until the release
// at the end the unique_ptr frees it if closing throws.
Algo::Result* TNsnv::Engine::endShard()
{
    std::unique_ptr<Result> r(new Result);
    for (int i = 0; i < OUT_COUNT; ++i)
        r->parts[i] = parts_[i];
    r->firstContig = context->shard.contig;
    r->firstPos = static_cast<int32_t>(firstPos_);
    r->lastContig = context->shard.contig;
    r->nextPos = static_cast<int32_t>(lastNext_);
    // Still pending means that writeCoverage saw no locus, and firstPos and nextPos are then just
    // the zeros from beginShard.
    r->empty = firstLocusPending_;
    if (writer && !parts_[OUT_VCF].empty()) {
        writer->endContig(r.get());
        writer->close();
    }
    closeParts();
    return r.release();
}
