// Ops: where the LevelDB datastore's operations go, either the database
// itself (DbOps) or an open transaction (TxnOps), with the same five
// operations. Callers hold the close lock for reading and have checked
// that the store is open. DbOps is safe for concurrent use; TxnOps is used
// by one thread at a time.
#ifndef NOLT_STORES_LEVELDS_OPS_H_
#define NOLT_STORES_LEVELDS_OPS_H_

#include <leveldb/db.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stores/levelds/cursor.h"
#include "stores/levelds/shared.h"

namespace nolt::levelds {

class Ops {
 public:
  virtual ~Ops() = default;
  // ErrNotFound for a missing key.
  virtual Error Get(std::string_view key, std::string* value) = 0;
  virtual Error Has(std::string_view key, bool* exists) = 0;
  virtual Error Put(std::string_view key, std::string_view value, bool sync) = 0;
  virtual Error Delete(std::string_view key, bool sync) = 0;
  // Over [start, limit); an empty limit means no end.
  virtual std::unique_ptr<Cursor> NewCursor(std::string start, std::string limit) = 0;
};

class DbOps : public Ops {
 public:
  explicit DbOps(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Error Get(std::string_view key, std::string* value) override;
  Error Has(std::string_view key, bool* exists) override;
  Error Put(std::string_view key, std::string_view value, bool sync) override;
  Error Delete(std::string_view key, bool sync) override;
  std::unique_ptr<Cursor> NewCursor(std::string start, std::string limit) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// "leveldb: transaction already closed": use after Commit or Discard.
extern const Error ErrTxnDone;

// A transaction's view: reads see a snapshot taken when it began plus its
// own pending writes; Commit applies the writes in one synced batch.
class TxnOps : public Ops, public Releasable {
 public:
  explicit TxnOps(std::shared_ptr<Shared> shared);
  ~TxnOps() override;

  Error Get(std::string_view key, std::string* value) override;
  Error Has(std::string_view key, bool* exists) override;
  // `sync` is ignored: nothing reaches the database before Commit.
  Error Put(std::string_view key, std::string_view value, bool sync) override;
  Error Delete(std::string_view key, bool sync) override;
  std::unique_ptr<Cursor> NewCursor(std::string start, std::string limit) override;

  Error Commit();
  void Discard();
  bool done() const { return done_; }

  void Release() override;

 private:
  std::shared_ptr<Shared> shared_;
  const leveldb::Snapshot* snapshot_ = nullptr;  // guarded by the registry
  std::map<std::string, std::optional<std::string>, std::less<>> pending_;
  bool done_ = false;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_OPS_H_
