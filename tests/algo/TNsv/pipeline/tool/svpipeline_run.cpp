// svpipeline_run: the structural-variant pipeline over the evidence files
// of a `--algo TNsv` run, for the tests and the benchmark.
//
//   svpipeline_run -r REF [options] DATA MATE OUTPUT.vcf.gz
//
// Options set the parameter block (--syn_mode, --pairend_mode, --sv_type,
// --min_mapQ, --MaxSVSize, --MinSVSize, --min_read_support, --minMatchLen),
// the sample names (--tumor_sample, default TUMOR; --normal_sample, default
// NORMAL, "" for none), the reads of the read-pair clustering (-i TUMOR.bam
// -i NORMAL.bam, the tumor first; needed unless --pairend_mode 0 or
// --syn_mode 1), the aligner command (--aligner CMD), the threads
// (-t N: a pool of N threads, 0 none), --scratch PATH (the scratch file the
// pipeline removes at its end), --debug, and --list-run-dir (print the
// names left in the run's temporary directory before exiting). The stage
// timers and the realignment's report line ("sv realignment: ...") go to
// standard error at the end. Exit status
// 0, 1 for bad use, 255 when the pipeline throws.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svpipeline.h"
#include "base/coop/threadcoop.h"
#include "base/rundirectory.h"
#include "base/timer.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"
#include "common/testpool.h"

namespace {

TNsv::OncoSVAlgoParam defaults()
{
    TNsv::OncoSVAlgoParam p;
    p.max_locus_gap = 10;
    p.min_read_support = 3;
    p.max_seq_padding = 1000;
    p.min_mut_len = 20;
    p.init_min_read_support = 2;
    p.gaptolinit = 20;
    p.MinSVSize = 150;
    p.MaxSVSize = 1000000;
    p.MinMutLen = 40;
    p.MinReadSupport = 8;
    p.InitMinMutLen = 70;
    p.InitMinReadSupport = 5;
    p.minMatchLen = 40;
    p.minReadPairSupport = 10;
    p.isize_margin = 500;
    p.min_maq_sv = 6;
    p.syn_mode = 0;
    p.min_isize = -500;
    p.max_isize = 1000;
    p.pairend_mode = 1;
    p.min_read_support_override = -1000;
    p.min_mapQ_given = false;
    p.MaxSVSize_given = false;
    p.MinSVSize_given = false;
    return p;
}

void listRunDirectory()
{
    const std::string dir = RunDirectory::current().path();
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            std::printf("left: %s\n", e->d_name);
    closedir(d);
}

int usage(const char* why)
{
    std::fprintf(stderr, "svpipeline_run: %s\nusage: svpipeline_run -r REF [options] DATA MATE OUTPUT.vcf.gz\n", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    TNsv::OncoSVAlgoParam p = defaults();
    std::string names[2] = {"NORMAL", "TUMOR"};
    std::string ref, aligner, scratch;
    bool haveAligner = false, debug = false, list = false;
    int threads = 0;
    std::vector<std::string> files, bams;
    std::map<std::string, int32_t*> ints = {
        {"--syn_mode", &p.syn_mode},
        {"--pairend_mode", &p.pairend_mode},
        {"--min_mapQ", &p.min_maq_sv},
        {"--MaxSVSize", &p.MaxSVSize},
        {"--MinSVSize", &p.MinSVSize},
        {"--minMatchLen", &p.minMatchLen},
        {"--min_read_support", &p.min_read_support_override},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (ints.count(a) && hasValue) {
            *ints[a] = int32_t(std::strtol(argv[++i], nullptr, 10));
            p.min_mapQ_given = p.min_mapQ_given || a == "--min_mapQ";
            p.MaxSVSize_given = p.MaxSVSize_given || a == "--MaxSVSize";
            p.MinSVSize_given = p.MinSVSize_given || a == "--MinSVSize";
        } else if (a == "--sv_type" && hasValue) {
            p.sv_type = argv[++i];
        } else if (a == "--tumor_sample" && hasValue) {
            names[1] = argv[++i];
        } else if (a == "--normal_sample" && hasValue) {
            names[0] = argv[++i];
        } else if (a == "--aligner" && hasValue) {
            aligner = argv[++i];
            haveAligner = true;
        } else if (a == "--scratch" && hasValue) {
            scratch = argv[++i];
        } else if (a == "-r" && hasValue) {
            ref = argv[++i];
        } else if (a == "-i" && hasValue) {
            bams.push_back(argv[++i]);
        } else if (a == "-t" && hasValue) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--debug") {
            debug = true;
        } else if (a == "--list-run-dir") {
            list = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 3 || ref.empty())
        return usage("a reference and three files are needed");
    int status = 0;
    try {
        FAHandle reference(ref.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        reference.getContigs(contigs, index);
        std::vector<std::unique_ptr<BAMHandle>> handles;
        std::vector<BAMHandle*> inputs;
        for (const std::string& bam : bams) {
            FAHandle* none = nullptr;
            handles.emplace_back(openAlignmentFile(bam, none, true));
            inputs.push_back(handles.back().get());
        }
        std::unique_ptr<ReadCache> reads(inputs.empty() ? nullptr : new ReadCache(inputs));
        std::unique_ptr<TestPool> pool(threads > 0 ? new TestPool(threads) : nullptr);
        std::string report;
        tnsv::DetectStructuralVariants("SVPipeline", pool ? &pool->pool : nullptr, files[0].c_str(), files[1].c_str(),
                                       files[2].c_str(), p, names, haveAligner ? aligner.c_str() : nullptr, ref.c_str(),
                                       scratch.empty() ? nullptr : scratch.c_str(), {}, contigs, debug, &reference,
                                       reads.get(), 0, p, "", &report);
        if (!report.empty())
            std::fprintf(stderr, "sv realignment: %s\n", report.c_str());
    } catch (const std::invalid_argument& e) {
        std::fputs(e.what(), stderr);
        status = 1;
    } catch (const std::exception& e) {
        std::fputs(e.what(), stderr);
        status = 255;
    }
    printNamedTimers(std::cerr, true);
    if (list)
        listRunDirectory();
    return status;
}
