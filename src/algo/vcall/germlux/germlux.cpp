// Germlux's option table and defaults; everything else is Zozivezazo's code
// run over Germlux's option record and unit.

#include "algo/vcall/germlux/germlux.h"

#include <string>
#include <vector>

#include "algo/algo/optionparser.h"

CallerUnit Germlux::unit("Germlux");

namespace {

// Zozivezazo's table with Germlux's four options in their places and
// Germlux's help for phasing.
std::vector<OptionEntry> germluxOptions()
{
    std::vector<OptionEntry> table;
    for (const OptionEntry* e = Zozivezazo::optionTable(); e->name; ++e) {
        const std::string name = e->name;
        if (name == "trim_soft_clip")
            table.push_back({"trim_adaptor", 0, 0, "Trim off adaptor bases"});
        table.push_back(*e);
        if (name == "dbsnp")
            table.push_back({"var_type", 1, 0,
                             "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"});
        else if (name == "emit_mode")
            table.push_back({"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"});
        else if (name == "phasing")
            table.back().help = "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)";
    }
    table.push_back({"min_base_qual_asm", 1, 0, nullptr});
    table.push_back({nullptr, 0, 0, nullptr});
    return table;
}

}  // namespace

Zozivezazo::Param Germlux::defaults()
{
    Param p;
    // The chimeric-read rule may or 0x10000 in once the options are read.
    p.genotype_read_mask = 0;
    p.clip_options = 0;
    p.assemble_mode = 8;
    p.min_base_qual_asm = 6;
    p.unit = &Germlux::unit;
    p.widen_deletions = true;
    p.warn_long_indels = true;
    p.graph_phasing = true;
    p.band_pass = false;
    return p;
}

const OptionEntry* Germlux::optionTable()
{
    static const std::vector<OptionEntry> table = germluxOptions();
    return table.data();
}

Germlux::Germlux(AlgoSettings* settings, int argc, char** argv)
    : Zozivezazo(settings, argc, argv, optionTable(), defaults(), true)
{}

static TemplateAlgoBuilder<Germlux> germluxBuilder("Germlux", "Germlux");
