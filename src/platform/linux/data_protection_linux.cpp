#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file.h"
#include "core/strings.h"
#include "platform/data_protection.h"

namespace tlx::platform {

namespace {

using core::Error;
using core::Result;
using core::Status;

// Layout of a sealed blob: version byte, 12-byte nonce, ciphertext, 16-byte tag.
constexpr unsigned char kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// The derived key lives no longer than the call that needs it.
struct WipedKey {
  std::string bytes;
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class LinuxProtector : public DataProtector {
 public:
  explicit LinuxProtector(std::vector<std::string> id_paths) : id_paths_(std::move(id_paths)) {}

  Result<std::string> Protect(std::string_view plain) const override {
    if (plain.empty()) return core::fail("empty plaintext");
    auto derived = machine_key();
    if (!derived) return core::fail(core::wrap(derived.error(), "CryptProtectData failed"));
    WipedKey key{std::move(*derived)};
    std::string out(1 + kNonce + plain.size() + kTag, '\0');
    out[0] = static_cast<char>(kVersion);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
    if (RAND_bytes(nonce, kNonce) != 1) return core::fail("CryptProtectData failed: no randomness");
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonce);
    auto* tag = ct + plain.size();
    if (!gcm(true, key.bytes, nonce, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), ct, tag))
      return core::fail("CryptProtectData failed: encryption error");
    return out;
  }

  Result<std::string> Unprotect(std::string_view sealed) const override {
    if (sealed.empty()) return core::fail("empty ciphertext");
    static constexpr const char* kPrefix =
        "CryptUnprotectData failed (vermutlich falsche Maschine oder geaenderter Machine-Key)";
    if (sealed.size() < 1 + kNonce + kTag || static_cast<unsigned char>(sealed[0]) != kVersion)
      return core::fail(std::string(kPrefix) + ": unknown format");
    auto derived = machine_key();
    if (!derived) return core::fail(core::wrap(derived.error(), kPrefix));
    WipedKey key{std::move(*derived)};
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 1);
    const auto* ct = nonce + kNonce;
    size_t ct_len = sealed.size() - 1 - kNonce - kTag;
    std::string plain(ct_len, '\0');
    unsigned char tag[kTag];
    std::copy_n(ct + ct_len, kTag, tag);
    if (!gcm(false, key.bytes, nonce, ct, ct_len, reinterpret_cast<unsigned char*>(plain.data()), tag)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return core::fail(std::string(kPrefix) + ": authentication failed");
    }
    return plain;
  }

  Status RestrictSecretFile(const std::string& path) const override {
    if (::chmod(path.c_str(), 0600) != 0) return core::fail(core::errno_error("chmod " + path, errno));
    if (::chown(path.c_str(), 0, 0) != 0) return core::fail(core::errno_error("chown " + path, errno));
    return {};
  }

 private:
  Result<std::string> machine_key() const {
    std::string ikm;
    for (const auto& p : id_paths_) {
      auto r = core::read_file(p);
      if (r && !core::trim(*r).empty()) {
        ikm = std::string(core::trim(*r));
        break;
      }
    }
    if (ikm.empty()) return core::fail("no machine identity readable");
    std::string key(32, '\0');
    static constexpr char kSalt[] = "telvarinox-agent machine key";
    static constexpr char kInfo[] = "credentials.dat v1";
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t len = key.size();
    bool ok = kctx && EVP_PKEY_derive_init(kctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_salt(kctx, reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(kctx, reinterpret_cast<const unsigned char*>(ikm.data()),
                                         static_cast<int>(ikm.size())) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(kctx, reinterpret_cast<const unsigned char*>(kInfo), sizeof kInfo - 1) == 1 &&
              EVP_PKEY_derive(kctx, reinterpret_cast<unsigned char*>(key.data()), &len) == 1;
    EVP_PKEY_CTX_free(kctx);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ok) {
      OPENSSL_cleanse(key.data(), key.size());
      return core::fail("key derivation failed");
    }
    return key;
  }

  static bool gcm(bool enc, const std::string& key, const unsigned char* nonce, const unsigned char* in, size_t n,
                  unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return false;
    int len = 0;
    bool ok = (enc ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (ok && enc) {
      ok = EVP_EncryptInit_ex(c, nullptr, nullptr, k, nonce) == 1 &&
           EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(c, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
    } else if (ok) {
      ok = EVP_DecryptInit_ex(c, nullptr, nullptr, k, nonce) == 1 &&
           EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(c, out + len, &len) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
  }

  std::vector<std::string> id_paths_;
};

}  // namespace

const DataProtector& MachineProtector() {
  static const LinuxProtector p({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  return p;
}

std::unique_ptr<DataProtector> NewLinuxProtector(std::string machine_id_path) {
  return std::make_unique<LinuxProtector>(std::vector<std::string>{std::move(machine_id_path)});
}

}  // namespace tlx::platform
