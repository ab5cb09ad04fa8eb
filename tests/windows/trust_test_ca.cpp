// Puts a test CA into the Wine prefix's machine root store, or takes it out again: the way an
// administrator makes Windows trust an internal CA, so that the agent needs no test switch.
//   trust_test_ca add|remove CA.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trust_test_ca add|remove CA.pem\n");
    return 2;
  }
  const std::string op = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD len = 0;
  if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &len,
                              nullptr, nullptr)) {
    std::fprintf(stderr, "trust_test_ca: %s holds no PEM certificate\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(len);
  ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &len,
                         nullptr, nullptr);
  // The registry's part of the store alone: Wine's whole system store also holds the host's roots,
  // and a certificate is not found for deletion there.
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_test_ca: cannot open the machine root store (%lu)\n", ::GetLastError());
    return 1;
  }
  PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), len);
  bool ok = cert != nullptr;
  if (ok && op == "add") {
    ok = ::CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (ok && op == "remove") {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = found == nullptr || ::CertDeleteCertificateFromStore(found);  // frees found
  } else {
    ok = false;
  }
  if (!ok) std::fprintf(stderr, "trust_test_ca: %s failed (%lu)\n", op.c_str(), ::GetLastError());
  if (cert != nullptr) ::CertFreeCertificateContext(cert);
  ::CertCloseStore(store, 0);
  return ok ? 0 : 1;
}
