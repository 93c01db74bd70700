#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "version") {
    std::puts("v0.3.0-630cfe9-SNAPSHOT");
    return 0;
  }
  return 2;
}
