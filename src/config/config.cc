/*
 * Finds, reads and decodes the JSON configuration. ConfigAt resolves the file's path and calls
 * Load, one caller at a time; Load parses the text into an ordered document and passes it to
 * DecodeConfig, which goes down section by section. The section decoders pick a field for each key
 * with MatchField, skip keys that match nothing and stop at the first error.
 */
#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/fd.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"

namespace nolt::config {

const Error ErrNotInitialized = Error::New("nolt not initialized, please run 'nolt init'");

namespace {

// Read in document order, so that a section written twice (once as
// "Datastore", once as "datastore") is applied in the order written.
using OJson = nlohmann::ordered_json;

// Case folding for matching keys to field names: ASCII letters compare
// without case, and the few non-ASCII letters whose case forms are ASCII
// letters (Kelvin sign, long s, dotted and dotless i) fold to them.
std::string Fold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      out.push_back('K');
      // The loop's own i++ takes the last byte, so i moves by one less than the sequence's length:
      // 2 for three bytes, 1 for two.
      i += 2;
    } else if (s.substr(i).starts_with("\xC5\xBF")) {  // U+017F
      out.push_back('S');
      i += 1;
    } else if (s.substr(i).starts_with("\xC4\xB0") || s.substr(i).starts_with("\xC4\xB1")) {
      out.push_back('I');  // U+0130, U+0131
      i += 1;
    } else {
      // Other bytes pass unchanged: upper-case ASCII is already in folded form, and other
      // non-ASCII text has to match byte for byte.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The index of the field a key sets: an exact match first, else a match
// without regard to case; -1 when the key matches no field.
int MatchField(std::string_view key, std::initializer_list<std::string_view> fields) {
  // Two passes, so that an exact match late in the list beats a caseless one before it. With
  // Identity, Datastore, Plugins, the key "datastore" fails the first pass, folds to DATASTORE and
  // gives 1.
  int i = 0;
  for (std::string_view f : fields) {
    if (f == key) return i;
    i++;
  }
  const std::string folded = Fold(key);
  i = 0;
  for (std::string_view f : fields) {
    if (Fold(f) == folded) return i;
    i++;
  }
  return -1;
}

const char* KindName(const OJson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

Error TypeError(const OJson& v, std::string_view field, std::string_view type) {
  std::string what = KindName(v);
  // A number is quoted with its text: 1.5 for an integer field reads "cannot unmarshal number 1.5
  // into config field ...".
  if (v.is_number()) what += " " + v.dump();
  return Errorf("json: cannot unmarshal %s into config field %s of type %s", what, field, type);
}

// A null value leaves a plain field as it is.
Error DecodeString(const OJson& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.get<std::string>();
  return Error();
}

Error DecodeBool(const OJson& v, std::string_view field, bool* out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.get<bool>();
  return Error();
}

Error DecodeInt64(const OJson& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Error();
  // The parser keeps non-negative integers as unsigned, so the upper bound is checked here:
  // 9223372036854775808 is refused instead of wrapping to a negative value.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(v, field, "int64");
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Error();
  }
  // What remains is a negative integer or no integer at all. 1.0 is a float to the parser and is
  // refused, although its value is whole.
  if (!v.is_number_integer()) return TypeError(v, field, "int64");
  *out = v.get<int64_t>();
  return Error();
}

// An object field: null clears it, an object adds its entries to the ones
// already there.
Error DecodeObject(const OJson& v, std::string_view field, Value* out) {
  if (v.is_null()) {
    *out = Value();
    return Error();
  }
  if (!v.is_object()) return TypeError(v, field, "object");
  // Anything but an object is dropped before merging. The merge is one level deep: {"a":{"x":1}}
  // followed by {"a":{"y":2}} leaves a as {"y":2}.
  if (!out->is_object()) *out = Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) (*out)[it.key()] = ToValue(it.value());
  return Error();
}

Error DecodeDatastore(const OJson& v, DatastoreSection* ds) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, "Datastore", "object");
  // Keys apply in document order: "Path" and then "path" both match index 4, and the later value
  // stays unless it is null.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const OJson& val = it.value();
    Error err;
    // The case numbers below are positions in this list, so a name inserted or moved means
    // renumbering the cases.
    switch (MatchField(it.key(), {"StorageMax", "StorageGCWatermark", "GCPeriod", "Type", "Path",
                                  "NoSync", "Params", "Spec", "HashOnRead", "BloomFilterSize"})) {
      case 0: err = DecodeString(val, "Datastore.StorageMax", &ds->storage_max); break;
      case 1: err = DecodeInt64(val, "Datastore.StorageGCWatermark", &ds->storage_gc_watermark); break;
      case 2: err = DecodeString(val, "Datastore.GCPeriod", &ds->gc_period); break;
      case 3: err = DecodeString(val, "Datastore.Type", &ds->type); break;
      case 4: err = DecodeString(val, "Datastore.Path", &ds->path); break;
      case 5: err = DecodeBool(val, "Datastore.NoSync", &ds->no_sync); break;
      // Params accepts a value of whatever kind, so it has no type error, and a null replaces the
      // earlier value instead of keeping it.
      case 6: ds->params = ToValue(val); break;
      case 7: err = DecodeObject(val, "Datastore.Spec", &ds->spec); break;
      case 8: err = DecodeBool(val, "Datastore.HashOnRead", &ds->hash_on_read); break;
      case 9: err = DecodeInt64(val, "Datastore.BloomFilterSize", &ds->bloom_filter_size); break;
      default: break;
    }
    if (err) return err;
  }
  return Error();
}

