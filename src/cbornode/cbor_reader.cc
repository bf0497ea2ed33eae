/*
 * Turns libcbor's stream events into the flat token list without recursion. Each turn of
 * Builder::Run decodes one item head; its callback appends a token and either pushes a Frame for
 * something still open or queues the token's index in `finished_`. Settle then closes the queued
 * items, counts them into their parent frames and closes the parents that this fills. Callbacks
 * cannot return an error, so they leave it in `err_`, which Run checks after each step.
 */
#include "cbornode/cbor_reader.h"

#include <cbor.h>

#include <set>

#include "base/format.h"

namespace nolt::cbornode {

const Error ErrTooManyItems = Error::New("cbor: too many items");

namespace {

using Kind = Token::Kind;

// One open container, tag or indefinite string.
struct Frame {
  // An index and not a pointer, because the token vector may reallocate as it grows.
  size_t token;              // index of its token
  bool indefinite = false;
  uint64_t left = 0;         // items still expected (definite containers)
  // For a map this counts keys and values separately, so an even number means that a key comes
  // next.
  uint64_t seen = 0;         // items read so far
  std::set<std::string> keys;  // map keys read so far
};

class Builder {
 public:
  Builder(std::string_view data, std::vector<Token>* tokens) : data_(data), tokens_(tokens) {}

  Error Run(size_t* used) {
    static const cbor_callbacks kCallbacks = MakeCallbacks();
    while (!done_) {
      if (pos_ >= data_.size()) return Errorf("cbor: unexpected end of data at byte %d", pos_);
      item_begin_ = pos_;
      // The callbacks run inside this call, while `pos_` still points at the item's head; offsets
      // in their errors come from `item_begin_`.
      const cbor_decoder_result r = cbor_stream_decode(
          reinterpret_cast<cbor_data>(data_.data()) + pos_, data_.size() - pos_, &kCallbacks, this);
      if (r.status == CBOR_DECODER_NEDATA) {
        return Errorf("cbor: unexpected end of data at byte %d", pos_);
      }
      if (r.status != CBOR_DECODER_FINISHED) {
        return Errorf("cbor: malformed data at byte %d", pos_);
      }
      pos_ += r.read;
      if (err_) return err_;
      // Must follow the advance of `pos_`, which Settle records as the end of the items it closes.
      Settle();
      if (err_) return err_;
    }
    if (used != nullptr) *used = pos_;
    return Error();
  }

 private:
  static cbor_callbacks MakeCallbacks() {
    cbor_callbacks c = cbor_empty_callbacks;
    c.uint8 = [](void* b, uint8_t v) { Self(b)->Scalar(Kind::kUint, v); };
    c.uint16 = [](void* b, uint16_t v) { Self(b)->Scalar(Kind::kUint, v); };
    c.uint32 = [](void* b, uint32_t v) { Self(b)->Scalar(Kind::kUint, v); };
    c.uint64 = [](void* b, uint64_t v) { Self(b)->Scalar(Kind::kUint, v); };
    c.negint8 = [](void* b, uint8_t v) { Self(b)->Scalar(Kind::kNegint, v); };
    c.negint16 = [](void* b, uint16_t v) { Self(b)->Scalar(Kind::kNegint, v); };
    c.negint32 = [](void* b, uint32_t v) { Self(b)->Scalar(Kind::kNegint, v); };
    c.negint64 = [](void* b, uint64_t v) { Self(b)->Scalar(Kind::kNegint, v); };
    c.byte_string = [](void* b, cbor_data d, size_t n) { Self(b)->String(Kind::kBytes, d, n); };
    c.string = [](void* b, cbor_data d, size_t n) { Self(b)->String(Kind::kText, d, n); };
    c.byte_string_start = [](void* b) { Self(b)->StringStart(Kind::kBytes); };
    c.string_start = [](void* b) { Self(b)->StringStart(Kind::kText); };
    c.array_start = [](void* b, size_t n) { Self(b)->Container(Kind::kArray, false, n); };
    c.indef_array_start = [](void* b) { Self(b)->Container(Kind::kArray, true, 0); };
    c.map_start = [](void* b, size_t n) { Self(b)->Container(Kind::kMap, false, n); };
    c.indef_map_start = [](void* b) { Self(b)->Container(Kind::kMap, true, 0); };
    c.tag = [](void* b, uint64_t v) { Self(b)->Tag(v); };
    c.float2 = [](void* b, float v) { Self(b)->Float(v); };
    c.float4 = [](void* b, float v) { Self(b)->Float(v); };
    c.float8 = [](void* b, double v) { Self(b)->Float(v); };
    c.undefined = [](void* b) { Self(b)->Fail("cbor: undefined is not allowed"); };
    c.null = [](void* b) { Self(b)->Scalar(Kind::kNull, 0); };
    c.boolean = [](void* b, bool v) { Self(b)->Scalar(Kind::kBool, v ? 1 : 0); };
    c.indef_break = [](void* b) { Self(b)->Break(); };
    return c;
  }
  static Builder* Self(void* b) { return static_cast<Builder*>(b); }

