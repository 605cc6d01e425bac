#ifndef ALGO_VARCAL_GMMPARAM_H
#define ALGO_VARCAL_GMMPARAM_H

// The options of the recalibration's mixture models. VarCal fills one from
// its command line; every GaussianMixtureModel copies it when made, and
// VarCal itself reads the MQ cap, the outlier threshold, the component
// counts, the least training size, the bad-site threshold and debug.

struct GmmParam {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0;       // 0: no cap
    int max_gaussians = -1;  // -1 until the options are read: 4 for INDEL, else 8
    int max_neg_gaussians = 2;
    int kmeans_iter = 100;
    int max_iter = 150;
    int min_iter = 2;
    int min_training_variants = 1000;
    int iter_for_marginal = 20;
    int iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int consistent = 0;
    int partsize = 131072;
    int debug = 0;
};

#endif
