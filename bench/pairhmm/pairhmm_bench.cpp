// Cells per second of every pair-HMM engine on reads of 150 bases against
// 16 sorted haplotypes of 300-500 bases. Logical cells count L x N for every
// pair; computed cells only the columns an engine recomputes after reuse.
#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmcpu.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

struct Set {
  std::string read;
  std::vector<uint8_t> q, ins, del;
  std::vector<std::string> haps;
};

std::vector<Set> makeSets(int count, int lo, int hi) {
  std::mt19937_64 rng(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Set> sets(count);
  for (Set& s : sets) {
    std::string base(pick(lo, hi), 'A');
    for (char& c : base) c = "ACGT"[pick(0, 3)];
    for (int h = 0; h < 16; ++h) {
      std::string x = base;
      for (int e = pick(1, 4); e > 0; --e) {
        const int at = pick(0, static_cast<int>(x.size()) - 2);
        if (pick(0, 2) == 0) x[at] = "ACGT"[pick(0, 3)];
        else if (pick(0, 1) == 0) x.erase(x.begin() + at);
        else x.insert(x.begin() + at, "ACGT"[pick(0, 3)]);
      }
      s.haps.push_back(x.substr(0, std::min<size_t>(x.size(), hi)));
    }
    std::sort(s.haps.begin(), s.haps.end());
    const std::string& src = s.haps[pick(0, 15)];
    s.read = src.substr(pick(0, static_cast<int>(src.size()) - 150), 150);
    for (char& c : s.read)
      if (pick(0, 99) == 0) c = "ACGT"[pick(0, 3)];
    for (int i = 0; i < 150; ++i) {
      s.q.push_back(static_cast<uint8_t>(pick(20, 40)));
      s.ins.push_back(45);
      s.del.push_back(45);
    }
  }
  return sets;
}

// Processor time of the calling thread: other work on the machine does not
// count against an engine.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double run(PairHMM::Engine* e, const std::vector<Set>& sets, double* sink) {
  const double t0 = threadSeconds();
  for (const Set& s : sets) {
    for (int i = 0; i < 150; ++i) e->setPositionProbs(150, i, s.q[i], s.ins[i], s.del[i], 10);
    for (const std::string& h : s.haps)
      *sink += e->compute(150, s.read.data(), static_cast<int>(h.size()), h.data(), false);
  }
  return threadSeconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 400;
  const int lo = argc > 3 ? std::atoi(argv[3]) : 300;
  const int hi = argc > 4 ? std::atoi(argv[4]) : 500;
  const std::vector<Set> sets = makeSets(count, lo, hi);
  // Logical and computed cells, from the reuse rule alone.
  double logical = 0, computed = 0;
  {
    EngineRH<float> counter;
    counter.initialize(150, hi, 150);
    for (const Set& s : sets) {
      counter.prevHap = nullptr;
      for (const std::string& h : s.haps) {
        const PairHMM::Engine::Split sp = counter.splitColumns(static_cast<int>(h.size()), h.data());
        logical += 150.0 * h.size();
        computed += 150.0 * ((sp.g - sp.p) + (counter.bwdCols - sp.s) + (sp.s == 0 ? 1 : 0));
      }
    }
  }
  const char* names[] = {"frh", "fhr", "drh", "dhr", "frhsse", "fhrsse", "drhsse", "dhrsse",
                         "frhavx", "fhravx", "drhavx", "dhravx"};
  std::printf("%d reads x 16 haplotypes; computed/logical cells = %.3f\n", count,
              computed / logical);
  std::printf("%-8s %12s %14s %14s %8s\n", "engine", "seconds", "logical/s", "computed/s",
              "vs base");
  double base[4] = {0, 0, 0, 0};
  double sink = 0;
  const char* only = argc > 2 ? argv[2] : nullptr;
  for (int n = 0; n < 12; ++n) {
    if (only && std::string(only) != names[n]) continue;
    std::unique_ptr<PairHMM::Engine> e;
    try {
      e.reset(makePairHMMEngine(names[n]));
    } catch (const std::exception& ex) {
      std::printf("%-8s %s\n", names[n], ex.what());
      continue;
    }
    e->initialize(150, hi, 150);
    run(e.get(), sets, &sink);  // warm-up
    const double secs = run(e.get(), sets, &sink);
    const double rate = computed / secs;
    if (n < 4) base[n] = rate;
    std::printf("%-8s %12.3f %14.3e %14.3e %8.2f\n", names[n], secs, logical / secs, rate,
                rate / base[n % 4]);
  }
  std::printf("(checksum %g)\n", sink);
  return 0;
}