  // Keeps the first error; later ones are dropped.
  void Fail(std::string_view text) {
    if (!err_) err_ = Errorf("%s at byte %d", text, item_begin_);
  }

  Frame* Top() { return stack_.empty() ? nullptr : &stack_.back(); }
  Token& TokenOf(const Frame& f) { return (*tokens_)[f.token]; }

  bool InOpenString() {
    Frame* f = Top();
    return f != nullptr && (TokenOf(*f).kind == Kind::kBytes || TokenOf(*f).kind == Kind::kText);
  }

  // Checks where a new item may start and opens its token.
  Token* Begin(Kind kind) {
    // A null result means that `err_` is set and the caller must stop. Otherwise the pointer holds
    // only until the next token is appended.
    if (err_) return nullptr;
    if (InOpenString()) {
      Fail("cbor: indefinite string holds a non-string chunk");
      return nullptr;
    }
    Frame* f = Top();
    // This also refuses a tag in key position, since its kind is kTag. An indefinite text string
    // passes and may serve as a key.
    if (f != nullptr && TokenOf(*f).kind == Kind::kMap && f->seen % 2 == 0 &&
        kind != Kind::kText) {
      Fail("cbor: map key is not a text string");
      return nullptr;
    }
    // With the limit at 262144, the item after that many fails. Chunks of an indefinite string add
    // no token and so do not count.
    if (tokens_->size() >= kMaxItems) {
      if (!err_) {
        err_ = Errorf("%w: more than %d at byte %d", ErrTooManyItems, kMaxItems, item_begin_);
      }
      return nullptr;
    }
    Token t;
    t.kind = kind;
    t.begin = item_begin_;
    // A tagged item starts where its tag does.
    if (f != nullptr && TokenOf(*f).kind == Kind::kTag) t.begin = TokenOf(*f).begin;
    tokens_->push_back(std::move(t));
    return &tokens_->back();
  }

  // The item whose token is last (or at `index`) is complete.
  void Complete(size_t index) { finished_.push_back(index); }

  void Scalar(Kind kind, uint64_t v) {
    Token* t = Begin(kind);
    if (t == nullptr) return;
    t->value = v;
    Complete(tokens_->size() - 1);
  }

  void Float(double v) {
    Token* t = Begin(Kind::kFloat);
    if (t == nullptr) return;
    t->number = v;
    Complete(tokens_->size() - 1);
  }

  void String(Kind kind, cbor_data d, size_t n) {
    if (err_) return;
    // A chunk extends the open string's token and completes nothing; only the break ends that
    // string.
    if (InOpenString()) {
      Token& s = TokenOf(*Top());
      if (s.kind != kind) {
        Fail("cbor: indefinite string holds a chunk of another type");
        return;
      }
      s.str.append(reinterpret_cast<const char*>(d), n);
      return;
    }
    Token* t = Begin(kind);
    if (t == nullptr) return;
    t->str.assign(reinterpret_cast<const char*>(d), n);
    Complete(tokens_->size() - 1);
  }

  void StringStart(Kind kind) {
    // Begin also refuses an indefinite string opened inside another one, as chunks must be
    // definite.
    Token* t = Begin(kind);
    if (t == nullptr) return;
    Frame f;
    f.token = tokens_->size() - 1;
    f.indefinite = true;
    stack_.push_back(std::move(f));
  }

