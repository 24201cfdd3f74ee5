/*
 * Checks a downloaded Debian package before it is accepted. checkPackage first verifies a SHA-256
 * signature over the whole file. readDebControl then walks the ar archive to the control.tar
 * member, unpacks it in memory, pulls the control file out of the tar and reads its Package,
 * Version and Architecture. Every read and unpack step is size-capped.
 */
#include "mgmt/deb_package.h"

#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/crypto_util.h"
#include "mgmt/deb_version.h"

namespace tavrik::mgmt {
namespace {

struct FileCloser {
  // unique_ptr calls the deleter only for a non-null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Bounds on what is unpacked: the control member of a package is a few KB.
constexpr uint64_t kMaxControlMember = 4u << 20;
constexpr size_t kMaxControlTar = 16u << 20;
constexpr uint64_t kMaxControlFile = 256u << 10;

bool readExactly(std::FILE* f, char* buf, size_t n) {
  return std::fread(buf, 1, n, f) == n;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Decimal or octal number field of an archive header; false when malformed.
bool numberField(const char* field, size_t len, int base, uint64_t* value) {
  // strnlen stops at the field width because archive header fields need not end in NUL; ar pads
  // them with spaces, which trim removes.
  std::string text = trim(std::string(field, strnlen(field, len)));
  // At most 15 digits keeps the value inside 64 bits in both bases used, so the loop below cannot
  // overflow.
  if (text.empty() || text.size() > 15) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = c - '0';
    if (d < 0 || d >= base) return false;
    // A tar size field "00000001750" read in base 8 gives 1*512 + 7*64 + 5*8 = 1000.
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

bool gunzip(const std::string& in, std::string* out) {
  z_stream z{};
  // Window bits 15 + 32 let zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    // The cap is tested after each 16 KB chunk, so a small member that expands hugely stops just
    // past kMaxControlTar.
    if (out->size() > kMaxControlTar) return false;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK) return false;
  }
}

bool unxz(const std::string& in, std::string* out) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, 64u << 20, 0) != LZMA_OK) return false;
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  uint8_t buf[16384];
  for (;;) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out->append(reinterpret_cast<char*>(buf), sizeof buf - s.avail_out);
    if (out->size() > kMaxControlTar) return false;
    if (rc == LZMA_STREAM_END) return true;
    if (rc != LZMA_OK) return false;
  }
}

// The "control" file of a tar archive.
bool controlFromTar(const std::string& tar, std::string* control) {
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    // A header starting with NUL is the zero block that ends a tar archive, so no control file was
    // found.
    if (h[0] == '\0') return false;  // end of archive
    std::string name(h, strnlen(h, 100));
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    uint64_t size = 0;
    if (!numberField(h + 124, 12, 8, &size)) return false;
    char type = h[156];
    pos += 512;
    // Only a regular file ('0', or NUL in old archives) named control at the archive's top level
    // counts.
    if ((name == "./control" || name == "control") && (type == '0' || type == '\0')) {
      // pos never exceeds tar.size() here, so the subtraction cannot wrap; a member claiming more
      // bytes than remain fails.
      if (size > kMaxControlFile || size > tar.size() - pos) return false;
      *control = tar.substr(pos, size);
      return true;
    }
    // File data is padded to whole 512-byte blocks: a 1000-byte file occupies 1024 bytes.
    uint64_t padded = (size + 511) / 512 * 512;
    if (padded > tar.size() - pos) return false;
    pos += padded;
  }
  return false;
}

void parseControl(const std::string& text, DebControl* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    // Continuation lines (leading space or tab), blank lines and lines without a colon are
    // skipped; a repeated key keeps its last value.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = trim(line.substr(colon + 1));
    if (key == "Package") out->package = value;
    if (key == "Version") out->version = value;
    if (key == "Architecture") out->architecture = value;
  }
}

}  // namespace

const char* packageErrorText(PackageError e) {
  switch (e) {
    case PackageError::kNone:
      return "ok";
    case PackageError::kUnreadable:
      return "package unreadable or too large";
    case PackageError::kBadSignature:
      return "package signature invalid";
    case PackageError::kNotDebianPackage:
      return "not a Debian package";
    case PackageError::kNoControl:
      return "package control information unreadable";
    case PackageError::kWrongName:
      return "package is not tavrik-rd";
    case PackageError::kWrongArchitecture:
      return "package is for another architecture";
    case PackageError::kWrongVersion:
      return "package version is not the one asked for";
    case PackageError::kNotNewer:
      return "package version is not newer than the installed one";
  }
  return "unknown";
}

