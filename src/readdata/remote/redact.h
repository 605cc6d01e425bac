#ifndef READDATA_REDACT_H
#define READDATA_REDACT_H

#include <string>

// The text with the secrets of every URL in it replaced by "REDACTED": the
// user information before '@' ("s3://key:secret@bucket/x") and the values of
// signing query parameters (X-Amz-Signature, X-Amz-Credential,
// X-Amz-Security-Token, sig, token and their kin). Used for paths and command
// lines written into output headers and messages.
std::string redactSecrets(const std::string& text);

#endif
