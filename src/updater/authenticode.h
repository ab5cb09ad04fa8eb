#pragma once
// Who signed a Windows executable: the signer's certificate in its Authenticode signature
// (PE security directory, WIN_CERTIFICATE, PKCS#7 SignedData). Finding the signer is portable;
// whether the signature itself is valid is the operating system's verdict.
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/trust.h"

namespace tlx::updater {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

core::Result<X509Ptr> authenticodeSigner(const std::string& path);
// der: a DER-encoded PKCS#7 ContentInfo holding SignedData.
core::Result<X509Ptr> pkcs7Signer(std::string_view der);
// The signer's organisation (O) must equal expected byte for byte.
core::Status checkSignerOrg(const std::string& path, std::string_view expected = expectedSignerOrg());

}  // namespace tlx::updater
