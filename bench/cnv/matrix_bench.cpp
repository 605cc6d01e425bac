// Row and column medians of a coverage matrix and a write and read of its
// read-count table, timed; bench/cnv/matrix.sh runs numpy and pandas on the
// same table in the same run.
//
//   matrix_bench ROWS COLS TABLE   writes TABLE (and reads it back)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "algo/cnv/targetweightmatrix.h"

namespace {

// Fills a matrix with Poisson counts of mean 300 from a fixed seed, labels its rows and columns,
// and times four steps in turn: row medians, column medians, writing the table and reading it
// back. The read depends on the file that the write has just produced. Peak memory is sampled
// around the two medians only, so the table steps do not show in it.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Linux gives ru_maxrss in kilobytes, hence the division. It is a high-water mark that does not
// fall when memory is freed, so two readings differ only if the steps between them went beyond the
// earlier peak.
long peakRssMb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: matrix_bench ROWS COLS TABLE\n");
        return 1;
    }
    int rows = atoi(argv[1]), cols = atoi(argv[2]);
    std::string table = argv[3];
    TargetRecordStore store;
    TargetWeightMatrix m(rows, cols);
    std::mt19937 rng(1);
    std::poisson_distribution<int> depth(300);
    for (int i = 0; i < rows; ++i) {
        double* r = m.row(i);
        for (int j = 0; j < cols; ++j)
            r[j] = depth(rng);
        // Multiplying before the integer division spreads the rows over chr1 to chr22 in
        // contiguous runs. With 1000 rows, row 45 gives 990 / 1000 = 0 and chr1, row 46 gives 1012
        // / 1000 = 1 and chr2, and row 999 gives chr22.
        m.targets.push_back(store.add("chr" + std::to_string(1 + i * 22 / rows), static_cast<uint32_t>(i) * 1000,
                                      static_cast<uint32_t>(i) * 1000 + 150, "T" + std::to_string(i)));
    }
    for (int j = 0; j < cols; ++j)
        m.sampleNames.push_back("S" + std::to_string(j));
    m.set(0, 0, m.get(0, 0));  // caches invalid
    long before = peakRssMb();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<double> rowMedians = m.rowMedians();
    double rowTime = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    std::vector<double> colMedians = m.columnMedians();
    double colTime = seconds(t0);
    long afterMedians = peakRssMb();
    t0 = std::chrono::steady_clock::now();
    m.writeTargetCountFile(table);
    double writeTime = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    std::unique_ptr<TargetWeightMatrix> back = readTargetCountFile(table, false);
    double readTime = seconds(t0);
    printf("ours row_medians %.3f s\nours column_medians %.3f s\nours write %.3f s\nours read %.3f s\n", rowTime,
           colTime, writeTime, readTime);
    // The cast comes first so that the product is formed in double and cannot overflow int: 20000
    // x 100 cells give 16 MB.
    printf("ours matrix %.0f MB, peak RSS before medians %ld MB, after %ld MB\n",
           static_cast<double>(rows) * cols * 8 / 1e6, before, afterMedians);
    printf("check row0 %g col0 %g read %d x %d\n", rowMedians[0], colMedians[0], back->rows, back->cols);
    return 0;
}
