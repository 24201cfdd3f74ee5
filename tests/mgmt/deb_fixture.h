// Small hand-made Debian packages and signatures with the development keys,
// for the package checks and the installer's tests.
#pragma once

#include <lzma.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto_util.h"

namespace tavrik::testing {

// The development keys are found under deploy/dev in the source tree named by TAVRIK_SOURCE_DIR,
// which the build must define.
inline const std::string kDeploy = std::string(TAVRIK_SOURCE_DIR) + "/deploy/dev";

// Reads a whole file as raw bytes.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the PEM private key at deploy/dev/private/<name>. PEM_read_bio_PrivateKey gives null when
// the text is not a readable key.
inline EvpPkeyPtr privateKey(const std::string& name) {
  std::string pem = readText(kDeploy + "/private/" + name);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// RSA PKCS#1 v1.5 with SHA-256 over `data`.
inline std::string sign(EVP_PKEY* key, const std::string& data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  // The first call, with a null buffer, only reports the largest signature size in len. The second
  // call writes the signature and sets len to its real size, which the resize keeps.
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

inline std::string arMember(const std::string& name, const std::string& data) {
  // An ar member header is exactly 60 bytes: name 16, date 12, owner 6, group 6, mode 8 and size
  // 10, then a backquote and a newline. The 61st byte takes snprintf's terminating null, which the
  // string drops. Data of odd length gets one newline pad byte; the 4-byte "2.0\n" needs none.
  char head[61];
  std::snprintf(head, sizeof head, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
                "100644", data.size());
  return std::string(head, 60) + data + (data.size() % 2 ? "\n" : "");
}

// Builds a tar archive holding one regular file, with the name at offset 0, the octal mode at 100,
// the octal size at 124 and type '0' at 156. The body is padded to a multiple of 512, so 70 bytes
// get 442 zeros, and two zero blocks close the archive.
inline std::string tarWith(const std::string& name, const std::string& data) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[124], 12, "%011zo", data.size());
  h[156] = '0';
  std::string body = data + std::string((512 - data.size() % 512) % 512, '\0');
  return h + body + std::string(1024, '\0');
}

inline std::string gzip(const std::string& in) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib stream. The
  // extra 64 bytes add room beyond deflateBound.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string xz(const std::string& in) {
  // The output gets room for the input size plus 1024. pos ends at the number of bytes written,
  // which the resize keeps.
  std::string out(in.size() + 1024, '\0');
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                          in.size(), reinterpret_cast<uint8_t*>(&out[0]), &pos, out.size());
  out.resize(pos);
  return out;
}

inline std::string control(const std::string& name, const std::string& version,
                           const std::string& arch) {
  // The leading space makes " continued line" a folded continuation of the Description field in
  // Debian control syntax.
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
         "\nDescription: test\n continued line\n";
}

// The ar members come in this order: debian-binary, then the control archive under the given
// member name, then a data archive. The data archive is xz over 1024 zero bytes, which is an empty
// tar made of two zero blocks.
inline std::string deb(const std::string& member, const std::string& controlTar) {
  return "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember(member, controlTar) +
         arMember("data.tar.xz", xz(std::string(1024, '\0')));
}

// A signed package file's bytes and its signature.
struct SignedDeb {
  std::string bytes;
  std::string signature;
};
// The signature covers the entire .deb bytes and is made with the development update.key.
inline SignedDeb signedDeb(const std::string& name, const std::string& version,
                           const std::string& arch) {
  SignedDeb d;
  d.bytes = deb("control.tar.xz", xz(tarWith("./control", control(name, version, arch))));
  EvpPkeyPtr key = privateKey("update.key");
  d.signature = sign(key.get(), d.bytes);
  return d;
}

}  // namespace tavrik::testing
