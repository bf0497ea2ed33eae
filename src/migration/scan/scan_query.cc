#include "migration/scan/scan_query.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/query/results.h"
#include "migration/common/errors.h"
#include "migration/scan/classify_key.h"
#include "migration/scan/line_sink.h"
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

// One task pulls runs of results (with no hand-off at all when the
// stack's results are iterators) and writes their lines; the decoding
// costs far less than the store's reads.
Error ScanQuery(const ScanOptions& opts, const Key& prefix, BufferedWriter* writer,
                const ListedKeys* listed, PrefixFound* out) {
  query::Query q;
  q.prefix = prefix.String();
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = opts.store->Query(q, &results); err) return err;
  LineSink::Shared shared;
  shared.writer = writer;
  shared.listed = listed != nullptr && listed->size() > 0 ? listed : nullptr;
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
