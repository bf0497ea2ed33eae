// Placeholder until the pin and file-tree walk is built: the reverse run
// replays the backup file alone.
#include "migration/sweep.h"

namespace nolt::migration {

Error walkPinsAndMFS(Channel<Swap>*, const std::shared_ptr<Batching>&) { return Error(); }

}  // namespace nolt::migration
