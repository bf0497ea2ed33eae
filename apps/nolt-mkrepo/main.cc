// nolt-mkrepo: writes a realistic version-11 repository for tests, demos and
// benchmarks, deterministically for a seed.
//
// Layout "usual": a flat-file block store (next-to-last/2, sync on) mounted
// at /blocks and a LevelDB store (no compression) at /, as a node writes
// them. Blocks are a mix of raw leaves and dag-pb (CID version 0 and 1) and
// dag-cbor nodes linking to earlier blocks; recursive and direct pins with
// names; a file-tree root; /filestore keys in LevelDB; optionally blocks
// stored only under their multihash keys, as if added at version 12.
//
// Next to the repository it writes a manifest (one line per stored value)
// that nolt-checkrepo reads to verify a repository after a run:
//   <store> <v11-key> <v12-key> <sha256-hex> <version> <v12only> <reachable>
// where store is "blocks" (flat-file) or "filestore" (LevelDB).
//
// Everything is written with plain file calls and the LevelDB library. The
// block files are written by several threads (-jobs, default up to 8) while
// the graph is made; what is written depends on the seed only. Only a
// block's digest, size and links are kept after its file is queued, so that
// tens of millions of blocks fit in memory.
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/repo_formats.h"
#include "base/channel.h"
#include "base/task_group.h"

namespace {

using sample::Base32Upper;

// What is kept of a block once its file is queued for writing: 48 bytes
// and its links.
struct Block {
  std::array<unsigned char, 32> digest{};  // sha2-256 of the content
  uint32_t size = 0;                       // of the content
  uint32_t links_first = 0;                // into the graph's link table
  uint8_t links_count = 0;
  uint8_t version = 1;
  uint8_t codec = sample::kRaw;
  bool v12only = false;
  bool reachable = false;
};

std::string Multihash(const Block& b) {
  std::string mh = "\x12\x20";
  mh.append(reinterpret_cast<const char*>(b.digest.data()), b.digest.size());
  return mh;
}

std::string Cid(const Block& b) { return sample::CidBytes(b.version, b.codec, Multihash(b)); }

// A link as the encoders need it.
struct Link {
  std::string cid;
  size_t size;
};

struct Options {
  std::string dir;
  std::string manifest;
  long blocks = 1000;
  long v12only = 0;
  long filestore = 20;
  long recursive_pins = 5;
  long direct_pins = 3;
  uint64_t seed = 1;
  bool no_mfs = false;
  bool dirty_pins = false;
  bool sync = true;
  int jobs = 0;  // block-file writers; 0: up to 8, by the cores
};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "nolt-mkrepo: %s\n", msg.c_str());
  // _Exit: a writer thread may be the one that fails, and static
  // destructors must not run under the others.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Usage() {
  std::fprintf(stderr,
               "usage: nolt-mkrepo -dir DIR [-blocks N] [-v12only N] [-filestore N]\n"
               "                   [-pins N] [-direct N] [-seed S] [-manifest FILE]\n"
               "                   [-no-mfs] [-dirty-pins] [-jobs N]\n"
               "Writes a version-11 repository into DIR (which must not exist)\n"
               "and its manifest (default DIR.manifest).\n");
  std::exit(2);
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) Die("cannot create " + path + ": " + std::strerror(errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) Die("cannot write " + path + ": " + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    Die("cannot create directory " + path + ": " + std::strerror(errno));
  }
}

// Protobuf wire helpers for dag-pb.
void PutTag(std::string* out, int field, int wire) { sample::PutVarint(out, (field << 3) | wire); }
void PutBytes(std::string* out, int field, std::string_view b) {
  PutTag(out, field, 2);
  sample::PutVarint(out, b.size());
  out->append(b);
}

std::string DagPb(const std::vector<Link>& links, std::string_view data) {
  std::string out;
  int i = 0;
  for (const Link& l : links) {
    std::string link;
    PutBytes(&link, 1, l.cid);
    PutBytes(&link, 2, "child-" + std::to_string(i++));
    PutTag(&link, 3, 0);
    sample::PutVarint(&link, l.size);
    PutBytes(&out, 2, link);
  }
  PutBytes(&out, 1, data);
  return out;
}

