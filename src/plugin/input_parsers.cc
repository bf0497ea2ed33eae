/*
 * Creates the shared parser table on first use and never destroys it.
 */
#include "plugin/input_parsers.h"

namespace nolt::plugin {

InputEncParsers& DefaultInputEncParsers() {
  static InputEncParsers* table = new InputEncParsers;
  return *table;
}

}  // namespace nolt::plugin
