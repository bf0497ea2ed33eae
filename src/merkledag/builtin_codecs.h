// RegisterBuiltinCodecs: puts the decoders of dag-pb, raw and dag-cbor into
// the process-wide codec registry. Called once at process start (calls
// after the first do nothing, so a later plug-in registration is never
// overwritten). An explicit call, because registration objects in a static
// library are dropped by the linker when nothing refers to them.
#ifndef NOLT_MERKLEDAG_BUILTIN_CODECS_H_
#define NOLT_MERKLEDAG_BUILTIN_CODECS_H_

namespace nolt::merkledag {

void RegisterBuiltinCodecs();

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_BUILTIN_CODECS_H_
