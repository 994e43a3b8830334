/*
 * Gives tests temporary folders, small file and shell helpers, and runs of a program under a
 * private home folder. Constructing a Sandbox writes an edited passwd copy into its second
 * temporary folder. Run then binds that copy over /etc/passwd inside a new mount namespace, so the
 * account lookup in the child finds the temporary home. Input and output pass through files in
 * that same folder, which each Run overwrites, so runs of one Sandbox must not overlap.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zektool-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ is
  // taken only after the call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only backups and folders removable before deleting.
  Shell("chmod -R u+rwX '" + path_ + "' 2>/dev/null");
  // This overload reports file system errors through ec, since an exception leaving a destructor
  // would end the process.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, just as an empty file does.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Sandbox::Sandbox() {
  // A copy of /etc/passwd whose line for the current user names our home.
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  std::string line;
  const std::string uid = std::to_string(getuid());
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ls(line);
    std::string f;
    while (std::getline(ls, f, ':')) fields.push_back(f);
    // getline yields no field after a final colon. "u:x:1000:1000::/home/u:" splits into six
    // fields, and this adds the empty shell field as the seventh.
    if (!line.empty() && line.back() == ':') fields.push_back("");
    if (fields.size() == 7 && fields[2] == uid) {
      fields[5] = home_.path();
      line.clear();
      for (size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    out << line << "\n";
  }
  WriteFile(meta_.path() + "/passwd", out.str());
}

RunResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) const {
  const std::string outPath = meta_.path() + "/stdout";
  const std::string errPath = meta_.path() + "/stderr";
  const std::string inPath = meta_.path() + "/stdin";
  WriteFile(inPath, options.stdinText);

  // $1 is first the passwd copy, then after a shift the working folder; after the second shift
  // "$@" is the program with its arguments, unsplit. Codes 121 and 122 mark a failed mount or cd.
  // exec lets the program's own exit code through.
  std::string script = "mount --bind \"$1\" /etc/passwd || exit 121; shift; ";
  if (!options.preamble.empty()) script += options.preamble + "; ";
  script += "cd \"$1\" || exit 122; shift; exec \"$@\"";

  // On expiry timeout sends TERM, then KILL five seconds later. The second "sh" only fills $0, so
  // the passwd path lands in $1.
  std::vector<std::string> argv = {"timeout",
                                   "-k",
                                   "5",
                                   std::to_string(options.timeoutSeconds),
                                   "unshare",
                                   "-m",
                                   "sh",
                                   "-c",
                                   script,
                                   "sh",
                                   meta_.path() + "/passwd",
                                   options.cwd.empty() ? home_.path() : options.cwd,
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before addition, so a name in both unsetEnv and env ends up set.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These pointers refer into argv and envStrings, so neither vector may change before the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawnp failed");
  int status = 0;
  // A signal can interrupt waitpid, so it is repeated until the child is reaped; only then are the
  // output files read.
  while (waitpid(pid, &status, 0) < 0) {
  }
  RunResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

RunResult Sandbox::Zektool(const std::vector<std::string>& args, const RunOptions& options) const {
  return Run(ZEKTOOL_BIN_PATH, args, options);
}

}  // namespace testsupport
