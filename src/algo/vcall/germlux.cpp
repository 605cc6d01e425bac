// Germlux's option table and defaults; everything else is Zozivezazo's code
// run over Germlux's option record and unit.

#include "algo/vcall/germlux.h"

#include "algo/algo/optionparser.h"

// Defined above the builder at the end of the file, so it is constructed first. defaults() hands
// out its address, which stays valid because the object is static.
CallerUnit Germlux::unit("Germlux");

namespace {

// An entry holds the long name, whether a value follows, the one-letter form or 0, and the help
// text. The defaults quoted in the help are plain text: changing one there does not change the
// option record. The table is passed on without a size, so the entry with the null name must stay
// last.
const OptionEntry germluxOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Starts from Param's own initial values and overrides only what differs for Germlux; fields not
// set here keep what Param gives them.
Zozivezazo::Param Germlux::defaults()
{
    Param p;
    // The chimeric-read rule may or 0x10000 in once the options are read.
    p.genotype_read_mask = 0;
    p.clip_options = 0;
    p.assemble_mode = 8;
    // Separate from min_base_qual, so the threshold for assembly can be changed on its own.
    p.min_base_qual_asm = 6;
    // Points the shared engine at Germlux's own unit.
    p.unit = &Germlux::unit;
    p.widen_deletions = true;
    p.warn_long_indels = true;
    p.graph_phasing = true;
    return p;
}

// The record from defaults() is built afresh for each object, so options read by one caller do not
// carry over to the next.
Germlux::Germlux(AlgoSettings* settings, int argc, char** argv)
    : Zozivezazo(settings, argc, argv, germluxOptions, defaults(), true)
{}

// Constructed during static initialisation, before main can look the algorithm up; nothing else in
// this file refers to it.
static TemplateAlgoBuilder<Germlux> germluxBuilder("Germlux", "Germlux");
