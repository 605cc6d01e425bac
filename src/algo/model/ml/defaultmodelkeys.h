#ifndef ALGO_MODEL_ML_DEFAULTMODELKEYS_H
#define ALGO_MODEL_ML_DEFAULTMODELKEYS_H

// The default key pair of model files (made by scripts/make-model-keys):
// a DER X.509 certificate with a 2048-bit RSA public key, and the matching
// private key as DER PKCS #1. Public and not secret: used when the settings
// TARVESIM_MODEL_SEALING_CERT and TARVESIM_MODEL_OPENING_KEY are unset.

#include <cstddef>

extern const unsigned char defaultModelSealingCertificate[];
extern const size_t defaultModelSealingCertificateSize;
extern const unsigned char defaultModelOpeningKey[];
extern const size_t defaultModelOpeningKeySize;

#endif
