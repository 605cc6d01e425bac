// RAzizazuvizu's engine: one per worker, with its own copy of the parameter
// record and of the COSMIC and panel-of-normals readers. Each shard writes
// its records into a VCF part and, with the area-information table, its rows
// into a part of its own, both in the run directory.

#include "algo/onco/razizazuvizu.h"

#include <memory>

#include "readdata/vcf/vcfcache.h"

RAzizazuvizu::Engine::Engine(EngineContext* context, RAzizazuvizu* algo)
    : VariantCallAlgo::Engine(context, algo), Param(algo->param), owner(algo)
{
    for (const VCFCache* c : algo->cosmicCaches)
        cosmic.push_back(new VCFCache(*c));
    for (const VCFCache* c : algo->ponCaches)
        pon.push_back(new VCFCache(*c));
}

RAzizazuvizu::Engine::~Engine()
{
    for (VCFCache* c : cosmic)
        delete c;
    for (VCFCache* c : pon)
        delete c;
}

void RAzizazuvizu::Engine::beginShard()
{
    VariantCallAlgo::Engine::beginShard();
    for (VCFCache* c : cosmic)
        c->setContig(context->shard.contig);
    for (VCFCache* c : pon)
        c->setContig(context->shard.contig);
}

void RAzizazuvizu::Engine::exec(Locus from, Locus to)
{
    (void)from;
    (void)to;
}

Algo::Result* RAzizazuvizu::Engine::endShard()
{
    std::unique_ptr<Result> r(new Result);
    r->vcf = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::endShard());
    return r.release();
}
