// A stand-in for a released executable: "-version" prints "lanterfell" and the version held in
// kVersion. Tests copy the file and write another version after the marker, or "hang" to make
// it never answer.

#include <unistd.h>

#include <cstdio>
#include <cstring>

// Not const, so the compiler reads the bytes from the file instead of folding them in.
char kVersion[64] = "LFVERSIONMARK:v0.0.0";

int main(int argc, char** argv) {
  const char* version = kVersion + std::strlen("LFVERSIONMARK:");
  if (std::strcmp(version, "hang") == 0) {
    for (;;) {
      pause();
    }
  }
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("lanterfell %s\n", version);
    return 0;
  }
  return 1;
}