const char* debArchitecture() {
  return TAVRIK_DEB_ARCH;
}

bool verifyFileSignature(const std::string& publicKeyPem, const std::string& path,
                         const std::string& signature) {
  // A signature of the wrong length is refused before the key or the file is touched.
  if (signature.size() != kPackageSignatureBytes) return false;
  EvpPkeyPtr key = readPemPublicKey(publicKeyPem);
  FilePtr f(std::fopen(path.c_str(), "rb"));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !f || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  char buf[65536];
  uint64_t total = 0;
  // The file is fed to the verifier in 64 KiB reads; a file over kMaxPackageBytes fails even if
  // its signature would match.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
    total += n;
    if (total > kMaxPackageBytes || EVP_DigestVerifyUpdate(ctx.get(), buf, n) != 1) return false;
  }
  if (std::ferror(f.get())) return false;
  return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size()) == 1;
}

PackageError readDebControl(const std::string& path, DebControl* out) {
  *out = DebControl();
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return PackageError::kUnreadable;
  char magic[8];
  if (!readExactly(f.get(), magic, 8) || std::memcmp(magic, "!<arch>\n", 8) != 0) {
    return PackageError::kNotDebianPackage;
  }
  bool first = true;
  for (;;) {
    char h[60];
    if (!readExactly(f.get(), h, 60)) {
      return first ? PackageError::kNotDebianPackage : PackageError::kNoControl;
    }
    // Every 60-byte ar member header ends in "`\n"; the name is bytes 0-15 and the decimal size is
    // bytes 48-57.
    if (h[58] != '`' || h[59] != '\n') return PackageError::kNotDebianPackage;
    std::string name = trim(std::string(h, 16));
    if (!name.empty() && name.back() == '/') name.pop_back();
    uint64_t size = 0;
    if (!numberField(h + 48, 10, 10, &size)) return PackageError::kNotDebianPackage;
    if (first) {
      // The format member comes first and names major version 2.
      char version[4];
      if (name != "debian-binary" || size < 4 || size > 16 || !readExactly(f.get(), version, 4) ||
          std::memcmp(version, "2.", 2) != 0) {
        return PackageError::kNotDebianPackage;
      }
      // Only the rest of the member is skipped below, and subtracting 4 keeps its parity: a 4-byte
      // member skips 0 bytes, a 5-byte one skips 1 plus its pad byte.
      size -= 4;
      first = false;
    } else if (name.compare(0, 11, "control.tar") == 0) {
      if (size > kMaxControlMember) return PackageError::kNoControl;
      std::string member(size, '\0');
      if (!readExactly(f.get(), &member[0], size)) return PackageError::kNoControl;
      std::string tar;
      // The exact name picks the unpacker; any other control.tar variant gives kNoControl.
      bool ok = name == "control.tar"      ? (tar = member, true)
                : name == "control.tar.gz" ? gunzip(member, &tar)
                : name == "control.tar.xz" ? unxz(member, &tar)
                                           : false;
      std::string control;
      if (!ok || !controlFromTar(tar, &control)) return PackageError::kNoControl;
      parseControl(control, out);
      return PackageError::kNone;
    }
    // ar members are padded to an even length: a 5-byte member is followed by one pad byte, so 6
    // bytes are skipped.
    uint64_t skip = size + (size & 1);
    if (skip > kMaxPackageBytes || std::fseek(f.get(), static_cast<long>(skip), SEEK_CUR) != 0) {
      return PackageError::kNoControl;
    }
  }
}

PackageError checkPackage(const std::string& path, const std::string& signature,
                          const std::string& publicKeyPem, const std::string& wantedVersion,
                          const std::string& installedVersion) {
  // The signature is checked before readDebControl, so the archive is parsed only when the file is
  // signed by this key.
  if (!verifyFileSignature(publicKeyPem, path, signature)) return PackageError::kBadSignature;
  DebControl control;
  PackageError e = readDebControl(path, &control);
  if (e != PackageError::kNone) return e;
  if (control.package != kPackageName) return PackageError::kWrongName;
  if (control.architecture != debArchitecture()) return PackageError::kWrongArchitecture;
  if (!isValidDebVersion(control.version) || control.version != wantedVersion) {
    return PackageError::kWrongVersion;
  }
  // An empty installed version skips the comparison; an invalid one, or a package version equal to
  // or older than it, gives kNotNewer.
  if (!installedVersion.empty() && (!isValidDebVersion(installedVersion) ||
                                    compareDebVersions(control.version, installedVersion) <= 0)) {
    return PackageError::kNotNewer;
  }
  return PackageError::kNone;
}

}  // namespace tavrik::mgmt
