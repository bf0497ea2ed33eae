/*
 * Holds the process-wide table of named loggers and the outputs they share. The Registry is built
 * from the environment on first use; applying a Config later replaces the outputs, format and
 * labels and resets the level of every logger. A message passes from Logger::Emit, which fills a
 * Record, to Registry::Write, which copies the current settings under mu_, formats the line and
 * hands it to spdlog.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include "progress/progress.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/fatal.h"
#include "base/filepath.h"
#include "log/line_format.h"

namespace nolt::log {

namespace {

// spdlog carries the finished line: the columns are laid out by
// FormatLine, so the sink's formatter only passes the text through.
class PassThroughFormatter : public spdlog::formatter {
 public:
  // Adds no line ending, because FormatLine has already put one in the text.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
  }
  // spdlog clones a logger's formatter to give each sink its own; with no state to copy, a new
  // object will do.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThroughFormatter>();
  }
};

// The path that a log URL names: "file:///x" or a plain path.
nolt::Error URLPath(const std::string& url, std::string* path) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) {
    *path = url;
    return nolt::Error();
  }
  const std::string scheme = url.substr(0, colon);
  if (scheme != "file") return nolt::Errorf("no sink found for scheme %q", scheme);
  *path = url.substr(colon + 3);
  return nolt::Error();
}

nolt::Error OpenFileSink(const std::string& path,
                         std::vector<spdlog::sink_ptr>* sinks) {
  // An empty name (a "file://" URL) names no file.
  if (path.empty()) {
    // The text before the colon is the path, here empty, in the same form as the error below.
    return nolt::Errorf(": %s", std::make_error_code(std::errc::invalid_argument).message());
  }
  std::string abs;
  if (nolt::Error err = nolt::AbsPath(path, &abs)) return nolt::Errorf("%s: %w", path, err);
  // The sink opens its file in the constructor and throws if it can't; the catch turns that into
  // an Error like the other failures.
  try {
    sinks->push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(abs));
  } catch (const std::exception& e) {
    return nolt::Error::New(e.what());
  }
  return nolt::Error();
}

}  // namespace

// The facility's state: the logger table and the shared sink.
class Registry {
 public:
  // The static is initialised once even when several threads arrive together, and the object is
  // never deleted, so loggers stay usable during process exit. Nothing in the initialiser may log
  // through a Logger, since Emit would call Get again before it has finished; the notices
  // therefore go straight to stderr.
  static Registry& Get() {
    static Registry* registry = [] {
      auto* r = new Registry();
      std::string notices;
      Config cfg = ConfigFromEnv([](const char* name) { return std::getenv(name); }, &notices);
      if (!notices.empty()) std::fputs(notices.c_str(), stderr);
      r->Apply(cfg);
      return r;
    }();
    return *registry;
  }

  // Entries are never removed and each Logger has its own allocation, so the returned reference
  // stays valid as the table grows. A new logger starts at the level last set for all.
  Logger& Named(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = loggers_.find(name);
    if (it == loggers_.end()) {
      it = loggers_.emplace(std::string(name), std::unique_ptr<Logger>(new Logger(
                                                   std::string(name), default_level_)))
               .first;
    }
    return *it->second;
  }

  // The outputs are opened before mu_ is taken, so other threads can go on logging to the old ones
  // meanwhile. Format, sink and labels are then swapped under one lock, so no line mixes two
  // configurations.
  void Apply(const Config& cfg) {
    std::vector<spdlog::sink_ptr> sinks;
    if (cfg.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (cfg.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    nolt::Error err;
    if (!cfg.file.empty()) err = OpenFileSink(cfg.file, &sinks);
    // Skipped after a file error, so the first failure is the one reported.
    if (!err && !cfg.url.empty()) {
      std::string path;
      err = URLPath(cfg.url, &path);
      if (!err) err = OpenFileSink(path, &sinks);
    }
    if (err) Fatal(nolt::Format("unable to open logging output: %v", err).c_str());

    auto sink = std::make_shared<spdlog::logger>("nolt", sinks.begin(), sinks.end());
    sink->set_formatter(std::make_unique<PassThroughFormatter>());
    // Write hands over each line at info whatever its real level, so these thresholds let it
    // through and flush it at once.
    sink->set_level(spdlog::level::trace);
    sink->flush_on(spdlog::level::trace);

    auto labels = std::make_shared<std::vector<Field>>();
    for (const auto& [k, v] : cfg.labels) labels->emplace_back(k, v);

    std::lock_guard<std::mutex> l(mu_);
    format_ = cfg.format;
    sink_ = std::move(sink);
    labels_ = std::move(labels);
    // Calling SetAllLevels here would lock mu_ a second time, which std::mutex does not allow.
    SetAllLevelsLocked(cfg.level);
  }

  void SetAllLevels(Level level) {
    std::lock_guard<std::mutex> l(mu_);
    SetAllLevelsLocked(level);
  }

  // Only the copying of settings is done under mu_; formatting and output run outside it. The
  // local shared_ptrs keep the old sink and labels alive if Apply replaces them meanwhile, which
  // matters because r.labels is only a view into the vector.
  void Write(const Record& base) {
    std::shared_ptr<spdlog::logger> sink;
    std::shared_ptr<const std::vector<Field>> labels;
    Encoding format;
    {
      std::lock_guard<std::mutex> l(mu_);
      sink = sink_;
      labels = labels_;
      format = format_;
    }
    Record r = base;
    r.labels = *labels;
    const std::string line = FormatLine(format, r);
    // The sinks lock themselves, so one line is written whole.
    progress::OutputGuard guard;
    // Passed as a plain string view, the line is not read as a format string, so braces in a
    // message come out unchanged.
    sink->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  // The caller must hold mu_. Overrides levels set on single loggers and also sets the starting
  // level of those created later.
  void SetAllLevelsLocked(Level level) {
    default_level_ = level;
    for (auto& [name, logger] : loggers_) logger->SetLevel(level);
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  Level default_level_ = Level::kError;
  Encoding format_ = Encoding::kColor;
  std::shared_ptr<spdlog::logger> sink_;
  std::shared_ptr<const std::vector<Field>> labels_;
};

void Logger::Emit(Level level, const std::source_location& loc, std::string_view message,
                  std::span<const Field> fields) const {
  // Needs its own variable because Record holds only a view, which must stay valid until Write
  // returns.
  const std::string caller = ShortCaller(loc.file_name(), loc.line());
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.logger = name_;
  r.caller = caller;
  r.message = message;
  r.fields = fields;
  Registry::Get().Write(r);
}

Logger& GetLogger(std::string_view name) {
  Registry& reg = Registry::Get();
  // Callers that give no name all share the logger "undefined", and each such call reports an
  // error.
  if (name.empty()) {
    reg.Named("setup-logger").Error("Missing name parameter");
    name = "undefined";
  }
  return reg.Named(name);
}

// Building the registry here makes the notices appear at a chosen moment; once it exists, the call
// does nothing.
void SetupFromEnv() { Registry::Get(); }

// As a first call this still builds the registry from the environment, opening the outputs named
// there, before `config` replaces them.
void Configure(const Config& config) { Registry::Get().Apply(config); }

void SetAllLevels(Level level) { Registry::Get().SetAllLevels(level); }

}  // namespace nolt::log
