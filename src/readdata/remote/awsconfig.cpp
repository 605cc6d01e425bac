/*
 * Finds the AWS region and credentials, publishes them once for the process and keeps the
 * credentials current. awsConfig loads a fresh object through loadAwsConfig, which settles the
 * region and picks one of three credential sources; loadAwsCredentials then does the first fetch
 * and later refreshes from that same source. The stamp field carries the freshness test between
 * calls, and its meaning depends on the source. Refreshes run one at a time under refreshMutex and
 * take awsMutex inside it just to store results, so copyAwsCredentials never waits for a metadata
 * request.
 */
#include "readdata/remote/awsconfig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "base/env.h"
#include "base/redact.h"
#include "readdata/remote/httpclient.h"
#include "readdata/remote/inifile.h"

namespace {

// Guards the publication of the configuration and every change of its
// credential fields and region.
std::mutex awsMutex;
// Serialises refreshes, so that the stamp is tested and moved by one thread
// at a time and a refresh is not run twice at once.
std::mutex refreshMutex;
// Null until a load has succeeded, then fixed. It is atomic because awsConfig reads it first
// without a lock.
std::atomic<AWSConfig*> published{nullptr};

// Prefers the environment's value and falls back to the password entry of the effective user.
// Gives an empty string when neither is there, which callers must test before building a path.
std::string homeDirectory()
{
    const char* home = envText(kEnvHome);
    if (home)
        return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    // Holds the strings that pw points to, so the directory must be copied into the returned
    // string before this goes out of scope.
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

// Without a line break find_first_of gives npos, and the whole text is returned.
std::string firstLine(const std::string& s)
{
    return s.substr(0, s.find_first_of("\r\n"));
}

// Takes the text between the first and the last quote, so a trailing comma is dropped: ' "abc",'
// gives 'abc'. With no quote, or a single one, the text comes back unchanged.
std::string betweenQuotes(const std::string& s)
{
    size_t a = s.find('"');
    size_t b = s.rfind('"');
    if (a != std::string::npos && b != a)
        return s.substr(a + 1, b - a - 1);
    return s;
}

// The service writes "YYYY-MM-DDTHH:MM:SSZ"; the compact signing form is
// accepted too.
bool parseExpiration(const std::string& text, time_t& out)
{
    static const char* const patterns[] = {"%Y-%m-%dT%H:%M:%SZ", "%Y%m%dT%H%M%SZ"};
    for (const char* pattern : patterns) {
        struct tm tmv;
        // strptime sets just the fields its pattern names; the rest must not be left undefined for
        // timegm.
        memset(&tmv, 0, sizeof tmv);
        const char* end = strptime(text.c_str(), pattern, &tmv);
        // The whole text must match, so trailing characters make a pattern fail. On failure out is
        // left untouched.
        if (end && *end == '\0') {
            // The trailing Z means UTC, hence timegm and not mktime, which would apply the local
            // time zone.
            out = timegm(&tmv);
            return true;
        }
    }
    return false;
}

// The request is reused from call to call, so headers set for one step stay until erased. Any
// status but 200 counts as failure.
bool metadataGet(HTTPRequest& request, HTTPResponse& response, const std::string& path)
{
    request.path = path;
    response.clear();
    return httpExecuteDefault(request, response, noAuth) && response.status == 200;
}

}  // namespace

std::string instanceMetadataAddress()
{
    // Read from the environment at the first call; later changes of the variable have no effect.
    static const std::string address = envString(kEnvAwsMetadataHost, "169.254.169.254");
    return address;
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out, time_t* stamp)
{
    // Credentials are renewed about five minutes before they expire. With a stamp of 10000 they
    // still count as valid at 9700 (9999 < 10000) and are fetched again from 9701. A stamp of 0
    // always fetches.
    if (stamp && time(nullptr) + 299 < *stamp)
        return 1;
    std::string address = instanceMetadataAddress();
    HTTPRequest request;
    request.scheme = "http";
    size_t colon = address.find(':');
    request.host = address.substr(0, colon);
    if (colon != std::string::npos)
        request.port = address.substr(colon + 1);
    request.headers["Host"] = request.host;
    request.headers["Connection"] = "close";
    // The credentials must come from the machine itself, never via a proxy.
    request.direct = 1;
    HTTPResponse response;

    // Session-token protocol first; services that do not know it answer the
    // old protocol.
    request.method = "PUT";
    request.headers["X-aws-ec2-metadata-token-ttl-seconds"] = "21600";
    request.headers["Content-Length"] = "0";
    // A failure here is not an error: the following requests then go out without a token header.
    bool haveToken = metadataGet(request, response, "/latest/api/token");
    std::string token = firstLine(response.content);
    request.method = "GET";
    request.headers.erase("X-aws-ec2-metadata-token-ttl-seconds");
    request.headers.erase("Content-Length");
    if (haveToken && !token.empty())
        request.headers["X-aws-ec2-metadata-token"] = token;

    const std::string base = "/latest/meta-data/iam/security-credentials/";
    if (!metadataGet(request, response, base))
        return -1;
    std::string role = firstLine(response.content);
    if (!metadataGet(request, response, base + role))
        return -1;
    std::string doc = response.content;
    // Reads the document line by line, one pair to a line. Splitting at the first colon keeps the
    // colons of a time inside the value; lines without a colon, such as a lone brace, are skipped.
    size_t pos = 0;
    while (pos < doc.size()) {
        size_t end = doc.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = doc.size();
        std::string line = doc.substr(pos, end - pos);
        pos = end + 1;
        size_t c = line.find(':');
        if (line.empty() || c == std::string::npos)
            continue;
        out[betweenQuotes(line.substr(0, c))] = betweenQuotes(line.substr(c + 1));
    }
    time_t expiry;
    auto exp = out.find("Expiration");
    // An absent or unreadable expiry leaves the stamp as it was.
    if (stamp && exp != out.end() && !exp->second.empty() && parseExpiration(exp->second, expiry))
        *stamp = expiry;
    if (!metadataGet(request, response, "/latest/meta-data/placement/availability-zone"))
        return -1;
    std::string zone = firstLine(response.content);
    // Cuts the zone letter off to get the region: "us-east-1a" has its last digit at index 8, so
    // nine characters remain, "us-east-1". A zone without digits gives an empty region.
    size_t lastDigit = zone.find_last_of("0123456789");
    out["Region"] = lastDigit == std::string::npos ? std::string() : zone.substr(0, lastDigit + 1);
    return 0;
}

// The form of credentialsFile selects the source. Values are gathered in a local map first, so a
// failed read leaves the credential fields as they were.
bool loadAwsCredentials(AWSConfig& config)
{
    std::lock_guard<std::mutex> refreshing(refreshMutex);
    std::map<std::string, std::string> values;
    // An absent key gives an empty string, so a session token that the source no longer supplies
    // is cleared.
    auto get = [&](const char* key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    if (config.credentialsFile == ".") {
        int r = fetchInstanceCredentials(values, &config.stamp);
        // A positive result means nothing new to store, which is success; a negative one is
        // failure.
        if (r != 0)
            return r > 0;
        std::lock_guard<std::mutex> lock(awsMutex);
        config.accessKeyId = get("AccessKeyId");
        config.secretAccessKey = get("SecretAccessKey");
        config.sessionToken = get("Token");
        // In this mode the instance's region replaces the one loadAwsConfig chose.
        config.region = get("Region");
        return true;
    }
    if (!config.credentialsFile.empty()) {
        int r = loadIniFile(config.credentialsFile, config.profile, values, &config.stamp);
        if (r != 0)
            return r > 0;
        std::lock_guard<std::mutex> lock(awsMutex);
        config.accessKeyId = get("aws_access_key_id");
        config.secretAccessKey = get("aws_secret_access_key");
        config.sessionToken = get("aws_session_token");
        return true;
    }
    // Environment credentials are taken once; a non-zero stamp marks that as done.
    if (config.stamp != 0)
        return true;
    std::lock_guard<std::mutex> lock(awsMutex);
    const char* id = envText(kEnvAwsAccessKeyId);
    const char* secret = envText(kEnvAwsSecretAccessKey);
    // The caller's message names both variables.
    if (!id || !secret)
        return false;
    config.accessKeyId = id;
    config.secretAccessKey = secret;
    config.sessionToken = envString(kEnvAwsSessionToken, "");
    config.stamp = time(nullptr);
    return true;
}

// Taken under the lock so that key, secret and token come from the same refresh, not half from an
// older one.
AWSCredentials copyAwsCredentials(const AWSConfig& config)
{
    std::lock_guard<std::mutex> lock(awsMutex);
    return AWSCredentials{config.accessKeyId, config.secretAccessKey, config.sessionToken, config.region};
}

void loadAwsConfig(AWSConfig& config)
{
    config = AWSConfig();
    config.profile = envString(kEnvAwsDefaultProfile, "default");
    std::string home = homeDirectory();
    // The default stands when no source below names a region. The first source present wins: the
    // region variable, then the named file, whose failure throws, then the file under the home
    // directory, whose failure is ignored.
    std::map<std::string, std::string> settings{{"region", "us-east-1"}};
    if (const char* region = envText(kEnvAwsDefaultRegion)) {
        settings["region"] = region;
    } else if (const char* file = envText(kEnvAwsConfigFile)) {
        if (loadIniFile(file, config.profile, settings, nullptr) != 0)
            throw std::runtime_error(std::string("Failed to load from AWS_CONFIG_FILE ") + file);
    } else if (!home.empty()) {
        loadIniFile(home + "/.aws/config", config.profile, settings, nullptr);
    }
    config.region = settings["region"];
    // One of the two variables is enough to choose environment mode; if the other is missing, the
    // load below fails and the last message is thrown.
    if (!envSet(kEnvAwsAccessKeyId) && !envSet(kEnvAwsSecretAccessKey)) {
        std::string path = home + "/.aws/credentials";
        std::map<std::string, std::string> keys;
        const bool present = !home.empty() && access(path.c_str(), F_OK) == 0;
        // This read just tests whether the file can serve; loadAwsCredentials reads it again for
        // the values.
        const int r = present ? loadIniFile(path, config.profile, keys, nullptr) : -1;
        const bool usable = r == 0 && keys.count("aws_access_key_id") && keys.count("aws_secret_access_key");
        // A file that is there but cannot serve is passed over for the
        // instance's credentials; the user is told which and why.
        static std::atomic<bool> warned{false};
        if (present && !usable && !warned.exchange(true))
            fprintf(stderr, "Warning: AWS credentials file %s skipped: %s\n", shownPath(path).c_str(),
                    r != 0 ? "not a file of [profile] sections and key = value lines"
                           : ("no aws_access_key_id and aws_secret_access_key for profile " + config.profile).c_str());
        config.credentialsFile = usable ? path : ".";
    }
    // Zero makes the load below a real fetch in each mode.
    config.stamp = 0;
    if (!loadAwsCredentials(config)) {
        if (config.credentialsFile == ".")
            throw std::runtime_error("No aws credential configured");
        if (!config.credentialsFile.empty())
            throw std::runtime_error("Failed to load aws credential from " + config.credentialsFile);
        throw std::runtime_error(
            "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    }
}

// Threads arriving together may each load a configuration; the first to publish wins and the
// others drop theirs. If loading throws, nothing is published.
AWSConfig* awsConfig()
{
    AWSConfig* cfg = published.load();
    if (cfg)
        return cfg;
    std::unique_ptr<AWSConfig> fresh(new AWSConfig);
    // Must run before awsMutex is taken: loadAwsCredentials locks that mutex itself, and it is not
    // recursive.
    loadAwsConfig(*fresh);
    std::lock_guard<std::mutex> lock(awsMutex);
    cfg = published.load();
    if (cfg)
        return cfg;
    published.store(fresh.get());
    // The published pointer now owns the object, so callers must not delete it.
    return fresh.release();
}
