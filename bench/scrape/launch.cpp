#include "launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

// The fixture host, as the program in the namespaces sees it:
//
//   /proc                 a new proc filesystem of the new PID namespace (as `unshare
//                         --mount-proc` makes it). Files cannot be added to a proc
//                         filesystem, so when /proc/spl does not exist (no ZFS here) /proc
//                         becomes a tmpfs holding a bind mount of every entry of that proc
//                         filesystem (and a copy of its symbolic links: self -> 1), plus the
//                         directory spl. Every /proc path the program uses still reaches the
//                         real proc filesystem, through one bind mount.
//   /proc/spl             <fixture>/proc/spl (the ARC statistics)
//   /proc/diskstats, /proc/1/mountinfo, /proc/1/mountstats
//                         the fixture's files bound over the kernel's (the program is process
//                         1, so /proc/self/mountstats is /proc/1/mountstats)
//   /sys/block, /sys/fs/btrfs, /sys/fs/xfs, /run/udev/data, /mnt
//                         the fixture's directories bound over them. A path that does not
//                         exist is made the same way as /proc/spl: its nearest existing parent
//                         becomes a tmpfs that binds back every original entry.
//
// All of it lives in the private mount namespace and ends with it; nothing is mounted on the
// host. The only thing written outside the namespace is <fixture>/.stage/, the empty
// directories where the original trees are bound while a parent is replaced.

namespace scrape {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool MakeDirs(const std::string& path, std::string& error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = Errno("mkdir " + part);
      return false;
    }
  }
  return true;
}

bool Bind(const std::string& from, const std::string& to, std::string& error) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    error = Errno("bind " + from + " on " + to);
    return false;
  }
  return true;
}

// Replaces directory dir with a tmpfs that binds back each of its entries (links copied) and
// holds a new, empty directory name.
bool Graft(const std::string& dir, const std::string& name, const std::string& stage_base,
           std::string& error) {
  std::string stage = stage_base + "/";
  for (const char c : dir) stage.push_back(c == '/' ? '_' : c);
  if (!MakeDirs(stage, error) || !Bind(dir, stage, error)) return false;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    error = Errno("mount tmpfs on " + dir);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(stage.c_str()), ::closedir);
  if (!d) {
    error = Errno("opendir " + stage);
    return false;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string from = stage + "/" + n;
    const std::string to = dir + "/" + n;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;  // a process that just ended
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t len = ::readlink(from.c_str(), target, sizeof target - 1);
      if (len < 0) continue;
      target[len] = 0;
      if (::symlink(target, to.c_str()) != 0) {
        error = Errno("symlink " + to);
        return false;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0755) != 0) {
        error = Errno("mkdir " + to);
        return false;
      }
    } else {
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        error = Errno("create " + to);
        return false;
      }
      ::close(fd);
    }
    if (!Bind(from, to, error)) return false;
  }
  if (::mkdir((dir + "/" + name).c_str(), 0755) != 0) {
    error = Errno("mkdir " + dir + "/" + name);
    return false;
  }
  return true;
}

// Binds from over target, making target first when it does not exist.
bool BindMaking(const std::string& from, const std::string& target, const std::string& stage,
                std::string& error) {
  if (!Exists(target)) {
    std::string parent = target;
    std::string missing;
    while (!Exists(parent)) {
      const size_t slash = parent.rfind('/');
      missing = parent.substr(slash + 1);
      parent = slash == 0 ? "/" : parent.substr(0, slash);
    }
    if (parent == "/") {
      error = "cannot make " + target + " (its top directory is missing)";
      return false;
    }
    if (!Graft(parent, missing, stage, error) || !MakeDirs(target, error)) return false;
  }
  return Bind(from, target, error);
}

bool SetUpFixtureHost(const std::string& fx, std::string& error) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = Errno("make / private");
    return false;
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    error = Errno("mount proc");
    return false;
  }
  const std::string stage = fx + "/.stage";
  return BindMaking(fx + "/proc/spl", "/proc/spl", stage, error) &&
         Bind(fx + "/proc/diskstats", "/proc/diskstats", error) &&
         Bind(fx + "/proc/1/mountinfo", "/proc/1/mountinfo", error) &&
         Bind(fx + "/proc/1/mountstats", "/proc/1/mountstats", error) &&
         Bind(fx + "/sys/block", "/sys/block", error) &&
         BindMaking(fx + "/sys/fs/btrfs", "/sys/fs/btrfs", stage, error) &&
         BindMaking(fx + "/sys/fs/xfs", "/sys/fs/xfs", stage, error) &&
         BindMaking(fx + "/udev", "/run/udev/data", stage, error) &&
         BindMaking(fx + "/mnt", "/mnt", stage, error);
}

