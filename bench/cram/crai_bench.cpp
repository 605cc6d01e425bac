// Loading a CRAM file's .crai into its table, beside `zcat` of the same
// file in the same run (alternating, median of the rounds), then 10,000
// random queries against the loaded table. Checks its own output: the
// loaded entries must equal the .crai's lines as zcat counts them.
//   crai_bench FILE.cram [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_index.h"

namespace {

// Times loading the index against a shell pipeline that unpacks and counts the same file,
// alternating the two in every round. Each round loads a new table, counts its entries outside the
// timed span and frees it. The last round's entry count must equal the line count, or the run
// stops before the queries. One more load then provides the table that answers the same fixed set
// of random queries in every round.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's rounds in order. An even count yields the upper of
// the two middle values: 1, 2, 3, 4 gives 3. The input must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Walks the nested entries with an explicit stack instead of recursion. The top-level slots are
// only starting points and are not counted; n grows once per child. A slot with two children, one
// of which holds a further child, gives 3.
long countEntries(const cram_index_entry* table, int count)
{
    long n = 0;
    std::vector<const cram_index_entry*> todo;
    for (int k = 0; k < count; k++)
        todo.push_back(&table[k]);
    while (!todo.empty()) {
        const cram_index_entry* x = todo.back();
        todo.pop_back();
        for (int i = 0; i < x->nslice; i++, n++)
            todo.push_back(&x->e[i]);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: crai_bench FILE.cram [ROUNDS]\n");
        return 2;
    }
    std::string cram = argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    std::string zcat = "zcat '" + cram + ".crai' | wc -l";
    std::vector<double> ours, theirs;
    long lines = -1, entries = -1;
    int slots = 0;
    for (int r = 0; r < rounds; r++) {
        // The span includes starting the shell and its processes, and ends after pclose has waited
        // for the shell to finish.
        double t0 = nowSeconds();
        FILE* p = popen(zcat.c_str(), "r");
        if (!p || fscanf(p, "%ld", &lines) != 1 || pclose(p) != 0) {
            fprintf(stderr, "zcat failed\n");
            return 1;
        }
        theirs.push_back(nowSeconds() - t0);
        cram_index_entry* table = nullptr;
        int count = 0;
        t0 = nowSeconds();
        std::string why;
        if (cram_index_load(&table, &count, cram.c_str(), &why) != 0) {
            fprintf(stderr, "load failed: %s\n", why.c_str());
            return 1;
        }
        ours.push_back(nowSeconds() - t0);
        entries = countEntries(table, count);
        slots = count;
        cram_index_free(table, count);
    }
    if (entries != lines) {
        fprintf(stderr, "loaded %ld entries, the .crai has %ld lines\n", entries, lines);
        return 1;
    }
    printf("entries %ld contigs %d\n", entries, slots - 1);
    printf("load %.3f ms  zcat|wc %.3f ms  ratio %.2f\n", median(ours) * 1e3, median(theirs) * 1e3,
           median(ours) / median(theirs));

    cram_index_entry* table = nullptr;
    int count = 0;
    cram_index_load(&table, &count, cram.c_str());
    std::mt19937 rng(7);
    std::vector<std::pair<int, int>> asks(10000);
    // Shifts the slot range down by one, so reference ids run from -1 to count - 2; a count of 26
    // gives -1 to 24.
    for (auto& a : asks)
        a = {static_cast<int>(rng() % static_cast<unsigned>(count)) - 1, static_cast<int>(rng() % 250000000)};
    std::vector<double> q;
    long found = 0;
    for (int r = 0; r < rounds; r++) {
        double t0 = nowSeconds();
        for (auto& a : asks)
            found += cram_index_query(table, count, a.first, a.second, nullptr) != nullptr;
        q.push_back(nowSeconds() - t0);
    }
    cram_index_free(table, count);
    // Every round asks the same queries of an unchanged table, so dividing the running total by
    // the rounds gives the hits of one round.
    printf("10000 queries %.3f ms (%ld found)\n", median(q) * 1e3, found / rounds);
    return 0;
}
