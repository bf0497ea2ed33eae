// The parts of the forward scan shared by both listings (the key's kind and
// the lines' way to the file), and the listing through the datastore query,
// which takes its results in runs.
#include <vector>

#include "blockkeys/base32.h"
#include "blockkeys/cid.h"
#include "datastore/query/results.h"
#include "migration/scan/scan.h"
#include "migration/common/errors.h"
#include "progress/progress.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Results taken from the query at a time.
constexpr size_t kRun = 1024;

// Whether the text is a key as NewKey would clean it, so that it can be
// used as it is.
bool CleanText(std::string_view text) {
  return text.size() > 1 && text[0] == '/' && text.back() != '/' &&
         text.find("//") == std::string_view::npos && text.find("/.") == std::string_view::npos;
}

}  // namespace

KeyKind ClassifyKey(std::string_view clean_key, std::string* scratch) {
  const size_t slash = clean_key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? clean_key
                                                                : clean_key.substr(slash + 1);
  uint64_t version = 0;
  if (Base32Decode(name, scratch) || cid::CheckBinary(*scratch, &version)) {
    return KeyKind::kNotACid;
  }
  return version == 0 ? KeyKind::kVersion0 : KeyKind::kVersion1;
}

void LineSink::Add(std::string_view key) {
  lines_.sample.AddText(key);
  if (shared_->listed != nullptr && shared_->listed->Contains(key)) {
    lines_.listed++;
    return;
  }
  buf_.append(key);
  buf_.push_back('\n');
  lines_.appended++;
  if (buf_.size() >= kPiece) Flush();
}

void LineSink::Flush() {
  if (buf_.empty()) return;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // A failure sticks in the writer; the caller checks its final Flush.
    (void)shared_->writer->Write(buf_);
  }
  buf_.clear();
}

// The listing through the query stack: one task pulls runs of results
// (with no hand-off at all when the stack's results are iterators) and
// writes their lines; the decoding costs far less than the store's reads.
Error ScanQuery(const ScanOptions& opts, const Key& prefix, ScanResult* out) {
  query::Query q;
  q.prefix = prefix.String();
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = opts.store->Query(q, &results); err) return err;
  LineSink::Shared shared;
  shared.writer = opts.writer;
  shared.listed = opts.listed != nullptr && opts.listed->size() > 0 ? opts.listed : nullptr;
  LineSink sink(&shared);
  std::vector<query::Result> run;
  run.reserve(kRun);
  std::string scratch;
  uint64_t failed = 0;
  while (!(opts.ctx && opts.ctx->Done())) {
    run.clear();
    if (!results->NextBatch(&run, kRun)) break;
    uint64_t scanned = 0, version1 = 0;
    for (query::Result& r : run) {
      if (r.error) {
        stump::PrintError(r.error);
        failed++;
        continue;
      }
      scanned++;
      // Keys from the stores are clean already; anything else is cleaned
      // as the replay will clean the line.
      const std::string cleaned = CleanText(r.key) ? std::string() : NewKey(r.key).String();
      const std::string_view key = cleaned.empty() ? std::string_view(r.key) : cleaned;
      const KeyKind kind = ClassifyKey(key, &scratch);
      if (kind == KeyKind::kNotACid) {
        stump::PrintVerbose("could not parse %s as a Cid", key);
        continue;
      }
      if (kind == KeyKind::kVersion0) continue;  // already in the multihash form
      version1++;
      sink.Add(key);
    }
    progress::AddScanned(scanned);
    progress::AddVersion1(version1);
    out->version1 += version1;
  }
  // Interrupted: the rest is not read; the run stops after the scan.
  (void)results->Close();  // the listing's failures came as results
  sink.Flush();
  out->lines = std::move(sink.lines());
  return failed > 0 ? ErrWorkersFailed : Error();
}

}  // namespace nolt::migration
