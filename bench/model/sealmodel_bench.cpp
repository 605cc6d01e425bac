// Sealing and opening a model file's JSON: sealModel plus the Base64 writer
// layer, then the reader layer plus openSealedModel, on the bytes of FILE
// (the default key pair). bench/model/run.sh times it against openssl enc,
// gzip and base64 on the same bytes.
//
//   sealmodel_bench seal FILE OUT [THREADS]
//                                     seal FILE into the model file OUT, with
//                                     a pool of THREADS (default 1), as
//                                     TNModelTrain at -t THREADS
//   sealmodel_bench open OUT          open OUT; prints the opened length

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/model/ml/sealedmodel.h"
#include "base/coop/threadcoop.h"

namespace {

// A pool of n threads serving its queues until the end of the scope.
struct BenchPool {
    thread_coop pool;
    std::atomic<int> running{1};
    explicit BenchPool(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.startThread([this] {
                while (running.load())
                    pool.run(50);
            });
    }
    ~BenchPool()
    {
        running = 0;
        pool.wake();
        pool.join();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "seal") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: sealmodel_bench seal FILE OUT | open OUT\n");
        return 2;
    }
    std::string bytes;
    if (!readModelFileBytes(argv[2], bytes)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "seal") == 0) {
        const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
        BenchPool pool(threads > 1 ? threads : 0);
        sealModel(bytes, threads > 1 ? &pool.pool : nullptr);
        std::string text = modelFileText(bytes);
        FILE* out = std::fopen(argv[3], "wb");
        if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 2;
        }
    } else {
        std::string blob = modelFileEnvelope(bytes);
        openSealedModel(blob);
        std::printf("%zu\n", blob.size());
    }
    return 0;
}
