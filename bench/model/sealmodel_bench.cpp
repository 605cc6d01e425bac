// Sealing and opening a model file's JSON: sealModel plus the Base64 writer
// layer, then the reader layer plus openSealedModel, on the bytes of FILE
// (the default key pair). bench/model/run.sh times it against openssl enc,
// gzip and base64 on the same bytes.
//
//   sealmodel_bench seal FILE OUT     seal FILE into the model file OUT
//   sealmodel_bench open OUT          open OUT; prints the opened length

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "algo/model/ml/sealedmodel.h"

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "seal") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: sealmodel_bench seal FILE OUT | open OUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::strcmp(argv[1], "seal") == 0) {
        sealModel(bytes);
        std::string text = modelFileText(bytes);
        std::ofstream(argv[3], std::ios::binary) << text;
    } else {
        std::string blob = modelFileEnvelope(bytes);
        openSealedModel(blob);
        std::printf("%zu\n", blob.size());
    }
    return 0;
}
