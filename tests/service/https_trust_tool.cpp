// Test driver of the HTTPS trust set-up:
//   https_trust_tool enable|disable --root DIR --settings FILE --state-dir DIR
//                    [--user NAME] [--home DIR]...
// Prints one line per place done or failed; exits 0 when everything was done.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/https_trust.h"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "enable") != 0 && std::strcmp(argv[1], "disable") != 0)) {
    std::fprintf(stderr,
                 "usage: %s enable|disable --root DIR --settings FILE --state-dir DIR "
                 "[--user NAME] [--home DIR]...\n",
                 argv[0]);
    return 2;
  }
  tavrik::https::TrustOptions o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--root")
      o.root = value;
    else if (name == "--settings")
      o.settingsFile = value;
    else if (name == "--state-dir")
      o.stateFolder = value;
    else if (name == "--user")
      o.serviceUser = value;
    else if (name == "--home")
      o.homes.push_back(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  tavrik::https::TrustReport r = std::strcmp(argv[1], "enable") == 0
                                     ? tavrik::https::enableHttps(o)
                                     : tavrik::https::disableHttps(o);
  for (const std::string& d : r.done) std::printf("done %s\n", d.c_str());
  for (const std::string& f : r.failed) std::printf("failed %s\n", f.c_str());
  std::printf("%s\n", tavrik::https::trustErrorText(r.error));
  return r.error == tavrik::https::TrustError::kOk ? 0 : 1;
}
