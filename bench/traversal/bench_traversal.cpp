// Cost of the traversal machinery itself: a reference-only run of an
// algorithm whose engine does nothing, over a 100 Mbp reference, at several
// thread counts and shard/step sizes. Prints wall time, overhead per shard
// and per step in microseconds, and the scaling against one thread; also the
// cost of one TimerScope, for comparison with the per-step cost.
//
//   bench_traversal [WORKDIR]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "base/timer.h"
#include "driver/driver.h"

namespace {

class NoopProbe : public Algo {
public:
    NoopProbe(AlgoSettings* settings, int, char** argv) : Algo(settings, argv[0]) {}
    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void exec(Locus, Locus) override {}
        Result* endShard() override { return nullptr; }
    };
    Algo::Engine* createEngine(EngineContext* c) override { return new Engine(c, this); }
    void mergeResult(const Shard&, Result* r) override { delete r; }
};

TemplateAlgoBuilder<NoopProbe> builder("NoopProbe", "__INTERNAL__");

const uint32 contigLength = 25000000;
const int contigCount = 4;

void makeReference(const std::string& path)
{
    if (access((path + ".fai").c_str(), R_OK) == 0)
        return;
    std::ofstream fa(path), fai(path + ".fai");
    std::string line(60, 'A');
    uint64 offset = 0;
    for (int c = 0; c < contigCount; ++c) {
        std::string head = ">c" + std::to_string(c) + "\n";
        fa << head;
        offset += head.size();
        fai << "c" << c << '\t' << contigLength << '\t' << offset << "\t60\t61\n";
        for (uint32 done = 0; done < contigLength; done += 60) {
            uint32 n = std::min<uint32>(60, contigLength - done);
            fa.write(line.data(), n);
            fa << '\n';
            offset += n + 1;
        }
    }
}

// Wall seconds of the "execute" phase, from the run's timer table.
double runOnce(const std::string& dir, const std::string& ref, int threads, const std::string& param)
{
    std::string err = dir + "/stderr.txt";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(err.c_str(), "w", stderr))
            _exit(2);
        std::vector<std::string> args = {
            "driver",           "-r",  ref,      "-t",       std::to_string(threads), "--skip_no_coor",
            "--traverse_param", param, "--algo", "NoopProbe"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int status = driverMain((int)args.size(), argv.data());
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "run failed: status %d\n", status);
        exit(1);
    }
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long calls;
        double user, sys, real;
        if (sscanf(line.c_str(), "execute: %llu calls %lf user %lf sys %lf real", &calls, &user, &sys, &real) == 4)
            return real;
    }
    fprintf(stderr, "no execute timer in %s\n", err.c_str());
    exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp/tv_bench_traversal";
    std::string mk = "mkdir -p " + dir;
    if (system(mk.c_str()) != 0)
        return 1;
    std::string ref = dir + "/ref.fa";
    makeReference(ref);
    const uint64 genome = (uint64)contigLength * contigCount;

    // The cost of a run of one shard and one step per contig is subtracted.
    double base = runOnce(dir, ref, 1, "4000000000/4000000000");
    printf("genome %llu bp, base %.6f s\n", (unsigned long long)genome, base);
    printf("%-22s %3s %9s %9s %12s %12s %8s\n", "shard/step", "-t", "shards", "steps", "us/shard", "us/step",
           "speedup");
    struct Config {
        const char* param;
        uint64 shard, step;
    } configs[] = {
        // Step-dominated: the default shards, then very short steps.
        {"1000000/1000", 1000000, 1000},
        {"1000000/10", 1000000, 10},
        // Shard-dominated: one step per shard.
        {"10000/10000", 10000, 10000},
        {"1000/1000", 1000, 1000},
    };
    for (const Config& c : configs) {
        uint64 shards = genome / c.shard, steps = genome / c.step;
        double one = 0;
        for (int t : {1, 2, 8}) {
            double best = 1e30;
            for (int rep = 0; rep < 3; ++rep)
                best = std::min(best, runOnce(dir, ref, t, c.param));
            double work = std::max(0.0, best - base);
            if (t == 1)
                one = work;
            // Per-shard cost from the shard-dominated configurations, per-step
            // from the step-dominated ones; both shown as thread-time.
            printf("%-22s %3d %9llu %9llu %12.2f %12.3f %8.2f\n", c.param, t, (unsigned long long)shards,
                   (unsigned long long)steps, work * t * 1e6 / shards, work * t * 1e6 / steps,
                   work > 0 ? one / work : 0.0);
        }
    }

    NamedTimer timer = {0, 0, 0, 0};
    const int n = 1000000;
    double start = nowSeconds();
    for (int i = 0; i < n; ++i) {
        TimerScope scope(&timer);
    }
    // What a timer around every step would cost, against the steps above.
    printf("one TimerScope (start and stop): %.3f us\n", (nowSeconds() - start) * 1e6 / n);
    return 0;
}
