#ifndef BASE_ENV_H
#define BASE_ENV_H

// Every environment variable the program reads, by name, and the readers
// through which it reads them: a new switch is added here and to the table
// of ARCHITECTURE.md, and nothing else calls getenv. A switch marked
// "start-up" there is read once by its user (at start or first use) and
// kept in a static; the others are read at each use.

#include <string>

// The program's own switches.
constexpr char kEnvTempDir[] = "TARVESIM_TMPDIR";
constexpr char kEnvJobTag[] = "TARVESIM_JOB_TAG";
constexpr char kEnvReadWriterFetchMask[] = "RW_SIMU_FILTER";
constexpr char kEnvMinFillSize[] = "MIN_FILL_SIZE";
constexpr char kEnvMinSkipDist[] = "MIN_SKIP_DIST";
constexpr char kEnvBamCacheDumpStat[] = "BAMCACHE_DUMPSTAT";
constexpr char kEnvDisableBamMaxBin[] = "disable_bam_max_bin";
constexpr char kEnvBamIndexDump[] = "bam_index_dump";
constexpr char kEnvBamIndexPrint[] = "bam_index_print";
constexpr char kEnvBamIndexComparePrintAll[] = "bam_index_cmp_print_all";
constexpr char kEnvCramIndexPrint[] = "cram_index_print";
constexpr char kEnvPrintFlaggedReads[] = "print_flagged_reads";
constexpr char kEnvVcfCacheDumpStat[] = "VCFCACHE_DUMPSTAT";
constexpr char kEnvMaxVcfRecordSize[] = "MAX_VCF_RECORD_SIZE";
constexpr char kEnvVcfIndexType[] = "VCF_INDEX_TYPE";
constexpr char kEnvMatchErrorFormatTop[] = "match_error_format_top";
constexpr char kEnvPairHmmEngine[] = "phmm";
constexpr char kEnvTargetMetricDebugDump[] = "debugDump";
constexpr char kEnvQualCalPrintMaxError[] = "QualCal_print_max_error";
constexpr char kEnvDebugLoci[] = "dbgloc";
constexpr char kEnvSynDebugMode[] = "syndbgmode";
constexpr char kEnvRealignDebugLevel[] = "dbglevel";
constexpr char kEnvHttpRetryPauseMs[] = "TARVESIM_HTTP_RETRY_PAUSE_MS";
constexpr char kEnvHttpConnectTimeout[] = "TARVESIM_HTTP_CONNECT_TIMEOUT";
constexpr char kEnvHttpReadTimeout[] = "TARVESIM_HTTP_READ_TIMEOUT";
constexpr char kEnvHttpTransferTimeout[] = "TARVESIM_HTTP_TRANSFER_TIMEOUT";
constexpr char kEnvHttpStallSeconds[] = "TARVESIM_HTTP_STALL_SECONDS";
constexpr char kEnvS3Endpoint[] = "TARVESIM_S3_ENDPOINT";
constexpr char kEnvAwsMetadataHost[] = "TARVESIM_AWS_METADATA_HOST";
constexpr char kEnvS3AllowHttp[] = "TARVESIM_S3_ALLOW_HTTP";
constexpr char kEnvCramRefCacheSize[] = "cram_ref_cache_size";
constexpr char kEnvCramRefCacheLenMin[] = "cram_ref_cache_len_min";
constexpr char kEnvCramRefCacheTotalLenMax[] = "cram_ref_cache_total_len_max";
constexpr char kEnvCramDumpStat[] = "cram_dumpstat";
constexpr char kEnvCramIndexCraiFirst[] = "cram_index_crai_first";
constexpr char kEnvModelSealingCert[] = "TARVESIM_MODEL_SEALING_CERT";
constexpr char kEnvModelOpeningKey[] = "TARVESIM_MODEL_OPENING_KEY";

// Switches shared with other programs.
constexpr char kEnvHttpProxy[] = "http_proxy";
constexpr char kEnvHttpProxyUpper[] = "HTTP_PROXY";
constexpr char kEnvNoProxy[] = "no_proxy";
constexpr char kEnvNoProxyUpper[] = "NO_PROXY";
constexpr char kEnvAwsAccessKeyId[] = "AWS_ACCESS_KEY_ID";
constexpr char kEnvAwsSecretAccessKey[] = "AWS_SECRET_ACCESS_KEY";
constexpr char kEnvAwsSessionToken[] = "AWS_SESSION_TOKEN";
constexpr char kEnvAwsDefaultRegion[] = "AWS_DEFAULT_REGION";
constexpr char kEnvAwsDefaultProfile[] = "AWS_DEFAULT_PROFILE";
constexpr char kEnvAwsConfigFile[] = "AWS_CONFIG_FILE";
constexpr char kEnvHome[] = "HOME";
constexpr char kEnvTmpDir[] = "TMPDIR";
// SSL_CERT_FILE and SSL_CERT_DIR are read by OpenSSL itself.

// The value as set, or null when the variable is unset.
const char* envText(const char* name);

// True when the variable is set, even to "": the "set:" switches.
bool envSet(const char* name);

// The value, or `fallback` when the variable is unset or empty.
std::string envString(const char* name, const char* fallback);

// The value read as a decimal number (leading digits, as strtol reads
// them: "12x" is 12, "x" is 0), or `fallback` when unset or empty.
long envNumber(const char* name, long fallback);

#endif
