// Block: a stored unit of content, its raw bytes with the CID under which
// it was requested or created. BasicBlock is the plain implementation; the
// bytes are not re-hashed, so the CID is whatever the creator gave.
//
// Blocks are immutable once built and safe for concurrent use.
#ifndef NOLT_FORMAT_BLOCK_H_
#define NOLT_FORMAT_BLOCK_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "blockkeys/cid.h"

namespace nolt {

class Block {
 public:
  virtual ~Block() = default;

  // The block's bytes.
  virtual const std::string& RawData() const = 0;
  // The CID the block was requested or created under.
  virtual const nolt::Cid& Cid() const = 0;
  // "[Block %s]" with the CID's text.
  virtual std::string String() const;
  // The multihash bytes of the CID.
  std::string Multihash() const;
};

using BlockPtr = std::shared_ptr<const Block>;

class BasicBlock final : public Block {
 public:
  BasicBlock(std::string data, nolt::Cid cid)
      : data_(std::move(data)), cid_(std::move(cid)) {}

  const std::string& RawData() const override { return data_; }
  const nolt::Cid& Cid() const override { return cid_; }

 private:
  const std::string data_;
  const nolt::Cid cid_;
};

// A block of `data` under `cid`, taken as given (no hashing).
std::shared_ptr<const BasicBlock> NewBlockWithCid(std::string data, const nolt::Cid& cid);

}  // namespace nolt

#endif  // NOLT_FORMAT_BLOCK_H_
