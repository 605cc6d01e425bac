// Feature expressions (model and training-parameter files carry them): each
// input line is one expression of a list, compiled against a fixed two-sample
// header and, when the list compiles, evaluated over a fixed line and the
// record made from it. The compiler reports failures as std::runtime_error
// (its own texts and the parser's expectation failure); anything else is a
// finding, as is a stack overrun of the evaluator.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/model/ml/variantexpression.h"
#include "fuzz/fuzztarget.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

const char* const ExpressionFuzzHeader = "##fileformat=VCFv4.2\n"
                                         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                                         "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                                         "##INFO=<ID=XS,Number=3,Type=Float,Description=\"x\">\n"
                                         "##INFO=<ID=NN,Type=Integer,Description=\"n\">\n"
                                         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"a\">\n"
                                         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

const char* const ExpressionFuzzLine =
    "chr1\t100\t.\tA\tC,G\t12.5\t.\tDP=7;AF=0.25,.;XS=1,,3;NN=4\tGT:AD:DP\t0/1:3,5,1:8\t0/0:.,.:.";

}  // namespace

TV_FUZZ_TARGET(expression)
{
    static VCFHeader header;
    if (header.samples.empty())
        header.parse(ExpressionFuzzHeader, std::strlen(ExpressionFuzzHeader));
    std::vector<std::string> expressions;
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size;) {
        const char* nl = static_cast<const char*>(memchr(text + at, '\n', size - at));
        size_t end = nl ? static_cast<size_t>(nl - text) : size;
        expressions.emplace_back(text + at, end - at);
        at = end + 1;
    }
    try {
        VariantExpression compiled(header, expressions);
        std::vector<char> bytes(ExpressionFuzzLine, ExpressionFuzzLine + std::strlen(ExpressionFuzzLine) + 1);
        VCFLine line;
        line.parse(bytes.data());
        std::vector<double> out;
        compiled.evaluator->evaluate(line, out);
        VCFRecord record;
        recordFromLine(line, header.samples, record);
        compiled.evaluator->evaluate(record, out);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
