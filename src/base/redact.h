#ifndef BASE_REDACT_H
#define BASE_REDACT_H

// The secrets of URLs kept out of everything the system prints or writes:
// every message that names an input or output path, the command lines on
// standard error and in output headers, pass through redactSecrets.

#include <string>

// The text with the secrets of every URL in it replaced by "REDACTED": the
// user information before '@' ("s3://key:secret@bucket/x") and the values of
// signing query parameters (X-Amz-Signature, X-Amz-Credential,
// X-Amz-Security-Token, sig, token and their kin).
std::string redactSecrets(const std::string& text);

#endif
