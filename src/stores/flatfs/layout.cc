/*
 * Turns keys into shard directories and value file paths, turns file names back into keys, and
 * creates numbered temporary files. EncodeKey checks the key against a byte table, then appends
 * the pieces directly if it passes or goes through JoinPath if it does not. DecodeFileName needs
 * only the file name, because the shard directory is derived from the key. CreateTempFile draws
 * numbers from one mutex-guarded generator and lets an exclusive create decide whether a name is
 * free.
 */
#include "stores/flatfs/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/os_error.h"

namespace nolt::flatfs {

namespace {

constexpr std::array<bool, 256> MakeAccepted() {
  std::array<bool, 256> t{};
  for (char c = '0'; c <= '9'; c++) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; c++) t[static_cast<unsigned char>(c)] = true;
  for (char c : {'+', '-', '=', '_'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kAccepted = MakeAccepted();

// The process-wide temporary-name generator: a 32-bit linear congruential
// state, seeded from the clock and the process id when it is 0.
class TempNames {
 public:
  static TempNames& Get() {
    // Never deleted, so the generator and its mutex stay usable while other static objects are
    // being destroyed.
    static TempNames* names = new TempNames();
    return *names;
  }

  void Reseed() {
    std::lock_guard<std::mutex> l(mu_);
    state_ = Seed();
  }

  // Nine decimal digits with leading zeros.
  void Next(char digits[9]) {
    uint32_t r;
    {
      std::lock_guard<std::mutex> l(mu_);
      // 0 stands for "not seeded yet"; if the sequence itself arrives at 0, the next call simply
      // seeds again.
      if (state_ == 0) state_ = Seed();
      state_ = state_ * 1664525u + 1013904223u;
      r = state_;
    }
    // Keeps the low nine decimal digits: 4000000042 leaves 42, which the loop writes from the
    // right as "000000042". No terminating zero is added, so callers must pass the length.
    uint32_t v = r % 1000000000u;
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }

 private:
  static uint32_t Seed() {
    const auto ns = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
    return static_cast<uint32_t>(t + static_cast<uint64_t>(::getpid()));
  }

  std::mutex mu_;
  uint32_t state_ = 0;
};

}  // namespace

bool KeyIsValid(std::string_view key_text) {
  if (key_text.size() < 2 || key_text[0] != '/') return false;
  for (size_t i = 1; i < key_text.size(); i++) {
    // Where char is signed, a byte such as 0xC3 would be a negative index; the cast makes it 195,
    // whose entry is false.
    if (!kAccepted[static_cast<unsigned char>(key_text[i])]) return false;
  }
  return true;
}

// With root "/r", next-to-last/2 and key "/ABCD", *dir becomes "/r/BC" and *file
// "/r/BC/ABCD.data". The views must not point into *dir or *file, which are overwritten while the
// views are still being read.
void EncodeKey(std::string_view root, const ShardIdV1& shard, std::string_view key_text,
               std::string* dir, std::string* file) {
  std::string_view k = key_text.substr(1);
  if (KeyIsValid(key_text)) {
    // Shard names of an accepted key hold only its characters and "_", so
    // plain concatenation is already clean.
    dir->clear();
    dir->reserve(root.size() + 1 + static_cast<size_t>(shard.param()));
    dir->append(root);
    // A parameter of 0 gives an empty directory name, so the value file lies in the root itself.
    if (shard.param() > 0) {
      if (dir->back() != '/') dir->push_back('/');
      shard.AppendDir(k, dir);
    }
    file->clear();
    file->reserve(dir->size() + 1 + k.size() + kExtension.size());
    file->append(*dir);
    if (file->back() != '/') file->push_back('/');
    file->append(k).append(kExtension);
    return;
  }
  *dir = JoinPath(root, shard.Dir(k));
  std::string name(k);
  name.append(kExtension);
  *file = JoinPath(*dir, name);
}

bool DecodeFileName(std::string_view name, std::string* key_text, bool* warn) {
  *warn = false;
  if (name.ends_with(kExtension)) {
    // A listed name holds no "/", so "/" + name is already clean unless the
    // name is empty, "." or "..".
    const std::string_view stem = name.substr(0, name.size() - kExtension.size());
    key_text->assign(1, '/');
    if (!stem.empty() && stem != "." && stem != "..") key_text->append(stem);
    return true;
  }
  if (!name.starts_with("put-")) *warn = true;
  return false;
}

Error CreateTempFile(FileSystem& fs, const std::string& dir, std::string_view prefix, Fd* fd,
                     std::string* path) {
  TempNames& names = TempNames::Get();
  std::string name;
  name.reserve(dir.size() + 1 + prefix.size() + 9);
  Error last;
  int collisions = 0;
  for (int i = 0; i < 10000; i++) {
    // Reached from the twelfth try on, and then before every further one. The state is shared, so
    // this moves concurrent callers to the new sequence too.
    if (collisions > 10) names.Reseed();
    char digits[9];
    names.Next(digits);
    name.assign(dir);
    if (name.empty() || name.back() != '/') name.push_back('/');
    name.append(prefix).append(digits, sizeof(digits));
    last = fs.CreateExclusive(name, 0600, fd);
    if (!last) {
      *path = std::move(name);
      return Error();
    }
    // Only a taken name is worth another number; a missing directory, for example, would fail
    // under every name.
    if (!Is(last, ErrExist)) return last;
    collisions++;
  }
  return last;
}

bool IsMigrationTempName(std::string_view name) {
  // The bare prefix is refused here because the digit loop would accept an empty rest.
  // "put-migration-42" passes and "put-migration-4a" does not; the number of digits is not
  // checked.
  if (!name.starts_with(kMigrationTempPrefix) || name.size() == kMigrationTempPrefix.size()) {
    return false;
  }
  for (char c : name.substr(kMigrationTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace nolt::flatfs
