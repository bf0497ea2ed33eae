/*
 * Layers a memory environment over the default one, so that reads can be answered from either
 * while changes land in memory. A lookup tries the memory files first, then the set of hidden
 * names, then the disk. Creating, renaming or removing a file hides the disk's copy of the name,
 * and appending or renaming first copies a disk file up into memory.
 */
#include "overlay_env.h"

#include <leveldb/helpers/memenv.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace checkrepo {

namespace {

using leveldb::Env;
using leveldb::Status;

class OverlayEnv : public leveldb::EnvWrapper {
 public:
  OverlayEnv() : EnvWrapper(Env::Default()), mem_(leveldb::NewMemEnv(Env::Default())) {}

  Status NewSequentialFile(const std::string& f, leveldb::SequentialFile** r) override {
    if (mem_->FileExists(f)) return mem_->NewSequentialFile(f, r);
    if (Hidden(f)) return Status::NotFound(f);
    return target()->NewSequentialFile(f, r);
  }
  Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override {
    if (mem_->FileExists(f)) return mem_->NewRandomAccessFile(f, r);
    if (Hidden(f)) return Status::NotFound(f);
    return target()->NewRandomAccessFile(f, r);
  }
  Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    Hide(f);  // a fresh file replaces whatever the disk has under the name
    return mem_->NewWritableFile(f, r);
  }
  Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (Status s = CopyUp(f); !s.ok()) return s;
    return mem_->NewAppendableFile(f, r);
  }
  bool FileExists(const std::string& f) override {
    return mem_->FileExists(f) || (!Hidden(f) && target()->FileExists(f));
  }
  Status GetChildren(const std::string& dir, std::vector<std::string>* r) override {
    std::vector<std::string> disk, mem;
    Status s = target()->GetChildren(dir, &disk);
    // A directory that the disk lacks counts as empty, since its files may exist in memory alone;
    // other errors are passed on.
    if (!s.ok() && !s.IsNotFound()) return s;
    (void)mem_->GetChildren(dir, &mem);  // an empty overlay lists nothing
    std::set<std::string> names(mem.begin(), mem.end());
    for (const std::string& n : disk) {
      // hidden_ compares plain strings, so the path built here must be spelled as it was when it
      // was hidden.
      if (!Hidden(dir + "/" + n)) names.insert(n);
    }
    r->assign(names.begin(), names.end());
    return Status::OK();
  }
  Status RemoveFile(const std::string& f) override {
    const bool in_mem = mem_->FileExists(f);
    const bool on_disk = !Hidden(f) && target()->FileExists(f);
    if (!in_mem && !on_disk) return Status::NotFound(f);
    if (in_mem) (void)mem_->RemoveFile(f);  // it exists: cannot fail
    // Needed even when the file was in memory: a disk file of the same name would otherwise show
    // through again.
    Hide(f);
    return Status::OK();
  }
  Status CreateDir(const std::string&) override { return Status::OK(); }
  Status RemoveDir(const std::string&) override { return Status::OK(); }
  Status GetFileSize(const std::string& f, uint64_t* size) override {
    if (mem_->FileExists(f)) return mem_->GetFileSize(f, size);
    if (Hidden(f)) return Status::NotFound(f);
    return target()->GetFileSize(f, size);
  }
  Status RenameFile(const std::string& src, const std::string& dst) override {
    if (Status s = CopyUp(src); !s.ok()) return s;
    Hide(dst);
    Status s = mem_->RenameFile(src, dst);
    // The file has left this name in memory, so its old disk copy would reappear here if it were
    // not hidden.
    if (s.ok()) Hide(src);
    return s;
  }
  Status LockFile(const std::string& f, leveldb::FileLock** l) override {
    return mem_->LockFile(f, l);
  }
  Status UnlockFile(leveldb::FileLock* l) override { return mem_->UnlockFile(l); }
  Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    // Without this override the wrapper would pass the call to the disk environment, which writes
    // its log file to the disk.
    return mem_->NewLogger(f, r);
  }

 private:
  bool Hidden(const std::string& f) {
    std::lock_guard<std::mutex> l(mu_);
    return hidden_.count(f) != 0;
  }
  void Hide(const std::string& f) {
    std::lock_guard<std::mutex> l(mu_);
    hidden_.insert(f);
  }
  // Brings a file that only the disk has into memory, so that it can be
  // appended to or renamed there.
  Status CopyUp(const std::string& f) {
    // Nothing to copy is a success too: memory already has the current content, or the file is
    // hidden or missing, and the caller's own call on mem_ then decides.
    if (mem_->FileExists(f) || Hidden(f) || !target()->FileExists(f)) return Status::OK();
    leveldb::SequentialFile* in = nullptr;
    if (Status s = target()->NewSequentialFile(f, &in); !s.ok()) return s;
    std::unique_ptr<leveldb::SequentialFile> in_owner(in);
    leveldb::WritableFile* out = nullptr;
    if (Status s = mem_->NewWritableFile(f, &out); !s.ok()) return s;
    std::unique_ptr<leveldb::WritableFile> out_owner(out);
    std::string buf(1 << 16, '\0');
    for (;;) {
      leveldb::Slice chunk;
      if (Status s = in->Read(buf.size(), &chunk, buf.data()); !s.ok()) return s;
      if (chunk.empty()) break;
      if (Status s = out->Append(chunk); !s.ok()) return s;
    }
    return out->Close();
  }

  std::unique_ptr<Env> mem_;
  // Guards hidden_ alone, and is released before any call into mem_ or the disk environment.
  std::mutex mu_;
  std::set<std::string> hidden_;  // names removed or replaced in the overlay
};

}  // namespace

std::unique_ptr<leveldb::Env> NewOverlayEnv() { return std::make_unique<OverlayEnv>(); }

}  // namespace checkrepo
