// Test helpers: temporary folders and runs of the real binary with a private
// home folder.
//
// The program finds its home folder through the account lookup, so a run gets
// its own home by running in a private mount namespace in which /etc/passwd is
// a copy whose line for the current user names the temporary folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // 0..255, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdinText;                   // fed to standard input
  std::map<std::string, std::string> env;  // added to (or replacing) the environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::string cwd;                         // working folder; the home folder when empty
  std::string preamble;                    // shell commands run inside the namespace first
  int timeoutSeconds = 120;
};

// A private home folder for runs of a program.
class Sandbox {
 public:
  Sandbox();
  const std::string& home() const { return home_.path(); }
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }
  // Runs `program` with `args` with this sandbox's home folder.
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {}) const;
  // Runs the zektool binary under test.
  RunResult Zektool(const std::vector<std::string>& args, const RunOptions& options = {}) const;

 private:
  TempDir home_;
  TempDir meta_;  // the passwd copy and the captured output
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Runs a shell command and returns its exit code.
int Shell(const std::string& command);

}  // namespace testsupport
