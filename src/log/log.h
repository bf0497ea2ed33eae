// The library log facility: named loggers with levels, for conditions of
// the storage and repository libraries that are not errors of the
// operation at hand. Separate from the tool's console log (tools/stump).
//
//   log::Logger& lg = log::GetLogger("flatfs");
//   lg.Warn("odd file in block directory", {{"path", path}});
//   lg.Errorf("could not read %s: %s", path, err);
//
// By default only error and above is written, on standard error, in the
// coloured console form; see log/config.h for the environment settings.
// Every logger writes through one shared sink. Safe for concurrent use:
// lines from different threads are never mixed within a line.
#ifndef NOLT_LOG_LOG_H_
#define NOLT_LOG_LOG_H_

#include <atomic>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "log/config.h"
#include "log/field.h"
#include "log/level.h"

namespace nolt::log {

// A message or format text together with the source position of the call;
// built implicitly from a string at the call site.
struct Msg {
  Msg(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}

  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  // A message with optional fields. Nothing is built below the level.
  void Log(Level level, Msg msg, std::initializer_list<Field> fields = {}) const {
    if (Enabled(level)) Emit(level, msg.loc, msg.text, fields);
  }
  void Debug(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(Msg msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }

  // The message is Format(format, args...) (base/format.h verbs).
  template <typename... Args>
  void Logf(Level level, Msg format, const Args&... args) const {
    if (Enabled(level)) Emit(level, format.loc, Format(format.text, args...), {});
  }
  template <typename... Args>
  void Debugf(Msg format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Infof(Msg format, const Args&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void Warnf(Msg format, const Args&... args) const {
    Logf(Level::kWarn, format, args...);
  }
  template <typename... Args>
  void Errorf(Msg format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }

  // Writes one line whatever the level; the methods above call it.
  void Emit(Level level, const std::source_location& loc, std::string_view message,
            std::span<const Field> fields) const;

 private:
  friend class Registry;
  Logger(std::string name, Level level) : name_(std::move(name)), level_(static_cast<int>(level)) {}

  const std::string name_;
  std::atomic<int> level_;
};

// The logger of that name, created at the current default level on first
// request; the same object afterwards (it lives until the process ends).
// An empty name logs "Missing name parameter" on "setup-logger" and gives
// the logger "undefined".
Logger& GetLogger(std::string_view name);

// Reads the environment (log/config.h) and sets the facility up, writing
// start-up notices to standard error. Runs once, at the first of this call
// or the first logger request; later calls do nothing.
void SetupFromEnv();

// Replaces the facility's settings: default level (applied to every
// existing logger too), format, outputs and labels. Failure to open an
// output stops the process with "unable to open logging output: %v".
void Configure(const Config& config);

// Sets the level of every existing logger and the default for new ones.
void SetAllLevels(Level level);

}  // namespace nolt::log

#endif  // NOLT_LOG_LOG_H_