struct ChildArgs {
  const Program* prog;
  int err_fd;
  std::vector<char*> argv;
};

[[noreturn]] void Fail(int fd, const std::string& message) {
  [[maybe_unused]] const ssize_t n = ::write(fd, message.data(), message.size());
  ::_exit(127);
}

int ChildMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string error;
  if (!a->prog->fixture.empty() && !SetUpFixtureHost(a->prog->fixture, error)) {
    Fail(a->err_fd, error);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int in = a->prog->stdin_fd >= 0 ? a->prog->stdin_fd : null_fd;
  const int out = a->prog->stdout_fd >= 0 ? a->prog->stdout_fd : null_fd;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) Fail(a->err_fd, Errno("dup2"));
  if (a->prog->stderr_fd >= 0 && ::dup2(a->prog->stderr_fd, 2) < 0) Fail(a->err_fd, Errno("dup2"));
  ::chdir("/");
  ::execv(a->argv[0], a->argv.data());
  Fail(a->err_fd, Errno("exec " + std::string(a->argv[0])));
}

std::optional<Child> Start(const Program& prog, std::string& error) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = Errno("pipe");
    return std::nullopt;
  }
  ChildArgs args{&prog, pipe_fds[1], {}};
  for (const std::string& s : prog.argv) args.argv.push_back(const_cast<char*>(s.c_str()));
  args.argv.push_back(nullptr);

  // The child gets a copy of this process's memory (no CLONE_VM), and runs on its copy of
  // this stack. Callers start children only while no other thread of ours runs.
  constexpr size_t kStack = 256 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  int flags = SIGCHLD;
  if (!prog.fixture.empty()) flags |= CLONE_NEWNS | CLONE_NEWPID;
  const pid_t pid = ::clone(ChildMain, stack.get() + kStack, flags, &args);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    error = Errno("clone");
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  // The pipe closes without data at the exec; data is an error.
  std::string message;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    message.append(buf, static_cast<size_t>(n));
  }
  const auto when = std::chrono::steady_clock::now();
  ::close(pipe_fds[0]);
  if (!message.empty()) {
    error = message;
    WaitFor(pid, std::chrono::seconds(5));
    return std::nullopt;
  }
  return Child{pid, when};
}

}  // namespace

std::optional<Child> Launch(const Program& prog, std::string& error) { return Start(prog, error); }

int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // Never blocks for good: a process with a thread stuck in the kernel (a statfs that a dead
  // file server never answers) cannot be reaped until that call returns, SIGKILL or not. It
  // is then left to end by itself.
  const auto poll = [pid](std::chrono::steady_clock::time_point end, int& status) {
    while (true) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return true;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  int status = 0;
  if (poll(std::chrono::steady_clock::now() + timeout, status)) return status;
  ::kill(pid, SIGKILL);
  if (poll(std::chrono::steady_clock::now() + std::chrono::seconds(5), status)) return status;
  return -1;
}

bool StatfsAnswers(const std::string& path, std::chrono::milliseconds timeout) {
  // In a child process: a call that never returns must not hold a thread of ours.
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct statfs st {};
    ::_exit(::statfs(path.c_str(), &st) == 0 ? 0 : 1);
  }
  if (pid < 0) return true;
  const int status = WaitFor(pid, timeout);
  return status != -1;
}

int Stop(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  return WaitFor(pid, grace);
}

bool CanMakeNamespaces(std::string& why) {
  if (::geteuid() != 0) {
    why = "not running as root";
    return false;
  }
  // The namespaces and the mounts the fixture host needs, tried by a child that does nothing
  // else.
  constexpr size_t kStack = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  const pid_t pid = ::clone(
      [](void*) -> int {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          ::_exit(3);
        }
        ::_exit(0);
      },
      stack.get() + kStack, SIGCHLD | CLONE_NEWNS | CLONE_NEWPID, nullptr);
  if (pid < 0) {
    why = Errno("clone of new mount and PID namespaces");
    return false;
  }
  const int status = WaitFor(pid, std::chrono::seconds(5));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "mounts refused inside a new mount namespace";
    return false;
  }
  return true;
}

}  // namespace scrape