// CBOR helpers for dag-cbor nodes and pin records.
void CborHead(std::string* out, int major, uint64_t v) {
  const auto m = static_cast<char>(major << 5);
  if (v < 24) {
    out->push_back(static_cast<char>(m | v));
  } else if (v < 256) {
    out->push_back(static_cast<char>(m | 24));
    out->push_back(static_cast<char>(v));
  } else if (v < 65536) {
    out->push_back(static_cast<char>(m | 25));
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
  } else {
    out->push_back(static_cast<char>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
  }
}
void CborText(std::string* out, std::string_view s) {
  CborHead(out, 3, s.size());
  out->append(s);
}
void CborBytes(std::string* out, std::string_view s) {
  CborHead(out, 2, s.size());
  out->append(s);
}

std::string DagCbor(const std::vector<Link>& links, std::string_view name) {
  // {"links": [42(cid)...], "name": "..."}: keys in length-then-bytes order.
  std::string out;
  CborHead(&out, 5, 2);
  CborText(&out, "name");
  CborText(&out, name);
  CborText(&out, "links");
  CborHead(&out, 4, links.size());
  for (const Link& l : links) {
    CborHead(&out, 6, 42);
    CborBytes(&out, std::string(1, '\0') + l.cid);
  }
  return out;
}

std::string PinRecord(const std::string& cid, int mode, const std::string& name) {
  std::string out;
  CborHead(&out, 5, name.empty() ? 2 : 3);
  CborText(&out, "cid");
  CborBytes(&out, cid);
  CborText(&out, "mode");
  CborHead(&out, 0, mode);
  if (!name.empty()) {
    CborText(&out, "name");
    CborText(&out, name);
  }
  return out;
}

void MarkReachable(std::vector<Block>& blocks, const std::vector<int>& link_table, int root) {
  std::vector<int> stack{root};
  while (!stack.empty()) {
    int i = stack.back();
    stack.pop_back();
    if (blocks[i].reachable) continue;
    blocks[i].reachable = true;
    for (uint32_t k = 0; k < blocks[i].links_count; k++) {
      stack.push_back(link_table[blocks[i].links_first + k]);
    }
  }
}

// A block file to write.
struct FileJob {
  std::string path;
  std::string content;
};

// Writes queued block files with a few threads. Queue() hands over a batch;
// Finish() waits until every file is written. A failure ends the program.
class FileWriters {
 public:
  explicit FileWriters(int n) : queue_(static_cast<size_t>(2 * n)) {
    for (int i = 0; i < n; i++) {
      threads_.Go([this] {
        while (std::optional<std::vector<FileJob>> batch = queue_.Recv()) {
          for (const FileJob& j : *batch) WriteFile(j.path, j.content, 0600);
        }
      });
    }
  }
  ~FileWriters() { Finish(); }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  void Queue(std::vector<FileJob> batch) {
    if (!queue_.Send(std::move(batch))) Die("block writers stopped");
  }
  void Finish() {
    queue_.Close();
    // The writers return no errors: they end the program on a failure.
    (void)threads_.Wait();
  }

 private:
  nolt::Channel<std::vector<FileJob>> queue_;
  nolt::TaskGroup threads_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "-dir") o.dir = value();
    else if (a == "-manifest") o.manifest = value();
    else if (a == "-blocks") o.blocks = std::atol(value().c_str());
    else if (a == "-v12only") o.v12only = std::atol(value().c_str());
    else if (a == "-filestore") o.filestore = std::atol(value().c_str());
    else if (a == "-pins") o.recursive_pins = std::atol(value().c_str());
    else if (a == "-direct") o.direct_pins = std::atol(value().c_str());
    else if (a == "-seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "-no-mfs") o.no_mfs = true;
    else if (a == "-dirty-pins") o.dirty_pins = true;
    else if (a == "-jobs") o.jobs = std::atoi(value().c_str());
    else Usage();
  }
  if (o.dir.empty() || o.blocks < 1) Usage();
  if (o.manifest.empty()) o.manifest = o.dir + ".manifest";
  struct stat st;
  if (::stat(o.dir.c_str(), &st) == 0) Die(o.dir + " already exists");

  // The repository; the block files follow while the graph is made.
  MakeDir(o.dir);
  WriteFile(o.dir + "/version", "11\n", 0644);
  const char* config = R"({
  "Identity": {"PeerID": "sample"},
  "Datastore": {
    "StorageMax": "10GB",
    "StorageGCWatermark": 90,
    "GCPeriod": "1h",
    "Spec": {
      "mounts": [
        {
          "child": {"path": "blocks", "shardFunc": "/repo/flatfs/shard/v1/next-to-last/2", "sync": true, "type": "flatfs"},
          "mountpoint": "/blocks",
          "prefix": "flatfs.datastore",
          "type": "measure"
        },
        {
          "child": {"compression": "none", "path": "datastore", "type": "levelds"},
          "mountpoint": "/",
          "prefix": "leveldb.datastore",
          "type": "measure"
        }
      ],
      "type": "mount"
    },
    "HashOnRead": false,
    "BloomFilterSize": 0
  },
  "Plugins": {"Plugins": null}
}
)";
  WriteFile(o.dir + "/config", config, 0600);

  const std::string blockdir = o.dir + "/blocks";
  MakeDir(blockdir);
  WriteFile(blockdir + "/SHARDING", "/repo/flatfs/shard/v1/next-to-last/2\n", 0666);
  WriteFile(blockdir + "/_README",
            "This is a repository of content-addressed blocks, one file each.\n", 0444);

  std::mt19937_64 rng(o.seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  int jobs = o.jobs;
  if (jobs <= 0) jobs = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  FileWriters writers(jobs);
  std::vector<FileJob> files;
  constexpr size_t kBatch = 256;
  std::set<std::string> made_dirs;
  // Queues the block's file under its version-11 name (its version-12 one
  // when added at version 12).
  auto queue_file = [&](const Block& b, std::string content) {
    const std::string name = sample::Base32Upper(b.v12only ? Multihash(b) : Cid(b));
    const std::string shard = blockdir + "/" + sample::ShardDir(name);
    if (made_dirs.insert(shard).second) MakeDir(shard);
    files.push_back({shard + "/" + name + ".data", std::move(content)});
    if (files.size() >= kBatch) {
      writers.Queue(std::move(files));
      files.clear();
    }
  };
  auto set_content = [](Block* b, std::string_view content) {
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), b->digest.data());
    b->size = static_cast<uint32_t>(content.size());
  };

  // Build the block graph. Normal blocks first, then the version-12-only
  // ones; a node links to 1..4 blocks of its own group made before it.
  std::vector<Block> blocks;
  std::vector<int> link_table;
  blocks.reserve(o.blocks + o.v12only + 4);
  auto make = [&](bool v12only, long first_of_group) {
    Block b;
    b.v12only = v12only;
    const long index = static_cast<long>(blocks.size());
    const long earlier = index - first_of_group;
    const unsigned kind = earlier == 0 ? 0 : static_cast<unsigned>(pick(10));
    std::vector<Link> links;
    b.links_first = static_cast<uint32_t>(link_table.size());
    if (kind >= 5) {
      const size_t n = 1 + pick(4);
      std::set<int> chosen;
      for (size_t k = 0; k < n; k++) {
        // Mostly recent blocks, so that pinned subtrees stay small.
        const long window = std::min<long>(earlier, 64);
        chosen.insert(static_cast<int>(index - 1 - static_cast<long>(pick(window))));
      }
      for (int c : chosen) {
        link_table.push_back(c);
        links.push_back({Cid(blocks[c]), blocks[c].size});
      }
      b.links_count = static_cast<uint8_t>(chosen.size());
    }
    std::string payload = "block " + std::to_string(index) + " seed " + std::to_string(o.seed) + " ";
    payload.append(64 + pick(1024), static_cast<char>('a' + pick(26)));
    std::string content;
    if (kind < 5) {
      b.codec = sample::kRaw;
      content = std::move(payload);
    } else if (kind < 7) {
      b.codec = sample::kDagPb;
      b.version = 0;
      content = DagPb(links, payload);
    } else if (kind < 8) {
      b.codec = sample::kDagPb;
      content = DagPb(links, payload);
    } else {
      b.codec = sample::kDagCbor;
      content = DagCbor(links, payload.substr(0, 40));
    }
    if (v12only && b.codec == sample::kDagPb) b.version = 1;
    set_content(&b, content);
    queue_file(b, std::move(content));
    blocks.push_back(b);
  };
  for (long i = 0; i < o.blocks; i++) make(false, 0);
  const long v12_first = static_cast<long>(blocks.size());
  for (long i = 0; i < o.v12only; i++) make(true, v12_first);

  // Roots: recursive pins on the newest normal nodes and on the newest
  // version-12-only node; direct pins on others; the file-tree root links
  // to a few blocks of both groups.
  struct Pin {
    int block;
    int mode;
    std::string name;
  };
  std::vector<Pin> pins;
  for (long i = 0; i < o.recursive_pins && i < o.blocks; i++) {
    pins.push_back({static_cast<int>(o.blocks - 1 - i), 0, i % 2 ? "" : "pin-" + std::to_string(i)});
  }
  if (o.v12only > 0) pins.push_back({static_cast<int>(blocks.size() - 1), 0, "added-at-12"});
  for (long i = 0; i < o.direct_pins && i < o.blocks; i++) {
    pins.push_back({static_cast<int>(pick(o.blocks)), 1, "direct-" + std::to_string(i)});
  }
  if (o.v12only > 1) pins.push_back({static_cast<int>(v12_first), 1, ""});
  int mfs_root = -1;
  if (!o.no_mfs) {
    std::vector<Link> links;
    std::vector<int> idx;
    for (int k = 0; k < 3; k++) idx.push_back(static_cast<int>(pick(o.blocks)));
    if (o.v12only > 2) idx.push_back(static_cast<int>(v12_first + o.v12only / 2));
    std::set<int> uniq(idx.begin(), idx.end());
    Block root;
    root.links_first = static_cast<uint32_t>(link_table.size());
    for (int c : uniq) {
      link_table.push_back(c);
      links.push_back({Cid(blocks[c]), blocks[c].size});
    }
    root.links_count = static_cast<uint8_t>(uniq.size());
    root.codec = sample::kDagPb;
    root.version = 1;
    root.v12only = o.v12only > 0;
    std::string content = DagPb(links, "\x08\x01");
    set_content(&root, content);
    queue_file(root, std::move(content));
    blocks.push_back(root);
    mfs_root = static_cast<int>(blocks.size() - 1);
  }
  if (!files.empty()) writers.Queue(std::move(files));
  writers.Finish();
  for (const Pin& p : pins) {
    if (p.mode == 0) MarkReachable(blocks, link_table, p.block);
    else blocks[p.block].reachable = true;
  }
  if (mfs_root >= 0) MarkReachable(blocks, link_table, mfs_root);

  std::FILE* manifest = std::fopen(o.manifest.c_str(), "w");
  if (manifest == nullptr) Die("cannot create " + o.manifest);
  for (const Block& b : blocks) {
    const std::string mh = Multihash(b);
    const std::string v11 = Base32Upper(sample::CidBytes(b.version, b.codec, mh));
    const std::string v12 = Base32Upper(mh);
    const std::string hex = sample::Hex(mh.substr(2));
    std::fprintf(manifest, "blocks /blocks/%s /blocks/%s %s %d %d %d\n", v11.c_str(), v12.c_str(),
                 hex.c_str(), b.version, b.v12only ? 1 : 0, b.reachable ? 1 : 0);
  }

  leveldb::Options lo;
  lo.create_if_missing = true;
  lo.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(lo, o.dir + "/datastore", &raw);
  if (!s.ok()) Die("leveldb: " + s.ToString());
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteBatch batch;
  // Written in pieces of about 1 MiB, as a node would: one record of the
  // whole repository would make every later open replay it in one piece.
  auto flush_if_large = [&] {
    if (batch.ApproximateSize() < (1u << 20)) return;
    leveldb::Status ws = db->Write(leveldb::WriteOptions(), &batch);
    if (!ws.ok()) Die("leveldb: " + ws.ToString());
    batch.Clear();
  };
  // /filestore entries: small records under CID keys of both versions.
  for (long i = 0; i < o.filestore; i++) {
    std::string value = "filestore record " + std::to_string(i) + " offset " + std::to_string(pick(1 << 20));
    const std::string mh = sample::Multihash(value + "data");
    const int version = i % 4 == 0 ? 0 : 1;
    const std::string cid = sample::CidBytes(version, sample::kRaw, mh);
    const std::string v11 = "/filestore/" + Base32Upper(cid);
    const std::string v12 = "/filestore/" + Base32Upper(mh);
    batch.Put(v11, value);
    flush_if_large();
    std::fprintf(manifest, "filestore %s %s %s %d 0 0\n", v11.c_str(), v12.c_str(),
                 sample::Hex(sample::Sha256(value)).c_str(), version);
  }
  if (mfs_root >= 0) batch.Put("/local/filesroot", Cid(blocks[mfs_root]));
  // Pins: records and the three indexes.
  for (size_t i = 0; i < pins.size(); i++) {
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    const Pin& p = pins[i];
    const std::string cid = Cid(blocks[p.block]);
    batch.Put(std::string("/pins/pin/") + id, PinRecord(cid, p.mode, p.name));
    const std::string enc_id = "u" + sample::Base64Url(std::string("/") + id);
    const std::string index = p.mode == 0 ? "cidRindex" : "cidDindex";
    batch.Put("/pins/index/" + index + "/u" + sample::Base64Url(cid) + "/" + enc_id, "");
    if (!p.name.empty()) {
      batch.Put("/pins/index/nameIndex/u" + sample::Base64Url(p.name) + "/" + enc_id, "");
    }
  }
  if (o.dirty_pins) batch.Put("/pins/state/dirty", std::string(1, '\x01'));
  leveldb::WriteOptions wo;
  wo.sync = true;  // also makes the earlier pieces in the same log durable
  s = db->Write(wo, &batch);
  if (!s.ok()) Die("leveldb: " + s.ToString());
  if (std::fclose(manifest) != 0) Die("cannot write " + o.manifest);
  std::printf("wrote %zu blocks, %ld filestore keys, %zu pins into %s\n", blocks.size(),
              o.filestore, pins.size(), o.dir.c_str());
  return 0;
}
