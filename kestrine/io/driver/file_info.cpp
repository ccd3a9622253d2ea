/*
 * Translates Unix stat data into the Windows-shaped record, mode bits into attribute bits and
 * timestamps into file times; birth_time stays unset.
 */
#include "kestrine/io/driver/file_info.h"

namespace kestrine::io {

std::uint64_t file_time_from(std::int64_t seconds, std::int64_t nanoseconds) {
  // 1 s and 250 ns give 10000000 + 2 + 116444736000000000 = 116444736010000002. Times before 1601
  // come out negative and become 0.
  std::int64_t t = seconds * 10000000LL + nanoseconds / 100 + kFileTimeUnixEpoch;
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

FileInfo file_info_from_stat(const struct stat& st, bool with_identity) {
  FileInfo info;
  if (S_ISDIR(st.st_mode)) info.attributes |= kAttributeDirectory;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    info.attributes |= kAttributeDevice;
  }
  // Both fields are needed: is_link() asks for the attribute and for the name-surrogate bit, which
  // the symlink tag contains.
  if (S_ISLNK(st.st_mode)) {
    info.attributes |= kAttributeReparsePoint;
    info.reparse_tag = kReparseTagSymlink;
  }
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kAttributeReadOnly;
  info.executable = S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  info.permissions = static_cast<std::uint16_t>(st.st_mode & 07777);
  // Normal stands only alone: a writable regular file gets it, a read-only one has 0x1 instead.
  if (info.attributes == 0) info.attributes = kAttributeNormal;
  // Linux keeps no creation time in struct stat; the status-change time stands in.
  info.creation_time = file_time_from(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  info.last_access_time = file_time_from(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.last_write_time = file_time_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  if (with_identity) {
    info.volume_serial_number = static_cast<std::uint64_t>(st.st_dev);
    info.number_of_links = static_cast<std::uint64_t>(st.st_nlink);
    info.file_index = static_cast<std::uint64_t>(st.st_ino);
  }
  return info;
}

}  // namespace kestrine::io
