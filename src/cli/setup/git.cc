// The git pre-commit hook: a small shell script that first runs the hook
// that was there before (moved aside, never overwritten), then the guard.

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/setup/config_file.h"
#include "cli/setup/hosts.h"
#include "platform/file_io.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace {

constexpr const char* kMarker = "# Installed by brindlemar setup git";
constexpr const char* kChained = "pre-commit.brindlemar-chained";

std::string hook_script(const std::string& exe) {
  return fmt::format(
      "#!/bin/sh\n"
      "{}: refuses a commit of files that another agent\n"
      "# holds a Brindlemar lock on. `brindlemar setup git --remove` takes it out\n"
      "# and puts back the hook that was here before; `git commit --no-verify` skips it.\n"
      "chained=\"$(dirname \"$0\")/{}\"\n"
      "if [ -x \"$chained\" ]; then\n"
      "  \"$chained\" \"$@\" || exit $?\n"
      "fi\n"
      "exec {}\n",
      kMarker, kChained, bm_guard_command(exe, *bm_agent_host("git")));
}

// The hooks folder git uses for the repository (core.hooksPath respected).
Result<std::string> hooks_dir(const std::string& repo) {
  std::string git = bm_platform_find_in_path("git");
  if (git.empty()) return bm_error("git is not on PATH");
  ProcessOutcome r = bm_run_process(
      git, {"-C", repo, "rev-parse", "--path-format=absolute", "--git-path", "hooks"},
      std::chrono::seconds(30));
  if (!r.exited || r.exit_status != 0) return bm_error("{} is not in a git repository", repo);
  std::string dir = r.output;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return dir;
}

}  // namespace

Result<std::string> bm_setup_git(const SetupOptions& o, const std::string& repo) {
  Result<std::string> dir = hooks_dir(repo);
  if (!dir) return std::move(dir).error();
  std::string hook = *dir + "/pre-commit";
  std::string chained = *dir + "/" + kChained;
  std::string where = bm_config_display_path(hook);
  Result<ConfigText> read = bm_config_read(hook);
  if (!read) return bm_error("cannot read {}: {}", where, read.message());
  const ConfigText& current = *read;
  bool ours = current.exists && current.text.find(kMarker) != std::string::npos;

  if (o.remove) {
    if (!ours) return fmt::format("no pre-commit guard in {}", where);
    if (o.dry_run) return fmt::format("would remove the pre-commit guard from {}", where);
    if (Status removed = bm_remove_file(hook); !removed) {
      return bm_error("cannot remove {}: {}", where, std::strerror(removed.error().code));
    }
    if (bm_path_exists(chained)) {
      if (!bm_rename_path(chained, hook)) {
        return bm_error("cannot move the earlier hook back to {}", where);
      }
      return fmt::format("pre-commit guard removed from {}; the earlier hook is back", where);
    }
    return fmt::format("pre-commit guard removed from {}", where);
  }

  std::string script = hook_script(o.exe);
  if (ours && current.text == script) {
    return fmt::format("pre-commit guard already set in {}", where);
  }
  if (!ours && current.exists && bm_path_exists(chained)) {
    return bm_error("{} exists besides another pre-commit hook; move one of them by hand",
                    bm_config_display_path(chained));
  }
  if (o.dry_run) {
    return fmt::format("would {} the pre-commit guard in {}{}", ours ? "update" : "install", where,
                       !ours && current.exists ? ", chaining the existing hook" : "");
  }
  if (!ours && current.exists) {
    if (Status moved = bm_rename_path(hook, chained); !moved) {
      return bm_error("cannot move the existing hook aside: {}", std::strerror(moved.error().code));
    }
  }
  (void)bm_make_dir(*dir, 0755);  // a hooks folder that is not there yet
  if (Status written = bm_write_file_atomically(hook, script, 0755); !written) {
    return bm_error("cannot write {}: {}", where, std::strerror(written.error().code));
  }
  if (ours) return fmt::format("pre-commit guard updated in {}", where);
  return fmt::format("pre-commit guard installed in {}{}", where,
                     current.exists ? ", chaining the existing hook" : "");
}
