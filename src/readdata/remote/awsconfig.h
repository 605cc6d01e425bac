#ifndef READDATA_AWSCONFIG_H
#define READDATA_AWSCONFIG_H

// The process-wide AWS configuration: profile, region and credentials from
// the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN), the AWS files under the home directory
// (AWS_DEFAULT_PROFILE, AWS_DEFAULT_REGION, AWS_CONFIG_FILE), or the
// instance-metadata service (address from TARVESIM_AWS_METADATA_HOST,
// default 169.254.169.254). Credentials are refreshed before every signed
// request; secrets are never printed.

#include <ctime>
#include <map>
#include <string>

struct AWSConfig {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::string region;
    std::string profile;
    // "": environment mode; ".": instance-metadata mode; else the path of
    // the credentials file.
    std::string credentialsFile;
    // Environment: when taken (0: not yet); file: modification time as last
    // read; metadata: expiry of the credentials as last fetched (0: unknown).
    time_t stamp = 0;
};

struct AWSCredentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::string region;
};

// Created and loaded at the first call; throws std::runtime_error when no
// credentials can be had (a later call tries again).
AWSConfig* awsConfig();
void loadAwsConfig(AWSConfig& config);
// True when the credentials are current; false when the source failed (the
// previous values stay).
bool loadAwsCredentials(AWSConfig& config);
// A consistent copy of the credentials and region, taken under the AWS mutex.
AWSCredentials copyAwsCredentials(const AWSConfig& config);
// 1: the credentials behind `stamp` are still valid; 0: fetched (the
// document's keys and "Region"); -1: failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& out, time_t* stamp);
// The instance-metadata service's address (host or host:port).
std::string instanceMetadataAddress();

#endif