// `field` includes the plugin's name, so an error points at the entry, as in
// Plugins.Plugins.foo.Disabled.
Error DecodeSetting(const OJson& v, const std::string& field, PluginSetting* s) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, field, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    Error err;
    switch (MatchField(it.key(), {"Disabled", "Config"})) {
      case 0: err = DecodeBool(it.value(), field + ".Disabled", &s->disabled); break;
      case 1: s->config = ToValue(it.value()); break;
      default: break;
    }
    if (err) return err;
  }
  return Error();
}

Error DecodePlugins(const OJson& v, PluginsSection* ps) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, "Plugins", "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (MatchField(it.key(), {"Plugins"}) != 0) continue;
    const OJson& map = it.value();
    if (map.is_null()) {
      // A null drops the entries gathered so far, while an object adds to them.
      ps->plugins.clear();
      continue;
    }
    if (!map.is_object()) return TypeError(map, "Plugins.Plugins", "object");
    // Every entry is read into a fresh setting; the map keeps other names.
    for (auto e = map.begin(); e != map.end(); ++e) {
      PluginSetting setting;
      Error err = DecodeSetting(e.value(), "Plugins.Plugins." + e.key(), &setting);
      if (err) return err;
      // Replaces an entry of the same name from an earlier section as a whole; Disabled and Config
      // are not merged across the two.
      ps->plugins[e.key()] = std::move(setting);
    }
  }
  return Error();
}

Error DecodeConfig(const OJson& v, Config* cfg) {
  // A file that holds just null therefore loads without error and gives an untouched Config.
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, "Config", "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    Error err;
    switch (MatchField(it.key(), {"Identity", "Datastore", "Plugins"})) {
      case 0: cfg->identity = ToValue(it.value()); break;
      case 1: err = DecodeDatastore(it.value(), &cfg->datastore); break;
      case 2: err = DecodePlugins(it.value(), &cfg->plugins); break;
      default: break;
    }
    if (err) return err;
  }
  return Error();
}

Error HomeDir(std::string* out) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (home != nullptr && home[0] != '\0') {
    *out = home;
    return Error();
  }
  struct passwd pw;
  struct passwd* result = nullptr;
  // Backs the strings that pw points to, so pw_dir must be copied out before this buffer goes
  // away.
  std::vector<char> buf(16384);
  // A return of 0 is not enough: getpwuid_r also gives 0, with a null result, when the user has no
  // entry.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    *out = result->pw_dir;
    return Error();
  }
  return Error::New("unable to find the home directory");
}

}  // namespace

Error Load(const std::string& path, Config* out, FileSystem& fs) {
  Fd f;
  if (Error err = fs.Open(path, O_RDONLY, 0, &f)) {
    // Only a missing file means "not initialized"; other failures to open, such as denied
    // permission, reach the caller as they are.
    if (Is(err, ErrNotExist)) return ErrNotInitialized;
    return err;
  }
  std::string data;
  if (Error err = fs.Read(f, &data)) return Errorf("failure to decode config: %w", err);
  // Checked on the raw text, before the parser builds a tree from it.
  if (ExceedsJsonDepth(data)) return Error::New("failure to decode config: exceeded max depth");
  OJson doc;
  try {
    // Stream extraction reads the first value and leaves the rest unread.
    std::istringstream in(std::move(data));
    in >> doc;
  } catch (const std::exception& e) {
    return Errorf("failure to decode config: %s", JsonReaderMessage(e));
  }
  // A decoder that fails midway leaves the fields it has already set, so the work is done on a
  // local Config and *out changes only after full success.
  Config cfg;
  if (Error err = DecodeConfig(doc, &cfg)) return Errorf("failure to decode config: %s", err);
  *out = std::move(cfg);
  return Error();
}

Error Path(std::string_view dir, std::string_view file, std::string* out) {
  // A given directory wins over the environment variable, and that over the default below the home
  // directory.
  if (!dir.empty()) {
    *out = JoinPath(dir, file);
    return Error();
  }
  std::string root;
  // The temporary string gives getenv a null-terminated name and lives until the call returns.
  const char* env = std::getenv(std::string(kEnvDir).c_str());
  if (env != nullptr && env[0] != '\0') {
    root = env;
  } else {
    std::string home;
    if (Error err = HomeDir(&home)) return err;
    // substr(1) drops the first character of the default root, so that the rest is joined below
    // the home directory.
    root = JoinPath(home, kDefaultPathRoot.substr(1));
  }
  *out = JoinPath(root, file);
  return Error();
}

Error ConfigAt(std::string_view dir, Config* out) {
  // Allocated once and never freed, so the mutex stays usable while static objects are destroyed
  // at exit.
  static std::mutex* mu = new std::mutex;
  std::lock_guard<std::mutex> lock(*mu);
  std::string path;
  if (Error err = Path(dir, kConfigFileName, &path)) return err;
  return Load(path, out);
}

}  // namespace nolt::config
