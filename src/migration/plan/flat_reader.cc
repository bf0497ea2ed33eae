/*
 * Turns each key into the path of its value file and reads or stats that file directly. Keys that
 * KeyIsValid rejects never reach the file system, and they come back as ErrNotFound just as a
 * missing file does; other file errors pass through unchanged.
 */
#include "migration/plan/flat_reader.h"

#include "base/os_error.h"
#include "stores/flatfs/layout.h"

namespace nolt::migration {

const Error ErrReadOnlyStore = Error::New("read-only store: the plan writes nothing");

FlatReader::FlatReader(FileSystem& fs, std::string root, flatfs::ShardIdV1 shard)
    : fs_(fs), root_(std::move(root)), shard_(std::move(shard)) {}

std::string FlatReader::File(const Key& key) const {
  std::string dir, file;
  flatfs::EncodeKey(root_, shard_, key.String(), &dir, &file);
  return file;
}

Error FlatReader::Get(const Key& key, std::string* value) {
  value->clear();
  if (!flatfs::KeyIsValid(key.String())) return ErrNotFound;
  Error err = ReadFile(fs_, File(key), value);
  return Is(err, ErrNotExist) ? ErrNotFound : err;
}

Error FlatReader::GetSize(const Key& key, int64_t* size) {
  *size = -1;
  if (!flatfs::KeyIsValid(key.String())) return ErrNotFound;
  FileInfo info;
  if (Error err = fs_.Stat(File(key), &info); err) return Is(err, ErrNotExist) ? ErrNotFound : err;
  *size = info.size;
  return Error();
}

Error FlatReader::Has(const Key& key, bool* exists) {
  int64_t size = 0;
  Error err = GetSize(key, &size);
  *exists = !err;
  // Absence is an answer here, not a failure: ErrNotFound becomes success with *exists false,
  // while any other error is returned, also with *exists false.
  return Is(err, ErrNotFound) ? Error() : err;
}

}  // namespace nolt::migration
