// The platform layer: every facility that differs between operating systems
// sits behind this one interface, so the service logic never touches an OS API
// and tests can swap any piece. Linux is the only real implementation today.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/status.h"

namespace tavrik::platform {

// Held for the life of the process; the kernel releases it when the process
// ends, so a crashed instance never blocks the next start.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// What appending to a log file did.
enum class LogAppend { kWritten, kFull, kFailed };

// A log file held open between entries, so an entry costs one write.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Appends `contents` in one write (entries stay whole even across
  // processes). Writes nothing and returns kFull when the file already holds
  // data and `contents` would take it past `maxBytes` (by the size seen at
  // the last check plus what this object wrote since); kFailed when the
  // write fails.
  virtual LogAppend append(const std::string& contents, uint64_t maxBytes) = 0;
  // True while `path` still names this open file and it has no second name
  // (a hard link): false once it was renamed, removed or replaced by someone
  // else. Takes the file's size afresh.
  virtual bool stillAt(const std::string& path) = 0;
};

// kNoAnswer: nobody answered (no display, no operator, the scripted answers
// ran out). It is never consent: whatever a question would destroy stays.
enum class DialogAnswer { kOk, kCancel, kYes, kNo, kNoAnswer };
enum class DialogButtons { kOk, kOkCancel, kYesNo };
// The symbol a message box carries; it tells the user how grave the notice is.
enum class DialogIcon { kInformation, kWarning, kError };

// Message boxes and the one-time-token dialog. Tests script the answers.
class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual DialogAnswer messageBox(const std::string& caption, const std::string& text,
                                  DialogButtons buttons, DialogIcon icon) = 0;
  // Returns false when the user cancels or nobody answers; *token receives
  // the entered text.
  virtual bool askToken(const std::string& prompt, std::string* token) = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment (Linux). Never destroyed.
  static Env* Default();

  // ---- time -------------------------------------------------------------
  // Wall-clock time (seconds since the epoch); local-time formatting is done
  // by callers with localtime_r-equivalents from this module.
  virtual std::time_t now() = 0;
  // Every prescribed pause of the service goes through here so tests can
  // shorten them ($TAVRIK_TIME_SCALE on Linux).
  virtual void sleepMs(int64_t ms) = 0;
  // Monotonic milliseconds, for time-outs that must not be scaled.
  virtual int64_t monotonicMs() = 0;

  // ---- folders ----------------------------------------------------------
  // Two layouts. A flat program folder (settings file beside the executable,
  // what a plain `cmake --install --prefix DIR` makes) keeps settings and
  // state in itself. An installed package splits them into the system's
  // places: programs in /usr/lib/tavrik-rd, settings in /etc/tavrik-rd,
  // state in /var/lib/tavrik-rd, logs in /var/log/tavrik-rd, lock and control
  // socket in /run/tavrik-rd. $TAVRIK_{CONFIG,STATE,LOG,RUN}_DIR override
  // either; systemd's *_DIRECTORY variables stand in for the package's.
  //
  // Directory of the running executable, with a trailing "/": read-only
  // program files.
  virtual std::string programFolder() = 0;
  // Folder holding "ConfigSettings.ini", with a trailing "/".
  virtual std::string configFolder() = 0;
  // Folder of everything the service writes: key stores, checksum file,
  // UIDAI and listener certificates (trailing "/").
  virtual std::string stateFolder() = 0;
  // Folder holding "RDLogs.txt" and the per-year monthly logs (no trailing "/").
  virtual std::string logFolder() = 0;
  // Single-instance lock and control socket (no trailing "/").
  virtual std::string runFolder() = 0;
  // Folder the upgrade hands a checked package over in for the installer (no trailing "/").
  virtual std::string updateFolder() = 0;

  // ---- files ------------------------------------------------------------
  // The operations that can fail say how (platform/status.h): a missing file
  // is IsNotFound(), anything else carries its errno and the path.
  virtual bool fileExists(const std::string& path) = 0;
  // `contents` is left alone on failure.
  virtual Status readFile(const std::string& path, std::string* contents) = 0;
  // Writes a temporary file in the same folder, flushes it and renames it over
  // `path`; on failure the old file is left untouched. `ownerOnly` creates
  // the file readable by the current user only.
  virtual Status writeFileAtomic(const std::string& path, const std::string& contents,
                                 bool ownerOnly) = 0;
  virtual Status removeFile(const std::string& path) = 0;
  // Creates one folder level; an existing folder counts as success.
  virtual Status createDir(const std::string& path) = 0;
  // Cheap identity of a file (device, inode, size, mtime) for change detection;
  // empty when the file cannot be examined.
  virtual std::string fileIdentity(const std::string& path) = 0;

  // ---- logs ---------------------------------------------------------------
  // Creates `folder` (one level, owner and group only) when missing and tells
  // whether logs may be written there: a real folder, not a symbolic link,
  // owned by this user or root, and not writable by other users.
  virtual bool logFolderUsable(const std::string& folder) = 0;
  // Opens (creating when missing) the log file `path` for appending: readable
  // by owner and group only, never through a symbolic link, only a regular
  // file with one name. Null when it cannot be used.
  virtual std::unique_ptr<LogFile> openLogFile(const std::string& path) = 0;
  // Renames a file, replacing `to`; both in the same folder.
  virtual bool renameFile(const std::string& from, const std::string& to) = 0;

  // ---- process ------------------------------------------------------------
  // The lock file "<run folder>/<name>.lock"; null when another process holds it.
  virtual std::unique_ptr<InstanceLock> acquireInstanceLock(const std::string& name) = 0;
  // The machine identifier (with its dashes, as stored); an empty one is
  // kInvalid.
  virtual Status machineId(std::string* id) = 0;
  // A short signal to the person at the sensor (the terminal bell where the
  // process has a terminal); never blocks.
  virtual void beep() = 0;
  virtual UserInterface& ui() = 0;
  // Ends the process at once with `code` (used after an upgrade is started).
  [[noreturn]] virtual void exitProcess(int code) = 0;
};

}  // namespace tavrik::platform