  void Container(Kind kind, bool indefinite, size_t n) {
    Token* t = Begin(kind);
    if (t == nullptr) return;
    const size_t index = tokens_->size() - 1;
    // An empty container has to complete here: Settle closes a definite frame only after counting
    // an item into it, and none would come.
    if (!indefinite && n == 0) {
      Complete(index);
      return;
    }
    Frame f;
    f.token = index;
    f.indefinite = indefinite;
    if (!indefinite) {
      // Maps hold two items per pair; a count this large cannot be met by
      // any input that fits in memory, and running out of input is caught.
      f.left = kind == Kind::kMap ? (n > (SIZE_MAX >> 1) ? SIZE_MAX : n * 2) : n;
    }
    stack_.push_back(std::move(f));
  }

  void Tag(uint64_t v) {
    if (err_) return;
    Frame* f = Top();
    // Tested before the tag number, so a tag directly inside tag 42 is reported as a second tag
    // whatever its number.
    if (f != nullptr && TokenOf(*f).kind == Kind::kTag) {
      Fail("cbor: more than one tag on one item");
      return;
    }
    if (v != kCidTag) {
      Fail(Format("cbor: tag %d is not allowed", v));
      return;
    }
    Token* t = Begin(Kind::kTag);
    if (t == nullptr) return;
    t->value = v;
    Frame nf;
    nf.token = tokens_->size() - 1;
    // A tag waits for exactly one item, and closes as soon as that item does.
    nf.left = 1;
    stack_.push_back(std::move(nf));
  }

  void Break() {
    if (err_) return;
    Frame* f = Top();
    // Definite containers and tags end by count, so a break directly inside one is an error, as is
    // a break with nothing open.
    if (f == nullptr || !f->indefinite) {
      Fail("cbor: unexpected break");
      return;
    }
    Token& t = TokenOf(*f);
    if (t.kind == Kind::kMap && f->seen % 2 != 0) {
      Fail("cbor: map ends between a key and its value");
      return;
    }
    // Indefinite containers learn their count only now; for definite ones Settle fills it in.
    if (t.kind == Kind::kArray) t.value = f->seen;
    if (t.kind == Kind::kMap) t.value = f->seen / 2;
    // Copied out first, because popping the stack destroys the frame `f` points to.
    const size_t index = f->token;
    stack_.pop_back();
    Complete(index);
  }

  // Closes every item that the last event completed, and the containers
  // that they fill up in turn.
  void Settle() {
    // One event can close several levels. For the bytes 81 81 01, an array in an array around 1,
    // the scalar closes at offset 3 and brings the inner `left` from 1 to 0; the inner array is
    // queued and closed, then the outer one likewise. All three end at 3, and with no frame left
    // the read is done.
    while (!finished_.empty()) {
      const size_t index = finished_.back();
      finished_.pop_back();
      Token& t = (*tokens_)[index];
      t.end = pos_;
      // Nothing after this item has been read yet, so the list's current size is the index the
      // next token will get.
      t.next = tokens_->size();
      Frame* f = Top();
      if (f == nullptr) {
        done_ = true;
        return;
      }
      Token& parent = TokenOf(*f);
      // A key is compared only once complete, so one sent in chunks is checked as the joined
      // string.
      if (parent.kind == Kind::kMap && f->seen % 2 == 0) {
        // A key (already known to be text): keys are unique per map.
        if (!f->keys.insert(t.str).second) {
          err_ = Errorf("cbor: repeated map key %q at byte %d", t.str, t.begin);
          return;
        }
      }
      f->seen++;
      // Only Break can close an indefinite parent.
      if (f->indefinite) continue;
      if (--f->left > 0) continue;
      // A tag parent matches neither test and keeps its tag number as its value.
      if (parent.kind == Kind::kArray) parent.value = f->seen;
      if (parent.kind == Kind::kMap) parent.value = f->seen / 2;
      const size_t done = f->token;
      stack_.pop_back();
      finished_.push_back(done);
    }
  }

  std::string_view data_;
  std::vector<Token>* tokens_;
  std::vector<Frame> stack_;
  std::vector<size_t> finished_;
  size_t pos_ = 0;
  size_t item_begin_ = 0;
  bool done_ = false;
  Error err_;
};

}  // namespace

// On failure `*tokens` is left empty and `*used` is not written.
Error ReadCbor(std::string_view data, std::vector<Token>* tokens, size_t* used) {
  tokens->clear();
  Builder b(data, tokens);
  Error err = b.Run(used);
  if (err) tokens->clear();
  return err;
}

}  // namespace nolt::cbornode
