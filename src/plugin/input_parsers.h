// The input parser table: for an input encoding ("raw", "zlib", ...) and a
// format ("git", ...), the parser that turns imported bytes into DAG
// nodes. Codec plug-ins fill it when they are injected; the migration
// itself never parses input.
//
// DefaultInputEncParsers() is the process-wide table. It is filled from one
// thread while the plug-ins are injected and only read afterwards; it has
// no lock of its own.
#ifndef NOLT_PLUGIN_INPUT_PARSERS_H_
#define NOLT_PLUGIN_INPUT_PARSERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nolt {
class Node;  // format/node.h
}  // namespace nolt

namespace nolt::plugin {

// Parses `input` into nodes. `mh_type` is the requested multihash code and
// `mh_len` the requested digest length; -1 leaves either unset.
using DagParser = std::function<Error(std::string_view input, int64_t mh_type, int mh_len,
                                      std::vector<std::shared_ptr<const Node>>* nodes)>;

// Format name -> parser.
using FormatParsers = std::map<std::string, DagParser, std::less<>>;

// Input encoding -> its formats.
using InputEncParsers = std::map<std::string, FormatParsers, std::less<>>;

InputEncParsers& DefaultInputEncParsers();

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_INPUT_PARSERS_H_
