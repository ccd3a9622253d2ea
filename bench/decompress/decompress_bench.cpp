// Unpacks one archive with the application's extraction: decompress_bench <archive> <folder>.
// The format follows the archive's name (.tar.gz or .zip); the folder must exist.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "utils/archive/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decompress_bench <archive.tar.gz|archive.zip> <folder>\n");
    return 2;
  }
  const std::string_view archive = argv[1];
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  auto result = archive.ends_with(".zip") ? vellumo::utils::archive::extract_zip(fd, argv[2])
                                          : vellumo::utils::archive::extract_tar_gz(fd, argv[2]);
  ::close(fd);
  if (!result) {
    std::fprintf(stderr, "decompress_bench: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
